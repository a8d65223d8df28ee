// The attribute store file "$XATTR": an array of 276-byte records with no
// other header, on which a binary search tree is built (store_tree.h).
//
// Record i occupies bytes i * 276 .. i * 276 + 275. All integers are unsigned
// 32-bit little-endian.
//
//   offset  size  field   tree record     free record      header (index 0)
//        0     4  left    left child      next free        free-list head
//        4     4  right   right child     -                tree root
//        8     4  parent  parent index    -                -
//       12     4  value   stored value    -                -
//       16   260  name    key, NUL-ended  -                -
//
// Index 0 means "none" in every link. The header is only ever read whole and
// written back with the one link changed. Every write is one host transfer
// at an explicit position, made at once, and the order of the writes is what
// keeps the tree whole when the machine stops between two of them (the
// header is always written last). Reads are served from the volume's record
// cache (record_cache.h) when it holds the record and the file has not
// changed behind it since; otherwise they are one host transfer too. The
// tree's lookups need no reads at all while the volume keeps the tree's
// index (store_index.h).
#ifndef QUORVEL_STORE_STORE_FILE_H
#define QUORVEL_STORE_STORE_FILE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "volume/volume.h"

namespace quorvel {

#pragma pack(push, 1)
struct StoreRecord {
  uint32_t left;
  uint32_t right;
  uint32_t parent;
  uint32_t value;
  char name[260];
};
#pragma pack(pop)

static_assert(sizeof(StoreRecord) == 276, "a store record is 276 bytes");
static_assert(offsetof(StoreRecord, left) == 0);
static_assert(offsetof(StoreRecord, right) == 4);
static_assert(offsetof(StoreRecord, parent) == 8);
static_assert(offsetof(StoreRecord, value) == 12);
static_assert(offsetof(StoreRecord, name) == 16);

constexpr uint32_t kStoreRecordSize = 276;
constexpr uint32_t kStoreGrowth = 16;

// Each takes the mounted volume (its store handle; a write also its
// read-only flag); the caller holds the volume lock. Host errors pass back
// unchanged; a transfer of fewer than 276 bytes is ERROR_HANDLE_EOF (38).
// A write first has the store's hold proven (HostHoldStands): one that has
// fallen to another writes nothing, gives ERROR_WRITE_PROTECT (19) and
// turns the volume read-only, which is said once on standard error.
uint32_t StoreReadRecord(Volume* volume, uint32_t index, StoreRecord* record);
uint32_t StoreWriteRecord(Volume* volume, uint32_t index, const StoreRecord* record);
uint32_t StoreAllocate(Volume* volume, uint32_t* indexOut);
uint32_t StoreFree(Volume* volume, uint32_t index);
uint32_t StoreGrow(Volume* volume, uint32_t count);

// What a store operation that gave result returns. A failure may be the
// file system's refusal of a descriptor whose hold it let go (a cluster's
// client refuses every call on it), so the hold is proven at once: fallen,
// the volume turns read-only as above and the answer is 19 (a lookup may
// then be made again: reads go through a description the file system
// serves). Otherwise the result stands.
uint32_t StoreFailed(Volume* volume, uint32_t result);

// This thread's calls of StoreReadRecord and StoreWriteRecord since the last
// reset, served from memory or not: the record accesses the tree's and the
// free list's algorithms make, which tests pin.
struct StoreAccesses {
  uint64_t reads;
  uint64_t writes;
};
StoreAccesses StoreAccessCount();
void StoreAccessCountReset();

// This thread's calls of StoreWriteRecord, in order, appended to journal
// while one is set (null stops): the writes the file receives, which tests
// pin.
struct StoreWrite {
  uint32_t index;
  StoreRecord record;
};
void StoreJournalSet(std::vector<StoreWrite>* journal);

}  // namespace quorvel

#endif  // QUORVEL_STORE_STORE_FILE_H
