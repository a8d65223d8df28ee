// A caller memory block and the request bytes of I/O-control code 2, for
// driving the call gate as an application does.
#ifndef QUORVEL_TESTS_SHELL_GATE_FIXTURE_H
#define QUORVEL_TESTS_SHELL_GATE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quorvel/quorvel.h"

namespace quorvel::test {

class GateTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kSize = 4096;

  // Copies bytes into the block at the next free offset (never 0, the null
  // word) and returns that offset.
  uint32_t Place(const void* data, uint32_t bytes) {
    const uint32_t at = next_;
    std::memcpy(block_ + at, data, bytes);
    next_ += (bytes + 7) & ~7u;
    return at;
  }
  uint32_t PlaceString(const std::string& s) { return Place(s.c_str(), s.size() + 1); }
  uint32_t PlaceWord(uint32_t value) { return Place(&value, 4); }

  uint32_t WordAt(uint32_t offset) const {
    uint32_t value;
    std::memcpy(&value, block_ + offset, 4);
    return value;
  }
  void SetWordAt(uint32_t offset, uint32_t value) { std::memcpy(block_ + offset, &value, 4); }

  // Sends a request of raw bytes through QuorvelIoControl, to the call gate
  // (code 2) or the extension gate (code 3).
  uint32_t SendBytes(const void* request, uint32_t length, const CallerMemory* memory,
                     int32_t code = 2) {
    DiocParams params = {};
    params.ioControlCode = code;
    params.inBuffer = request;
    params.inBytes = length;
    params.callerMemory = memory;
    return QuorvelIoControl(&params);
  }

  // Sends the slot index followed by the argument words.
  uint32_t Send(uint32_t index, std::vector<uint32_t> words, int32_t code = 2) {
    words.insert(words.begin(), index);
    return SendBytes(words.data(), words.size() * 4, &memory_, code);
  }

  std::vector<unsigned char> Snapshot() const { return {block_, block_ + kSize}; }

  alignas(16) unsigned char block_[kSize] = {};
  CallerMemory memory_{block_, kSize};
  uint32_t next_ = 16;
};

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_SHELL_GATE_FIXTURE_H
