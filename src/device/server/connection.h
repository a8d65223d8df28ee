// One connection of quorveld: one open device handle of one client.
#ifndef QUORVEL_DEVICE_SERVER_CONNECTION_H
#define QUORVEL_DEVICE_SERVER_CONNECTION_H

namespace quorvel {

// Serves the accepted socket fd until the client goes or the connection is
// shut down for reading: checks the peer's user, takes the hello and its
// region, sends I/O-control code 0, answers the requests in order, and sends
// code -1 at the end. Does not close fd. Every refusal and every break is
// logged; a client that ends cleanly is not.
void ServeConnection(int fd);

}  // namespace quorvel

#endif  // QUORVEL_DEVICE_SERVER_CONNECTION_H
