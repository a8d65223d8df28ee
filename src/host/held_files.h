// The files this process holds exclusively (HostLockExclusive), known by
// device and inode so that every name of such a file is refused to HostOpen,
// DosRename and DosDelete with ERROR_SHARING_VIOLATION until it is let go.
// Thread-safe; asking while nothing is held costs one atomic load.
#ifndef QUORVEL_HOST_HELD_FILES_H
#define QUORVEL_HOST_HELD_FILES_H

#include <sys/types.h>

namespace quorvel {

// False when there is no memory to remember it.
bool HoldFile(dev_t device, ino_t inode);
void LetGoFile(dev_t device, ino_t inode);
bool IsFileHeld(dev_t device, ino_t inode);

}  // namespace quorvel

#endif  // QUORVEL_HOST_HELD_FILES_H
