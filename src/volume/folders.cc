// Volume folders: making the directories of a path, creating a folder with
// an empty attribute store, and removing a folder with everything below it.
// All host access goes through the host layer; no path ever outgrows its
// 260-byte buffer. Removal walks by descriptors in the host layer, which
// refuses beforehand what it could not finish (host.h, HostRemoveTree).
#include "volume/folders.h"

#include "host/host.h"
#include "store/store_file.h"
#include "text/strings.h"

namespace quorvel {
namespace {

constexpr uint32_t kReadOnly = FILE_ATTRIBUTE_READONLY;
constexpr uint32_t kDirectory = FILE_ATTRIBUTE_DIRECTORY;

// The store is created for writing with every write committed, replacing any
// old store, hidden and system.
constexpr uint32_t kStoreMode = OPEN_FLAGS_COMMIT | OPEN_ACCESS_WRITEONLY;
constexpr uint32_t kStoreAction = ACTION_CREATENEW | ACTION_REPLACEEXISTING;
constexpr uint32_t kStoreAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// The store's name as mounts look it up (without case).
constexpr char kStoreName[] = "$XATTR";

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Makes path a directory unless it already is one.
uint32_t MakeDirectory(const char* path) {
  uint32_t result = DosIsDirectory(path);
  if (result != 0) result = DosMakeDirectory(path);
  return result;
}

// Writes the empty header record through a new store handle and closes it;
// a write error takes precedence over a close error.
uint32_t WriteEmptyStore(HostHandle store) {
  const StoreRecord header{};
  uint32_t written = 0;
  uint32_t result = HostWrite(store, &header, 0, kStoreRecordSize, &written);
  if (result == 0 && written != kStoreRecordSize) result = ERROR_HANDLE_EOF;
  uint32_t closeResult = HostClose(store);
  return result != 0 ? result : closeResult;
}

}  // namespace

uint32_t MakePath(char* path) {
  if (StrLen(path) < 3) return 0;  // a drive root, nothing to make
  for (char* p = path + 3;; ++p) {
    if (*p != '\0' && !IsSeparator(*p)) continue;
    char kept = *p;
    *p = '\0';
    uint32_t result = MakeDirectory(path);
    *p = kept;
    if (result != 0) return result;
    if (kept == '\0') return 0;
  }
}

uint32_t MakeParentPath(char* path) {
  uint32_t n = StrLen(path);
  if (n == 0) return ERROR_PATH_NOT_FOUND;
  uint32_t i = n - 1;
  while (i >= 1 && !IsSeparator(path[i])) --i;
  if (i == 0) return ERROR_PATH_NOT_FOUND;
  char kept = path[i];
  path[i] = '\0';
  uint32_t result = MakePath(path);
  path[i] = kept;
  return result;
}

uint32_t SetReadOnly(const char* path, uint32_t flag) {
  uint32_t attributes = 0;
  uint32_t result = DosAttributes(path, 0, &attributes);
  if (result != 0) return result;
  attributes &= ~(kReadOnly | kDirectory);
  if (flag != 0) attributes |= kReadOnly;
  return DosAttributes(path, 1, &attributes);
}

uint32_t PathJoin(const char* dir, const char* name, char* out) {
  uint32_t dirLength = StrLen(dir);
  bool separator = dirLength == 0 || dir[dirLength - 1] != '\\';
  uint64_t length = uint64_t{dirLength} + (separator ? 1 : 0) + StrLen(name);
  if (length >= kPathBufferSize) return ERROR_FILENAME_EXCED_RANGE;
  char* end = StrCopy(out, dir);
  if (separator) StrCopy(end, "\\");
  StrCat(out, name);
  return 0;
}

uint32_t RemoveTree(const char* dir) { return HostRemoveTree(dir, nullptr); }

uint32_t VolumeCreate(const char* folder, uint32_t) {
  char path[kPathBufferSize];
  char storePath[kPathBufferSize];
  if (StrLen(folder) >= kPathBufferSize) return ERROR_FILENAME_EXCED_RANGE;
  StrCopy(path, folder);
  // Refused before anything is made when the store's path would not fit.
  uint32_t result = PathJoin(path, "$xattr", storePath);
  if (result != 0) return result;
  result = MakePath(path);
  if (result != 0) return result;
  HostHandle store = 0;
  uint32_t actionTaken = 0;
  result = HostOpen(storePath, kStoreMode, kStoreAction, kStoreAttributes, &store, &actionTaken);
  if (result != 0) return result;  // the folder stays writable
  result = WriteEmptyStore(store);
  SetReadOnly(path, 1);
  return result;
}

// Only a volume folder, none that a mount holds, and only when the whole
// tree can go: the refusals come before anything is removed, and the store
// goes last.
uint32_t VolumeDestroy(const char* folder) { return HostRemoveTree(folder, kStoreName); }

}  // namespace quorvel
