// The store file: growth, the free list, whole-record transfers, and what a
// failure leaves behind, checked byte for byte on disk.
#include <errno.h>

#include "store/store_fixture.h"

namespace quorvel::test {
namespace {

using StoreFileTest = StoreTest;

TEST_F(StoreFileTest, FirstAllocationGrowsNewStoreTo17Records) {
  HostCallCountReset();
  StoreAccessCountReset();
  uint32_t index = 0;
  ASSERT_EQ(StoreAllocate(volume_, &index), 0u);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(Size(), 4692u);
  EXPECT_EQ(File(), GrownImage(2));
  // The header read, a growth (one size query and 35 transfers), then the
  // header again, the head and the header written: 39 record transfers,
  // every write one host write.
  EXPECT_EQ(StoreAccessCount().reads, 20u);
  EXPECT_EQ(StoreAccessCount().writes, 19u);
  EXPECT_EQ(HostCallCount("pwrite"), 19u);
}

TEST_F(StoreFileTest, AllocationsTakeTheListInOrderThenGrowAgain) {
  uint32_t index = 0;
  for (uint32_t expected = 1; expected <= 16; ++expected) {
    ASSERT_EQ(StoreAllocate(volume_, &index), 0u);
    EXPECT_EQ(index, expected);
  }
  EXPECT_EQ(At(0).left, 0u);
  EXPECT_EQ(Size(), 4692u);

  ASSERT_EQ(StoreAllocate(volume_, &index), 0u);
  EXPECT_EQ(index, 17u);
  EXPECT_EQ(Size(), 9108u);
  EXPECT_EQ(At(0).left, 18u);
  EXPECT_EQ(At(32).left, 0u);
  EXPECT_EQ(At(17).left, 18u);
}

TEST_F(StoreFileTest, PartialRecordAtTheEndIsLeftOutOfUse) {
  Open(std::string(300, '\0'));
  ASSERT_EQ(StoreGrow(volume_, 16), 0u);
  EXPECT_EQ(Size(), 4968u);
  EXPECT_EQ(At(0).left, 2u);
  EXPECT_EQ(At(17).left, 0u);
  uint32_t index = 0;
  ASSERT_EQ(StoreAllocate(volume_, &index), 0u);
  EXPECT_EQ(index, 2u);
  StoreCheckReport report = Check();
  EXPECT_EQ(report.status, StoreCheckStatus::kClean);
  EXPECT_EQ(report.unusedRecords, 2u);  // record 1, and record 2 now taken but unlinked
}

TEST_F(StoreFileTest, FreeThenAllocateGivesTheSameRecordAndList) {
  uint32_t index = 0;
  ASSERT_EQ(StoreAllocate(volume_, &index), 0u);
  ASSERT_EQ(StoreAllocate(volume_, &index), 0u);
  ASSERT_EQ(index, 2u);
  const std::string before = File();

  HostCallCountReset();
  StoreAccessCountReset();
  ASSERT_EQ(StoreFree(volume_, 2), 0u);
  EXPECT_EQ(StoreAccessCount().reads, 1u);
  EXPECT_EQ(StoreAccessCount().writes, 2u);
  EXPECT_EQ(HostCallCount("pwrite"), 2u);
  EXPECT_EQ(At(0).left, 2u);
  EXPECT_EQ(Bytes(At(2)), Bytes(MakeRecord(3)));  // only the link carries meaning

  HostCallCountReset();
  StoreAccessCountReset();
  ASSERT_EQ(StoreAllocate(volume_, &index), 0u);
  EXPECT_EQ(StoreAccessCount().reads, 2u);
  EXPECT_EQ(StoreAccessCount().writes, 1u);
  EXPECT_EQ(HostCallCount("pwrite"), 1u);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(File(), before);
}

TEST_F(StoreFileTest, TransfersOutsideTheFileGiveHandleEof) {
  Open(std::string(kStoreRecordSize * 2 + 100, '\0'));
  StoreRecord record;
  EXPECT_EQ(StoreReadRecord(volume_, 1, &record), 0u);
  EXPECT_EQ(StoreReadRecord(volume_, 2, &record), ERROR_HANDLE_EOF);  // partial
  EXPECT_EQ(StoreReadRecord(volume_, 3, &record), ERROR_HANDLE_EOF);

  // 0x40000001 * 276 wraps to 276 in 32 bits: it must not reach record 1.
  Patch(1, MakeRecord(7, 7, 7, 7, "one"));
  const std::string before = File();
  EXPECT_EQ(StoreReadRecord(volume_, 0x40000001, &record), ERROR_HANDLE_EOF);
  EXPECT_EQ(StoreWriteRecord(volume_, 0x40000001, &record), ERROR_HANDLE_EOF);
  EXPECT_EQ(StoreFree(volume_, 0x40000001), ERROR_HANDLE_EOF);
  EXPECT_EQ(File(), before);
}

TEST_F(StoreFileTest, StoreWithoutHeaderFailsAndStaysEmpty) {
  Open("");
  uint32_t index = 99;
  EXPECT_EQ(StoreAllocate(volume_, &index), ERROR_HANDLE_EOF);
  EXPECT_EQ(StoreFree(volume_, 1), ERROR_HANDLE_EOF);
  EXPECT_EQ(StoreGrow(volume_, 16), ERROR_HANDLE_EOF);
  EXPECT_EQ(Size(), 0u);
}

// Each transfer of an allocation from a non-empty list failing in turn, by an
// error and by a short transfer: the list is as it was. Each case opens the
// store afresh, so that no record is in memory and every read reaches the
// file.
TEST_F(StoreFileTest, FailedAllocationLeavesTheListAsItWas) {
  uint32_t index = 0;
  ASSERT_EQ(StoreAllocate(volume_, &index), 0u);
  const std::string before = File();
  struct Case {
    const char* call;
    uint64_t nth;
    bool shortTransfer;
  } cases[] = {{"pread", 1, false}, {"pread", 2, false}, {"pwrite", 1, false},
               {"pread", 1, true},  {"pread", 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth));
    Open(before);
    if (c.shortTransfer) {
      ASSERT_TRUE(HostFaultArmShort(c.call, c.nth, 1));
    } else {
      ASSERT_TRUE(HostFaultArm(c.call, c.nth, EIO));
    }
    uint32_t result = StoreAllocate(volume_, &index);
    EXPECT_TRUE(HostFaultClear());
    EXPECT_EQ(result, c.shortTransfer ? ERROR_HANDLE_EOF : ERROR_GEN_FAILURE);
    EXPECT_EQ(File(), before);
  }
}

TEST_F(StoreFileTest, FailedFreeWriteOfTheRecordLeavesTheListAsItWas) {
  uint32_t index = 0;
  ASSERT_EQ(StoreAllocate(volume_, &index), 0u);
  const std::string before = File();
  ASSERT_TRUE(HostFaultArm("pwrite", 1, EIO));
  EXPECT_NE(StoreFree(volume_, index), 0u);
  EXPECT_TRUE(HostFaultClear());
  EXPECT_EQ(File(), before);
}

// A growth failing at each of its writes: the list stays empty, whatever the
// file gained is out of use, and the next growth starts after it.
TEST_F(StoreFileTest, FailedGrowthAtEachWrite) {
  for (uint64_t nth = 1; nth <= 18; ++nth) {
    SCOPED_TRACE("pwrite #" + std::to_string(nth));
    Open(std::string(kStoreRecordSize, '\0'));
    ASSERT_TRUE(HostFaultArm("pwrite", nth, EIO));
    EXPECT_NE(StoreGrow(volume_, 16), 0u);
    EXPECT_TRUE(HostFaultClear());
    EXPECT_EQ(At(0).left, 0u);
    const uint32_t expectedSize = nth == 1 ? 276u : 4692u;
    EXPECT_EQ(Size(), expectedSize);

    uint32_t index = 0;
    ASSERT_EQ(StoreAllocate(volume_, &index), 0u);
    EXPECT_EQ(index, expectedSize / kStoreRecordSize);
    StoreCheckReport report = Check();
    EXPECT_EQ(report.status, StoreCheckStatus::kClean);
    EXPECT_EQ(report.freeRecords, 15u);
  }
}

}  // namespace
}  // namespace quorvel::test
