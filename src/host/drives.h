// Drive letters and host paths: which Linux directory each letter stands
// for, and how a host path ("C:\VOLS\A") becomes a Linux path.
#ifndef QUORVEL_HOST_DRIVES_H
#define QUORVEL_HOST_DRIVES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel {

constexpr uint32_t kDriveCount = 26;  // A: to Z:
constexpr uint32_t kLinuxPathSize = 4096;

// Each letter's Linux directory in normal form: absolute, no "." or ".."
// components, no trailing "/", and "" for "/" itself.
struct DriveMap {
  bool mapped[kDriveCount] = {};
  std::string roots[kDriveCount];
};

// Applies a QUORVEL_DRIVES value ("C=/srv/quorvel;D=/mnt/data") to map:
// each entry adds or overrides one letter (either case). An entry that is
// not a letter, "=" and an absolute path is passed to malformed and skipped;
// empty entries are skipped silently. Never throws.
void ParseDrives(const char* value, DriveMap* map,
                 void (*malformed)(const char* entry, size_t length));

// The process's map: Z: on "/", then QUORVEL_DRIVES, read at the first call
// (thread-safe); each malformed entry is named once on stderr.
const DriveMap& Drives();

// The normal form of an absolute Linux path (see DriveMap), found without
// touching the file system: "//a/./b/../c/" gives "/a/c", "/.." gives "".
// False when path is not absolute or the result would not fit in
// kLinuxPathSize bytes.
bool NormalLinuxPath(const char* path, std::string* out);

// A host path in Linux terms: the drive's directory, then "/" and each
// component as the caller spelled it ("." dropped, ".." taken back). Name
// resolution (names.h) may respell the components, never the drive's part.
struct LinuxPath {
  char text[kLinuxPathSize];  // NUL-terminated; "/" when it is just "/"
  uint32_t length;
  uint32_t rootLength;  // text[0, rootLength) is the drive's directory
  uint32_t components;  // how many follow it
};

// 0; ERROR_PATH_NOT_FOUND when hostPath has no mapped drive letter or a
// ".." would climb above the drive's directory; ERROR_FILENAME_EXCED_RANGE
// when the Linux path would not fit.
uint32_t LinuxPathOn(const DriveMap& map, const char* hostPath, LinuxPath* out);
inline uint32_t LinuxPathOf(const char* hostPath, LinuxPath* out) {
  return LinuxPathOn(Drives(), hostPath, out);
}

// The host path of a Linux path in normal form, on the drive whose directory
// is its longest prefix (the earliest letter among equals) and NUL-terminated
// in out. ERROR_PATH_NOT_FOUND when no drive holds it or a name in it holds
// "\"; ERROR_FILENAME_EXCED_RANGE when it does not fit in size bytes.
uint32_t HostPathOn(const DriveMap& map, const std::string& normalPath, char* out, uint32_t size);

}  // namespace quorvel

#endif  // QUORVEL_HOST_DRIVES_H
