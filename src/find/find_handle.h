// Find handles: a depth-first walk of a volume's tree that delivers files
// only, under their volume-relative paths, optionally only those whose extra
// bit (0x80) is set in the attribute store.
#ifndef QUORVEL_FIND_FIND_HANDLE_H
#define QUORVEL_FIND_FIND_HANDLE_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "host/handles.h"
#include "host/host.h"
#include "quorvel/quorvel.h"

namespace quorvel {

struct HostSearch;

// One open directory level; a MemAlloc block. The level owns its host
// search, which no handle names: each step reaches it without a lookup.
struct FindLevel {
  FindLevel* next;     // the parent directory's level; null at the bottom
  HostSearch* search;  // null until its host search has started
};

// One search; a MemAlloc block. volume is the handle value of the volume
// searched (see FileHandle). info is the caller's EntryInfo, written by
// FindFirst and every FindNext.
struct FindHandle {
  static constexpr uint32_t kKind = FIND_SIGNATURE;

  std::atomic<uint32_t> signature;  // FIND_SIGNATURE while open, then 0
  uint32_t volume;
  uint32_t attributes;
  EntryInfo* info;
  FindLevel* stack;
  uint32_t failed;    // the last error other than 18, returned again by FindNext
  char path[260];     // volume-relative pattern of the top level
};

std::shared_ptr<FindHandle> FindFind(uint32_t handle);

// Operation slots 10 to 12.
uint32_t FindFirst(uint32_t volume, const char* pattern, uint32_t attributes, EntryInfo* info,
                   uint32_t* findOut);
uint32_t FindNext(uint32_t find);
uint32_t FindClose(uint32_t find);

}  // namespace quorvel

#endif  // QUORVEL_FIND_FIND_HANDLE_H
