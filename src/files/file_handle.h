// File handles: one open file inside a mounted volume, with its own byte
// position; every transfer names that position explicitly.
#ifndef QUORVEL_FILES_FILE_HANDLE_H
#define QUORVEL_FILES_FILE_HANDLE_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "files/handle_latch.h"
#include "host/handles.h"
#include "host/host.h"
#include "volume/volume.h"

namespace quorvel {

// One MemAlloc block sized for the name. volume is the handle value of the
// volume it was opened in: once that volume has been unmounted for the last
// time, every operation but FileClose gives ERROR_INVALID_HANDLE.
//
// The handle also pins that volume's record, so that a transfer reaches it
// without a second lookup in the handle table (a good part of the cost of a
// cached 4 KiB read). The pin keeps only the memory: whether the volume is
// still mounted is its signature, tested as before.
//
// Transfers and the close hold the handle's latch (handle_latch.h), which
// the record owns from its issue to its close and gives back when it goes.
struct FileHandle {
  static constexpr uint32_t kKind = FILE_SIGNATURE;

  std::atomic<uint32_t> signature;  // FILE_SIGNATURE while open, then 0
  HostHandle host;
  HostFilePin hostFile;             // host's record, for transfers under the latch
  uint32_t volume;
  std::atomic<uint32_t> position;   // wraps modulo 2^32
  std::shared_ptr<Volume> mounted;  // the record volume named when it was opened
  HandleLatch* latch;               // held across a transfer and a close of this handle
  char name[];                      // the path as the caller passed it

  ~FileHandle() { LatchGive(latch); }
};

// The live file handle named by handle, pinned; null on a mismatch.
std::shared_ptr<FileHandle> FileFind(uint32_t handle);

// Operation slots 2 to 7 and 23.
uint32_t FileOpen(uint32_t volume, const char* path, uint32_t mode, uint32_t action,
                  uint32_t attributes, uint32_t* fileOut, uint32_t* actionTakenOut);
uint32_t FileClose(uint32_t file);
uint32_t FileSeek(uint32_t file, int32_t offset, uint32_t method);
uint32_t FileGetPosition(uint32_t file, uint32_t* positionOut);
uint32_t FileRead(uint32_t file, void* buffer, uint32_t count, uint32_t* doneOut);
uint32_t FileWrite(uint32_t file, const void* buffer, uint32_t count, uint32_t* doneOut);
uint32_t FileGetSize(uint32_t file, uint32_t* sizeOut);

}  // namespace quorvel

#endif  // QUORVEL_FILES_FILE_HANDLE_H
