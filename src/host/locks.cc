// Re-entrant locks addressed by 32-bit handles.
//
// Slots live in chunks that are never moved or freed, so a handle always
// leads to live memory, even that of a destroyed lock. A handle carries the
// slot index in its low 20 bits and the slot's generation (1 to 4095) above
// them: a destroyed lock's handle no longer matches its slot, and entering
// it does nothing. Entering and leaving take no lock but the slot's own; a
// mutex over the table is taken only to create and destroy.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include "host/host.h"
#include "host/os_calls.h"

namespace quorvel {
namespace {

constexpr uint32_t kIndexBits = 20;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr uint32_t kGenerations = 4095;  // a generation is 1..4095, never 0
constexpr uint32_t kChunkBits = 10;
constexpr uint32_t kChunkSize = 1u << kChunkBits;
constexpr uint32_t kChunkCount = 1u << (kIndexBits - kChunkBits);
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

// One cache line each: locks are made one after another, and the locks of
// volumes used by different threads must not share a line.
struct alignas(64) Slot {
  std::mutex mutex;
  std::atomic<uintptr_t> owner{0};    // the holding thread's token, 0 when free
  uint32_t depth = 0;                 // the holder's enters not yet left
  std::atomic<uint32_t> live{0};      // the live lock's generation, 0 when destroyed
  uint32_t generation = 0;            // the last one issued; under the table mutex
  uint32_t nextFree = kNoSlot;        // under the table mutex
};

struct Chunk {
  Slot slots[kChunkSize];
};

struct LockTable {
  std::atomic<Chunk*> chunks[kChunkCount] = {};
  std::mutex mutex;  // creation and destruction
  uint32_t used = 0;  // slots ever handed out
  uint32_t freeHead = kNoSlot;
};

LockTable& Table() {
  static LockTable* table = new LockTable;  // never destroyed: locks may be used at exit
  return *table;
}

// A token for the calling thread, unique among running threads.
uintptr_t ThisThread() {
  thread_local const char token = 0;
  return reinterpret_cast<uintptr_t>(&token);
}

Slot* SlotAt(LockTable& table, uint32_t index) {
  Chunk* chunk = table.chunks[index >> kChunkBits].load(std::memory_order_acquire);
  return chunk == nullptr ? nullptr : &chunk->slots[index & (kChunkSize - 1)];
}

uint32_t GenerationOf(LockHandle lock) { return lock >> kIndexBits; }

// The slot a handle names; null for 0 and for any value LockCreate never
// issues.
Slot* SlotOf(LockHandle lock) {
  if (GenerationOf(lock) == 0) return nullptr;
  return SlotAt(Table(), lock & kIndexMask);
}

// A free slot's index, or kNoSlot when the table is full or memory is out.
uint32_t TakeSlot(LockTable& table) {
  if (table.freeHead != kNoSlot) {
    uint32_t index = table.freeHead;
    table.freeHead = SlotAt(table, index)->nextFree;
    return index;
  }
  if (table.used > kIndexMask) return kNoSlot;
  uint32_t chunk = table.used >> kChunkBits;
  if (table.chunks[chunk].load(std::memory_order_relaxed) == nullptr) {
    Chunk* fresh = new (std::nothrow) Chunk;
    if (fresh == nullptr) return kNoSlot;
    table.chunks[chunk].store(fresh, std::memory_order_release);
  }
  return table.used++;
}

// LockCreate without the "mutex" entry, for the lock the host layer needs
// itself.
LockHandle CreateLock() {
  LockTable& table = Table();
  std::lock_guard<std::mutex> guard(table.mutex);
  uint32_t index = TakeSlot(table);
  if (index == kNoSlot) return 0;
  Slot* slot = SlotAt(table, index);
  slot->generation = slot->generation % kGenerations + 1;
  slot->live.store(slot->generation, std::memory_order_release);
  return slot->generation << kIndexBits | index;
}

}  // namespace

LockHandle LockCreate() {
  if (!os::MutexAvailable()) return 0;
  return CreateLock();
}

void LockDestroy(LockHandle lock) {
  LockTable& table = Table();
  Slot* slot = SlotOf(lock);
  if (slot == nullptr) return;
  std::lock_guard<std::mutex> guard(table.mutex);
  if (slot->live.load(std::memory_order_relaxed) != GenerationOf(lock)) return;
  slot->live.store(0, std::memory_order_release);
  slot->nextFree = table.freeHead;
  table.freeHead = lock & kIndexMask;
}

void LockEnter(LockHandle lock) {
  Slot* slot = SlotOf(lock);
  if (slot == nullptr) return;
  uintptr_t me = ThisThread();
  // Only this thread ever stores its own token, so seeing it means holding.
  if (slot->owner.load(std::memory_order_relaxed) == me) {
    ++slot->depth;
    return;
  }
  if (slot->live.load(std::memory_order_acquire) != GenerationOf(lock)) return;
  slot->mutex.lock();
  if (slot->live.load(std::memory_order_acquire) != GenerationOf(lock)) {
    slot->mutex.unlock();  // destroyed while this thread waited
    return;
  }
  slot->owner.store(me, std::memory_order_relaxed);
  slot->depth = 1;
}

void LockLeave(LockHandle lock) {
  Slot* slot = SlotOf(lock);
  if (slot == nullptr) return;
  // The holder may leave a lock destroyed under it; anyone else does nothing.
  if (slot->owner.load(std::memory_order_relaxed) != ThisThread()) return;
  if (--slot->depth != 0) return;
  slot->owner.store(0, std::memory_order_relaxed);
  slot->mutex.unlock();
}

LockHandle DosCallLock() {
  static const LockHandle lock = CreateLock();
  return lock;
}

}  // namespace quorvel
