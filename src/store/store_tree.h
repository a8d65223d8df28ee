// The attribute tree: a binary search tree in the store file, keyed by
// volume-relative path under StrICmp, never balanced and never shrunk. It
// keeps one 32-bit value per name; the system stores the extra attribute bit
// 0x80 there as 0 or 1.
#ifndef QUORVEL_STORE_STORE_TREE_H
#define QUORVEL_STORE_STORE_TREE_H

#include <cstdint>

#include "volume/volume.h"

namespace quorvel {

// Walks from the header to the name. 0 when found (index = its record,
// comparison = 0); ERROR_FILE_NOT_FOUND (2) when not (index = the last record
// read, the parent for an insertion; comparison = the last comparison);
// ERROR_FILE_CORRUPT (1392) when the walk reads more records than the file
// holds (a cycle); otherwise a read error.
uint32_t StoreSearch(Volume* volume, const char* name, uint32_t* indexOut, int32_t* comparisonOut);

// Makes record index the left (comparison < 0) or right child of parent,
// writing the new record's links before the parent's.
uint32_t StoreLink(Volume* volume, uint32_t index, uint32_t parent, int32_t comparison);

// set == 0: stores the name's value (0 when it has no record) through value.
// set != 0: stores *value for the name, inserting a record when it has none.
// A name of more than 259 bytes cannot be set: ERROR_INVALID_PARAMETER (87),
// nothing written. The caller holds the volume lock.
uint32_t StoreLookupOrSet(Volume* volume, const char* name, uint32_t set, uint32_t* value);

}  // namespace quorvel

#endif  // QUORVEL_STORE_STORE_TREE_H
