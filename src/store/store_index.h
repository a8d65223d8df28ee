// The tree index: every name of a store's tree in memory, in the tree's
// order, so that a lookup or an insertion finds without a walk the record
// that a walk from the header would end on.
//
// The tree is never balanced, so a walk can read as many records as there
// are names. But in a binary search tree without removals a name's search
// ends at its own record when it has one, and otherwise at the parent that
// an insertion hangs it from: of the names just below and just above it in
// order, the one whose child on that side is free (exactly one of the two
// has it free). So the order alone, with each record's free sides, gives
// the walk's result, and its last comparison is recomputed from the
// parent's name.
//
// The index is built from the file's records by one reading of the file;
// it is taken only from a tree that is whole (every link inside the file,
// no record reached twice, names strictly in order), so that its answers
// are the walk's. A damaged tree is left to the walk and its guards.
//
// Memory: per name, its record (16 bytes), its place in the order (4), and
// its spelling with a NUL; no index grows past kStoreIndexBytes.
#ifndef QUORVEL_STORE_STORE_INDEX_H
#define QUORVEL_STORE_STORE_INDEX_H

#include <cstddef>
#include <cstdint>

#include "store/store_file.h"

namespace quorvel {

struct StoreIndex;

constexpr size_t kStoreIndexBytes = size_t{32} << 20;

// Where a search of the tree ends, as StoreSearch reports it, and where in
// the order the name belongs.
struct StoreIndexHit {
  uint32_t record;     // the name's record; else the parent for an insertion (0: the header)
  int32_t comparison;  // 0 when found; else the walk's last comparison
  uint32_t value;      // the record's value, when found
  uint32_t entry;      // the index's entry for record (unused at the header)
  uint32_t place;      // the name's place in the order
};

// An index of count records, fed one at a time in order of index from 0
// (the header) by StoreIndexTake, then checked by StoreIndexFinish. Null
// when memory fails.
StoreIndex* StoreIndexStart(uint32_t count);

// Takes record index of the file. False when memory fails or the bound is
// passed; the index is then of no use and is freed by the caller.
bool StoreIndexTake(StoreIndex* index, uint32_t record, const StoreRecord& content);

// Builds the order from the records taken. False when the tree is not
// whole, memory fails or the bound is passed.
bool StoreIndexFinish(StoreIndex* index);

void StoreIndexFree(StoreIndex* index);

// 0 when name has a record; ERROR_FILE_NOT_FOUND otherwise, with the hit
// saying where an insertion goes.
uint32_t StoreIndexFind(const StoreIndex* index, const char* name, StoreIndexHit* hit);

// After a successful write of a found record's new value.
void StoreIndexSetValue(StoreIndex* index, const StoreIndexHit& hit, uint32_t value);

// After a successful insertion of name as record, below the hit's parent.
// False when memory fails or the bound is passed: the index is then stale.
bool StoreIndexLink(StoreIndex* index, const StoreIndexHit& hit, const char* name,
                    uint32_t record, uint32_t value);

// Bytes the index holds, its spare capacity included.
size_t StoreIndexSize(const StoreIndex* index);

// Names in the tree.
uint32_t StoreIndexNames(const StoreIndex* index);

}  // namespace quorvel

#endif  // QUORVEL_STORE_STORE_INDEX_H
