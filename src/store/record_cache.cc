// The record cache: records held by index in one block, beside a flag per
// record, the tree index, and the stamp of the file they were read from.
#include "store/record_cache.h"

#include <atomic>
#include <cstring>
#include <new>

#include "host/host.h"
#include "store/store_index.h"

namespace quorvel {

// kNone: to be built when first wanted; kRefused: the tree cannot be
// indexed as the file stands; kStale: a write the index does not know of
// was made, and the index goes at the start of the next operation.
enum class IndexState : uint8_t { kNone, kReady, kRefused, kStale };

struct RecordCache {
  HostHandle store;      // the handle the records came through
  HostStamp stamp;       // the file as last seen
  bool stampKnown;       // false: the next operation starts empty
  bool wrote;            // a write was tried since the stamp was taken
  uint32_t depth;        // store calls in progress, the outermost first
  uint32_t capacity;     // records the block has room for
  StoreRecord* records;  // capacity records, then capacity flags
  uint8_t* held;         // held[i]: records[i] is record i
  StoreIndex* index;     // the tree's index while indexState is kReady
  IndexState indexState;
  bool indexKept;        // writes now are the index's own (RecordCacheIndexWrites)
};

namespace {

std::atomic<bool> indexing{true};

// Records read in one transfer while the index is built: about 1 MiB.
constexpr uint32_t kReadingRecords = 3840;

// The block grows by a quarter, and by this many records at least.
constexpr uint32_t kGrowthStep = 64;

void DropIndex(RecordCache* cache) {
  StoreIndexFree(cache->index);
  cache->index = nullptr;
  cache->indexState = IndexState::kNone;
}

void DropAll(RecordCache* cache) {
  if (cache->held != nullptr) std::memset(cache->held, 0, cache->capacity);
  DropIndex(cache);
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
  if (cache->indexState == IndexState::kStale) DropIndex(cache);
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
  if (!cache->indexKept) RecordCacheIndexStale(cache);
}

void RecordCacheIndexStale(RecordCache* cache) {
  if (cache != nullptr && cache->indexState == IndexState::kReady) {
    cache->indexState = IndexState::kStale;
  }
}

bool RecordCacheIndexWrites(RecordCache* cache, bool kept) {
  if (cache == nullptr) return false;
  const bool before = cache->indexKept;
  cache->indexKept = kept;
  return before;
}

namespace {

// Reads the whole file in big transfers, feeding every whole record to a
// new index and keeping those under the bound as records too. True when
// every record was taken; otherwise the error of a read goes to resultOut
// (the next operation tries again), and a short read or a record the index
// cannot take leaves the index refused.
bool ReadIndex(RecordCache* cache, StoreIndex* index, uint32_t count, uint32_t* resultOut) {
  void* block = MemAlloc(size_t{kReadingRecords} * kStoreRecordSize);
  if (block == nullptr) return false;
  StoreRecord* records = static_cast<StoreRecord*>(block);
  uint32_t first = 0;
  while (first < count && cache->indexState == IndexState::kNone) {
    const uint32_t n = count - first < kReadingRecords ? count - first : kReadingRecords;
    uint32_t done = 0;
    *resultOut =
        HostRead(cache->store, records, first * kStoreRecordSize, n * kStoreRecordSize, &done);
    if (*resultOut != 0) break;
    if (done != n * kStoreRecordSize) cache->indexState = IndexState::kRefused;
    for (uint32_t i = 0; i < n && cache->indexState == IndexState::kNone; ++i) {
      RecordCachePut(cache, first + i, &records[i]);
      if (!StoreIndexTake(index, first + i, records[i])) cache->indexState = IndexState::kRefused;
    }
    first += n;
  }
  MemFree(block);
  return first >= count && cache->indexState == IndexState::kNone;
}

StoreIndex* BuildIndex(RecordCache* cache, uint32_t* resultOut) {
  const uint32_t count = static_cast<uint32_t>(cache->stamp.size / kStoreRecordSize);
  StoreIndex* index = StoreIndexStart(count);
  if (index == nullptr) return nullptr;
  if (ReadIndex(cache, index, count, resultOut)) {
    if (StoreIndexFinish(index)) {
      cache->indexState = IndexState::kReady;
      return index;
    }
    cache->indexState = IndexState::kRefused;
  }
  StoreIndexFree(index);
  return nullptr;
}

}  // namespace

uint32_t RecordCacheIndex(RecordCache* cache, StoreIndex** indexOut) {
  *indexOut = nullptr;
  if (cache == nullptr || !indexing.load(std::memory_order_relaxed)) return 0;
  if (cache->indexState == IndexState::kReady) {
    *indexOut = cache->index;
    return 0;
  }
  // Built only from a file as the stamp saw it: before this operation wrote.
  if (cache->indexState != IndexState::kNone || !cache->stampKnown || cache->wrote) return 0;
  // Positions are 32-bit, so a file that size is walked as it stands.
  if (cache->stamp.size < kStoreRecordSize || cache->stamp.size > UINT32_MAX) {
    cache->indexState = IndexState::kRefused;
    return 0;
  }
  uint32_t result = 0;
  cache->index = BuildIndex(cache, &result);
  *indexOut = cache->index;
  return result;
}

void RecordCacheIndexing(bool on) { indexing.store(on, std::memory_order_relaxed); }

void RecordCacheFree(Volume* volume) {
  RecordCache* cache = volume->cache;
  if (cache == nullptr) return;
  volume->cache = nullptr;
  DropIndex(cache);
  MemFree(cache->records);
  cache->~RecordCache();
  MemFree(cache);
}

}  // namespace quorvel
