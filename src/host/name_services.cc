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

#include "host/beneath.h"
#include "host/dos_attributes.h"
#include "host/drives.h"
#include "host/held_files.h"
#include "host/host.h"
#include "host/names.h"
#include "host/os_calls.h"
#include "text/strings.h"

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

bool IsReadOnly(const AttributeTarget& target, uint32_t* error) {
  uint32_t attributes = 0;
  *error = ReadDosAttributes(target, &attributes);
  return *error == 0 && (attributes & FILE_ATTRIBUTE_READONLY);
}

bool IsReadOnly(const LinuxPath& path, const struct stat& st, uint32_t* error) {
  return IsReadOnly(AttributeTarget{-1, path.text, st.st_mode}, error);
}

// The index where path's last component begins.
uint32_t LastComponent(const LinuxPath& path) {
  const char* slash = std::strrchr(path.text, '/');
  return static_cast<uint32_t>(slash - path.text) + 1;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether directory dir lists an entry spelled exactly name. A name that a
// lookup finds but no entry spells is the file system matching without
// case: the entry it found has another spelling. A folder that cannot be
// read gives unknown.
bool ListedExactly(int dir, const char* name, bool unknown = true) {
  int fd = os::OpenAt(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unknown;
  DIR* stream = os::FdOpenDir(fd);
  if (stream == nullptr) {
    os::Close(fd);
    return unknown;
  }
  bool listed = false;
  while (struct dirent* entry = os::ReadDir(stream)) {
    if (std::strcmp(entry->d_name, name) == 0) {
      listed = true;
      break;
    }
  }
  if (!listed && errno != 0) listed = unknown;
  os::CloseDir(stream);
  return listed;
}

// Whether the old and new names are two entries of one file, as a link +
// unlink cut short between its calls leaves them (or a cluster's stale
// cache shows them): both described without following links as the same
// file with more than one link, each spelled exactly in its folder, and not
// one entry named twice. Unknown is no.
bool TwoLinks(int oldDir, const char* oldName, int newDir, const char* newName) {
  struct stat oldFile;
  struct stat newFile;
  struct stat oldFolder;
  struct stat newFolder;
  if (os::FstatAt(oldDir, oldName, &oldFile, AT_SYMLINK_NOFOLLOW) != 0 ||
      os::FstatAt(newDir, newName, &newFile, AT_SYMLINK_NOFOLLOW) != 0 ||
      os::Fstat(oldDir, &oldFolder) != 0 || os::Fstat(newDir, &newFolder) != 0) {
    return false;
  }
  if (!SameFile(oldFile, newFile) || S_ISDIR(oldFile.st_mode) || oldFile.st_nlink < 2) {
    return false;
  }
  if (SameFile(oldFolder, newFolder) && std::strcmp(oldName, newName) == 0) return false;
  return ListedExactly(oldDir, oldName, false) && ListedExactly(newDir, newName, false);
}

// A plain rename made as a fallback. Between two links of one file it
// changes nothing and succeeds, so it counts only when the old name is
// gone after it, names another file than the new name does (made since by
// someone else), or is the new entry matched without case (a respelling).
uint32_t PlainRename(int oldDir, const char* oldName, int newDir, const char* newName) {
  if (os::RenameAt2(oldDir, oldName, newDir, newName, 0) != 0) return Win32Error(errno);
  struct stat oldFile;
  struct stat newFile;
  if (os::FstatAt(oldDir, oldName, &oldFile, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? 0 : Win32Error(errno);
  }
  if (os::FstatAt(newDir, newName, &newFile, AT_SYMLINK_NOFOLLOW) != 0) return Win32Error(errno);
  return SameFile(oldFile, newFile) && ListedExactly(oldDir, oldName) ? ERROR_ALREADY_EXISTS : 0;
}

// The end of a move whose new name already links the file: the old name
// goes, which is the unlink a link + unlink had still to make.
uint32_t DropOldLink(int oldDir, const char* oldName) {
  return os::UnlinkAt(oldDir, oldName, 0) == 0 ? 0 : Win32Error(errno);
}

// A new name found taken: the move is finished when it is a second link of
// the old file, and refused otherwise.
uint32_t Taken(int oldDir, const char* oldName, int newDir, const char* newName) {
  return TwoLinks(oldDir, oldName, newDir, newName) ? DropOldLink(oldDir, oldName)
                                                    : ERROR_ALREADY_EXISTS;
}

// Renames without replacing an existing new name (host.h tells how, where
// the file system refuses RENAME_NOREPLACE). The names are relative to the
// directory descriptors, or whole paths with AT_FDCWD.
uint32_t RenameNoReplace(int oldDir, const char* oldName, int newDir, const char* newName,
                         bool directory) {
  if (os::RenameAt2(oldDir, oldName, newDir, newName, RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST) return Taken(oldDir, oldName, newDir, newName);
  if (errno != EINVAL) return Win32Error(errno);
  if (!directory) {
    if (os::LinkAt(oldDir, oldName, newDir, newName, 0) == 0) {
      if (os::UnlinkAt(oldDir, oldName, 0) == 0) return 0;
      uint32_t error = Win32Error(errno);
      os::UnlinkAt(newDir, newName, 0);  // back to the one name it had
      return error;
    }
    if (errno == EEXIST) return Taken(oldDir, oldName, newDir, newName);
    // Only a file system without hard links goes on to the check below.
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) {
      return Win32Error(errno);
    }
  }
  struct stat st;
  if (os::FstatAt(newDir, newName, &st, AT_SYMLINK_NOFOLLOW) == 0) return ERROR_ALREADY_EXISTS;
  if (errno != ENOENT) return Win32Error(errno);
  return PlainRename(oldDir, oldName, newDir, newName);
}

// Whether the new name, which a lookup found as found, is the old file
// itself: the same device and inode, or, where the file system numbers each
// spelling apart (FUSE without stable inodes), a name in the same folder
// that folds like the old one and that no entry spells.
bool SameEntry(int oldDir, const char* oldName, const struct stat& file, int newDir,
               const char* newName, const struct stat& found) {
  if (SameFile(found, file)) return true;
  struct stat oldFolder;
  struct stat newFolder;
  return StrICmp(oldName, newName) == 0 && os::Fstat(oldDir, &oldFolder) == 0 &&
         os::Fstat(newDir, &newFolder) == 0 && SameFile(oldFolder, newFolder) &&
         !ListedExactly(newDir, newName);
}

// A rename onto a name that is the old file itself: only the spelling
// changes. On a case-insensitive host folder the kernel counts the new
// spelling as taken, so a refusal there is answered with a plain rename
// once the new name is seen to be the same file still.
uint32_t Respell(int oldDir, const char* oldName, int newDir, const char* newName,
                 const struct stat& file) {
  if (os::RenameAt2(oldDir, oldName, newDir, newName, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EEXIST && errno != EINVAL) return Win32Error(errno);
  struct stat st;
  bool taken = os::FstatAt(newDir, newName, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (taken && !SameEntry(oldDir, oldName, file, newDir, newName, st)) {
    return ERROR_ALREADY_EXISTS;
  }
  // The same file under a name of its own is a second link, not a
  // spelling: a plain rename would leave both.
  if (taken && TwoLinks(oldDir, oldName, newDir, newName)) return DropOldLink(oldDir, oldName);
  return PlainRename(oldDir, oldName, newDir, newName);
}

// An entry found beneath a root: the directory that holds it, its name there
// as found, and whether it exists (then its lstat).
struct Entry {
  std::shared_ptr<RootRecord> root;
  RelativePath path;
  DirectoryFd parent;
  struct stat st;
  bool exists = false;

  const char* name() const { return path.lastName(); }
  int dir() const { return parent.get(); }
  bool isRoot() const { return path.components == 0; }
  AttributeTarget target() const { return {-1, name(), st.st_mode, dir()}; }
};

uint32_t FindEntryIn(HostRoot root, const char* relative, Entry* entry) {
  uint32_t error = ParseRelative(relative, &entry->path);
  if (error != 0) return error;
  entry->root = FindRoot(root);
  if (!entry->root) return ERROR_INVALID_HANDLE;
  error = OpenDirectoryBeneath(*entry->root, &entry->path, entry->path.last, O_PATH,
                               &entry->parent);
  if (error != 0) return error;
  return FindLastEntry(entry->dir(), &entry->path, &entry->st, &entry->exists);
}

uint32_t FindObjectIn(HostRoot root, const char* relative, Entry* entry) {
  uint32_t error = FindEntryIn(root, relative, entry);
  if (error == 0 && !entry->exists) error = ERROR_FILE_NOT_FOUND;
  return error;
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
    // Only the old file itself may answer to the new name: then the rename
    // changes the case of its letters, or nothing.
    struct stat existing;
    if (to.components == 0 || os::FstatAt(AT_FDCWD, to.text, &existing, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameFile(existing, st)) {
      return ERROR_ALREADY_EXISTS;
    }
    std::memcpy(to.text + last, given, to.length - last + 1);
    if (std::strcmp(to.text, from.text) == 0) return 0;
    return Respell(AT_FDCWD, from.text, AT_FDCWD, to.text, st);
  }
  return RenameNoReplace(AT_FDCWD, from.text, AT_FDCWD, to.text, S_ISDIR(st.st_mode));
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

uint32_t DosIsDirectoryIn(HostRoot root, const char* relative) {
  DosCallScope scope;
  Entry entry;
  uint32_t error = FindObjectIn(root, relative, &entry);
  if (error != 0) return error;
  return S_ISDIR(entry.st.st_mode) ? 0 : ERROR_PATH_NOT_FOUND;
}

uint32_t DosMakeDirectoryIn(HostRoot root, const char* relative) {
  DosCallScope scope;
  Entry entry;
  uint32_t error = FindEntryIn(root, relative, &entry);
  if (error != 0) return error;
  if (entry.exists) return ERROR_ALREADY_EXISTS;
  return os::MkdirAt(entry.dir(), entry.name(), 0777) == 0 ? 0 : Win32Error(errno);
}

uint32_t DosRemoveDirectoryIn(HostRoot root, const char* relative) {
  DosCallScope scope;
  Entry entry;
  uint32_t error = FindObjectIn(root, relative, &entry);
  if (error != 0) return error;
  if (entry.isRoot()) return ERROR_ACCESS_DENIED;
  if (!S_ISDIR(entry.st.st_mode)) return ERROR_PATH_NOT_FOUND;
  if (IsReadOnly(entry.target(), &error)) return ERROR_ACCESS_DENIED;
  if (error != 0) return error;
  if (os::UnlinkAt(entry.dir(), entry.name(), AT_REMOVEDIR) == 0) return 0;
  return errno == EEXIST ? ERROR_DIR_NOT_EMPTY : Win32Error(errno);
}

uint32_t DosRenameIn(HostRoot root, const char* oldRelative, const char* newRelative) {
  DosCallScope scope;
  Entry from;
  uint32_t error = FindObjectIn(root, oldRelative, &from);
  if (error != 0) return error;
  if (from.isRoot()) return ERROR_ACCESS_DENIED;
  if (IsFileHeld(from.st.st_dev, from.st.st_ino)) return ERROR_SHARING_VIOLATION;

  RelativePath given;  // the new name as the caller spelled it
  error = ParseRelative(newRelative, &given);
  if (error != 0) return error;
  Entry to;
  error = FindEntryIn(root, newRelative, &to);
  if (error != 0) return error;
  if (to.isRoot()) return ERROR_ACCESS_DENIED;
  if (to.exists) {
    if (!SameEntry(from.dir(), from.name(), from.st, to.dir(), given.lastName(), to.st)) {
      return ERROR_ALREADY_EXISTS;
    }
    if (std::strcmp(to.path.text, from.path.text) == 0 &&
        std::strcmp(given.lastName(), from.name()) == 0) {
      return 0;  // the very name it has
    }
    return Respell(from.dir(), from.name(), to.dir(), given.lastName(), from.st);
  }
  return RenameNoReplace(from.dir(), from.name(), to.dir(), given.lastName(),
                         S_ISDIR(from.st.st_mode));
}

uint32_t DosDeleteIn(HostRoot root, const char* relative) {
  DosCallScope scope;
  Entry entry;
  uint32_t error = FindObjectIn(root, relative, &entry);
  if (error != 0) return error;
  if (entry.isRoot() || S_ISDIR(entry.st.st_mode)) return ERROR_ACCESS_DENIED;
  if (IsFileHeld(entry.st.st_dev, entry.st.st_ino)) return ERROR_SHARING_VIOLATION;
  if (IsReadOnly(entry.target(), &error)) return ERROR_ACCESS_DENIED;
  if (error != 0) return error;
  return os::UnlinkAt(entry.dir(), entry.name(), 0) == 0 ? 0 : Win32Error(errno);
}

uint32_t DosAttributesIn(HostRoot root, const char* relative, uint32_t op,
                         uint32_t* attributesInOut) {
  if (op > 1) return ERROR_INVALID_FUNCTION;
  DosCallScope scope;
  Entry entry;
  uint32_t error = FindObjectIn(root, relative, &entry);
  if (error != 0) return error;
  if (op == 1) return WriteDosAttributes(entry.target(), *attributesInOut);
  uint32_t attributes = 0;
  error = ReadDosAttributes(entry.target(), &attributes);
  if (error == 0) *attributesInOut = (*attributesInOut & 0xFFFF0000u) | attributes;
  return error;
}

uint32_t DosIsLinkIn(HostRoot root, const char* relative, bool* isLink) {
  *isLink = false;
  DosCallScope scope;
  Entry entry;
  uint32_t error = FindObjectIn(root, relative, &entry);
  if (error == 0) *isLink = S_ISLNK(entry.st.st_mode);
  return error;
}

}  // namespace quorvel
