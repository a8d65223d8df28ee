// One connection of quorveld: one open device handle of one client.
#ifndef QUORVEL_DEVICE_SERVER_CONNECTION_H
#define QUORVEL_DEVICE_SERVER_CONNECTION_H

#include <atomic>

namespace quorvel {

// Serves the accepted socket fd until the client goes, the connection is
// shut down for reading, or stopping is set: checks the peer's user, takes
// the hello and its memfd, sends I/O-control code 0, answers the requests in
// order, and sends code -1 at the end. A request posted by the time the
// connection ends is answered first. Does not close fd. Every refusal and
// every break is logged; a client that ends cleanly is not.
void ServeConnection(int fd, const std::atomic<bool>& stopping);

}  // namespace quorvel

#endif  // QUORVEL_DEVICE_SERVER_CONNECTION_H
