// The record cache: lookups served from memory, changes made to the file
// behind the volume's back seen at the next lookup, failed writes and
// failed allocations leaving every result as the file gives it.
#include <errno.h>

#include <functional>
#include <vector>

#include "store/store_fixture.h"

namespace quorvel::test {
namespace {

using RecordCacheTest = StoreTest;

TEST_F(RecordCacheTest, RepeatedLookupIsServedFromMemory) {
  for (const char* name : {"M", "F", "T"}) ASSERT_EQ(Set(name, 1), 0u);
  Open(File());  // nothing in memory

  HostCallCountReset();
  EXPECT_EQ(Get("T"), 1u);
  EXPECT_EQ(HostCallCount("pread"), 1u);  // the whole file, for the index and the records

  HostCallCountReset();
  EXPECT_EQ(Get("T"), 1u);
  EXPECT_EQ(Get("F"), 1u);
  EXPECT_EQ(Get("Q"), 0u);
  ASSERT_EQ(Set("F", 0), 0u);  // reads F and writes it, the file not read
  EXPECT_EQ(HostCallCount("pread"), 0u);
  EXPECT_EQ(HostCallCount("fstat"), 5u);  // one stamp per lookup, and after the write

  // Walking the file instead, each record is read from it once.
  RecordCacheIndexing(false);
  Open(File());
  HostCallCountReset();
  EXPECT_EQ(Get("T"), 1u);
  EXPECT_EQ(HostCallCount("pread"), 3u);  // header, M, T; T again from memory
  HostCallCountReset();
  EXPECT_EQ(Get("T"), 1u);
  EXPECT_EQ(Get("F"), 0u);
  EXPECT_EQ(HostCallCount("pread"), 1u);  // F, the only record not read before
}

// A change made through another descriptor, with the file's size kept or
// changed, right after the volume's own write or after a lookup of its own.
TEST_F(RecordCacheTest, OutsideWriteIsSeenByTheNextLookup) {
  struct Case {
    const char* what;
    bool lookUpFirst;  // a lookup between the set and the outside write
    std::function<void()> change;
    uint32_t expected;  // the value of "x" afterwards
    uint32_t cutOff = 0;  // a named record the change left out of the tree
  } cases[] = {
      {"value rewritten in place, same size", true,
       [this] { Patch(1, MakeRecord(0, 0, 0, 7, "x")); }, 7u},
      {"value rewritten in place right after the set", false,
       [this] { Patch(1, MakeRecord(0, 0, 0, 7, "x")); }, 7u},
      {"store made new, shorter", true,
       [this] { WriteFile(path(), std::string(kStoreRecordSize, '\0')); },
       0u},
      // The old "x" stays behind with its name, which the checker calls
      // damage: the shape a second writer's overwrite leaves.
      {"record moved past the old end, longer", true,
       [this] {
         std::string image = File();
         image += Bytes(MakeRecord(0, 0, 0, 9, "x"));
         const uint32_t moved = static_cast<uint32_t>(image.size() / kStoreRecordSize - 1);
         StoreRecord header = At(0);
         header.right = moved;
         image.replace(0, kStoreRecordSize, Bytes(header));
         WriteFile(path(), image);
       },
       9u, 1u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open(std::string(kStoreRecordSize, '\0'));
    ASSERT_EQ(Set("x", 1), 0u);
    if (c.lookUpFirst) {
      ASSERT_EQ(Get("x"), 1u);
    }
    c.change();
    EXPECT_EQ(Get("x"), c.expected);
    ASSERT_EQ(Set("x", 3), 0u);  // and the volume's writes go on from there
    EXPECT_EQ(Get("x"), 3u);
    const StoreCheckReport report = Check();
    if (c.cutOff == 0) {
      EXPECT_EQ(report.status, StoreCheckStatus::kClean) << StoreCheckText(report);
    } else {
      EXPECT_EQ(report.status, StoreCheckStatus::kDamaged);
      ASSERT_EQ(report.findings.size(), 1u) << StoreCheckText(report);
      EXPECT_EQ(report.findings[0].record, c.cutOff);
      EXPECT_FALSE(report.findings[0].warning);
    }
  }
}

// A write that the host refuses leaves the file's bytes unknown to the cache:
// the next lookup reads the record from the file again, and finds the value
// the file holds, not the one the write carried.
TEST_F(RecordCacheTest, FailedWriteDropsTheRecord) {
  ASSERT_EQ(Set("x", 1), 0u);
  ASSERT_EQ(Get("x"), 1u);
  ASSERT_TRUE(HostFaultArm("pwrite", 1, EIO));
  EXPECT_EQ(Set("x", 0), ERROR_GEN_FAILURE);
  EXPECT_TRUE(HostFaultClear());

  HostCallCountReset();
  EXPECT_EQ(Get("x"), 1u);
  EXPECT_EQ(HostCallCount("pread"), 1u);  // the record, not the header
  EXPECT_EQ(At(1).value, 1u);
}

// Records past the bound of the cache are read from the file every time
// they are needed: the index answers a get, a set reads the record.
TEST_F(RecordCacheTest, RecordPastTheBoundIsAlwaysReadFromTheFile) {
  const uint32_t far = kRecordCacheLimit + 5;
  std::string image((size_t{far} + 1) * kStoreRecordSize, '\0');
  image.replace(0, kStoreRecordSize, Bytes(MakeRecord(0, far)));
  image.replace(size_t{far} * kStoreRecordSize, kStoreRecordSize,
                Bytes(MakeRecord(0, 0, 0, 1, "far")));
  Open(image);
  ASSERT_EQ(Get("far"), 1u);
  HostCallCountReset();
  EXPECT_EQ(Get("far"), 1u);
  ASSERT_EQ(Set("far", 0), 0u);
  ASSERT_EQ(Set("far", 1), 0u);
  EXPECT_EQ(HostCallCount("pread"), 2u);  // the record, for each set

  RecordCacheIndexing(false);
  Open(image);
  ASSERT_EQ(Get("far"), 1u);
  HostCallCountReset();
  EXPECT_EQ(Get("far"), 1u);
  EXPECT_EQ(HostCallCount("pread"), 2u);  // the record, twice; the header from memory
}

// Every allocation the cache makes failing in turn, on a workload that grows
// the cache past its first block: the same results and the same file as
// with no failure.
TEST_F(RecordCacheTest, FailedAllocationRunsUncachedWithTheSameResults) {
  std::vector<std::string> names;
  for (int i = 0; i < 70; ++i) names.push_back("n" + std::to_string(i * 37 % 70));
  auto run = [&](std::vector<uint32_t>* results) {
    for (size_t i = 0; i < names.size(); ++i) {
      results->push_back(Set(names[i].c_str(), i & 1));
      results->push_back(Get(names[i / 2].c_str()));
    }
  };
  std::vector<uint32_t> expected;
  run(&expected);
  const std::string expectedFile = File();

  for (uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE("malloc #" + std::to_string(nth));
    Open(std::string(kStoreRecordSize, '\0'));
    ASSERT_TRUE(HostFaultArm("malloc", nth, ENOMEM));
    std::vector<uint32_t> results;
    run(&results);
    const bool fired = HostFaultClear();
    EXPECT_EQ(results, expected);
    EXPECT_TRUE(File() == expectedFile);
    if (!fired) break;
  }
}

}  // namespace
}  // namespace quorvel::test
