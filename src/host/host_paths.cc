// The public path helpers: Linux paths to host paths and back, worked out
// from the drive map alone, without touching the named file.
#include <errno.h>

#include <cstring>
#include <string>

#include "host/drives.h"
#include "host/os_calls.h"
#include "quorvel/quorvel.h"

using quorvel::kLinuxPathSize;

// An absolute path is normalized as given. Any other, the empty string included, is first joined
// to the working directory, so its result changes with the process's current directory.
extern "C" uint32_t QuorvelHostPathFromLinux(const char* linuxPath, char* out, uint32_t size) {
  if (linuxPath == nullptr) return ERROR_PATH_NOT_FOUND;
  std::string normal;
  if (linuxPath[0] == '/') {
    if (!quorvel::NormalLinuxPath(linuxPath, &normal)) return ERROR_FILENAME_EXCED_RANGE;
  } else {
    char absolute[kLinuxPathSize];
    if (quorvel::os::Getcwd(absolute, sizeof(absolute)) == nullptr) {
      // ERANGE means the working directory's own path overflows the buffer, so it is reported as a
      // name too long.
      return errno == ERANGE ? ERROR_FILENAME_EXCED_RANGE : quorvel::Win32Error(errno);
    }
    size_t length = std::strlen(absolute);
    size_t relative = std::strlen(linuxPath);
    // Leaves room for the separator and the NUL: "/home" and "a.txt" need 5 + 1 + 5 characters
    // plus one byte.
    if (length + 1 + relative >= sizeof(absolute)) return ERROR_FILENAME_EXCED_RANGE;
    absolute[length] = '/';
    std::memcpy(absolute + length + 1, linuxPath, relative + 1);
    if (!quorvel::NormalLinuxPath(absolute, &normal)) return ERROR_FILENAME_EXCED_RANGE;
  }
  return quorvel::HostPathOn(quorvel::Drives(), normal, out, size);
}

extern "C" uint32_t QuorvelLinuxPathFromHost(const char* hostPath, char* out, uint32_t size) {
  quorvel::LinuxPath path;
  uint32_t error = quorvel::LinuxPathOf(hostPath, &path);
  if (error != 0) return error;
  // The length leaves out the NUL, so a path of exactly size characters is refused, and out stays
  // untouched on every error.
  if (out == nullptr || path.length >= size) return ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(out, path.text, path.length + 1);
  return 0;
}
