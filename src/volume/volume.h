// The volume record and the rules every operation follows with it:
// validation (signature first), locking, and the joining of a volume-relative
// path to the volume's host folder.
#ifndef QUORVEL_VOLUME_VOLUME_H
#define QUORVEL_VOLUME_VOLUME_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "host/handles.h"
#include "host/host.h"
#include "volume/transfer_gate.h"

namespace quorvel {

struct RecordCache;
struct FolderListing;


// The attribute bits a volume's host files keep; QUORVEL_ATTRIBUTE_EXTRA
// (0x80) is kept in the volume's attribute store instead.
constexpr uint32_t kHostAttributes = 0x7F;

// One mounted volume folder. One MemAlloc block sized for its root, created
// by the first VolumeMount of a folder and freed when the last unmount's last
// pin goes. Fields in the specified order, then the store's record cache
// and the handle value this record is known by.
struct Volume {
  static constexpr uint32_t kKind = VOLUME_SIGNATURE;

  std::atomic<uint32_t> signature;  // VOLUME_SIGNATURE while mounted, then 0
  Volume* next;                     // registry list, newest first
  std::atomic<uint32_t> refCount;   // mounts not yet undone
  HostHandle store;                 // the open "$XATTR", held exclusively
  LockHandle lock;                  // the volume's re-entrant lock
  std::atomic<uint32_t> deletedKb;  // recycle space, 1024-byte units, wraps
  RecordCache* cache = nullptr;     // the store's records in memory (record_cache.h)
  uint32_t handle;                  // the value callers name this record by
  HostRoot hostRoot;                // the folder held open; every host call resolves beneath it
  // Mounted without write access (the store or its medium), or turned
  // read-only since, when the store's hold fell to another (store_file.cc).
  std::atomic<bool> readOnly;
  FolderListing* listing;           // the folder listing FolderList goes on with (folder_ops.h)
  TransferGate transfers;           // held shared by each transfer (transfer_gate.h)
  // VolumeLock's nesting. Atomic because a volume's lock is a no-op once
  // destroyed, and operations on handles that outlived the last unmount
  // still pass through VolumeLock, side by side.
  std::atomic<uint32_t> lockDepth{0};
  char root[];                      // host folder, NUL-terminated, never changes
};

// Whether the volume is still mounted: the last unmount clears its
// signature, under its lock.
inline bool VolumeMounted(const Volume& volume) {
  return volume.signature.load() == VOLUME_SIGNATURE;
}

// The live volume named by handle, pinned for the caller; null when the
// handle is not a volume's or its signature is no longer VOLUME_SIGNATURE.
// A null result is what the validation rule calls a mismatch (6).
std::shared_ptr<Volume> VolumeFind(uint32_t handle);

// Enter and leave the volume's lock, which also holds out every transfer
// (transfer_gate.h). Neither tests the signature. Operations that lock test the
// signature again right after VolumeLock (the last unmount clears it under
// the lock), and give ERROR_INVALID_HANDLE when it has gone. A thread that
// holds the lock must not read or write a file of the volume.
void VolumeLock(Volume* volume);
void VolumeUnlock(Volume* volume);

// Scoped form of the lock rule: locks, and reports whether the volume is
// still mounted once the lock is held.
class VolumeGuard {
 public:
  explicit VolumeGuard(Volume* volume) : volume_(volume) { VolumeLock(volume_); }
  ~VolumeGuard() { VolumeUnlock(volume_); }
  VolumeGuard(const VolumeGuard&) = delete;
  VolumeGuard& operator=(const VolumeGuard&) = delete;
  bool Mounted() const { return VolumeMounted(*volume_); }

 private:
  Volume* volume_;
};

// An operation's hold on the volume a handle names, for the holder's scope:
// the record pinned and its lock held. Mounted() says whether the volume is
// still mounted now that it is locked (the last unmount clears the signature
// under the lock); an operation gives ERROR_INVALID_HANDLE when it is not.
class VolumeHold {
 public:
  explicit VolumeHold(uint32_t handle) : volume_(VolumeFind(handle)) {
    if (volume_) VolumeLock(volume_.get());
  }
  ~VolumeHold() {
    if (volume_) VolumeUnlock(volume_.get());
  }
  VolumeHold(const VolumeHold&) = delete;
  VolumeHold& operator=(const VolumeHold&) = delete;
  bool Mounted() const { return volume_ && VolumeMounted(*volume_); }
  Volume* get() const { return volume_.get(); }
  Volume* operator->() const { return volume_.get(); }
  const std::shared_ptr<Volume>& pin() const { return volume_; }

 private:
  std::shared_ptr<Volume> volume_;
};

// Joins root, one backslash (none after an empty root or one ending in "\")
// and relative into buffer. Returns 0; ERROR_FILE_NOT_FOUND (2) when the
// result would not fit in size bytes; ERROR_ACCESS_DENIED (5), touching
// nothing, when relative has a component ".." or a component holding ":"
// (components split on "\" and "/"), since such a path would leave the
// volume. On failure the buffer's contents are undefined.
uint32_t ResolvePath(const Volume* volume, const char* relative, char* buffer, uint32_t size);

// Creates every missing directory above relative's last component, beneath
// the volume's folder, as MakeParentPath does for a host path. 0, or the
// first error; ERROR_PATH_NOT_FOUND (3) when relative has no directory part.
uint32_t MakeParentsIn(const Volume* volume, const char* relative);

}  // namespace quorvel

#endif  // QUORVEL_VOLUME_VOLUME_H
