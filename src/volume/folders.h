// Volume folders: creating a folder with its empty attribute store, removing
// a folder tree, and the directory routines the file operations share.
#ifndef QUORVEL_VOLUME_FOLDERS_H
#define QUORVEL_VOLUME_FOLDERS_H

#include <cstdint>

namespace quorvel {

// Creates every missing directory of path, the last component included,
// scanning from index 3 (after the drive root "C:\"). path is changed during
// the call and restored. A path of fewer than 3 characters (a drive root)
// needs nothing made and returns 0.
uint32_t MakePath(char* path);

// Creates the directories above path's last component ("\" or "/").
// ERROR_PATH_NOT_FOUND (3) when path is empty or has no separator after its
// first character.
uint32_t MakeParentPath(char* path);

// Sets (flag != 0) or clears the DOS read-only attribute, keeping the others.
uint32_t SetReadOnly(const char* path, uint32_t flag);

// out = dir, one "\" unless dir already ends with one, name. Returns 0, or
// ERROR_FILENAME_EXCED_RANGE (206) when the result would not fit in 260 bytes
// (out is then untouched).
uint32_t PathJoin(const char* dir, const char* name, char* out);

// Removes dir and everything below it, depth first, by descriptors; refuses
// beforehand what it could not finish, and stops at the first error of the
// removal itself (HostRemoveTree without a store).
uint32_t RemoveTree(const char* dir);

// Operation slot 21.
uint32_t VolumeCreate(const char* folder, uint32_t unused);

// Operation slot 22: removes a volume folder with everything below it.
// Refused, with nothing removed: a folder without a store file "$XATTR"
// (ERROR_FILE_NOT_FOUND, 2); a drive's own directory or a mount point
// (ERROR_ACCESS_DENIED, 5); a tree that holds a store a mount holds, the
// folder's own or a nested volume's, in any process
// (ERROR_SHARING_VIOLATION, 32); a tree holding a name beginning with "."
// (ERROR_DIR_NOT_EMPTY, 145), a mount point or an entry the host would
// refuse (5). The store is removed last. See HostRemoveTree.
uint32_t VolumeDestroy(const char* folder);

}  // namespace quorvel

#endif  // QUORVEL_VOLUME_FOLDERS_H
