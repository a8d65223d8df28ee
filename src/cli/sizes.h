// Sizes for people: 14 B, 1.5 KiB, 20 MiB, 3.8 GiB (units of 1024), rounded
// up, so that anything above nothing never reads as 0 and a size is never
// shown smaller than it is.
#ifndef QUORVEL_CLI_SIZES_H
#define QUORVEL_CLI_SIZES_H

#include <cstdint>
#include <string>

namespace quorvel::cli {

// One decimal below 10 of a unit, whole units from 10 on.
std::string HumanSize(uint64_t bytes);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_SIZES_H
