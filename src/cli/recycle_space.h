// What the recycle folder DELETED\ holds, exactly: the volume keeps only a
// running count of KiB (each file counting (size + 512) / 1024, so a file
// under 512 bytes counts nothing), which alone would make a small deletion
// look as if it had not happened.
#ifndef QUORVEL_CLI_RECYCLE_SPACE_H
#define QUORVEL_CLI_RECYCLE_SPACE_H

#include <cstdint>
#include <string>

#include "quorvel/quorvel.hpp"

namespace quorvel::cli {

struct RecycleSpace {
  uint64_t bytes = 0;
  uint32_t files = 0;
  uint32_t countedKb = 0;  // the volume's own count (VolumeFigures::deletedKb)
};

// Every file below DELETED\, hidden and system ones included, summed.
RecycleSpace MeasureRecycle(Volume& volume, uint32_t countedKb);

// "14 bytes in 1 file (the volume counts 0 KiB)"; larger sizes add the
// human size after the bytes.
std::string RecycleSpaceText(const RecycleSpace& space);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_RECYCLE_SPACE_H
