// Host searches: one open directory stream per search, listed in the
// directory's own order. Each entry costs its readdir, and for a name that
// matches one statx (the entry itself, never what a link points to) and one
// read of its DOS attributes, unless the caller passes over it by its name.
#include <errno.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "host/beneath.h"
#include "host/dos_attributes.h"
#include "host/drives.h"
#include "host/handle_call.h"
#include "host/handles.h"
#include "host/host.h"
#include "host/host_search.h"
#include "host/names.h"
#include "host/os_calls.h"
#include "host/wildcards.h"

namespace quorvel {
namespace {

constexpr uint32_t kNameMax = 259;  // bytes of EntryInfo.name before its NUL
constexpr uint32_t kFilteredAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY;

// The fields an entry is described by (its type and mode decide its
// attributes), and no others: a file system that must fetch what it is
// asked for fetches only these.
constexpr unsigned kDescribed =
    STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_BTIME;

}  // namespace

struct HostSearch {
  static constexpr uint32_t kKind = 0x5348;  // "HS"

  std::mutex mutex;  // held for one call, as for files
  os::DirStream* dir = nullptr;  // null once closed
  uint32_t attributes = 0;
  char pattern[kPathBufferSize] = {};
  bool everyName = false;  // the pattern is "*" or "*.*", which match any name
  // The directory's Linux path and "/", then the name of the entry at hand.
  char path[kLinuxPathSize] = {};
  uint32_t directoryLength = 0;
  bool beneath = false;  // a root's search: entries are read through the stream's directory

  ~HostSearch() {
    if (dir != nullptr) os::CloseDirStream(dir);
  }
  bool open() const { return dir != nullptr; }
};

namespace {

// 100 ns units since 1601-01-01 UTC; 0 for anything earlier.
uint64_t FileTime(const struct statx_timestamp& t) {
  constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
  int64_t seconds = t.tv_sec + kSecondsFrom1601To1970;
  if (seconds < 0) return 0;
  return static_cast<uint64_t>(seconds) * 10000000u + t.tv_nsec / 100;
}

// created is the creation time kept beside the attributes, or 0: an SMB
// server keeps the one its clients set there, which the birth time is not.
// name (length bytes) stays where the listing keeps it.
void Describe(const struct statx& sx, uint32_t attributes, uint64_t created, const char* name,
              size_t length, HostFound* found) {
  found->attributes = attributes;
  found->lastWriteTime = FileTime(sx.stx_mtime);
  found->lastAccessTime = FileTime(sx.stx_atime);
  found->creationTime =
      created != 0 ? created
                   : FileTime((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime);
  found->size = static_cast<uint32_t>(sx.stx_size);
  found->name = name;
  found->length = static_cast<uint32_t>(length);
}

bool Listable(const char* name) {
  if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) return false;
  return std::strchr(name, '\\') == nullptr;  // no host path could name it
}

// Whether the caller passes over the entry by its name alone: only one the
// listing tells is not a directory, since a directory may lead on.
bool PassedOver(const struct dirent64* entry, const HostFindPass* pass) {
  return pass != nullptr && entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN &&
         pass->pass(pass->context, entry->d_name);
}

// The next entry that matches into *found; ERROR_NO_MORE_FILES after the
// last. An entry that goes between its listing and its statx is passed over.
uint32_t NextEntry(HostSearch* search, HostFound* found, const HostFindPass* pass) {
  for (;;) {
    struct dirent64* entry = os::ReadDirStream(search->dir);
    if (entry == nullptr) return errno != 0 ? Win32Error(errno) : ERROR_NO_MORE_FILES;
    const char* name = entry->d_name;
    if (!Listable(name) || !(search->everyName || WildcardMatch(search->pattern, name))) continue;
    if (PassedOver(entry, pass)) continue;

    struct statx sx;
    if (os::Statx(os::DirStreamFd(search->dir), name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                  kDescribed, &sx) != 0) {
      if (errno == ENOENT) continue;
      return Win32Error(errno);
    }
    // No name of a Linux directory entry is longer than EntryInfo keeps.
    const size_t length = std::strlen(name);
    AttributeTarget target{-1, name, sx.stx_mode, os::DirStreamFd(search->dir)};
    if (!search->beneath) {
      if (search->directoryLength + length >= kLinuxPathSize) return ERROR_FILENAME_EXCED_RANGE;
      std::memcpy(search->path + search->directoryLength, name, length + 1);
      target = {-1, search->path, sx.stx_mode};
    }
    uint32_t attributes = 0;
    uint64_t created = 0;
    uint32_t error = ReadDosAttributes(target, &attributes, &created);
    if (error != 0) return error;
    if (attributes & kFilteredAttributes & ~search->attributes) continue;
    Describe(sx, attributes, created, name, length > kNameMax ? kNameMax : length, found);
    return 0;
  }
}

// Splits a host pattern into its directory (into directory, a host path)
// and its last component; false when either does not fit.
bool SplitPattern(const char* pattern, char* directory, char* last) {
  size_t length = std::strlen(pattern);
  size_t split = length;
  while (split > 2 && pattern[split - 1] != '\\' && pattern[split - 1] != '/') --split;
  if (length < 2) split = length;
  size_t lastLength = length - split;
  if (split >= kLinuxPathSize || lastLength >= kPathBufferSize) return false;
  std::memcpy(directory, pattern, split);
  directory[split] = '\0';
  std::memcpy(last, pattern + split, lastLength + 1);
  return true;
}

// SplitPattern for a relative pattern, whose directory may be empty.
bool SplitRelative(const char* pattern, char* directory, char* last) {
  size_t length = std::strlen(pattern);
  size_t split = length;
  while (split > 0 && pattern[split - 1] != '\\' && pattern[split - 1] != '/') --split;
  size_t lastLength = length - split;
  if (split >= kPathBufferSize || lastLength >= kPathBufferSize) return false;
  std::memcpy(directory, pattern, split);
  directory[split] = '\0';
  std::memcpy(last, pattern + split, lastLength + 1);
  return true;
}

// Opens the directory stream of path (exact spelling first).
uint32_t OpenDirectory(LinuxPath* path, os::DirStream** out) {
  int fd = os::Open(path->text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    uint32_t error = ResolveNames(path);
    if (error != 0) return error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error;
    fd = os::Open(path->text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) {
    return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32Error(errno);
  }
  *out = os::OpenDirStream(fd);
  if (*out != nullptr) return 0;
  uint32_t error = Win32Error(errno);
  os::Close(fd);
  return error;
}

// Opens the directory stream of relative beneath root.
uint32_t OpenDirectoryIn(HostRoot root, const char* relative, os::DirStream** out) {
  RelativePath path;
  uint32_t error = ParseRelative(relative, &path);
  if (error != 0) return error;
  std::shared_ptr<RootRecord> record = FindRoot(root);
  if (!record) return ERROR_INVALID_HANDLE;
  DirectoryFd directory;
  error = OpenDirectoryBeneath(*record, &path, path.length, O_RDONLY, &directory);
  if (error != 0) return error;
  int fd = directory.Release();
  *out = os::OpenDirStream(fd);
  if (*out != nullptr) return 0;
  error = Win32Error(errno);
  os::Close(fd);
  return error;
}

// A search record with its stream dir, or null with dir closed. The record
// comes from the C++ heap, as for files.
HostSearch* NewSearch(os::DirStream* dir, uint32_t attributes, const char* last) {
  HostSearch* search = new (std::nothrow) HostSearch;
  if (search == nullptr) {
    os::CloseDirStream(dir);
    return nullptr;
  }
  search->dir = dir;
  search->attributes = attributes;
  std::memcpy(search->pattern, last, std::strlen(last) + 1);
  search->everyName = std::strcmp(last, "*") == 0 || std::strcmp(last, "*.*") == 0;
  return search;
}

// A search record with its stream open on the directory of pattern.
uint32_t StartSearch(const char* pattern, uint32_t attributes, HostSearch** out) {
  char directory[kLinuxPathSize];
  char last[kPathBufferSize];
  if (pattern == nullptr) return ERROR_PATH_NOT_FOUND;
  if (!SplitPattern(pattern, directory, last)) return ERROR_FILENAME_EXCED_RANGE;
  LinuxPath path;
  uint32_t error = LinuxPathOf(directory, &path);
  if (error != 0) return error;
  os::DirStream* dir = nullptr;
  error = OpenDirectory(&path, &dir);
  if (error != 0) return error;
  HostSearch* search = NewSearch(dir, attributes, last);
  if (search == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  uint32_t length = path.length == 1 ? 0 : path.length;  // "/" ends in its separator
  std::memcpy(search->path, path.text, length);
  search->path[length] = '/';
  search->directoryLength = length + 1;
  *out = search;
  return 0;
}

// A search record with its stream open on the directory of the relative
// pattern beneath root; its entries are read through that stream.
uint32_t StartSearchIn(HostRoot root, const char* pattern, uint32_t attributes,
                       HostSearch** out) {
  char directory[kLinuxPathSize];
  char last[kPathBufferSize];
  if (pattern == nullptr) return ERROR_PATH_NOT_FOUND;
  if (!SplitRelative(pattern, directory, last)) return ERROR_FILENAME_EXCED_RANGE;
  os::DirStream* dir = nullptr;
  uint32_t error = OpenDirectoryIn(root, directory, &dir);
  if (error != 0) return error;
  HostSearch* search = NewSearch(dir, attributes, last);
  if (search == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  search->beneath = true;
  *out = search;
  return 0;
}

// The first entry of search into info and its handle, or nothing (and the
// search freed). The handle shares the record.
uint32_t FirstEntry(HostSearch* started, EntryInfo* info, HostHandle* findHandleOut,
                    const HostFindPass* pass = nullptr) {
  std::shared_ptr<HostSearch> search;
  try {
    search.reset(started);
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;  // reset has freed the record
  }
  HostFound first;
  uint32_t error = NextEntry(search.get(), &first, pass);
  if (error != 0) return error;
  HostHandle handle = HandleIssue(HostSearch::kKind, search);
  if (handle == 0) return ERROR_NOT_ENOUGH_MEMORY;
  HostFoundToEntry(first, info);
  *findHandleOut = handle;
  return 0;
}

// One call on the search behind a handle.
// Closes search's stream, which is gone whatever the close reports; the
// close's error number.
uint32_t CloseStream(HostSearch* search) {
  int result = os::CloseDirStream(search->dir);
  int error = errno;
  search->dir = nullptr;
  return result == 0 ? 0 : Win32Error(error);
}

using SearchCall = HandleCall<HostSearch>;

}  // namespace

void HostFoundToEntry(const HostFound& found, EntryInfo* info) {
  info->attributes = found.attributes;
  info->lastWriteTime = found.lastWriteTime;
  info->lastAccessTime = found.lastAccessTime;
  info->creationTime = found.creationTime;
  info->size = found.size;
  std::memcpy(info->name, found.name, found.length);
  std::memset(info->name + found.length, 0, sizeof(info->name) - found.length);
}

uint32_t HostFindFirst(const char* pattern, uint32_t attributes, EntryInfo* info,
                       HostHandle* findHandleOut) {
  HostSearch* search = nullptr;
  uint32_t error = StartSearch(pattern, attributes, &search);
  if (error != 0) return error;
  return FirstEntry(search, info, findHandleOut);
}

uint32_t HostFindFirstIn(HostRoot root, const char* pattern, uint32_t attributes,
                         EntryInfo* info, HostHandle* findHandleOut, const HostFindPass* pass) {
  HostSearch* search = nullptr;
  uint32_t error = StartSearchIn(root, pattern, attributes, &search);
  if (error != 0) return error;
  return FirstEntry(search, info, findHandleOut, pass);
}

uint32_t HostFindNext(HostHandle findHandle, EntryInfo* info, const HostFindPass* pass) {
  SearchCall search(findHandle);
  if (!search.open()) return ERROR_INVALID_HANDLE;
  HostFound next;
  uint32_t error = NextEntry(search.get(), &next, pass);
  if (error == 0) HostFoundToEntry(next, info);
  return error;
}

uint32_t HostFindClose(HostHandle findHandle) {
  SearchCall search(findHandle);
  if (!search.open()) return ERROR_INVALID_HANDLE;
  uint32_t result = CloseStream(search.get());
  HandleRelease(findHandle);
  return result;
}

uint32_t HostSearchStartIn(HostRoot root, const char* pattern, uint32_t attributes,
                           HostFound* found, HostSearch** searchOut, const HostFindPass* pass) {
  *searchOut = nullptr;
  HostSearch* search = nullptr;
  uint32_t error = StartSearchIn(root, pattern, attributes, &search);
  if (error != 0) return error;
  error = NextEntry(search, found, pass);
  if (error != 0) {
    delete search;
    return error;
  }
  *searchOut = search;
  return 0;
}

uint32_t HostSearchNext(HostSearch* search, HostFound* found, const HostFindPass* pass) {
  return NextEntry(search, found, pass);
}

uint32_t HostSearchEnd(HostSearch* search) {
  uint32_t result = CloseStream(search);
  delete search;
  return result;
}

}  // namespace quorvel
