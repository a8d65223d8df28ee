// A mounted temporary volume for the file and name tests, and drive Q:, a
// fresh folder of its own, for volumes whose root must be as short as a
// drive's ("Q:") so that the longest relative paths still fit.
#ifndef QUORVEL_TESTS_FILES_FILES_FIXTURE_H
#define QUORVEL_TESTS_FILES_FILES_FIXTURE_H

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "files/file_handle.h"
#include "support/temp_dir.h"
#include "volume/folders.h"
#include "volume/registry.h"

namespace quorvel::test {

// The library reads QUORVEL_DRIVES once, at its first use, so a static
// initialiser maps Q: before any test runs; Z: stays on "/".
struct ShortDrive {
  TempDir q;

  ShortDrive() { MapTestDrives("Z=/;Q=" + q.linux_path()); }
};

inline ShortDrive shortDrive;

// A new volume folder with its empty store, mounted for the length of a
// test.
class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(VolumeCreate(dir_.host_path().c_str(), 0), 0u);
    ASSERT_EQ(VolumeMount(dir_.host_path().c_str(), 0, &volume_), 0u);
  }
  void TearDown() override {
    if (volume_ != 0) {
      EXPECT_EQ(VolumeUnmount(volume_), 0u);
    }
  }

  std::string Linux(const std::string& relative) const { return dir_.Linux(relative); }

  // Creates a file, with the directories above it, straight on Linux.
  void Make(const std::string& relative, const std::string& content) const {
    MakeFile(Linux(relative), content);
  }
  bool Has(const std::string& relative) const { return Exists(Linux(relative)); }

  // Opens (by default: read and write, open or create) and fails the test
  // when that does not work.
  uint32_t Open(const char* path, uint32_t action = 0x11, uint32_t mode = 2) {
    uint32_t file = 0;
    uint32_t taken = 0;
    EXPECT_EQ(FileOpen(volume_, path, mode, action, 0, &file, &taken), 0u) << path;
    return file;
  }

  uint32_t DeletedKb() const {
    std::shared_ptr<Volume> volume = VolumeFind(volume_);
    return volume ? volume->deletedKb.load() : 0xDEADBEEF;
  }

  TempDir dir_;
  uint32_t volume_ = 0;
};

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_FILES_FILES_FIXTURE_H
