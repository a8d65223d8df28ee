// The attribute tree: shapes that follow insertion order, case folding, the
// writes of an insertion and what a failed one leaves, and damaged links.
#include <errno.h>

#include <vector>

#include "store/store_fixture.h"

namespace quorvel::test {
namespace {

using StoreTreeTest = StoreTest;

TEST_F(StoreTreeTest, GetOnEmptyTreeGivesZeroAndWritesNothing) {
  const std::string before = File();
  HostCallCountReset();
  EXPECT_EQ(Get("docs\\a.txt"), 0u);
  EXPECT_EQ(HostCallCount("pwrite"), 0u);
  EXPECT_EQ(File(), before);
}

TEST_F(StoreTreeTest, FirstSetOnNewStoreIsByteExact) {
  HostCallCountReset();
  ASSERT_EQ(Set("docs\\a.txt", 1), 0u);
  // A growth of 18 writes, the header taking the record, the record with its
  // name, the record with its links, the header with its root.
  EXPECT_EQ(HostCallCount("pwrite"), 22u);
  std::string expected = GrownImage(2);
  expected.replace(0, kStoreRecordSize, Bytes(MakeRecord(2, 1)));
  expected.replace(kStoreRecordSize, kStoreRecordSize,
                   Bytes(MakeRecord(0, 0, 0, 1, "docs\\a.txt")));
  EXPECT_EQ(File(), expected);
  EXPECT_EQ(Get("docs\\a.txt"), 1u);
}

TEST_F(StoreTreeTest, ShapeFollowsInsertionOrder) {
  struct Case {
    std::vector<const char*> names;
    const char* shape;
  } cases[] = {
      {{"M", "F", "T"}, "1:M(2:F,3:T)"},
      {{"F", "M", "T"}, "1:F(-,2:M(-,3:T))"},  // ascending names: a right chain
      {{"AB", "A\\B"}, "1:AB(-,2:A\\B)"},       // the separator sorts after letters
      {{"AZ", "A_"}, "1:AZ(-,2:A_)"},
      {{"M", "F", "T", "G", "A", "S"}, "1:M(2:F(5:A,4:G),3:T(6:S,-))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    Open(std::string(kStoreRecordSize, '\0'));
    for (const char* name : c.names) ASSERT_EQ(Set(name, 1), 0u);
    EXPECT_EQ(Shape(), c.shape);
    for (const char* name : c.names) EXPECT_EQ(Get(name), 1u);
    EXPECT_EQ(Check().status, StoreCheckStatus::kClean);
  }
}

TEST_F(StoreTreeTest, NamesDifferingInCaseShareTheFirstSpelling) {
  ASSERT_EQ(Set("docs\\a.txt", 0), 0u);  // a set of 0 still inserts
  EXPECT_EQ(Shape(), "1:docs\\a.txt");
  ASSERT_EQ(Set("DOCS\\A.TXT", 1), 0u);
  EXPECT_EQ(Shape(), "1:docs\\a.txt");
  EXPECT_EQ(At(1).value, 1u);
  EXPECT_EQ(Get("docs\\a.txt"), 1u);
  EXPECT_EQ(Get("Docs\\A.txt"), 1u);
  // No normalisation besides case: these are other names.
  EXPECT_EQ(Get("\\docs\\a.txt"), 0u);
  EXPECT_EQ(Get("docs/a.txt"), 0u);
}

TEST_F(StoreTreeTest, SetThatChangesNothingStillWritesTheRecordOnce) {
  ASSERT_EQ(Set("x", 1), 0u);
  HostCallCountReset();
  ASSERT_EQ(Set("x", 1), 0u);
  EXPECT_EQ(HostCallCount("pwrite"), 1u);
}

TEST_F(StoreTreeTest, NameLengthLimitOfSets) {
  const std::string longest(259, 'n');
  const std::string tooLong(260, 'n');
  ASSERT_EQ(Set(longest.c_str(), 1), 0u);
  EXPECT_EQ(Get(longest.c_str()), 1u);

  const std::string before = File();
  HostCallCountReset();
  EXPECT_EQ(Set(tooLong.c_str(), 1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(HostCallCount("pwrite"), 0u);
  EXPECT_EQ(File(), before);
  EXPECT_EQ(Get(std::string(1000, 'n').c_str()), 0u);  // a get only compares
}

// An insertion failing at each of its writes, on a store that must grow and
// on one with records free: the tree is as it was and the record is back on
// the list; a growth that completed stays.
TEST_F(StoreTreeTest, FailedInsertionAtEachWriteLeavesTheTreeAsItWas) {
  for (uint64_t nth = 1; nth <= 22; ++nth) {
    SCOPED_TRACE("growing store, pwrite #" + std::to_string(nth));
    Open(std::string(kStoreRecordSize, '\0'));
    ASSERT_TRUE(HostFaultArm("pwrite", nth, EIO));
    EXPECT_NE(Set("M", 1), 0u);
    EXPECT_TRUE(HostFaultClear());
    EXPECT_EQ(At(0).right, 0u);
    if (nth > 18) {
      EXPECT_EQ(File(), GrownImage(1));  // grown, nothing taken
    }
    EXPECT_EQ(Check().status, StoreCheckStatus::kClean);
    ASSERT_EQ(Set("M", 1), 0u);
    EXPECT_EQ(Get("M"), 1u);
  }
  for (uint64_t nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE("store with free records, pwrite #" + std::to_string(nth));
    Open(std::string(kStoreRecordSize, '\0'));
    ASSERT_EQ(Set("M", 1), 0u);
    ASSERT_EQ(Set("F", 1), 0u);
    const std::string before = File();
    ASSERT_TRUE(HostFaultArm("pwrite", nth, EIO));
    EXPECT_NE(Set("T", 1), 0u);
    EXPECT_TRUE(HostFaultClear());
    EXPECT_EQ(File(), before);
    EXPECT_EQ(Get("T"), 0u);
  }
}

TEST_F(StoreTreeTest, FailedSetOfFoundNameKeepsItsValue) {
  ASSERT_EQ(Set("x", 1), 0u);
  const std::string before = File();
  ASSERT_TRUE(HostFaultArm("pwrite", 1, EIO));
  EXPECT_NE(Set("x", 0), 0u);
  EXPECT_TRUE(HostFaultClear());
  EXPECT_EQ(File(), before);

  // Walking the file, a read that fails fails the get.
  uint32_t value = 77;
  RecordCacheIndexing(false);
  Open(before);  // nothing in memory: the lookup reads the file
  ASSERT_TRUE(HostFaultArm("pread", 2, EIO));
  EXPECT_NE(StoreLookupOrSet(volume_, "x", 0, &value), 0u);
  EXPECT_TRUE(HostFaultClear());
  EXPECT_EQ(value, 77u);  // a failed get leaves the value alone

  // So does the reading of the whole file for the index; the next lookup
  // reads it again.
  RecordCacheIndexing(true);
  Open(before);
  ASSERT_TRUE(HostFaultArm("pread", 1, EIO));
  EXPECT_NE(StoreLookupOrSet(volume_, "x", 0, &value), 0u);
  EXPECT_TRUE(HostFaultClear());
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(Get("x"), 1u);
}

// Damaged links: a search ends with an error, never walks for ever, and
// reads nothing beyond a record.
TEST_F(StoreTreeTest, DamagedLinksStopTheSearch) {
  std::string unended(260, 'q');
  StoreRecord noNul = MakeRecord(0, 0, 1, 1);
  std::memcpy(noNul.name, unended.data(), sizeof noNul.name);
  struct Case {
    const char* what;
    std::string image;
    const char* name;
    uint32_t result;
  } cases[] = {
      {"two records linked both ways",
       Image({MakeRecord(0, 1), MakeRecord(2, 0, 0, 1, "M"), MakeRecord(1, 0, 1, 1, "F")}), "A",
       ERROR_FILE_CORRUPT},
      {"record that is its own child",
       Image({MakeRecord(0, 1), MakeRecord(0, 1, 0, 1, "M")}), "Z", ERROR_FILE_CORRUPT},
      {"link beyond the end",
       Image({MakeRecord(0, 1), MakeRecord(50, 0, 0, 1, "M")}), "A", ERROR_HANDLE_EOF},
      {"name without an end",
       Image({MakeRecord(0, 1), MakeRecord(0, 2, 0, 1, "M"), noNul}), "qqq", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open(c.image);
    uint32_t index = 0;
    int32_t comparison = 0;
    EXPECT_EQ(StoreSearch(volume_, c.name, &index, &comparison), c.result);
    uint32_t value = 5;
    if (c.result != ERROR_FILE_NOT_FOUND) {
      EXPECT_EQ(StoreLookupOrSet(volume_, c.name, 0, &value), c.result);
      EXPECT_EQ(StoreLookupOrSet(volume_, c.name, 1, &value), c.result);
      EXPECT_EQ(File(), c.image);
    }
  }
}

// A deep tree needs no guard against itself, and a walk reads the header
// and one record per level, with no size query on the way.
TEST_F(StoreTreeTest, DeepChainIsWalkedWholeWithOneReadPerLevel) {
  RecordCacheIndexing(false);
  char name[8];
  for (int i = 0; i < 100; ++i) {
    std::snprintf(name, sizeof name, "n%03d", i);
    ASSERT_EQ(Set(name, 1), 0u);
  }
  EXPECT_EQ(Get("n099"), 1u);
  EXPECT_EQ(Check().status, StoreCheckStatus::kClean);

  Open(File());
  HostCallCountReset();
  StoreAccessCountReset();
  EXPECT_EQ(Get("n002"), 1u);
  EXPECT_EQ(StoreAccessCount().reads, 5u);  // header, 3 levels, the record again
  // The file's stamp is its only size query; each record is read once, the
  // second read of the one found being served from memory.
  EXPECT_EQ(HostCallCount("fstat"), 1u);
  EXPECT_EQ(HostCallCount("pread"), 4u);
}

}  // namespace
}  // namespace quorvel::test
