// Reading and setting the DOS attributes of a host path in a test, with the
// failure reported where it happens.
#ifndef QUORVEL_TESTS_VOLUME_ATTRIBUTE_HELPERS_H
#define QUORVEL_TESTS_VOLUME_ATTRIBUTE_HELPERS_H

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "host/host.h"

namespace quorvel::test {

inline uint32_t Attributes(const std::string& hostPath) {
  uint32_t attributes = 0;
  EXPECT_EQ(DosAttributes(hostPath.c_str(), 0, &attributes), 0u) << hostPath;
  return attributes & 0xFFFF;
}

inline void SetAttributes(const std::string& hostPath, uint32_t attributes) {
  ASSERT_EQ(DosAttributes(hostPath.c_str(), 1, &attributes), 0u) << hostPath;
}

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_VOLUME_ATTRIBUTE_HELPERS_H
