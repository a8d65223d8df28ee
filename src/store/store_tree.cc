// The attribute tree on the store file. Lookups are answered from the tree
// index (store_index.h) when the volume has one, and otherwise walk the
// file. Links are used as read from the file; the only defence against a
// damaged file is that a walk may not read more records than the file
// holds, which only a cycle can make it do (a damaged tree is never
// indexed).
#include "store/store_tree.h"

#include <cstring>

#include "host/host.h"
#include "store/record_cache.h"
#include "store/store_file.h"
#include "text/strings.h"

namespace quorvel {
namespace {

constexpr uint32_t kMaxName = 259;

// A search this deep asks for the file's size once, to learn how many
// records a walk without a cycle could read at most. Shallower searches,
// nearly all of them, make no extra host call.
constexpr uint32_t kReadsBeforeSizeCheck = 64;

// The record's name, as a string even when a damaged record holds no NUL in
// its 260 bytes.
struct RecordName {
  explicit RecordName(const StoreRecord& record) {
    std::memcpy(text, record.name, sizeof record.name);
    text[sizeof record.name] = '\0';
  }
  char text[sizeof(StoreRecord::name) + 1];
};

// Counts the reads of one search and tells when they exceed the file.
class WalkGuard {
 public:
  explicit WalkGuard(Volume* volume) : volume_(volume) {}

  // 0 while the walk may go on; ERROR_FILE_CORRUPT once it has read more
  // records than the file holds; the size query's error if that fails.
  uint32_t Step() {
    ++reads_;
    if (reads_ <= kReadsBeforeSizeCheck) return 0;
    if (limit_ == 0) {
      uint32_t size = 0;
      uint32_t result = HostGetSize(volume_->store, &size);
      if (result != 0) return result;
      limit_ = size / kStoreRecordSize;
      if (limit_ == 0) limit_ = 1;
    }
    return reads_ > limit_ ? ERROR_FILE_CORRUPT : 0;
  }

 private:
  Volume* volume_;
  uint32_t reads_ = 0;
  uint32_t limit_ = 0;  // records the file holds; 0 until asked
};

// The specified search: from the header, one record per level.
uint32_t Walk(Volume* volume, const char* name, uint32_t* indexOut, int32_t* comparisonOut) {
  WalkGuard guard(volume);
  uint32_t current = 0;
  for (;;) {
    uint32_t result = guard.Step();
    if (result != 0) return result;
    StoreRecord record;
    result = StoreReadRecord(volume, current, &record);
    if (result != 0) return result;
    *indexOut = current;
    // The header's name is never compared: the walk goes on to the root.
    int32_t comparison = current == 0 ? 1 : StrICmp(name, RecordName(record).text);
    *comparisonOut = comparison;
    if (comparison == 0) return 0;
    uint32_t next = comparison < 0 ? record.left : record.right;
    if (next == 0) return ERROR_FILE_NOT_FOUND;
    current = next;
  }
}

}  // namespace

uint32_t StoreSearch(Volume* volume, const char* name, uint32_t* indexOut,
                     int32_t* comparisonOut) {
  RecordCacheCall call(volume);
  StoreIndex* index = nullptr;
  const uint32_t reading = RecordCacheIndex(call.cache(), &index);
  if (reading != 0) return reading;
  if (index == nullptr) return Walk(volume, name, indexOut, comparisonOut);
  StoreIndexHit hit;
  const uint32_t result = StoreIndexFind(index, name, &hit);
  *indexOut = hit.record;
  *comparisonOut = hit.comparison;
  return result;
}

uint32_t StoreLink(Volume* volume, uint32_t index, uint32_t parent, int32_t comparison) {
  RecordCacheCall call(volume);
  StoreRecord parentRecord;
  uint32_t result = StoreReadRecord(volume, parent, &parentRecord);
  if (result != 0) return result;
  StoreRecord record;
  result = StoreReadRecord(volume, index, &record);
  if (result != 0) return result;
  // The new record is whole on disk before its parent points at it.
  record.parent = parent;
  record.left = 0;
  record.right = 0;
  result = StoreWriteRecord(volume, index, &record);
  if (result != 0) return result;
  if (comparison < 0) {
    parentRecord.left = index;
  } else {
    parentRecord.right = index;
  }
  return StoreWriteRecord(volume, parent, &parentRecord);
}

namespace {

// Takes a record, writes the name and value into it and links it below
// parent. A failure gives the record back; the tree is as it was, since the
// parent's link is the last write.
uint32_t Insert(Volume* volume, const char* name, uint32_t value, uint32_t parent,
                int32_t comparison, uint32_t* indexOut) {
  uint32_t& index = *indexOut;
  uint32_t result = StoreAllocate(volume, &index);
  if (result != 0) return result;
  StoreRecord record{};
  StrCopy(record.name, name);
  record.value = value;
  result = StoreWriteRecord(volume, index, &record);
  if (result == 0) result = StoreLink(volume, index, parent, comparison);
  if (result != 0) StoreFree(volume, index);  // if this fails too, the record stays out of use
  return result;
}

// A found name's new value: its record read again, and written whole.
uint32_t SetFound(Volume* volume, uint32_t index, uint32_t value) {
  StoreRecord record;
  uint32_t result = StoreReadRecord(volume, index, &record);
  if (result != 0) return result;
  record.value = value;
  return StoreWriteRecord(volume, index, &record);
}

// The lookup as the walk would make it, found in the index: the same records
// read for a set and the same writes in the same order, none of the walk's
// reads. The index learns of what was written only once it is whole.
uint32_t LookupOrSetIndexed(Volume* volume, RecordCache* cache, StoreIndex* index,
                            const char* name, uint32_t set, uint32_t* value) {
  StoreIndexHit hit;
  uint32_t result = StoreIndexFind(index, name, &hit);
  if (set == 0) {
    *value = result == 0 ? hit.value : 0;
    return 0;
  }
  const bool kept = RecordCacheIndexWrites(cache, true);
  if (result == 0) {
    result = SetFound(volume, hit.record, *value);
    if (result == 0) StoreIndexSetValue(index, hit, *value);
  } else {
    uint32_t record = 0;
    result = Insert(volume, name, *value, hit.record, hit.comparison, &record);
    if (result == 0 && !StoreIndexLink(index, hit, name, record, *value)) {
      RecordCacheIndexStale(cache);
    }
  }
  RecordCacheIndexWrites(cache, kept);
  return result;
}

}  // namespace

namespace {

uint32_t LookupOrSet(Volume* volume, const char* name, uint32_t set, uint32_t* value) {
  // One check of the file for the whole lookup, whatever it reads and writes.
  RecordCacheCall call(volume);
  StoreIndex* index = nullptr;
  uint32_t result = RecordCacheIndex(call.cache(), &index);
  if (result != 0) return result;
  if (index != nullptr) return LookupOrSetIndexed(volume, call.cache(), index, name, set, value);
  uint32_t found = 0;
  int32_t comparison = 0;
  result = Walk(volume, name, &found, &comparison);
  if (result == 0) {
    StoreRecord record;
    result = StoreReadRecord(volume, found, &record);
    if (result != 0) return result;
    if (set == 0) {
      *value = record.value;
      return 0;
    }
    record.value = *value;
    return StoreWriteRecord(volume, found, &record);
  }
  if (result != ERROR_FILE_NOT_FOUND) return result;
  if (set == 0) {
    *value = 0;
    return 0;
  }
  return Insert(volume, name, *value, found, comparison, &found);
}

}  // namespace

uint32_t StoreLookupOrSet(Volume* volume, const char* name, uint32_t set, uint32_t* value) {
  if (set != 0 && StrLen(name) > kMaxName) return ERROR_INVALID_PARAMETER;
  uint32_t result = StoreFailed(volume, LookupOrSet(volume, name, set, value));
  // A lookup that met the hold's fall is made again: a read-only volume
  // still reads.
  if (result == ERROR_WRITE_PROTECT && set == 0) result = LookupOrSet(volume, name, 0, value);
  return result;
}

}  // namespace quorvel
