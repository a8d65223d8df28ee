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

// Removes dir and everything below it, depth first; stops at the first error.
uint32_t RemoveTree(const char* dir);

// Operation slots 21 and 22.
uint32_t VolumeCreate(const char* folder, uint32_t unused);
uint32_t VolumeDestroy(const char* folder);

}  // namespace quorvel

#endif  // QUORVEL_VOLUME_FOLDERS_H
