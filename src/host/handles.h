// Record handles: the 32-bit values under which volumes, open files and
// searches are handed to callers.
//
// The call gate's argument words are 32 bits, so a record's address cannot
// be handed out; one process-wide table issues values instead. Values look
// drawn at random from the whole 32-bit range: never 0, never below 65,536
// (so a program that counts up from 1 meets no live handle), and never one
// still live. A value is not issued again for at least 2^32 - 65,537
// further issues, so a stale, forged, one-off or wrong-kind value finds
// nothing, whichever program of the device's many clients sends it. A found record is pinned: it stays allocated for as
// long as the caller holds the returned pointer, even while another thread
// releases its handle, so no call ever touches freed memory.
#ifndef QUORVEL_HOST_HANDLES_H
#define QUORVEL_HOST_HANDLES_H

#include <cstdint>
#include <memory>

#include "host/host.h"

namespace quorvel {

// Kinds are the records' signatures.
constexpr uint32_t VOLUME_SIGNATURE = 0x4456;
constexpr uint32_t FILE_SIGNATURE = 0x4446;
constexpr uint32_t FIND_SIGNATURE = 0x4646;

// The smallest value ever issued.
constexpr uint32_t kLowestHandle = 1u << 16;

// Issues a handle for record under kind. Returns 0, keeping nothing, when the
// table cannot grow (no memory). Thread-safe.
uint32_t HandleIssue(uint32_t kind, std::shared_ptr<void> record);

// The record issued under handle with this kind, or null when the handle is
// 0, unknown, released or of another kind. Thread-safe.
std::shared_ptr<void> HandleFind(uint32_t handle, uint32_t kind);

// Forgets handle; the record is freed when its last pin goes. Thread-safe.
void HandleRelease(uint32_t handle);

// How many values the table has drawn so far (issued or passed over), and
// the value of draw number draw: for a harness that must release whatever
// one input made, the values drawn between two counts. Thread-safe.
uint32_t HandleDraws();
uint32_t HandleDrawn(uint32_t draw);

// Typed lookup for records that name their kind as T::kKind.
template <class T>
std::shared_ptr<T> HandleGet(uint32_t handle) {
  return std::static_pointer_cast<T>(HandleFind(handle, T::kKind));
}

// Wraps a block from MemAlloc, on which a T was constructed with placement
// new, so that the last pin destroys the T and gives the block to MemFree.
// Returns null (and frees the block) when the pin cannot be allocated.
template <class T>
std::shared_ptr<T> PinRecord(T* record) {
  try {
    return std::shared_ptr<T>(record, [](T* r) {
      r->~T();
      MemFree(r);
    });
  } catch (...) {
    record->~T();
    MemFree(record);
    return nullptr;
  }
}

}  // namespace quorvel

#endif  // QUORVEL_HOST_HANDLES_H
