// The store repair on a volume folder: the record a stop leaves cut off from
// the tree goes back to the free list and serves the next set, no tree
// record is ever lost (not even when the repair's own writes fail), and a
// store with other damage, or held by another mount, is left untouched.
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "host/host.h"
#include "reliability/reliability_fixture.h"
#include "store/store_file.h"
#include "store/store_repair.h"
#include "store/store_tree.h"

namespace quorvel::test {
namespace {

const char* const kNames[] = {"M", "F", "T", "B"};  // values 1, 0, 1, 0 by place

class StoreRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    interval_ = HostHoldProofInterval(0);
    for (uint32_t i = 0; i < 4; ++i) ASSERT_EQ(Set(kNames[i], (i + 1) % 2), 0u);
  }
  void TearDown() override {
    HostFaultClear();
    HostHoldProofInterval(interval_);
  }

  uint32_t Set(const char* name, uint32_t value) {
    VolumeHold volume(v_.volume);
    return StoreLookupOrSet(volume.get(), name, 1, &value);
  }

  // What a kill between a new record's write and its parent's link leaves:
  // the hold is found gone at the proof before the link, so neither the
  // link nor the record's giving back is written. The mount is then ended.
  void CutOffBySet(const char* name) {
    // An insertion writes the header, the record, its links and the parent,
    // each after a proof of two calls, the probe's first.
    ASSERT_TRUE(HostFaultArmPass("fcntl", 7));
    EXPECT_EQ(Set(name, 1), ERROR_WRITE_PROTECT);
    ASSERT_TRUE(HostFaultClear());
    v_.Unmount();
  }

  const std::string& folder() const { return v_.dir.host_path(); }
  // VolumeCreate spells the store's name in small letters.
  std::string StorePath() const { return v_.Linux("$xattr"); }
  std::string Store() const { return ReadFile(StorePath()); }

  StoreCheckReport Check() const {
    StoreCheckReport report;
    EXPECT_EQ(StoreCheck(folder().c_str(), &report), 0u);
    return report;
  }

  static bool OnlyOutOfUse(const StoreCheckReport& report) {
    for (const StoreFinding& finding : report.findings) {
      if (!finding.warning && !finding.outOfUse) return false;
    }
    return true;
  }

  // Every name still answers as it was set, through a new mount.
  void ExpectNamesKept() {
    uint32_t handle = 0;
    ASSERT_EQ(VolumeMount(folder().c_str(), 0, &handle), 0u);
    {
      VolumeHold volume(handle);
      for (uint32_t i = 0; i < 4; ++i) {
        uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(StoreLookupOrSet(volume.get(), kNames[i], 0, &value), 0u);
        EXPECT_EQ(value, (i + 1) % 2) << kNames[i];
      }
    }
    EXPECT_EQ(VolumeUnmount(handle), 0u);
  }

  MountedVolume v_;
  uint32_t interval_ = 0;
};

TEST_F(StoreRepairTest, ACrashLeftRecordIsFreedNamedAndReused) {
  CutOffBySet("lost");
  StoreCheckReport before = Check();
  ASSERT_EQ(before.status, StoreCheckStatus::kDamaged) << StoreCheckText(before);
  ASSERT_EQ(before.outOfUse.size(), 1u) << StoreCheckText(before);
  const uint32_t cut = before.outOfUse[0];

  StoreRepairReport repair;
  ASSERT_EQ(StoreRepairFolder(folder().c_str(), &repair), 0u);
  EXPECT_FALSE(repair.refused);
  ASSERT_EQ(repair.freed.size(), 1u);
  EXPECT_EQ(repair.freed[0].record, cut);
  EXPECT_EQ(repair.freed[0].name, "lost");
  EXPECT_EQ(repair.freed[0].value, 1u);
  EXPECT_NE(StoreRepairText(repair).find("\"lost\""), std::string::npos);
  EXPECT_EQ(repair.after.status, StoreCheckStatus::kClean) << StoreCheckText(repair.after);
  EXPECT_EQ(repair.after.treeRecords, before.treeRecords);
  EXPECT_EQ(repair.after.freeRecords, before.freeRecords + 1);
  EXPECT_TRUE(StoreIsClean(folder()));
  ExpectNamesKept();

  // A repair of a clean store frees nothing and writes nothing.
  const std::string clean = Store();
  ASSERT_EQ(StoreRepairFolder(folder().c_str(), &repair), 0u);
  EXPECT_TRUE(repair.freed.empty());
  EXPECT_EQ(Store(), clean);

  // The next new name takes the freed record.
  ASSERT_EQ(VolumeMount(folder().c_str(), 0, &v_.volume), 0u);
  ASSERT_EQ(Set("lost", 1), 0u);
  VolumeHold volume(v_.volume);
  uint32_t index = 0;
  int32_t comparison = 0;
  ASSERT_EQ(StoreSearch(volume.get(), "lost", &index, &comparison), 0u);
  EXPECT_EQ(index, cut);
}

// Each of the repair's writes failing in turn leaves a store no worse than
// before: every tree record kept, no damage but records out of use, none
// more of them; and a repair after it finishes the job.
TEST_F(StoreRepairTest, AFailedWriteOfTheRepairLosesNoTreeRecord) {
  CutOffBySet("lost");
  // A second record out of use, nameless: the free list's head cut off, as
  // a giving back cut short between its two writes leaves it.
  std::string image = Store();
  StoreRecord header;
  std::memcpy(&header, image.data(), sizeof header);
  ASSERT_NE(header.left, 0u);
  StoreRecord head;
  std::memcpy(&head, image.data() + header.left * size_t{kStoreRecordSize}, sizeof head);
  header.left = head.left;
  image.replace(0, sizeof header, reinterpret_cast<const char*>(&header), sizeof header);
  WriteFile(StorePath(), image);
  const StoreCheckReport before = Check();
  ASSERT_EQ(before.outOfUse.size(), 2u) << StoreCheckText(before);

  bool fired = true;
  for (uint64_t nth = 1; fired; ++nth) {
    SCOPED_TRACE("pwrite " + std::to_string(nth) + " fails");
    WriteFile(StorePath(), image);
    ASSERT_TRUE(HostFaultArm("pwrite", nth, EIO));
    StoreRepairReport repair;
    const uint32_t result = StoreRepairFolder(folder().c_str(), &repair);
    fired = HostFaultClear();
    EXPECT_EQ(result == 0, !fired);
    const StoreCheckReport after = Check();
    EXPECT_TRUE(OnlyOutOfUse(after)) << StoreCheckText(after);
    EXPECT_EQ(after.treeRecords, before.treeRecords);
    EXPECT_LE(after.unusedRecords, before.unusedRecords);
    ASSERT_EQ(StoreRepairFolder(folder().c_str(), &repair), 0u);
    EXPECT_EQ(repair.after.status, StoreCheckStatus::kClean) << StoreCheckText(repair.after);
    EXPECT_TRUE(StoreIsClean(folder()));
    ExpectNamesKept();
    ASSERT_LT(nth, 20u);
  }
}

// Damage besides records out of use is reported and left as it is, and so is
// a store someone else holds.
TEST_F(StoreRepairTest, ADamagedTreeOrAHeldVolumeIsLeftUntouched) {
  CutOffBySet("lost");
  const std::string good = Store();
  const auto patched = [&](uint32_t index, const std::function<void(StoreRecord*)>& change) {
    std::string image = good;
    StoreRecord record;
    std::memcpy(&record, image.data() + index * size_t{kStoreRecordSize}, sizeof record);
    change(&record);
    image.replace(index * size_t{kStoreRecordSize}, sizeof record,
                  reinterpret_cast<const char*>(&record), sizeof record);
    return image;
  };
  // M is record 1, F its left child (2).
  const struct {
    const char* what;
    std::string image;
  } cases[] = {
      {"a cycle in the tree", patched(2, [](StoreRecord* r) { r->right = 1; })},
      {"a child link outside the file", patched(2, [](StoreRecord* r) { r->left = 9999; })},
      {"a name out of order", patched(2, [](StoreRecord* r) { std::strcpy(r->name, "Z"); })},
      {"no header record", std::string(100, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(StorePath(), c.image);
    StoreRepairReport repair;
    ASSERT_EQ(StoreRepairFolder(folder().c_str(), &repair), 0u);
    EXPECT_TRUE(repair.refused);
    EXPECT_TRUE(repair.freed.empty());
    EXPECT_EQ(repair.before.status, StoreCheckStatus::kDamaged);
    EXPECT_EQ(Store(), c.image);
  }

  WriteFile(StorePath(), good);
  ASSERT_EQ(VolumeMount(folder().c_str(), 0, &v_.volume), 0u);
  StoreRepairReport repair;
  EXPECT_EQ(StoreRepairFolder(folder().c_str(), &repair), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(repair.freed.empty());
  EXPECT_EQ(Store(), good);
}

}  // namespace
}  // namespace quorvel::test
