// File handles. A handle is a MemAlloc record known to callers by a handle
// value. Open and close run under the volume's lock. A read or a write holds
// its handle's latch and a shared hold on the volume (TransferGate), so that
// transfers on different handles do not wait for each other while every
// operation under the volume's lock still excludes them all; seek, size and
// position take none. Once the volume has gone (its last unmount), only
// FileClose still works, so that a wrong close order leaks nothing.
//
// A transfer finds its handle through the latch its thread remembers for
// it, without a lookup in the handle table or a pin of the record: holding
// the latch and finding its handle there is what proves the file open (see
// handle_latch.h), so a cached 4 KiB read costs two atomic operations on
// the latch and two on the gate.
#include "files/file_handle.h"

#include <new>

#include "text/strings.h"
#include "volume/volume.h"

namespace quorvel {
namespace {

constexpr uint32_t kAccessMask = 0x0007;

// A new, not yet opened record for path in volume, pinned; null when memory
// runs out.
std::shared_ptr<FileHandle> NewFile(const std::shared_ptr<Volume>& volume, const char* path) {
  HandleLatch* latch = LatchTake();
  if (latch == nullptr) return nullptr;
  void* block = MemAlloc(sizeof(FileHandle) + StrLen(path) + 1);
  if (block == nullptr) {
    LatchGive(latch);
    return nullptr;
  }
  FileHandle* file = new (block) FileHandle;
  file->latch = latch;
  file->signature = FILE_SIGNATURE;
  file->host = 0;
  file->volume = volume->handle;
  file->position = 0;
  file->mounted = volume;
  StrCopy(file->name, path);
  return PinRecord(file);
}

// Opens path beneath the volume's folder into file, creating the missing
// directories above it once when the action may create the file.
uint32_t OpenHost(FileHandle* file, const char* path, uint32_t mode, uint32_t action,
                  uint32_t attributes, uint32_t* actionTakenOut) {
  const Volume* volume = file->mounted.get();
  uint32_t result = HostOpenIn(volume->hostRoot, path, mode, action,
                               attributes & kHostAttributes, &file->host, actionTakenOut);
  if (result != ERROR_PATH_NOT_FOUND || (action & ACTION_CREATENEW) == 0) return result;
  result = MakeParentsIn(volume, path);
  if (result != 0) return result;
  return HostOpenIn(volume->hostRoot, path, mode, action, attributes & kHostAttributes,
                    &file->host, actionTakenOut);
}

// Whether the volume file was opened in is still mounted. Its record is the
// one VolumeFind(file.volume) finds for as long as it is.
bool Mounted(const FileHandle& file) { return VolumeMounted(*file.mounted); }

// The open file named by handle whose volume is still mounted; null
// otherwise. For the operations that take no lock.
std::shared_ptr<FileHandle> FileInMountedVolume(uint32_t handle) {
  std::shared_ptr<FileHandle> file = FileFind(handle);
  if (!file || !Mounted(*file)) return nullptr;
  return file;
}

// Closes file's host handle and retires handle, under the handle's latch,
// which keeps transfers out; the latch's owner says whether an earlier close
// came first. A failed close gives the record back, still open.
uint32_t CloseFile(FileHandle* file, uint32_t handle) {
  HandleLatch* latch = file->latch;
  LatchHold hold(latch);
  if (latch->handle != handle) return ERROR_INVALID_HANDLE;
  file->signature = 0;
  uint32_t result = HostClose(file->host);
  if (result != 0) {
    file->signature = FILE_SIGNATURE;
    return result;
  }
  latch->handle = 0;
  latch->file = nullptr;
  file->hostFile = nullptr;
  HandleRelease(handle);
  return 0;
}

// The latches this thread transferred through last, by the handle's low
// bits (values are spread evenly over them).
struct KnownLatch {
  uint32_t handle = 0;
  HandleLatch* latch = nullptr;
};
constexpr uint32_t kKnownLatches = 8;
thread_local KnownLatch knownLatches[kKnownLatches];

// Holds the latch this thread remembers for handle and returns its file,
// when the latch still belongs to handle; else null, holding nothing.
inline FileHandle* EnterKnown(uint32_t handle) {
  const KnownLatch& known = knownLatches[handle % kKnownLatches];
  if (known.handle != handle || handle == 0) return nullptr;
  LatchEnter(known.latch);
  if (known.latch->handle == handle) [[likely]] return known.latch->file;
  LatchLeave(known.latch);
  return nullptr;
}

// EnterKnown for a handle this thread has no latch for (or a stale one):
// found in the table, and remembered. Null, holding nothing, when handle
// names no open file.
[[gnu::noinline]] FileHandle* EnterFound(uint32_t handle) {
  HandleLatch* latch = nullptr;
  if (std::shared_ptr<FileHandle> file = FileFind(handle)) latch = file->latch;
  if (latch == nullptr) return nullptr;
  // The pin is gone, but the latch is never freed: whether it still belongs
  // to handle is for its owner to say, under the latch.
  LatchEnter(latch);
  if (latch->handle != handle) {
    LatchLeave(latch);
    return nullptr;
  }
  knownLatches[handle % kKnownLatches] = {handle, latch};
  return latch->file;
}

// FileRead and FileWrite: one host transfer, transfer(hostFile, position),
// which reports as the system call does, at the handle's position, which
// then moves by the count transferred.
template <class Transfer>
uint32_t TransferAt(uint32_t handle, uint32_t* doneOut, Transfer transfer) {
  for (;;) {
    FileHandle* file = EnterKnown(handle);
    if (file == nullptr) file = EnterFound(handle);
    if (file == nullptr) return ERROR_INVALID_HANDLE;
    TransferGate& gate = file->mounted->transfers;
    uint32_t counter = 0;
    if (gate.TryEnterShared(&counter)) {
      uint32_t result = ERROR_INVALID_HANDLE;
      // The last unmount clears the signature while the gate is closed.
      if (Mounted(*file)) {
        // Under the latch, which orders the transfers' positions; the
        // lock-free readers need the value, not a fence.
        const uint32_t position = file->position.load(std::memory_order_relaxed);
        // The latch keeps CloseFile, the one closer of the host file, out
        // for the length of the transfer.
        const int64_t done = transfer(file->hostFile, position);
        result = done < 0 ? HostTransferError() : 0;
        // The position follows the local count, never what the caller's
        // memory holds afterwards.
        if (result == 0) {
          file->position.store(position + static_cast<uint32_t>(done), std::memory_order_release);
        }
        *doneOut = result == 0 ? static_cast<uint32_t>(done) : 0;
      }
      gate.LeaveShared(counter);
      LatchLeave(file->latch);
      return result;
    }
    // The volume's lock is held or wanted, perhaps by a close of this very
    // handle that waits for the latch: let go of it before waiting. The
    // record may go meanwhile, so the wait pins its volume.
    std::shared_ptr<Volume> volume = file->mounted;
    LatchLeave(file->latch);
    volume->transfers.WaitOpen();
  }
}

}  // namespace

std::shared_ptr<FileHandle> FileFind(uint32_t handle) {
  std::shared_ptr<FileHandle> file = HandleGet<FileHandle>(handle);
  if (!file || file->signature.load() != FILE_SIGNATURE) return nullptr;
  return file;
}

uint32_t FileOpen(uint32_t volumeHandle, const char* path, uint32_t mode, uint32_t action,
                  uint32_t attributes, uint32_t* fileOut, uint32_t* actionTakenOut) {
  VolumeHold volume(volumeHandle);
  if (!volume.Mounted()) return ERROR_INVALID_HANDLE;

  char hostPath[kPathBufferSize];
  uint32_t result = ResolvePath(volume.get(), path, hostPath, kPathBufferSize);
  if (result != 0) return result;
  if (volume->readOnly) {
    // Only an open that changes nothing: no write access, no replacing, and
    // creating only in the sense of finding what exists.
    bool writes = (mode & kAccessMask) != OPEN_ACCESS_READONLY;
    if (writes || (action & ACTION_REPLACEEXISTING) || action == ACTION_CREATENEW) {
      return ERROR_WRITE_PROTECT;
    }
    if (action == (ACTION_CREATENEW | ACTION_OPENEXISTING)) {
      result = FileOpen(volumeHandle, path, mode, ACTION_OPENEXISTING, attributes, fileOut,
                        actionTakenOut);
      return result == ERROR_FILE_NOT_FOUND ? ERROR_WRITE_PROTECT : result;
    }
  }

  *fileOut = 0;
  std::shared_ptr<FileHandle> file = NewFile(volume.pin(), path);
  if (!file) return ERROR_TOO_MANY_OPEN_FILES;
  result = OpenHost(file.get(), path, mode, action, attributes, actionTakenOut);
  if (result != 0) {
    file->signature = 0;
    return result;  // the last pin, dropped here, frees the record
  }
  file->hostFile = HostPinFile(file->host);
  uint32_t handle = HandleIssue(FILE_SIGNATURE, file);
  if (handle == 0) {
    HostClose(file->host);
    file->signature = 0;
    *actionTakenOut = 0;
    return ERROR_TOO_MANY_OPEN_FILES;
  }
  {
    LatchHold hold(file->latch);
    file->latch->handle = handle;
    file->latch->file = file.get();
  }
  *fileOut = handle;
  return 0;
}

uint32_t FileClose(uint32_t handle) {
  std::shared_ptr<FileHandle> file = FileFind(handle);
  if (!file) return ERROR_INVALID_HANDLE;
  if (Mounted(*file)) {
    VolumeGuard guard(file->mounted.get());
    return CloseFile(file.get(), handle);
  }
  // The volume's last unmount has passed: nothing reaches the host file any
  // more but this close.
  return CloseFile(file.get(), handle);
}

uint32_t FileSeek(uint32_t handle, int32_t offset, uint32_t method) {
  std::shared_ptr<FileHandle> file = FileInMountedVolume(handle);
  if (!file) return ERROR_INVALID_HANDLE;
  if (method > 2) return ERROR_INVALID_FUNCTION;

  uint32_t base = 0;
  uint32_t result = 0;
  if (method == 1) base = file->position.load();
  if (method == 2) result = HostGetSize(file->host, &base);  // base is 0 on failure
  file->position = base + static_cast<uint32_t>(offset);
  return result;
}

uint32_t FileGetPosition(uint32_t handle, uint32_t* positionOut) {
  std::shared_ptr<FileHandle> file = FileInMountedVolume(handle);
  if (!file) return ERROR_INVALID_HANDLE;
  *positionOut = file->position.load();
  return 0;
}

uint32_t FileRead(uint32_t handle, void* buffer, uint32_t count, uint32_t* doneOut) {
  return TransferAt(handle, doneOut, [&](const HostFilePin& host, uint32_t position) {
    return HostPreadPinned(host, buffer, position, count);
  });
}

uint32_t FileWrite(uint32_t handle, const void* buffer, uint32_t count, uint32_t* doneOut) {
  return TransferAt(handle, doneOut, [&](const HostFilePin& host, uint32_t position) {
    return HostPwritePinned(host, buffer, position, count);
  });
}

uint32_t FileGetSize(uint32_t handle, uint32_t* sizeOut) {
  std::shared_ptr<FileHandle> file = FileInMountedVolume(handle);
  if (!file) return ERROR_INVALID_HANDLE;
  return HostGetSize(file->host, sizeOut);
}

}  // namespace quorvel
