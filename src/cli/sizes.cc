// Human sizes, in integers so that rounding is exact.
#include "cli/sizes.h"

#include <iterator>

namespace quorvel::cli {

std::string HumanSize(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  using Wide = unsigned __int128;
  size_t unit = 0;
  Wide scale = 1;
  while (unit + 1 < std::size(kUnits) && bytes >= scale * 1024) {
    ++unit;
    scale *= 1024;
  }
  if (unit == 0) return std::to_string(bytes) + " B";
  // Tenths of the unit, rounded up; from 10 units on, whole units.
  const Wide tenths = (Wide{bytes} * 10 + scale - 1) / scale;
  if (tenths < 100) {
    const auto t = static_cast<unsigned>(tenths);
    return std::to_string(t / 10) + "." + std::to_string(t % 10) + " " + kUnits[unit];
  }
  const Wide whole = (Wide{bytes} + scale - 1) / scale;
  if (whole >= 1024 && unit + 1 < std::size(kUnits)) return std::string("1.0 ") + kUnits[unit + 1];
  return std::to_string(static_cast<uint64_t>(whole)) + " " + kUnits[unit];
}

}  // namespace quorvel::cli
