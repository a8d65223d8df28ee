// Deletion into the recycle folder DELETED\, which mirrors the volume's tree
// and whose space the volume counts in deletedKb.
#ifndef QUORVEL_FILES_DELETION_H
#define QUORVEL_FILES_DELETION_H

#include <cstdint>

namespace quorvel {

// Operation slot 9.
uint32_t NameDelete(uint32_t volume, const char* path);

// 1 when path's first 8 characters are "DELETED\" (a-z folded), else 0.
uint32_t IsInDeleted(const char* path);

// Writes "DELETED\" + path into out (260 bytes) and returns 1; returns 0 and
// leaves out alone when StrLen(path) + 8 >= 260.
uint32_t MakeDeletedPath(const char* path, char* out);

}  // namespace quorvel

#endif  // QUORVEL_FILES_DELETION_H
