// Releasing every record handle an input made: the handle table draws its
// values in turn, so the count of draws marks a point in time, and the
// handles of one input are the values drawn between the marks taken before
// and after it.
#ifndef QUORVEL_FUZZ_HANDLE_SWEEP_H
#define QUORVEL_FUZZ_HANDLE_SWEEP_H

#include <cstdint>

#include "host/handles.h"

namespace quorvel::fuzz {

inline uint32_t HandleMark() { return HandleDraws(); }

// Calls release(h) for every value drawn after the mark from and before the
// mark to.
template <class Release>
void SweepHandles(uint32_t from, uint32_t to, Release release) {
  for (uint32_t draw = from; draw != to; ++draw) release(HandleDrawn(draw));
}

}  // namespace quorvel::fuzz

#endif  // QUORVEL_FUZZ_HANDLE_SWEEP_H
