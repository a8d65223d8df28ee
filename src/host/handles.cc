// The process-wide handle table: values count up and are spread over shards
// by their low bits, so concurrent lookups of different handles rarely meet
// on one mutex.
#include "host/handles.h"

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "host/host.h"

namespace quorvel {
namespace {

struct Entry {
  uint32_t kind;
  std::shared_ptr<void> record;
};

struct Shard {
  std::mutex mutex;
  std::unordered_map<uint32_t, Entry> entries;
};

constexpr uint32_t kShards = 64;

struct Table {
  std::atomic<uint32_t> next{1};
  std::array<Shard, kShards> shards;
};

Table& TheTable() {
  static Table* table = new Table;  // never destroyed: handles may outlive exit
  return *table;
}

Shard& ShardOf(uint32_t handle) { return TheTable().shards[handle % kShards]; }

}  // namespace

uint32_t HandleIssue(uint32_t kind, std::shared_ptr<void> record) {
  Table& table = TheTable();
  for (;;) {
    uint32_t value = table.next.fetch_add(1, std::memory_order_relaxed);
    if (value == 0) continue;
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

std::shared_ptr<void> HandleFind(uint32_t handle, uint32_t kind) {
  if (handle == 0) return nullptr;
  Shard& shard = ShardOf(handle);
  std::lock_guard<std::mutex> guard(shard.mutex);
  auto it = shard.entries.find(handle);
  if (it == shard.entries.end() || it->second.kind != kind) return nullptr;
  return it->second.record;
}

void HandleRelease(uint32_t handle) {
  std::shared_ptr<void> last;  // dropped after the shard's mutex is left
  Shard& shard = ShardOf(handle);
  std::lock_guard<std::mutex> guard(shard.mutex);
  auto it = shard.entries.find(handle);
  if (it == shard.entries.end()) return;
  last = std::move(it->second.record);
  shard.entries.erase(it);
}

void MemFreeBlock(void* block) { MemFree(block); }

}  // namespace quorvel
