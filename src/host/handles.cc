// The process-wide handle table. Values are a counter put through a
// permutation of the 32-bit values, keyed at random once per process: the
// counter is why a value comes back only after 2^32 further issues, the
// permutation why consecutive issues land far apart and no one can tell the
// next value from the last. They are spread over shards by their low bits,
// so concurrent lookups of different handles rarely meet on one mutex.
//
// Each thread also remembers the record it found last for each kind. An
// operation on the data path looks up the same few handles every time (a
// file, its volume, its host file), and a remembered one is pinned with one
// atomic increment, where the shard costs a lock, an unlock and the
// increment: on these machines each of those is a good part of the cost of a
// cached read. A release anywhere moves one counter on, which makes what
// every thread remembers stale, so nothing released is ever found.
#include "host/handles.h"

#include <array>
#include <atomic>
#include <mutex>
#include <random>
#include <unordered_map>

#include "host/host.h"

namespace quorvel {
namespace {

struct Entry {
  uint32_t kind;
  std::shared_ptr<void> record;
};

// One cache line each, so that threads working on different shards do not
// take each other's lines.
struct alignas(64) Shard {
  std::mutex mutex;
  std::unordered_map<uint32_t, Entry> entries;
};

constexpr uint32_t kShards = 64;

// A balanced Feistel network on the two 16-bit halves; six rounds of a
// good mixing function make a permutation that looks random.
constexpr int kRounds = 6;

struct Table {
  std::atomic<uint32_t> next{0};
  std::array<uint64_t, kRounds> keys;
  std::array<Shard, kShards> shards;
  Table() {
    std::random_device random;
    for (uint64_t& key : keys) key = (uint64_t{random()} << 32) | random();
  }
};

Table& TheTable() {
  static Table* table = new Table;  // never destroyed: handles may outlive exit
  return *table;
}

uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint32_t Permute(uint32_t count, const std::array<uint64_t, kRounds>& keys) {
  uint32_t left = count >> 16;
  uint32_t right = count & 0xFFFF;
  for (uint64_t key : keys) {
    const uint32_t mixed = left ^ (static_cast<uint32_t>(Mix(right ^ key)) & 0xFFFF);
    left = right;
    right = mixed;
  }
  return (left << 16) | right;
}

Shard& ShardOf(uint32_t handle) { return TheTable().shards[handle % kShards]; }

// Releases so far, moved on before each release takes its entry out.
std::atomic<uint64_t> releases{0};

// A thread's last find of one kind. The weak pointer keeps no record alive.
struct Recent {
  uint32_t handle = 0;
  uint32_t kind = 0;
  uint64_t releases = 0;  // the count when it was found
  std::weak_ptr<void> record;
};

// Slots by kind: the kinds in use (the records' signatures) fall into
// different slots, and two that share one only cost each other the shard.
constexpr uint32_t kRecentSlots = 16;
thread_local Recent recent[kRecentSlots];

Recent& RecentOf(uint32_t kind) { return recent[(kind * 2654435761u) >> 28]; }

std::shared_ptr<void> FindInShard(uint32_t handle, uint32_t kind) {
  Shard& shard = ShardOf(handle);
  std::lock_guard<std::mutex> guard(shard.mutex);
  auto it = shard.entries.find(handle);
  if (it == shard.entries.end() || it->second.kind != kind) return nullptr;
  return it->second.record;
}

}  // namespace

uint32_t HandleIssue(uint32_t kind, std::shared_ptr<void> record) {
  Table& table = TheTable();
  for (;;) {
    const uint32_t value =
        Permute(table.next.fetch_add(1, std::memory_order_relaxed), table.keys);
    if (value < kLowestHandle) continue;
    Shard& shard = ShardOf(value);
    std::lock_guard<std::mutex> guard(shard.mutex);
    try {
      auto [it, inserted] = shard.entries.try_emplace(value, Entry{kind, record});
      if (inserted) return value;
    } catch (...) {
      return 0;
    }
    // The counter wrapped onto a value still live: take the next one.
  }
}

uint32_t HandleDraws() { return TheTable().next.load(std::memory_order_relaxed); }

uint32_t HandleDrawn(uint32_t draw) { return Permute(draw, TheTable().keys); }

std::shared_ptr<void> HandleFind(uint32_t handle, uint32_t kind) {
  if (handle == 0) return nullptr;
  // Read before the shard, so that a release between the two leaves what is
  // remembered here stale rather than current.
  const uint64_t now = releases.load(std::memory_order_acquire);
  Recent& last = RecentOf(kind);
  if (last.handle == handle && last.kind == kind && last.releases == now) {
    if (std::shared_ptr<void> record = last.record.lock()) return record;
  }
  std::shared_ptr<void> record = FindInShard(handle, kind);
  if (record) {
    last.handle = handle;
    last.kind = kind;
    last.releases = now;
    last.record = record;
  }
  return record;
}

void HandleRelease(uint32_t handle) {
  std::shared_ptr<void> last;  // dropped after the shard's mutex is left
  Shard& shard = ShardOf(handle);
  std::lock_guard<std::mutex> guard(shard.mutex);
  auto it = shard.entries.find(handle);
  if (it == shard.entries.end()) return;
  // Before the entry goes: a thread that still reads the old count found
  // the handle before this release, in the order of the two.
  releases.fetch_add(1, std::memory_order_acq_rel);
  last = std::move(it->second.record);
  shard.entries.erase(it);
}

}  // namespace quorvel
