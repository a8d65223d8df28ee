// The error numbers of the volume operations as Linux error numbers, from
// one table.
#ifndef QUORVEL_FUSE_ERRORS_H
#define QUORVEL_FUSE_ERRORS_H

#include <cstdint>

namespace quorvel::fuse {

// The errno for a failed operation's error number; EIO for one the table
// does not know. 0 for ERROR_SUCCESS.
int ErrnoOf(uint32_t error);

}  // namespace quorvel::fuse

#endif  // QUORVEL_FUSE_ERRORS_H
