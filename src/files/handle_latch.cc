// Handle latches (handle_latch.h). The lock is the three-state futex lock:
// an uncontended hold and release are one atomic operation each, and only a
// release that someone waits for wakes anyone. The pool grows by blocks
// from the C++ heap, so that an open costs no call of the "malloc" entry,
// and never shrinks: its size is the most handles ever open at once.
#include "files/handle_latch.h"

#include <mutex>
#include <new>

namespace quorvel {
namespace {

constexpr uint32_t kLatchesPerBlock = 64;

struct Pool {
  std::mutex mutex;
  HandleLatch* free = nullptr;
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // never destroyed: records may outlive exit
  return *pool;
}

}  // namespace

HandleLatch* LatchTake() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> guard(pool.mutex);
  if (pool.free == nullptr) {
    HandleLatch* block = new (std::nothrow) HandleLatch[kLatchesPerBlock];
    if (block == nullptr) return nullptr;
    for (uint32_t i = 0; i < kLatchesPerBlock; ++i) {
      block[i].next = pool.free;
      pool.free = &block[i];
    }
  }
  HandleLatch* latch = pool.free;
  pool.free = latch->next;
  return latch;
}

void LatchGive(HandleLatch* latch) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> guard(pool.mutex);
  latch->next = pool.free;
  pool.free = latch;
}

void LatchWaitToEnter(HandleLatch* latch) {
  uint32_t seen = latch->word.exchange(kLatchWaited, std::memory_order_acquire);
  while (seen != kLatchFree) {
    latch->word.wait(kLatchWaited, std::memory_order_relaxed);
    seen = latch->word.exchange(kLatchWaited, std::memory_order_acquire);
  }
}

void LatchWake(HandleLatch* latch) { latch->word.notify_one(); }

}  // namespace quorvel
