// The live connections of quorveld, each served on a thread of its own, so
// that requests of different clients run at the same time.
#ifndef QUORVEL_DEVICE_SERVER_CONNECTIONS_H
#define QUORVEL_DEVICE_SERVER_CONNECTIONS_H

#include <chrono>

namespace quorvel {

// Serves fd on a new thread, which closes it at the end. When no thread can
// be started the connection is logged and closed at once.
void StartConnection(int fd);

// True when no connection is live, with the time the last one ended (or
// the server started) in since.
bool IdleSince(std::chrono::steady_clock::time_point* since);

// Ends every connection once the request it is running (if any) has been
// answered, and waits for their threads. No connection starts afterwards.
void StopConnections();

}  // namespace quorvel

#endif  // QUORVEL_DEVICE_SERVER_CONNECTIONS_H
