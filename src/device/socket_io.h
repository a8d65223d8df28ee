// Unix stream socket calls shared by the device client and the device
// server: whole-buffer sends and receives that survive signals, the passing
// of one descriptor beside a frame, and socket addresses. Sends never raise
// SIGPIPE; a peer that has gone away is a failed call.
//
// A receive may be given a spin: for that long it polls the socket without
// sleeping before it blocks. Waking a process that sleeps in recv costs more
// than serving a small request (5 to 10 us each way on a virtual machine,
// whose idle CPUs halt), so a side that expects bytes very soon polls for
// them first. A spin changes only how a receive waits, never what it
// returns; it is skipped on a machine with one CPU, where polling would only
// keep the peer from running.
#ifndef QUORVEL_DEVICE_SOCKET_IO_H
#define QUORVEL_DEVICE_SOCKET_IO_H

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace quorvel {

// How long the client polls for the answer to the request it has just sent.
// Calls served from memory are answered within it even on a busy machine (a
// 4 KiB read in about 10 us, a 1 MiB read into the region in 65 to 95 us),
// so the client does not sleep for them; shorter spins missed the slower of
// those reads. The price is CPU: the client polls through the whole of such
// a call (a durable write of about 80 us included), and one that takes
// longer (a search of a big folder) costs it this much beyond the sleep.
constexpr std::chrono::microseconds kAnswerSpin{200};

// How long the server polls for the next request after it has answered one.
// A client that calls back to back sends it within a few microseconds; this
// leaves room for a little work of its own in between. An idle connection
// sleeps after this, so it costs 50 us of CPU once, not for as long as it
// stays idle.
constexpr std::chrono::microseconds kRequestSpin{50};

// Sends all bytes; false (errno set) when the connection fails first.
bool SendFully(int fd, const void* data, size_t bytes);

// Sends all bytes, the first of them together with passFd (SCM_RIGHTS).
bool SendWithDescriptor(int fd, const void* data, size_t bytes, int passFd);

// Receives up to bytes; returns the count, 0 at the end of the stream, -1
// (errno set) on failure. Polls for up to spin before it blocks.
ssize_t ReceiveSome(int fd, void* data, size_t bytes, std::chrono::nanoseconds spin = {});

// Receives exactly bytes; false at a failure or when the stream ends first
// (errno is then 0). Polls for up to spin in all before it blocks.
bool ReceiveFully(int fd, void* data, size_t bytes, std::chrono::nanoseconds spin = {});

// Receives up to bytes and at most one descriptor sent beside them (close on
// exec), stored in *received, or -1 when none came; any further descriptors
// are closed. Returns as ReceiveSome.
ssize_t ReceiveWithDescriptor(int fd, void* data, size_t bytes, int* received);

// The address of a socket file; false when the path is empty or too long for
// a socket address.
bool SocketAddress(const std::string& path, sockaddr_un* address, socklen_t* length);

// The socket a client connects to and a server listens on when none is named:
// $XDG_RUNTIME_DIR/quorvel/device.sock, or /tmp/quorvel-UID/device.sock when
// XDG_RUNTIME_DIR is unset or empty.
std::string DefaultSocketPath();

}  // namespace quorvel

#endif  // QUORVEL_DEVICE_SOCKET_IO_H
