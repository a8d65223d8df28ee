// Whole-record access to the attribute store file and its free list. Each
// operation reads what it needs and writes its changes at once, in the order
// that leaves the file usable if the machine stops between two writes: the
// header, which makes a change visible, always goes last. Reads of records
// the volume's record cache holds are served from memory; writes always go
// to the file. Each operation is one call of the cache, however many records
// it touches, so that the file is checked once for it.
#include "store/store_file.h"

#include <string>

#include "host/host.h"
#include "store/record_cache.h"

namespace quorvel {
namespace {

thread_local StoreAccesses accesses;
thread_local std::vector<StoreWrite>* journal = nullptr;

// Positions are 32-bit byte offsets. A record whose position does not fit
// (only a damaged link can name one) lies beyond any store file, and is not
// allowed to wrap around onto a record near the start.
bool RecordPosition(uint32_t index, uint32_t* position) {
  uint64_t offset = uint64_t{index} * kStoreRecordSize;
  if (offset > UINT32_MAX) return false;
  *position = static_cast<uint32_t>(offset);
  return true;
}

uint32_t TransferResult(uint32_t result, uint32_t done) {
  if (result != 0) return result;
  return done < kStoreRecordSize ? ERROR_HANDLE_EOF : 0;
}

// A store is written only while its hold is this process's: one that fell
// to another (on a cluster's file system) would take writes that the new
// holder never sees and overwrites. So the volume turns read-only, once and
// for good, and says so.
uint32_t HoldStands(Volume* volume, bool proveNow = false) {
  bool stands = false;
  uint32_t result = HostHoldStands(volume->store, proveNow, &stands);
  if (result != 0 || stands) return result;
  if (!volume->readOnly.exchange(true)) {
    std::string line = "quorvel: the volume ";
    line += volume->root;
    line += " is read-only from now on: its store's hold was lost to another\n";
    HostWriteError(line.c_str());
  }
  return ERROR_WRITE_PROTECT;
}

}  // namespace

uint32_t StoreFailed(Volume* volume, uint32_t result) {
  if (result == 0 || result == ERROR_WRITE_PROTECT) return result;
  return HoldStands(volume, true) == ERROR_WRITE_PROTECT ? ERROR_WRITE_PROTECT : result;
}

StoreAccesses StoreAccessCount() { return accesses; }

void StoreAccessCountReset() { accesses = StoreAccesses{}; }

void StoreJournalSet(std::vector<StoreWrite>* to) { journal = to; }

uint32_t StoreReadRecord(Volume* volume, uint32_t index, StoreRecord* record) {
  ++accesses.reads;
  uint32_t position;
  if (!RecordPosition(index, &position)) return ERROR_HANDLE_EOF;
  RecordCacheCall call(volume);
  if (RecordCacheGet(call.cache(), index, record)) return 0;
  uint32_t done = 0;
  uint32_t result = HostRead(volume->store, record, position, kStoreRecordSize, &done);
  result = TransferResult(result, done);
  if (result == 0) RecordCachePut(call.cache(), index, record);
  return result;
}

// A short write has still changed the bytes it reports, and the links lead
// every record: a link written by a write that the caller then takes as
// failed would leave a record both linked and given back. So the rest of a
// short write is written too, until the record is whole or the host refuses.
//
// The cache holds the record again only once the file holds it whole.
uint32_t StoreWriteRecord(Volume* volume, uint32_t index, const StoreRecord* record) {
  ++accesses.writes;
  if (journal != nullptr) journal->push_back(StoreWrite{index, *record});
  uint32_t position;
  if (!RecordPosition(index, &position)) return ERROR_HANDLE_EOF;
  if (uint32_t result = HoldStands(volume)) return result;
  RecordCacheCall call(volume);
  RecordCacheWriting(call.cache(), index);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(record);
  uint32_t written = 0;
  while (written < kStoreRecordSize) {
    uint32_t done = 0;
    uint32_t result = HostWrite(volume->store, bytes + written, position + written,
                                kStoreRecordSize - written, &done);
    if (result != 0 || done == 0) {
      RecordCacheIndexStale(call.cache());  // the file's tree is now unknown
      return result != 0 ? result : ERROR_HANDLE_EOF;
    }
    written += done;
  }
  RecordCachePut(call.cache(), index, record);
  return 0;
}

uint32_t StoreAllocate(Volume* volume, uint32_t* indexOut) {
  RecordCacheCall call(volume);
  StoreRecord header;
  for (;;) {
    uint32_t result = StoreReadRecord(volume, 0, &header);
    if (result != 0) return result;
    *indexOut = header.left;
    if (header.left != 0) break;
    result = StoreGrow(volume, kStoreGrowth);
    if (result != 0) return result;
  }
  // The head's link is read before the header moves past it.
  StoreRecord head;
  uint32_t result = StoreReadRecord(volume, header.left, &head);
  if (result != 0) return result;
  header.left = head.left;
  return StoreWriteRecord(volume, 0, &header);
}

uint32_t StoreFree(Volume* volume, uint32_t index) {
  RecordCacheCall call(volume);
  StoreRecord header;
  uint32_t result = StoreReadRecord(volume, 0, &header);
  if (result != 0) return result;
  StoreRecord freed{};
  freed.left = header.left;
  result = StoreWriteRecord(volume, index, &freed);
  if (result != 0) return result;
  header.left = index;
  return StoreWriteRecord(volume, 0, &header);
}

uint32_t StoreGrow(Volume* volume, uint32_t count) {
  if (count == 0) return ERROR_INVALID_PARAMETER;
  RecordCacheCall call(volume);
  uint32_t size = 0;
  uint32_t result = HostGetSize(volume->store, &size);
  if (result != 0) return result;
  if (size < kStoreRecordSize) return ERROR_HANDLE_EOF;  // no header to hang the list on
  // The new records start after the last whole or partial record.
  uint64_t last64 = (uint64_t{size} + uint64_t{count} * kStoreRecordSize - 1) / kStoreRecordSize;
  uint32_t position;
  if (last64 > UINT32_MAX || !RecordPosition(static_cast<uint32_t>(last64), &position)) {
    return ERROR_DISK_FULL;  // the file has no room left in 32-bit positions
  }
  const uint32_t last = static_cast<uint32_t>(last64);
  const uint32_t first = last - count + 1;

  // One write extends the file; the records are then chained from the top,
  // so that the list is complete before the header points at it.
  const StoreRecord blank{};
  result = StoreWriteRecord(volume, last, &blank);
  if (result != 0) return result;
  for (uint32_t i = last;; --i) {
    StoreRecord record;
    result = StoreReadRecord(volume, i, &record);
    if (result != 0) return result;
    record.left = (i == last) ? 0 : i + 1;
    result = StoreWriteRecord(volume, i, &record);
    if (result != 0) return result;
    if (i == first) break;
  }
  StoreRecord header;
  result = StoreReadRecord(volume, 0, &header);
  if (result != 0) return result;
  header.left = first;
  return StoreWriteRecord(volume, 0, &header);
}

}  // namespace quorvel
