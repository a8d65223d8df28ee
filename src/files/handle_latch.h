// A file handle's latch: the one lock word that serialises the handle's
// transfers and its close, beside the value of the handle that owns it.
//
// Latches are never given back to the heap, only to a pool from which later
// opens take them again. So a thread may remember a handle's latch by its
// address and try it on a later call without pinning the handle's record:
// whatever became of the handle since, the address still holds a latch, and
// once the latch is held its owner says whether the handle is still the one
// it was remembered for. A close changes the owner under the latch, so a
// transfer that holds it and finds its handle there has an open file whose
// record cannot go before it lets go.
#ifndef QUORVEL_FILES_HANDLE_LATCH_H
#define QUORVEL_FILES_HANDLE_LATCH_H

#include <atomic>
#include <cstdint>

namespace quorvel {

struct FileHandle;

// The latch word's states.
constexpr uint32_t kLatchFree = 0;
constexpr uint32_t kLatchHeld = 1;
constexpr uint32_t kLatchWaited = 2;  // held, and someone waits for it

struct alignas(64) HandleLatch {
  std::atomic<uint32_t> word{kLatchFree};
  // Set and read only while the latch is held.
  uint32_t handle = 0;          // the owning handle's value; 0 while none
  FileHandle* file = nullptr;   // the owning handle's record
  HandleLatch* next = nullptr;  // the pool's list, while in it
};

// A latch that no handle owns; null when memory runs out.
HandleLatch* LatchTake();

// Gives back a latch that no handle owns any more.
void LatchGive(HandleLatch* latch);

// What LatchEnter and LatchLeave do when another holder is there or waits.
void LatchWaitToEnter(HandleLatch* latch);
void LatchWake(HandleLatch* latch);

// Hold and let go of a latch; a holder waits for the one before it. Inline,
// as the uncontended hold and release are one instruction each.
inline void LatchEnter(HandleLatch* latch) {
  uint32_t free = kLatchFree;
  if (!latch->word.compare_exchange_strong(free, kLatchHeld, std::memory_order_acquire)) {
    LatchWaitToEnter(latch);
  }
}

inline void LatchLeave(HandleLatch* latch) {
  if (latch->word.exchange(kLatchFree, std::memory_order_release) != kLatchHeld) {
    LatchWake(latch);
  }
}

// The latch held for a scope.
class LatchHold {
 public:
  explicit LatchHold(HandleLatch* latch) : latch_(latch) { LatchEnter(latch_); }
  ~LatchHold() { LatchLeave(latch_); }
  LatchHold(const LatchHold&) = delete;
  LatchHold& operator=(const LatchHold&) = delete;

 private:
  HandleLatch* latch_;
};

}  // namespace quorvel

#endif  // QUORVEL_FILES_HANDLE_LATCH_H
