// The volume record's rules: finding a live record by handle, its lock, and
// the joining of volume-relative paths to the volume folder.
#include "volume/volume.h"

#include "text/strings.h"

namespace quorvel {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Whether a relative path could name something outside the volume folder:
// a ".." component climbs out of it, and a ":" makes a component a drive
// ("C:x"), which the host resolves from that drive instead of the folder.
// The host treats "\" and "/" alike, so both split components here.
bool LeavesVolume(const char* relative) {
  const char* component = relative;
  for (const char* p = relative;; ++p) {
    if (*p == ':') return true;
    if (*p == '\0' || IsSeparator(*p)) {
      if (p - component == 2 && component[0] == '.' && component[1] == '.') return true;
      if (*p == '\0') return false;
      component = p + 1;
    }
  }
}

}  // namespace

std::shared_ptr<Volume> VolumeFind(uint32_t handle) {
  std::shared_ptr<Volume> volume = HandleGet<Volume>(handle);
  if (!volume || !VolumeMounted(*volume)) return nullptr;
  return volume;
}

void VolumeLock(Volume* volume) {
  LockEnter(volume->lock);
  if (volume->lockDepth.fetch_add(1) == 0) volume->transfers.EnterExclusive();
}

void VolumeUnlock(Volume* volume) {
  if (volume->lockDepth.fetch_sub(1) == 1) volume->transfers.LeaveExclusive();
  LockLeave(volume->lock);
}

uint32_t ResolvePath(const Volume* volume, const char* relative, char* buffer, uint32_t size) {
  if (LeavesVolume(relative)) return ERROR_ACCESS_DENIED;
  uint32_t length = StrLen(volume->root);
  if (length >= size) return ERROR_FILE_NOT_FOUND;
  StrCopy(buffer, volume->root);
  if (length != 0 && buffer[length - 1] != '\\') buffer[length++] = '\\';
  // Compared in 64 bits so that no relative path, however long, wraps the sum.
  if (static_cast<uint64_t>(length) + StrLen(relative) >= size) return ERROR_FILE_NOT_FOUND;
  StrCopy(buffer + length, relative);
  return 0;
}

uint32_t MakeParentsIn(const Volume* volume, const char* relative) {
  char prefix[kPathBufferSize];
  uint32_t length = StrLen(relative);
  if (length >= kPathBufferSize) return ERROR_FILENAME_EXCED_RANGE;
  StrCopy(prefix, relative);
  uint32_t end = length;
  while (end > 0 && !IsSeparator(prefix[end - 1])) --end;
  if (end <= 1) return ERROR_PATH_NOT_FOUND;
  for (uint32_t at = 1; at < end; ++at) {
    if (!IsSeparator(prefix[at])) continue;
    prefix[at] = '\0';
    uint32_t result = DosIsDirectoryIn(volume->hostRoot, prefix);
    if (result != 0) result = DosMakeDirectoryIn(volume->hostRoot, prefix);
    // A link where a folder should be is no way through, not a name taken.
    bool link = false;
    if (result == ERROR_ALREADY_EXISTS && DosIsLinkIn(volume->hostRoot, prefix, &link) == 0 &&
        link) {
      result = ERROR_PATH_NOT_FOUND;
    }
    prefix[at] = '\\';
    if (result != 0) return result;
  }
  return 0;
}

}  // namespace quorvel
