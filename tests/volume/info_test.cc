// Volume information: the caller's record size, the fields of a mounted
// volume, and the drive whose space is reported.
#include "volume/info.h"

#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "host/host.h"
#include "support/temp_dir.h"
#include "volume/mapped_drives.h"
#include "volume/registry.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

// Checks what VolumeQueryInfo writes into a caller's record and how VolumeFreeSpace picks the
// drive it reports. The first two tests mount real folders and query them by handle; the last
// builds bare Volume objects, as only the root text matters there. Expected space figures come
// from DosDiskFree, which numbers drives from A as 1, so D: is 3.
constexpr uint32_t kDriveD = 3;

TEST(VolumeInfo, CallersRecordMustHoldTheLayout) {
  TempDir dir;
  uint32_t volume = 0;
  ASSERT_EQ(VolumeMount(dir.host_path().c_str(), 0, &volume), 0u);
  struct Case {
    uint32_t size;
    uint32_t result;
  };
  // One byte short of the 292-byte layout is refused, the exact size is accepted, and so is a
  // larger one.
  for (Case c : {Case{291, ERROR_BAD_LENGTH}, Case{292, 0}, Case{4096, 0}}) {
    // The 0xAB filling makes stray writes visible; only the size field at the front is set before
    // the call.
    std::vector<unsigned char> buffer(4096, 0xAB);
    std::memcpy(buffer.data(), &c.size, sizeof(c.size));
    VolumeInfo* info = reinterpret_cast<VolumeInfo*>(buffer.data());
    EXPECT_EQ(VolumeQueryInfo(volume, info), c.result) << c.size;
    // A refused record is untouched; an accepted one is written in its first
    // 292 bytes only.
    size_t untouchedFrom = c.result == 0 ? sizeof(VolumeInfo) : sizeof(uint32_t);
    // An accepted query replaces the caller's size with 292, even when 4096 was given.
    EXPECT_EQ(info->size, c.result == 0 ? 292u : c.size);
    for (size_t i = untouchedFrom; i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], 0xAB) << c.size << " byte " << i;
    }
  }
  EXPECT_EQ(VolumeUnmount(volume), 0u);
}

TEST(VolumeInfo, DescribesTheMountedVolume) {
  fs::create_directories(mappedDrives.d.Linux("info/DELETED"));
  // Has to exist before the first mount, which is when deleted space is counted. 1536 bytes are
  // 1.5 KB and count as 2.
  WriteFile(mappedDrives.d.Linux("info/DELETED/old"), std::string(1536, 'o'));
  uint32_t volume = 0;
  uint32_t again = 0;
  ASSERT_EQ(VolumeMount("d:\\info", 0, &volume), 0u);
  // Another spelling of the same folder adds a reference to the same record, hence the count of 2
  // and the root still in the first spelling.
  ASSERT_EQ(VolumeMount("D:\\INFO\\", 0, &again), 0u);

  VolumeInfo info;
  info.size = sizeof(info);
  ASSERT_EQ(VolumeQueryInfo(volume, &info), 0u);
  EXPECT_EQ(info.size, 292u);
  EXPECT_EQ(info.version, 1u);
  EXPECT_EQ(info.refCount, 2u);
  EXPECT_EQ(info.reserved1, 0u);
  EXPECT_EQ(info.reserved2, 0xFFFFFFFFu);
  EXPECT_EQ(info.deletedKb, 2u);
  EXPECT_STREQ(info.root, "d:\\info");
  uint32_t totalKb = 0;
  uint32_t freeKb = 0;
  DosDiskFree(kDriveD, &totalKb, &freeKb);
  EXPECT_GT(info.totalKb, 0u);
  EXPECT_EQ(info.totalKb, totalKb);
  // Free space can change between two calls, so only its upper bound is checked.
  EXPECT_LE(info.freeKb, info.totalKb);

  EXPECT_EQ(VolumeUnmount(volume), 0u);
  ASSERT_EQ(VolumeQueryInfo(volume, &info), 0u);
  EXPECT_EQ(info.refCount, 1u);
  EXPECT_EQ(VolumeUnmount(volume), 0u);

  // The size is set again after the fill, so the refusals below come from the handle and not from
  // the length. The version still holding 0xAB bytes shows that nothing was written there.
  std::memset(&info, 0xAB, sizeof(info));
  info.size = sizeof(info);
  EXPECT_EQ(VolumeQueryInfo(volume, &info), ERROR_INVALID_HANDLE);
  EXPECT_EQ(VolumeQueryInfo(0, &info), ERROR_INVALID_HANDLE);
  EXPECT_EQ(info.version, 0xABABABABu);
}

// The drive is the root's first letter, either case; a root that does not
// begin with the letter of a mapped drive has no space.
TEST(VolumeInfo, SpaceComesFromTheRootsDriveLetter) {
  uint32_t totalD = 0;
  uint32_t freeD = 0;
  DosDiskFree(kDriveD, &totalD, &freeD);
  ASSERT_GT(totalD, 0u);
  struct Case {
    const char* root;
    bool mapped;  // on D:
  };
  // '[' is the character right after 'Z', and 0xC4 lies outside ASCII, so both test the edges of
  // turning a letter into a drive number.
  const Case cases[] = {
      {"d:\\vols\\alpha", true}, {"D:\\vols\\alpha", true}, {"D:", true},
      {"\\vols\\alpha", false},  {"Q:\\vols", false},       {"", false},
      {"[:\\", false},           {"\xC4:\\", false},
  };
  for (const Case& c : cases) {
    // The 32 spare bytes are more than the longest root here needs, 13 characters and a null.
    alignas(Volume) unsigned char block[sizeof(Volume) + 32];
    Volume* volume = new (block) Volume;
    std::strcpy(volume->root, c.root);
    // Starting from 7 proves that an unmapped root has zeros written, not its outputs left alone.
    uint32_t totalKb = 7;
    uint32_t freeKb = 7;
    VolumeFreeSpace(volume, &totalKb, &freeKb);
    if (c.mapped) {
      EXPECT_EQ(totalKb, totalD) << c.root;
      EXPECT_GT(freeKb, 0u) << c.root;
    } else {
      EXPECT_EQ(totalKb, 0u) << c.root;
      EXPECT_EQ(freeKb, 0u) << c.root;
    }
    // An object made by placement new is not destroyed automatically.
    volume->~Volume();
  }
}

}  // namespace
}  // namespace quorvel::test
