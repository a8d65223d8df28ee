// The find operations: a search is a MemAlloc record known to callers by a
// handle value, and every step of it runs under its volume's lock.
#include "find/find_handle.h"

#include <new>

#include "find/find_levels.h"
#include "volume/volume.h"

namespace quorvel {
namespace {

// A new search record, pinned; null when memory runs out.
std::shared_ptr<FindHandle> NewSearch(uint32_t volume, uint32_t attributes, EntryInfo* info) {
  void* block = MemAlloc(sizeof(FindHandle));
  if (block == nullptr) return nullptr;
  FindHandle* find = new (block) FindHandle{};
  find->signature = FIND_SIGNATURE;
  find->volume = volume;
  find->attributes = attributes;
  find->info = info;
  find->stack = nullptr;
  find->failed = 0;
  return PinRecord(find);
}

// Ends a search. Clearing the signature claims it, so that of two closers
// only one pops the levels, even without a volume lock to order them.
uint32_t EndSearch(FindHandle* find) {
  uint32_t open = FIND_SIGNATURE;
  if (!find->signature.compare_exchange_strong(open, 0)) return ERROR_INVALID_HANDLE;
  while (find->stack != nullptr) PopLevel(find);
  return 0;
}

}  // namespace

std::shared_ptr<FindHandle> FindFind(uint32_t handle) {
  std::shared_ptr<FindHandle> find = HandleGet<FindHandle>(handle);
  if (!find || find->signature.load() != FIND_SIGNATURE) return nullptr;
  return find;
}

uint32_t FindFirst(uint32_t volume, const char* pattern, uint32_t attributes, EntryInfo* info,
                   uint32_t* findOut) {
  VolumeHold mounted(volume);
  if (!mounted.Mounted()) return ERROR_INVALID_HANDLE;

  *findOut = 0;
  std::shared_ptr<FindHandle> find = NewSearch(volume, attributes, info);
  if (!find) return ERROR_ACCESS_DENIED;
  uint32_t result = StartSearch(find.get(), mounted.get(), pattern);
  if (result == 0) {
    uint32_t handle = HandleIssue(FIND_SIGNATURE, find);
    if (handle != 0) {
      *findOut = handle;
      return 0;
    }
    result = ERROR_ACCESS_DENIED;  // no room to record the search
  }
  EndSearch(find.get());
  return result;  // the last pin, dropped here, frees the record
}

uint32_t FindNext(uint32_t handle) {
  std::shared_ptr<FindHandle> find = FindFind(handle);
  if (!find) return ERROR_INVALID_HANDLE;
  VolumeHold volume(find->volume);
  if (!volume.Mounted() || find->signature.load() != FIND_SIGNATURE) return ERROR_INVALID_HANDLE;

  // After a failure the stack may hold a level without a host search; the
  // handle then only repeats the failure until it is closed.
  if (find->failed != 0) return find->failed;
  uint32_t result = AdvanceSearch(find.get(), volume.get());
  if (result != 0 && result != ERROR_NO_MORE_FILES) find->failed = result;
  return result;
}

uint32_t FindClose(uint32_t handle) {
  std::shared_ptr<FindHandle> find = FindFind(handle);
  if (!find) return ERROR_INVALID_HANDLE;
  uint32_t result;
  if (std::shared_ptr<Volume> volume = VolumeFind(find->volume)) {
    VolumeGuard guard(volume.get());
    result = EndSearch(find.get());
  } else {
    // The volume's last unmount has passed: no FindNext reaches the levels
    // any more, so they are closed without its lock.
    result = EndSearch(find.get());
  }
  if (result == 0) HandleRelease(handle);
  return result;
}

}  // namespace quorvel
