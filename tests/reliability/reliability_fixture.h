// Shared pieces of the reliability tests: what a store check says about a
// folder, the recycle space a folder really holds, the descriptors this
// process has open, and a volume made and mounted for one test.
#ifndef QUORVEL_TESTS_RELIABILITY_RELIABILITY_FIXTURE_H
#define QUORVEL_TESTS_RELIABILITY_RELIABILITY_FIXTURE_H

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "host/faults.h"
#include "store/store_check.h"
#include "support/temp_dir.h"
#include "volume/folders.h"
#include "volume/registry.h"

namespace quorvel::test {

inline size_t OpenDescriptors() {
  size_t count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

// The checker's verdict on an unmounted folder, with the findings as text
// for a failure message.
inline ::testing::AssertionResult StoreIsClean(const std::string& hostFolder) {
  StoreCheckReport report;
  uint32_t result = StoreCheck(hostFolder.c_str(), &report);
  if (result == 0 && report.status == StoreCheckStatus::kClean) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "store of " << hostFolder << " (result " << result << "): " << StoreCheckText(report);
}

// The recycle space by the counting rule, from the files below DELETED as
// Linux lists them (any letter case of the folder's name).
inline uint32_t DeletedUnitsOnDisk(const std::string& linuxFolder) {
  namespace fs = std::filesystem;
  uint32_t units = 0;
  std::error_code ec;
  for (const fs::directory_entry& top : fs::directory_iterator(linuxFolder, ec)) {
    std::string name = top.path().filename().string();
    for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (name != "DELETED" || !top.is_directory()) continue;
    for (auto it = fs::recursive_directory_iterator(top.path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      struct stat st;
      if (lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        units += DeletedUnits(static_cast<uint32_t>(st.st_size));
      }
    }
  }
  return units;
}

// A volume folder made by VolumeCreate and mounted; unmounted at the end
// unless a test has done so. Faults are cleared on the way out.
struct MountedVolume {
  MountedVolume() {
    EXPECT_EQ(VolumeCreate(dir.host_path().c_str(), 0), 0u);
    EXPECT_EQ(VolumeMount(dir.host_path().c_str(), 0, &volume), 0u);
  }
  ~MountedVolume() {
    HostFaultClear();
    Unmount();
  }
  MountedVolume(const MountedVolume&) = delete;
  MountedVolume& operator=(const MountedVolume&) = delete;

  void Unmount() {
    if (volume != 0) {
      EXPECT_EQ(VolumeUnmount(volume), 0u);
    }
    volume = 0;
  }
  std::string Linux(const std::string& relative) const { return dir.Linux(relative); }
  void Make(const std::string& relative, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(Linux(relative)).parent_path());
    WriteFile(Linux(relative), content);
  }

  TempDir dir;
  uint32_t volume = 0;
};

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_RELIABILITY_RELIABILITY_FIXTURE_H
