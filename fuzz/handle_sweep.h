// Releasing every record handle an input made. Handle values are issued
// counting up, so a value issued now marks a point in time: the handles of
// one input are the values between the marks taken before and after it.
#ifndef QUORVEL_FUZZ_HANDLE_SWEEP_H
#define QUORVEL_FUZZ_HANDLE_SWEEP_H

#include <cstdint>
#include <memory>

#include "host/handles.h"

namespace quorvel::fuzz {

// A kind no record has, for the marks.
constexpr uint32_t kMarkKind = 0x4B4D;

inline uint32_t HandleMark() {
  const uint32_t mark = HandleIssue(kMarkKind, std::make_shared<int>(0));
  HandleRelease(mark);
  return mark;
}

// Calls release(h) for every value issued after from and before to.
template <class Release>
void SweepHandles(uint32_t from, uint32_t to, Release release) {
  for (uint32_t h = from + 1; h != to; ++h) {
    if (h != 0) release(h);
  }
}

}  // namespace quorvel::fuzz

#endif  // QUORVEL_FUZZ_HANDLE_SWEEP_H
