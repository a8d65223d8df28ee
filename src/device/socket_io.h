// Unix stream socket calls shared by the device client and the device
// server: whole-buffer sends and receives that survive signals, the passing
// of one descriptor beside a frame, the wake byte of the channel, the owners
// a side trusts, and socket addresses. Sends never raise SIGPIPE; a peer
// that has gone away is a failed call.
#ifndef QUORVEL_DEVICE_SOCKET_IO_H
#define QUORVEL_DEVICE_SOCKET_IO_H

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <string>

namespace quorvel {

// Sends all bytes; false (errno set) when the connection fails first.
bool SendFully(int fd, const void* data, size_t bytes);

// Sends all bytes, the first of them together with passFd (SCM_RIGHTS).
bool SendWithDescriptor(int fd, const void* data, size_t bytes, int passFd);

// Sends one byte without waiting for room; a full socket counts as sent.
// False (errno set) when the connection has failed.
bool SendWake(int fd);

// Receives up to bytes; returns the count, 0 at the end of the stream, -1
// (errno set) on failure.
ssize_t ReceiveSome(int fd, void* data, size_t bytes);

// Receives exactly bytes; false at a failure or when the stream ends first
// (errno is then 0).
bool ReceiveFully(int fd, void* data, size_t bytes);

// Receives up to bytes and at most one descriptor sent beside them (close on
// exec), stored in *received, or -1 when none came; any further descriptors
// are closed. *lost (when given) tells whether a descriptor was sent but
// could not be taken, because this process is out of descriptors. Returns
// as ReceiveSome.
ssize_t ReceiveWithDescriptor(int fd, void* data, size_t bytes, int* received,
                              bool* lost = nullptr);

// The address of a socket file; false when the path is empty or too long for
// a socket address.
bool SocketAddress(const std::string& path, sockaddr_un* address, socklen_t* length);

// Whether a peer, or the folder of a socket, owned by uid is trusted with
// this user's volumes: this user, or root.
bool TrustedOwner(uid_t uid);

// The socket a client connects to and a server listens on when none is named:
// $XDG_RUNTIME_DIR/quorvel/device.sock; when XDG_RUNTIME_DIR is unset or
// empty, /run/user/UID/quorvel/device.sock if that folder is there and this
// user's; else /tmp/quorvel-UID/device.sock, whose folder the server
// refuses when another user has made it first.
std::string DefaultSocketPath();

// The same from the given values of XDG_RUNTIME_DIR (null: unset) and
// /run/user/UID.
std::string DefaultSocketPathFrom(const char* runtimeDir, const std::string& userRunDir);

}  // namespace quorvel

#endif  // QUORVEL_DEVICE_SOCKET_IO_H
