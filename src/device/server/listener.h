// The listening socket of quorveld: the one handed over by the service
// manager (socket activation), or one made at a path of its own.
#ifndef QUORVEL_DEVICE_SERVER_LISTENER_H
#define QUORVEL_DEVICE_SERVER_LISTENER_H

#include <sys/types.h>

#include <string>

namespace quorvel {

struct Listener {
  int fd = -1;
  std::string path;        // the socket's path, for the log
  bool activated = false;  // handed over; the service manager owns the file
  dev_t device = 0;        // the socket file this server made
  ino_t inode = 0;
};

// With LISTEN_PID naming this process, takes the one socket in LISTEN_FDS
// (descriptor 3) and ignores socketPath. Otherwise listens at socketPath
// (empty: the default socket path): creates the missing folders with mode
// 0700, insists that the socket's folder belongs to this user or to root,
// refuses when a server already answers at the path or when something other
// than a socket is there, replaces a stale socket, and makes the socket with
// mode 0600. On failure returns false with a message for the user.
bool OpenListener(const std::string& socketPath, Listener* listener, std::string* error);

// Stops listening and removes the socket file, if this server made it and it
// is still the one there.
void CloseListener(Listener* listener);

}  // namespace quorvel

#endif  // QUORVEL_DEVICE_SERVER_LISTENER_H
