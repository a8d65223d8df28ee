// Volume information: mount count, drive space, recycle space and folder.
#ifndef QUORVEL_VOLUME_INFO_H
#define QUORVEL_VOLUME_INFO_H

#include <cstdint>

#include "quorvel/quorvel.h"
#include "volume/volume.h"

namespace quorvel {

// Operation slot 20.
uint32_t VolumeQueryInfo(uint32_t volume, VolumeInfo* info);

// Stores the total and free space of the drive that begins the volume's root
// (its first byte folded to upper case, minus 'A'); 0 and 0 when the drive
// cannot be queried.
void VolumeFreeSpace(const Volume* volume, uint32_t* totalOut, uint32_t* freeOut);

}  // namespace quorvel

#endif  // QUORVEL_VOLUME_INFO_H
