// Name resolution: finding the names of a host path on disk without regard
// to the case of a-z (the folding of StrICmp). This is the one place that
// searches directories for a name; big directories are answered from the
// listings that name_cache.h keeps current, without the callers knowing.
//
// The callers try the path with its exact spelling first and come here only
// when that meets ENOENT or ENOTDIR. Here too the exact spelling of each
// component wins; otherwise the first entry in directory order that equals it
// under folding. Names that fold alike have the same length, so a path is
// respelled in place. Symbolic links on the way are followed, as the kernel
// follows them; the drive's own directory is taken as it is.
#ifndef QUORVEL_HOST_NAMES_H
#define QUORVEL_HOST_NAMES_H

#include <cstdint>

#include "host/drives.h"

namespace quorvel {

// Respells every component of path as found on disk. 0 when all exist;
// ERROR_FILE_NOT_FOUND (2) when only the last is missing;
// ERROR_PATH_NOT_FOUND (3) when one on the way is missing or is not a
// directory; another error when a directory cannot be read.
uint32_t ResolveNames(LinuxPath* path);

// Like ResolveNames for all components but the last, which is respelled
// only when an entry of that name exists: *exists tells which. The drive's
// directory itself (no components) exists.
uint32_t ResolveParent(LinuxPath* path, bool* exists);

// Finds in the directory dir (any descriptor of it, O_PATH too) the first
// entry in directory order whose name equals name[0, length) under folding,
// and writes its spelling over the name; its kept listing answers when it
// has one. The exact spelling does not win here: callers come when it is
// missing. 0; ERROR_FILE_NOT_FOUND when there is none; the error of reading.
uint32_t FindFoldedAt(int dir, char* name, uint32_t length);

}  // namespace quorvel

#endif  // QUORVEL_HOST_NAMES_H
