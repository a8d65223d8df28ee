// Drive space: the size and free space of the file system that holds a
// drive's directory, in 1024-byte units. Free space is what an ordinary
// process may still use (space reserved for root is left out).
#include "host/drives.h"
#include "host/host.h"
#include "host/os_calls.h"

namespace quorvel {
namespace {

uint32_t Kilobytes(uint64_t blocks, uint64_t blockSize) {
  unsigned __int128 kb = static_cast<unsigned __int128>(blocks) * blockSize / 1024;
  return kb > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(kb);
}

}  // namespace

void DosDiskFree(uint32_t driveIndex, uint32_t* totalOut, uint32_t* freeOut) {
  *totalOut = 0;
  *freeOut = 0;
  const DriveMap& drives = Drives();
  if (driveIndex >= kDriveCount || !drives.mapped[driveIndex]) return;
  const std::string& root = drives.roots[driveIndex];
  struct statvfs st;
  if (os::StatVfs(root.empty() ? "/" : root.c_str(), &st) != 0) return;
  *totalOut = Kilobytes(st.f_blocks, st.f_frsize);
  *freeOut = Kilobytes(st.f_bavail, st.f_frsize);
}

}  // namespace quorvel
