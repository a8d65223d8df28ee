// The registry of mounted volumes. One mutex makes each mount and unmount a
// single step for the others: the search for a folder's record, its
// creation and its insertion, or its last release, never interleave.
//
// The list links the records by raw pointer; the handle table holds each
// record's owning pin, which is dropped only after the record has left the
// list.
#include "volume/registry.h"

#include <mutex>
#include <new>

#include "files/folder_ops.h"
#include "find/find_handle.h"
#include "store/record_cache.h"
#include "store/store_file.h"
#include "text/strings.h"

namespace quorvel {
namespace {


// The store file is opened for reading and writing with every write
// committed, created hidden and system when it is missing.
constexpr uint32_t kStoreMode = OPEN_FLAGS_COMMIT | OPEN_ACCESS_READWRITE;
constexpr uint32_t kStoreAction = ACTION_CREATENEW | ACTION_OPENEXISTING;
constexpr uint32_t kStoreAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

std::mutex registryMutex;
Volume* head = nullptr;  // newest first

// A record for root with its lock, issued under a handle but not yet in the
// list; null with *error set when memory or a lock runs out.
std::shared_ptr<Volume> NewVolume(const char* root, uint32_t length, uint32_t* error) {
  *error = ERROR_NOT_ENOUGH_MEMORY;
  void* block = MemAlloc(sizeof(Volume) + length + 1);
  if (block == nullptr) return nullptr;
  Volume* record = new (block) Volume;
  record->signature = VOLUME_SIGNATURE;
  record->next = nullptr;
  record->refCount = 1;
  record->store = 0;
  record->lock = 0;
  record->deletedKb = 0;
  record->cache = nullptr;
  record->handle = 0;
  record->hostRoot = 0;
  record->readOnly = false;
  record->listing = nullptr;
  MemCopy(record->root, root, length + 1);
  std::shared_ptr<Volume> volume = PinRecord(record);
  if (!volume) return nullptr;
  volume->lock = LockCreate();
  if (volume->lock == 0) return nullptr;
  volume->handle = HandleIssue(VOLUME_SIGNATURE, volume);
  if (volume->handle == 0) {
    LockDestroy(volume->lock);
    return nullptr;
  }
  *error = 0;
  return volume;
}

// Undoes NewVolume for a record that never reached the list.
void DiscardVolume(Volume* volume) {
  if (volume->store != 0) HostClose(volume->store);
  HostRootClose(volume->hostRoot);
  RecordCacheFree(volume);
  FolderListingFree(volume);
  LockDestroy(volume->lock);
  volume->signature = 0;
  HandleRelease(volume->handle);
}

// A store that a mount finds empty (made by an older mount, or cut short)
// gets the header record that VolumeCreate writes, so that it keeps extra
// bits like any other.
uint32_t CompleteStore(HostHandle store) {
  uint32_t size = 0;
  uint32_t result = HostGetSize(store, &size);
  if (result != 0 || size != 0) return result;
  const StoreRecord header{};
  uint32_t written = 0;
  result = HostWrite(store, &header, 0, kStoreRecordSize, &written);
  return result == 0 && written != kStoreRecordSize ? ERROR_HANDLE_EOF : result;
}

// Whether an open for writing failed only because the store or its medium
// cannot be written: the volume may then be mounted for reading.
bool WriteRefused(uint32_t result) {
  return result == ERROR_WRITE_PROTECT || result == ERROR_ACCESS_DENIED;
}

// Opens the store file and holds it against every other opener, in this
// process and in others, until it is closed. A store that cannot be opened
// for writing but can be read mounts the volume read-only, without a hold:
// nothing of it changes, so readers need not exclude each other.
uint32_t OpenStore(Volume* volume) {
  char path[kPathBufferSize];
  uint32_t result = ResolvePath(volume, "$XATTR", path, kPathBufferSize);
  if (result == 0) result = HostRootOpen(volume->root, &volume->hostRoot);
  if (result != 0) return result;
  uint32_t actionTaken;
  result = HostOpenIn(volume->hostRoot, "$XATTR", kStoreMode, kStoreAction, kStoreAttributes,
                      &volume->store, &actionTaken);
  if (WriteRefused(result)) {
    uint32_t readResult = HostOpenIn(volume->hostRoot, "$XATTR", OPEN_ACCESS_READONLY,
                                     ACTION_OPENEXISTING, 0, &volume->store, &actionTaken);
    if (readResult != 0) return result;
    volume->readOnly = true;
    return 0;
  }
  if (result != 0) return result;
  result = HostLockExclusive(volume->store);
  // A destroy may have removed the store between its open and the hold: a
  // hold on a file that no folder names any more keeps nothing, and the
  // folder it was in is being emptied.
  bool linked = true;
  if (result == 0) result = HostIsLinked(volume->store, &linked);
  if (result == 0 && !linked) result = ERROR_FILE_NOT_FOUND;
  if (result == 0) result = CompleteStore(volume->store);
  return result;
}

void Unlink(Volume* volume) {
  for (Volume** link = &head; *link != nullptr; link = &(*link)->next) {
    if (*link == volume) {
      *link = volume->next;
      return;
    }
  }
}

// The last unmount. The signature is cleared under the volume's lock, so an
// operation either finishes before the store closes or sees the volume gone.
void RetireVolume(Volume* volume) {
  VolumeLock(volume);
  volume->signature = 0;
  HostClose(volume->store);
  HostRootClose(volume->hostRoot);
  RecordCacheFree(volume);
  FolderListingFree(volume);
  VolumeUnlock(volume);
  LockDestroy(volume->lock);
  HandleRelease(volume->handle);
}

}  // namespace

uint32_t VolumeMount(const char* folder, uint32_t, uint32_t* volumeOut) {
  char root[kPathBufferSize];
  uint32_t length = 0;
  while (length < kPathBufferSize && folder[length] != '\0') ++length;
  if (length >= kPathBufferSize) return ERROR_FILE_NOT_FOUND;
  MemCopy(root, folder, length);
  root[length] = '\0';
  if (length != 0 && root[length - 1] == '\\') root[--length] = '\0';

  std::lock_guard<std::mutex> guard(registryMutex);
  for (Volume* volume = head; volume != nullptr; volume = volume->next) {
    if (StrICmp(volume->root, root) == 0) {
      volume->refCount.fetch_add(1);
      *volumeOut = volume->handle;
      return 0;
    }
  }

  uint32_t result;
  std::shared_ptr<Volume> volume = NewVolume(root, length, &result);
  if (!volume) return result;
  result = OpenStore(volume.get());
  if (result != 0) {
    DiscardVolume(volume.get());
    return result;
  }
  uint32_t deletedKb = 0;
  TallyDeleted(volume->handle, &deletedKb);  // a count cut short still mounts
  volume->deletedKb = deletedKb;
  volume->next = head;
  head = volume.get();
  *volumeOut = volume->handle;
  return 0;
}

uint32_t VolumeUnmount(uint32_t handle) {
  std::lock_guard<std::mutex> guard(registryMutex);
  std::shared_ptr<Volume> volume = VolumeFind(handle);
  if (!volume) return ERROR_INVALID_HANDLE;
  if (volume->refCount.fetch_sub(1) != 1) return 0;
  Unlink(volume.get());
  RetireVolume(volume.get());
  return 0;
}

uint32_t TallyDeleted(uint32_t volume, uint32_t* count) {
  *count = 0;
  EntryInfo entry;
  uint32_t find = 0;
  // Hidden and system files count too; the search enters every subfolder.
  constexpr uint32_t kCounted = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  uint32_t result = FindFirst(volume, "DELETED\\*.*", kCounted, &entry, &find);
  if (result == 0) {
    do {
      *count += DeletedUnits(entry.size);
      result = FindNext(find);
    } while (result == 0);
    FindClose(find);
  }
  return result == ERROR_NO_MORE_FILES ? 0 : result;
}

}  // namespace quorvel
