// The stack of open directory levels behind one search, and the loop that
// walks it: depth first, in the host's listing order, files only.
#ifndef QUORVEL_FIND_FIND_LEVELS_H
#define QUORVEL_FIND_FIND_LEVELS_H

#include <cstdint>

#include "find/find_handle.h"
#include "volume/volume.h"

namespace quorvel {

// Each routine runs under the lock of the volume being searched. A delivered
// file is copied into find->info; the caller's record is never read, so what
// the caller does to it between calls cannot steer the walk.

// Opens the first level for the caller's pattern and runs the search loop:
// 0 with the first file, ERROR_NO_MORE_FILES when none matches,
// ERROR_FILE_NOT_FOUND for a pattern of 260 bytes or more, else the first
// error met.
uint32_t StartSearch(FindHandle* find, Volume* volume, const char* pattern);

// Runs the search loop from the top level's next entry: 0 with the next file,
// ERROR_NO_MORE_FILES once no level is left, else the first error met, with
// the stack and path as they stood at that error.
uint32_t AdvanceSearch(FindHandle* find, Volume* volume);

// Closes and frees the top level and restores the parent's pattern.
void PopLevel(FindHandle* find);

}  // namespace quorvel

#endif  // QUORVEL_FIND_FIND_LEVELS_H
