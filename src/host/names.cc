// Name resolution. A directory is resolved from its end backwards: its exact
// spelling is tried first, and only when that is missing is its parent
// resolved and searched, so a path whose only wrong-case name is the last
// costs one stat per missing level plus one directory scan; in a big
// directory whose listing is kept (name_cache.h), one read of its change
// events instead of the scan.
#include "host/names.h"

#include <errno.h>

#include <cstring>

#include "host/name_cache.h"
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

// A directory as its resolution found it: its stat, when one was taken.
struct Described {
  struct stat st;
  bool known = false;
  const struct stat* get() const { return known ? &st : nullptr; }
};

// Finds in directory the first entry, in directory order, whose name equals
// the length bytes at name under folding, and writes its spelling over them.
// 0; ERROR_FILE_NOT_FOUND when there is none; ERROR_PATH_NOT_FOUND when
// directory is missing. A big directory described by fillable has its
// listing kept while it is read (name_cache.h).
uint32_t FindFoldedIn(int fd, const struct stat* fillable, char* name, uint32_t length);

uint32_t FindFolded(const char* directory, const struct stat* fillable, char* name,
                    uint32_t length) {
  int fd = os::Open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32Error(errno);
  }
  return FindFoldedIn(fd, fillable, name, length);
}

// FindFolded in the directory open for reading at fd, which it closes.
uint32_t FindFoldedIn(int fd, const struct stat* fillable, char* name, uint32_t length) {
  DIR* dir = os::FdOpenDir(fd);
  if (dir == nullptr) {
    uint32_t result = Win32Error(errno);
    os::Close(fd);
    return result;
  }
  uint32_t result = ERROR_FILE_NOT_FOUND;
  if (fillable != nullptr && NameCacheWants(*fillable) &&
      NameCacheFill(dir, name, length, &result)) {
    os::CloseDir(dir);
    return result;
  }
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
// which is resolved already and described by parent: in its kept listing
// when it has one and that listing is unambiguous, else by reading it. An
// exact spelling does not win here; its caller has found it missing.
uint32_t FindComponent(LinuxPath* path, uint32_t slash, uint32_t end, const Described& parent) {
  char* name = path->text + slash + 1;
  const uint32_t length = end - slash - 1;
  NameMatches matches;
  bool listed = parent.known && NameCacheLookup(parent.st, name, length, &matches);
  if (listed && matches.folded < 2) return matches.folded == 1 ? 0 : ERROR_FILE_NOT_FOUND;
  // Of several that fold alike the first listed wins, which only a reading
  // of the directory tells.
  Prefix directory(path, slash);
  return FindFolded(directory.c_str(), listed ? nullptr : parent.get(), name, length);
}

// Describes the directory text[0, end) names, following links on the way
// as the kernel does. The stat's result, errno set on failure.
int StatPrefix(LinuxPath* path, uint32_t end, struct stat* st) {
  Prefix directory(path, end);
  return os::FstatAt(AT_FDCWD, directory.c_str(), st, 0);
}

// Respells text[0, end) so that it names an existing directory, or says why
// it cannot; out describes the directory found (not the drive's own).
uint32_t ResolveDirectory(LinuxPath* path, uint32_t end, Described* out) {
  out->known = false;
  if (end <= path->rootLength) return 0;
  if (StatPrefix(path, end, &out->st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return Win32Error(errno);
    uint32_t slash = SlashBefore(path, end);
    Described parent;
    uint32_t error = ResolveDirectory(path, slash, &parent);
    if (error == 0) error = FindComponent(path, slash, end, parent);
    if (error != 0) return error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error;
    if (StatPrefix(path, end, &out->st) != 0) {
      return errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32Error(errno);
    }
  }
  if (!S_ISDIR(out->st.st_mode)) return ERROR_PATH_NOT_FOUND;
  out->known = true;
  return 0;
}

}  // namespace

uint32_t ResolveParent(LinuxPath* path, bool* exists) {
  *exists = path->components == 0;
  if (*exists) return 0;
  uint32_t slash = SlashBefore(path, path->length);
  Described parent;
  uint32_t error = ResolveDirectory(path, slash, &parent);
  if (error != 0) return error;

  // A kept listing knows the exact spelling as well as an lstat would.
  char* name = path->text + slash + 1;
  const uint32_t length = path->length - slash - 1;
  NameMatches matches;
  const bool listed = parent.known && NameCacheLookup(parent.st, name, length, &matches);
  if (listed && (matches.exact || matches.folded < 2)) {
    *exists = matches.exact || matches.folded == 1;
    return 0;
  }
  struct stat st;
  if (os::FstatAt(AT_FDCWD, path->text, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    *exists = true;
    return 0;
  }
  if (errno != ENOENT) return Win32Error(errno);
  {
    Prefix directory(path, slash);
    error = FindFolded(directory.c_str(), listed ? nullptr : parent.get(), name, length);
  }
  *exists = error == 0;
  return error == ERROR_FILE_NOT_FOUND ? 0 : error;
}

uint32_t FindFoldedAt(int dir, char* name, uint32_t length) {
  struct stat st;
  if (os::Fstat(dir, &st) != 0) return Win32Error(errno);
  NameMatches matches;
  const bool listed = NameCacheLookup(st, name, length, &matches);
  if (listed && matches.folded < 2) return matches.folded == 1 ? 0 : ERROR_FILE_NOT_FOUND;
  int fd = os::OpenAt(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Win32Error(errno);
  return FindFoldedIn(fd, listed ? nullptr : &st, name, length);
}

uint32_t ResolveNames(LinuxPath* path) {
  bool exists = false;
  uint32_t error = ResolveParent(path, &exists);
  if (error == 0 && !exists) error = ERROR_FILE_NOT_FOUND;
  return error;
}

}  // namespace quorvel
