// File handles. A handle is a MemAlloc record known to callers by a handle
// value. Open and close run under the volume's lock. A read or a write holds
// its handle's lock and a shared hold on the volume (TransferGate), so that
// transfers on different handles do not wait for each other while every
// operation under the volume's lock still excludes them all; seek, size and
// position take none. Once the volume has gone (its last unmount), only
// FileClose still works, so that a wrong close order leaks nothing.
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
  void* block = MemAlloc(sizeof(FileHandle) + StrLen(path) + 1);
  if (block == nullptr) return nullptr;
  FileHandle* file = new (block) FileHandle;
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

// Closes file's host handle and retires handle. Clearing the signature
// claims the record, so that of two closers only one reaches HostClose; a
// failed close gives the record back, still open.
uint32_t CloseFile(FileHandle* file, uint32_t handle) {
  std::lock_guard<std::mutex> handleLock(file->transfer);
  uint32_t open = FILE_SIGNATURE;
  if (!file->signature.compare_exchange_strong(open, 0)) return ERROR_INVALID_HANDLE;
  uint32_t result = HostClose(file->host);
  if (result != 0) {
    file->signature = FILE_SIGNATURE;
    return result;
  }
  file->hostFile = nullptr;
  HandleRelease(handle);
  return 0;
}

// FileRead and FileWrite: one host transfer, transfer(hostFile, position, &done),
// at the handle's position, which then moves by the count transferred.
template <class Transfer>
uint32_t TransferAt(uint32_t handle, uint32_t* doneOut, Transfer transfer) {
  std::shared_ptr<FileHandle> file = FileFind(handle);
  if (!file || !Mounted(*file)) return ERROR_INVALID_HANDLE;
  TransferHold hold(file->mounted.get());
  // The position moves with one transfer at a time.
  std::lock_guard<std::mutex> handleLock(file->transfer);
  // A close or the last unmount may have won the race for the locks.
  if (!hold.Mounted() || file->signature.load() != FILE_SIGNATURE) return ERROR_INVALID_HANDLE;

  // Under the handle's lock, which orders the transfers' positions; the
  // lock-free readers need the value, not a fence.
  uint32_t position = file->position.load(std::memory_order_relaxed);
  uint32_t done = 0;
  // The handle's lock keeps CloseFile, the one closer of the host file, out
  // for the length of the transfer.
  uint32_t result = transfer(file->hostFile, position, &done);
  // The position follows the local count, never what the caller's memory
  // holds afterwards.
  if (result == 0) file->position.store(position + done, std::memory_order_release);
  *doneOut = done;
  return result;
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
  return TransferAt(handle, doneOut, [&](const HostFilePin& host, uint32_t position, uint32_t* done) {
    return HostReadPinned(host, buffer, position, count, done);
  });
}

uint32_t FileWrite(uint32_t handle, const void* buffer, uint32_t count, uint32_t* doneOut) {
  return TransferAt(handle, doneOut, [&](const HostFilePin& host, uint32_t position, uint32_t* done) {
    return HostWritePinned(host, buffer, position, count, done);
  });
}

uint32_t FileGetSize(uint32_t handle, uint32_t* sizeOut) {
  std::shared_ptr<FileHandle> file = FileInMountedVolume(handle);
  if (!file) return ERROR_INVALID_HANDLE;
  return HostGetSize(file->host, sizeOut);
}

}  // namespace quorvel
