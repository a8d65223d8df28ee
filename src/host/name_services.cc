// The name services: directories, renames, deletion and DOS attributes by
// host path. Each runs under the DOS-call lock, which callers may take
// while they hold a volume's lock, never the other way round.
//
// An object is found by its exact spelling first (one lstat) and through
// name resolution only when that is missing. Objects are described with
// lstat: a symbolic link is renamed, deleted and given attributes as itself.
#include <errno.h>
#include <stdio.h>

#include <cstring>

#include "host/dos_attributes.h"
#include "host/drives.h"
#include "host/held_files.h"
#include "host/host.h"
#include "host/names.h"
#include "host/os_calls.h"

namespace quorvel {
namespace {

// Holds the DOS-call lock for one name service.
class DosCallScope {
 public:
  DosCallScope() : lock_(DosCallLock()) { LockEnter(lock_); }
  ~DosCallScope() { LockLeave(lock_); }
  DosCallScope(const DosCallScope&) = delete;
  DosCallScope& operator=(const DosCallScope&) = delete;

 private:
  LockHandle lock_;
};

// Finds the object that host path names, respelling path as on disk, and
// describes it (with stat when follow is set, else lstat).
uint32_t FindObject(const char* hostPath, LinuxPath* path, struct stat* st, bool follow = false) {
  uint32_t error = LinuxPathOf(hostPath, path);
  if (error != 0) return error;
  int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (os::FstatAt(AT_FDCWD, path->text, st, flags) == 0) return 0;
  if (errno != ENOENT && errno != ENOTDIR) return Win32Error(errno);
  error = ResolveNames(path);
  if (error != 0) return error;
  return os::FstatAt(AT_FDCWD, path->text, st, flags) == 0 ? 0 : Win32Error(errno);
}

bool IsReadOnly(const LinuxPath& path, const struct stat& st, uint32_t* error) {
  uint32_t attributes = 0;
  *error = ReadDosAttributes({-1, path.text, st.st_mode}, &attributes);
  return *error == 0 && (attributes & FILE_ATTRIBUTE_READONLY);
}

// The index where path's last component begins.
uint32_t LastComponent(const LinuxPath& path) {
  const char* slash = std::strrchr(path.text, '/');
  return static_cast<uint32_t>(slash - path.text) + 1;
}

}  // namespace

uint32_t DosIsDirectory(const char* path) {
  DosCallScope scope;
  LinuxPath linuxPath;
  struct stat st;
  uint32_t error = FindObject(path, &linuxPath, &st, /*follow=*/true);
  if (error != 0) return error;
  return S_ISDIR(st.st_mode) ? 0 : ERROR_PATH_NOT_FOUND;
}

uint32_t DosMakeDirectory(const char* path) {
  DosCallScope scope;
  LinuxPath linuxPath;
  uint32_t error = LinuxPathOf(path, &linuxPath);
  if (error != 0) return error;
  bool exists = false;
  error = ResolveParent(&linuxPath, &exists);
  if (error != 0) return error;
  if (exists) return ERROR_ALREADY_EXISTS;
  return os::MkdirAt(AT_FDCWD, linuxPath.text, 0777) == 0 ? 0 : Win32Error(errno);
}

uint32_t DosRemoveDirectory(const char* path) {
  DosCallScope scope;
  LinuxPath linuxPath;
  struct stat st;
  uint32_t error = FindObject(path, &linuxPath, &st);
  if (error != 0) return error;
  if (linuxPath.components == 0) return ERROR_ACCESS_DENIED;  // a drive's directory
  if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  if (IsReadOnly(linuxPath, st, &error)) return ERROR_ACCESS_DENIED;
  if (error != 0) return error;
  if (os::UnlinkAt(AT_FDCWD, linuxPath.text, AT_REMOVEDIR) == 0) return 0;
  return errno == EEXIST ? ERROR_DIR_NOT_EMPTY : Win32Error(errno);
}

uint32_t DosRename(const char* oldPath, const char* newPath) {
  DosCallScope scope;
  LinuxPath from;
  struct stat st;
  uint32_t error = FindObject(oldPath, &from, &st);
  if (error != 0) return error;
  if (from.components == 0) return ERROR_ACCESS_DENIED;
  if (IsFileHeld(st.st_dev, st.st_ino)) return ERROR_SHARING_VIOLATION;

  LinuxPath to;
  error = LinuxPathOf(newPath, &to);
  if (error != 0) return error;
  uint32_t last = LastComponent(to);
  char given[kLinuxPathSize];
  std::memcpy(given, to.text + last, to.length - last + 1);
  bool exists = false;
  error = ResolveParent(&to, &exists);
  if (error != 0) return error;
  if (exists) {
    // Only the old name itself may fold like the new one: then the rename
    // changes the case of its letters, or nothing.
    if (to.components == 0 || std::strcmp(to.text, from.text) != 0) return ERROR_ALREADY_EXISTS;
    std::memcpy(to.text + last, given, to.length - last + 1);
    if (std::strcmp(to.text, from.text) == 0) return 0;
  }
  if (os::RenameAt2(AT_FDCWD, from.text, AT_FDCWD, to.text, RENAME_NOREPLACE) == 0) return 0;
  return Win32Error(errno);
}

uint32_t DosDelete(const char* path) {
  DosCallScope scope;
  LinuxPath linuxPath;
  struct stat st;
  uint32_t error = FindObject(path, &linuxPath, &st);
  if (error != 0) return error;
  if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (IsFileHeld(st.st_dev, st.st_ino)) return ERROR_SHARING_VIOLATION;
  if (IsReadOnly(linuxPath, st, &error)) return ERROR_ACCESS_DENIED;
  if (error != 0) return error;
  return os::UnlinkAt(AT_FDCWD, linuxPath.text, 0) == 0 ? 0 : Win32Error(errno);
}

uint32_t DosAttributes(const char* path, uint32_t op, uint32_t* attributesInOut) {
  if (op > 1) return ERROR_INVALID_FUNCTION;
  DosCallScope scope;
  LinuxPath linuxPath;
  struct stat st;
  uint32_t error = FindObject(path, &linuxPath, &st);
  if (error != 0) return error;
  AttributeTarget target{-1, linuxPath.text, st.st_mode};
  if (op == 1) return WriteDosAttributes(target, *attributesInOut);
  uint32_t attributes = 0;
  error = ReadDosAttributes(target, &attributes);
  if (error == 0) *attributesInOut = (*attributesInOut & 0xFFFF0000u) | attributes;
  return error;
}

}  // namespace quorvel
