// The change time of a volume file, from a confined lookup in its folder.
#include "cli/change_time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace quorvel::cli {
namespace {

constexpr uint64_t kFiletimePerSecond = 10000000;
constexpr uint64_t kUnixEpochSeconds = 11644473600;  // 1601-01-01 to 1970-01-01

// FILETIME counts 100 ns steps, so nanoseconds are divided by 100 and the rest dropped: 1 s and
// 250 ns after 1970 become 11644473601 * 10000000 + 2. A time before 1970 gives 0.
uint64_t Filetime(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return (static_cast<uint64_t>(t.tv_sec) + kUnixEpochSeconds) * kFiletimePerSecond +
         static_cast<uint64_t>(t.tv_nsec) / 100;
}

}  // namespace

uint64_t ChangeTime(const std::string& linuxFolder, const std::string& volumePath) {
  int dir = open(linuxFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  size_t at = 0;
  // For A\B\f.txt the loop opens A, then B inside it, and leaves at on f.txt. A failed open sets
  // dir to -1, which ends the loop with nothing left to close.
  for (size_t slash; dir >= 0 && (slash = volumePath.find('\\', at)) != std::string::npos;
       at = slash + 1) {
    const std::string folder = volumePath.substr(at, slash - at);
    const int next = openat(dir, folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    dir = next;
  }
  if (dir < 0) return 0;
  struct stat st {};
  // A link as the last component is examined itself, not its target, so the S_ISREG test below
  // turns it into 0.
  const bool found = fstatat(dir, volumePath.substr(at).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  close(dir);
  return found && S_ISREG(st.st_mode) ? Filetime(st.st_ctim) : 0;
}

uint64_t FiletimeNow() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return Filetime(now);
}

}  // namespace quorvel::cli
