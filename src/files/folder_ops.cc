// Folder operations. A volume keeps the one listing that FolderList last
// read, open at its next entry, so that a folder listed from start to end
// is read once; a call for another folder or another position starts a new
// reading and passes over the entries before its cookie.
#include "files/folder_ops.h"

#include <cstring>
#include <new>

#include "text/strings.h"

namespace quorvel {
namespace {

constexpr uint32_t kListed =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// path without separators at either end, into out (260 bytes).
uint32_t Trimmed(const char* path, char* out) {
  while (IsSeparator(*path)) ++path;
  uint32_t length = StrLen(path);
  while (length > 0 && IsSeparator(path[length - 1])) --length;
  if (length >= kPathBufferSize) return ERROR_FILENAME_EXCED_RANGE;
  MemCopy(out, path, length);
  out[length] = '\0';
  return 0;
}

// The checks every folder operation makes first: a live volume (by the
// caller's hold), a path that stays in it and fits, a volume that may change.
uint32_t CheckPath(const VolumeHold& volume, const char* path, char* trimmed, bool changes) {
  if (!volume.Mounted()) return ERROR_INVALID_HANDLE;
  char hostPath[kPathBufferSize];
  uint32_t result = ResolvePath(volume.get(), path, hostPath, kPathBufferSize);
  if (result == 0) result = Trimmed(path, trimmed);
  if (result == 0 && changes && volume->readOnly) result = ERROR_WRITE_PROTECT;
  return result;
}

}  // namespace

// The listing kept between calls: its folder, the position of the entry
// it holds, and the search that delivered it.
struct FolderListing {
  char path[kPathBufferSize];
  uint32_t at = 0;
  bool ended = false;
  HostHandle search = 0;
  EntryInfo entry;
};

namespace {

bool IsStore(const FolderListing& listing) {
  return listing.path[0] == '\0' && StrICmp(listing.entry.name, "$XATTR") == 0;
}

// Moves the listing to its next entry, the store file passed over.
uint32_t Advance(FolderListing* listing) {
  do {
    uint32_t result = HostFindNext(listing->search, &listing->entry);
    if (result == ERROR_NO_MORE_FILES) {
      listing->ended = true;
      ++listing->at;  // past the last entry
      return 0;
    }
    if (result != 0) return result;
  } while (IsStore(*listing));
  ++listing->at;
  return 0;
}

void Close(FolderListing* listing) {
  if (listing->search != 0) HostFindClose(listing->search);
  listing->search = 0;
  listing->ended = true;
}

// Starts a reading of path at its first entry.
uint32_t Start(const Volume* volume, const char* path, FolderListing* listing) {
  Close(listing);
  StrCopy(listing->path, path);
  listing->at = 0;
  listing->ended = false;
  char pattern[kPathBufferSize + 2];
  StrCopy(pattern, path);
  if (path[0] != '\0') StrCat(pattern, "\\");
  StrCat(pattern, "*");
  uint32_t result = HostFindFirstIn(volume->hostRoot, pattern, kListed, &listing->entry,
                                    &listing->search);
  if (result == ERROR_NO_MORE_FILES) {
    listing->ended = true;
    return 0;
  }
  if (result != 0) return result;
  if (!IsStore(*listing)) return 0;
  result = Advance(listing);
  listing->at = 0;
  return result;
}

// The volume's listing, made on first use; null when memory runs out.
FolderListing* ListingOf(Volume* volume) {
  if (volume->listing == nullptr) {
    void* block = MemAlloc(sizeof(FolderListing));
    if (block == nullptr) return nullptr;
    volume->listing = new (block) FolderListing;
    volume->listing->ended = true;
  }
  return volume->listing;
}

}  // namespace

uint32_t FolderCreate(uint32_t handle, const char* path) {
  VolumeHold volume(handle);
  char trimmed[kPathBufferSize];
  uint32_t result = CheckPath(volume, path, trimmed, /*changes=*/true);
  if (result != 0) return result;
  if (trimmed[0] == '\0') return ERROR_ALREADY_EXISTS;
  uint32_t word = 0;
  result = DosAttributesIn(volume->hostRoot, trimmed, 0, &word);
  if (result == 0) return ERROR_ALREADY_EXISTS;  // a folder, a file or a link
  if (result != ERROR_FILE_NOT_FOUND && result != ERROR_PATH_NOT_FOUND) return result;
  StrCat(trimmed, "\\");  // the folders above a last, empty name: all of path
  result = MakeParentsIn(volume.get(), trimmed);
  // The name itself was missing: what exists is a file on the way.
  return result == ERROR_ALREADY_EXISTS ? ERROR_PATH_NOT_FOUND : result;
}

uint32_t FolderRemove(uint32_t handle, const char* path) {
  VolumeHold volume(handle);
  char trimmed[kPathBufferSize];
  uint32_t result = CheckPath(volume, path, trimmed, /*changes=*/true);
  if (result != 0) return result;
  if (trimmed[0] == '\0' || StrICmp(trimmed, "DELETED") == 0) return ERROR_ACCESS_DENIED;
  return DosRemoveDirectoryIn(volume->hostRoot, trimmed);
}

uint32_t FolderList(uint32_t handle, const char* path, uint32_t* cookie, EntryInfo* info) {
  VolumeHold volume(handle);
  char trimmed[kPathBufferSize];
  uint32_t result = CheckPath(volume, path, trimmed, /*changes=*/false);
  if (result != 0) return result;
  FolderListing* listing = ListingOf(volume.get());
  if (listing == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  const uint32_t wanted = *cookie;
  // Cookie 0 is always a new reading, so that a listing shows what the
  // folder holds now.
  if (wanted == 0 || listing->search == 0 || std::strcmp(listing->path, trimmed) != 0 ||
      listing->at > wanted) {
    result = Start(volume.get(), trimmed, listing);
  }
  while (result == 0 && !listing->ended && listing->at < wanted) result = Advance(listing);
  if (result == 0 && listing->ended) result = ERROR_NO_MORE_FILES;
  if (result != 0) {
    Close(listing);
    return result;
  }
  MemCopy(info, &listing->entry, sizeof(EntryInfo));
  info->attributes &= ~QUORVEL_ATTRIBUTE_EXTRA;
  *cookie = wanted + 1;
  // A failure to read on is the next call's to report, from a new reading.
  if (Advance(listing) != 0) Close(listing);
  return 0;
}

void FolderListingFree(Volume* volume) {
  if (volume->listing == nullptr) return;
  Close(volume->listing);
  volume->listing->~FolderListing();
  MemFree(volume->listing);
  volume->listing = nullptr;
}

}  // namespace quorvel
