// The registry of mounted volumes: one record per folder, shared by every
// mount of it, and the recycle space counted at the first mount.
#ifndef QUORVEL_VOLUME_REGISTRY_H
#define QUORVEL_VOLUME_REGISTRY_H

#include <cstdint>

#include "volume/volume.h"

namespace quorvel {

// Operation slots 0 and 1.
uint32_t VolumeMount(const char* folder, uint32_t unused, uint32_t* volumeOut);
uint32_t VolumeUnmount(uint32_t volume);

// Stores the space of every file below DELETED\, in 1024-byte units
// ((size + 512) / 1024 each, in 64-bit arithmetic over the unsigned 32-bit
// size), through count. After a failure part way count holds the sum so far.
uint32_t TallyDeleted(uint32_t volume, uint32_t* count);

// The units one file of size bytes counts for in the recycle space; NameDelete
// and TallyDeleted share it so that they agree for every size.
inline uint32_t DeletedUnits(uint32_t size) {
  return static_cast<uint32_t>((static_cast<uint64_t>(size) + 512) / 1024);
}

}  // namespace quorvel

#endif  // QUORVEL_VOLUME_REGISTRY_H
