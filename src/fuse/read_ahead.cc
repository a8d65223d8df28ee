// The mount's read-ahead, set on its device once the mount is made. The
// kernel gives a FUSE mount its default read-ahead of 128 KiB and lowers it
// to the daemon's max_readahead at the connection's start, but never
// raises it; at 128 KiB a sequential read reaches the daemon as one request
// at a time, each sent when the program has used the one before, and the
// file's extra handles have nothing to serve side by side.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "filesystem.h"

namespace quorvel::fuse {

void RaiseReadAhead(const char* mountpoint) {
  // The mount's device number, from what the kernel has of its top: a
  // request to the daemon, whose loop has not started yet, would never be
  // answered. A FUSE mount's number is an anonymous one (major 0); any
  // other (something mounted over the mount point meanwhile) is left alone.
  struct statx top {};
  if (statx(AT_FDCWD, mountpoint, AT_STATX_DONT_SYNC, 0, &top) != 0) return;
  if (top.stx_dev_major != 0) return;
  const std::string setting = "/sys/class/bdi/" + std::to_string(top.stx_dev_major) + ":" +
                              std::to_string(top.stx_dev_minor) + "/read_ahead_kb";
  const int fd = open(setting.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  const std::string kib = std::to_string(kReadAheadBytes >> 10);
  if (write(fd, kib.data(), kib.size()) < 0) {
    // The mount reads ahead as the kernel chose.
  }
  close(fd);
}

}  // namespace quorvel::fuse
