// Name resolution. A directory is resolved from its end backwards: its exact
// spelling is tried first, and only when that is missing is its parent
// resolved and searched, so a path whose only wrong-case name is the last
// costs one stat per missing level plus one directory scan.
#include "host/names.h"

#include <errno.h>

#include <cstring>

#include "host/os_calls.h"
#include "quorvel/quorvel.h"
#include "text/strings.h"

namespace quorvel {
namespace {

// Ends path's text at end for as long as it lives; the text of the empty
// prefix is "/".
class Prefix {
 public:
  Prefix(LinuxPath* path, uint32_t end) : path_(path), end_(end), saved_(path->text[end]) {
    path->text[end] = '\0';
  }
  ~Prefix() { path_->text[end_] = saved_; }
  Prefix(const Prefix&) = delete;
  Prefix& operator=(const Prefix&) = delete;

  const char* c_str() const { return end_ == 0 ? "/" : path_->text; }

 private:
  LinuxPath* path_;
  uint32_t end_;
  char saved_;
};

// The index of the "/" that begins the component ending at end.
uint32_t SlashBefore(const LinuxPath* path, uint32_t end) {
  uint32_t at = end;
  while (path->text[--at] != '/') {
  }
  return at;
}

// Finds in directory an entry whose name equals the length bytes at name
// under folding, and writes its spelling over them. 0; ERROR_FILE_NOT_FOUND
// when there is none; ERROR_PATH_NOT_FOUND when directory is missing.
// A directory cache belongs here.
uint32_t FindFolded(const char* directory, char* name, uint32_t length) {
  int fd = os::Open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32Error(errno);
  }
  DIR* dir = os::FdOpenDir(fd);
  if (dir == nullptr) {
    uint32_t result = Win32Error(errno);
    os::Close(fd);
    return result;
  }
  uint32_t result = ERROR_FILE_NOT_FOUND;
  while (struct dirent* entry = os::ReadDir(dir)) {
    if (StrNICmp(entry->d_name, name, length) == 0 && entry->d_name[length] == '\0') {
      std::memcpy(name, entry->d_name, length);
      result = 0;
      break;
    }
  }
  if (result != 0 && errno != 0) result = Win32Error(errno);
  os::CloseDir(dir);
  return result;
}

// Looks the component [slash + 1, end) up in the directory before slash,
// which is resolved already.
uint32_t FindComponent(LinuxPath* path, uint32_t slash, uint32_t end) {
  Prefix directory(path, slash);
  return FindFolded(directory.c_str(), path->text + slash + 1, end - slash - 1);
}

// Respells text[0, end) so that it names an existing directory, or says why
// it cannot.
uint32_t ResolveDirectory(LinuxPath* path, uint32_t end) {
  if (end <= path->rootLength) return 0;
  struct stat st;
  int result;
  {
    Prefix directory(path, end);
    result = os::FstatAt(AT_FDCWD, directory.c_str(), &st, 0);
  }
  if (result == 0) return S_ISDIR(st.st_mode) ? 0 : ERROR_PATH_NOT_FOUND;
  if (errno != ENOENT && errno != ENOTDIR) return Win32Error(errno);

  uint32_t slash = SlashBefore(path, end);
  uint32_t error = ResolveDirectory(path, slash);
  if (error == 0) error = FindComponent(path, slash, end);
  if (error != 0) return error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error;
  {
    Prefix directory(path, end);
    result = os::FstatAt(AT_FDCWD, directory.c_str(), &st, 0);
  }
  if (result != 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32Error(errno);
  return S_ISDIR(st.st_mode) ? 0 : ERROR_PATH_NOT_FOUND;
}

}  // namespace

uint32_t ResolveParent(LinuxPath* path, bool* exists) {
  *exists = path->components == 0;
  if (*exists) return 0;
  uint32_t slash = SlashBefore(path, path->length);
  uint32_t error = ResolveDirectory(path, slash);
  if (error != 0) return error;

  struct stat st;
  if (os::FstatAt(AT_FDCWD, path->text, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    *exists = true;
    return 0;
  }
  if (errno != ENOENT) return Win32Error(errno);
  error = FindComponent(path, slash, path->length);
  *exists = error == 0;
  return error == ERROR_FILE_NOT_FOUND ? 0 : error;
}

uint32_t ResolveNames(LinuxPath* path) {
  bool exists = false;
  uint32_t error = ResolveParent(path, &exists);
  if (error == 0 && !exists) error = ERROR_FILE_NOT_FOUND;
  return error;
}

}  // namespace quorvel
