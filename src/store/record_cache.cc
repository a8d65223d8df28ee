// The record cache: records held by index in one block, beside a flag per
// record, and the stamp of the file they were read from.
#include "store/record_cache.h"

#include <cstring>
#include <new>

#include "host/host.h"

namespace quorvel {

struct RecordCache {
  HostHandle store;      // the handle the records came through
  HostStamp stamp;       // the file as last seen
  bool stampKnown;       // false: the next operation starts empty
  bool wrote;            // a write was tried since the stamp was taken
  uint32_t depth;        // store calls in progress, the outermost first
  uint32_t capacity;     // records the block has room for
  StoreRecord* records;  // capacity records, then capacity flags
  uint8_t* held;         // held[i]: records[i] is record i
};

namespace {

// The block grows by a quarter, and by this many records at least.
constexpr uint32_t kGrowthStep = 64;

void DropAll(RecordCache* cache) {
  if (cache->held != nullptr) std::memset(cache->held, 0, cache->capacity);
}

// Room for record index, when it lies under the bound and memory allows.
bool MakeRoom(RecordCache* cache, uint32_t index) {
  if (index < cache->capacity) return true;
  if (index >= kRecordCacheLimit) return false;
  uint64_t wanted = uint64_t{cache->capacity} + cache->capacity / 4;
  if (wanted < uint64_t{index} + 1) wanted = uint64_t{index} + 1;
  wanted = (wanted + kGrowthStep - 1) / kGrowthStep * kGrowthStep;
  if (wanted > kRecordCacheLimit) wanted = kRecordCacheLimit;
  const uint32_t capacity = static_cast<uint32_t>(wanted);
  void* block = MemAlloc(size_t{capacity} * (sizeof(StoreRecord) + 1));
  if (block == nullptr) return false;
  StoreRecord* records = static_cast<StoreRecord*>(block);
  uint8_t* held = reinterpret_cast<uint8_t*>(records + capacity);
  if (cache->capacity != 0) {
    std::memcpy(records, cache->records, size_t{cache->capacity} * sizeof(StoreRecord));
    std::memcpy(held, cache->held, cache->capacity);
  }
  std::memset(held + cache->capacity, 0, capacity - cache->capacity);
  MemFree(cache->records);
  cache->records = records;
  cache->held = held;
  cache->capacity = capacity;
  return true;
}

RecordCache* NewCache(HostHandle store, const HostStamp& stamp) {
  void* block = MemAlloc(sizeof(RecordCache));
  if (block == nullptr) return nullptr;
  RecordCache* cache = new (block) RecordCache{};
  cache->store = store;
  cache->stamp = stamp;
  cache->stampKnown = true;
  return cache;
}

}  // namespace

RecordCache* RecordCacheBegin(Volume* volume) {
  RecordCache* cache = volume->cache;
  if (cache != nullptr && cache->depth != 0) {
    ++cache->depth;
    return cache;
  }
  HostStamp stamp;
  const bool stamped = HostGetStamp(volume->store, &stamp) == 0;
  if (cache == nullptr) {
    // A store that cannot be stamped (or a retired volume's closed one)
    // gets no cache yet.
    if (!stamped) return nullptr;
    cache = NewCache(volume->store, stamp);
    if (cache == nullptr) return nullptr;
    volume->cache = cache;
  } else if (!stamped || !cache->stampKnown || cache->store != volume->store ||
             !(cache->stamp == stamp)) {
    DropAll(cache);
    cache->store = volume->store;
    cache->stamp = stamp;
    cache->stampKnown = stamped;
  }
  cache->depth = 1;
  cache->wrote = false;
  return cache;
}

void RecordCacheEnd(RecordCache* cache) {
  if (cache == nullptr || --cache->depth != 0 || !cache->wrote) return;
  cache->wrote = false;
  cache->stampKnown = HostGetStamp(cache->store, &cache->stamp) == 0;
}

bool RecordCacheGet(const RecordCache* cache, uint32_t index, StoreRecord* record) {
  if (cache == nullptr || index >= cache->capacity || !cache->held[index]) return false;
  std::memcpy(record, &cache->records[index], sizeof *record);
  return true;
}

void RecordCachePut(RecordCache* cache, uint32_t index, const StoreRecord* record) {
  if (cache == nullptr || !MakeRoom(cache, index)) return;
  std::memcpy(&cache->records[index], record, sizeof *record);
  cache->held[index] = 1;
}

void RecordCacheWriting(RecordCache* cache, uint32_t index) {
  if (cache == nullptr) return;
  cache->wrote = true;
  if (index < cache->capacity) cache->held[index] = 0;
}

void RecordCacheFree(Volume* volume) {
  RecordCache* cache = volume->cache;
  if (cache == nullptr) return;
  volume->cache = nullptr;
  MemFree(cache->records);
  cache->~RecordCache();
  MemFree(cache);
}

}  // namespace quorvel
