// The host tests' drive map and helpers. The library reads QUORVEL_DRIVES
// once, at its first use, so a static initialiser maps Y: to a fresh folder
// before any test runs, with Z: kept on "/"; a mapping already in the
// environment is kept in front of it.
#ifndef QUORVEL_TESTS_HOST_HOST_FIXTURE_H
#define QUORVEL_TESTS_HOST_HOST_FIXTURE_H

#include <sys/xattr.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "host/faults.h"
#include "host/host.h"
#include "support/temp_dir.h"

namespace quorvel::test {

constexpr uint32_t kDriveY = 24;

struct DriveY {
  TempDir y;

  DriveY() { MapTestDrives("Z=/;Y=" + y.linux_path()); }
};

inline DriveY driveY;

// The user.DOSATTRIB value of a Linux path as stored, or none.
inline std::optional<std::string> RawDosAttrib(const std::string& linux_path) {
  char value[512];
  ssize_t n = lgetxattr(linux_path.c_str(), "user.DOSATTRIB", value, sizeof(value));
  if (n < 0) return std::nullopt;
  return std::string(value, static_cast<size_t>(n));
}

inline void SetRawDosAttrib(const std::string& linux_path, const std::string& value) {
  ASSERT_EQ(lsetxattr(linux_path.c_str(), "user.DOSATTRIB", value.data(), value.size(), 0), 0)
      << linux_path;
}

// A fresh folder per test, with helpers on its host and Linux paths.
class HostTest : public ::testing::Test {
 protected:
  void TearDown() override { HostFaultClear(); }

  std::string Host(const std::string& relative) const { return dir_.Host(relative); }
  std::string Linux(const std::string& relative) const { return dir_.Linux(relative); }

  // Creates a file, with the directories above it, straight on Linux.
  void Make(const std::string& relative, const std::string& content = "") const {
    MakeFile(Linux(relative), content);
  }
  void MakeDir(const std::string& relative) const {
    std::filesystem::create_directories(Linux(relative));
  }
  bool Has(const std::string& relative) const { return Exists(Linux(relative)); }

  // Opens through the host layer and fails the test when that does not work.
  HostHandle Open(const std::string& relative, uint32_t mode = 2, uint32_t action = 0x11,
                  uint32_t attributes = 0) const {
    HostHandle handle = 0;
    uint32_t taken = 0;
    EXPECT_EQ(HostOpen(Host(relative).c_str(), mode, action, attributes, &handle, &taken), 0u)
        << relative;
    return handle;
  }

  uint32_t Attributes(const std::string& relative) const {
    uint32_t value = 0;
    EXPECT_EQ(DosAttributes(Host(relative).c_str(), 0, &value), 0u) << relative;
    return value;
  }
  void SetAttributes(const std::string& relative, uint32_t value) const {
    EXPECT_EQ(DosAttributes(Host(relative).c_str(), 1, &value), 0u) << relative;
  }

  TempDir dir_;
};

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_HOST_HOST_FIXTURE_H
