// The tree index: every workload gives the same results, the same writes in
// the same order and the same file with the index as by walking the file,
// also when a write fails midway and on a tree that cannot be indexed; and
// a lookup costs no read however deep its name lies.
#include <errno.h>

#include <algorithm>
#include <random>
#include <vector>

#include "store/store_fixture.h"

namespace quorvel::test {
namespace {

struct Op {
  bool set;
  std::string name;
  uint32_t value;
};

// What a run gives and leaves: each call's result and value, every record
// write in order, the file, and the host writes.
struct Outcome {
  std::vector<uint32_t> results;
  std::string writes;
  std::string file;
  uint64_t hostWrites = 0;
  bool faulted = false;
};

std::vector<Op> Sets(const std::vector<std::string>& names) {
  std::vector<Op> ops;
  for (size_t i = 0; i < names.size(); ++i) ops.push_back({true, names[i], uint32_t(i & 1)});
  return ops;
}

std::vector<std::string> Numbered(int count) {
  std::vector<std::string> names;
  char name[16];
  for (int i = 1; i <= count; ++i) {
    std::snprintf(name, sizeof name, "f%07d", i);
    names.push_back(name);
  }
  return names;
}

// Sets in the given order, each followed by gets of a name set before, of
// the same name in other case, and of a name never set.
std::vector<Op> Mixed(std::vector<std::string> names, uint32_t seed) {
  std::mt19937 random(seed);
  std::shuffle(names.begin(), names.end(), random);
  std::vector<Op> ops;
  for (size_t i = 0; i < names.size(); ++i) {
    ops.push_back({true, names[i], uint32_t(random() & 1)});
    std::string other = names[random() % (i + 1)];
    for (char& c : other) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ops.push_back({false, names[random() % (i + 1)], 0});
    ops.push_back({true, other, uint32_t(random() & 1)});
    ops.push_back({false, other + "~", 0});
  }
  return ops;
}

class StoreIndexTest : public StoreTest {
 protected:
  Outcome Run(const std::string& image, const std::vector<Op>& ops, bool indexing,
              uint64_t failing = 0, const char* call = "pwrite") {
    RecordCacheIndexing(indexing);
    Open(image);
    Outcome out;
    std::vector<StoreWrite> journal;
    if (failing != 0) HostFaultArm(call, failing, call[0] == 'm' ? ENOMEM : EIO);
    HostCallCountReset();
    StoreJournalSet(&journal);
    for (const Op& op : ops) {
      uint32_t value = op.set ? op.value : 0xDEADBEEF;
      out.results.push_back(StoreLookupOrSet(volume_, op.name.c_str(), op.set, &value));
      out.results.push_back(value);
    }
    StoreJournalSet(nullptr);
    out.hostWrites = HostCallCount("pwrite");
    out.faulted = HostFaultClear();
    for (const StoreWrite& w : journal) out.writes += std::to_string(w.index) + Bytes(w.record);
    out.file = File();
    return out;
  }

  // The run with the index against the same run walking the file; whether
  // the failing write was reached.
  bool ExpectSameAsWalk(const std::string& image, const std::vector<Op>& ops,
                        uint64_t failingWrite = 0) {
    const Outcome walked = Run(image, ops, false, failingWrite);
    const Outcome indexed = Run(image, ops, true, failingWrite);
    ExpectSame(indexed, walked);
    return walked.faulted;
  }

  static void ExpectSame(const Outcome& indexed, const Outcome& walked) {
    EXPECT_EQ(indexed.faulted, walked.faulted);
    EXPECT_EQ(indexed.results, walked.results);
    EXPECT_TRUE(indexed.writes == walked.writes) << "the record writes differ";
    EXPECT_EQ(indexed.hostWrites, walked.hostWrites);
    EXPECT_TRUE(indexed.file == walked.file) << "the files differ";
  }

  const std::string empty_ = std::string(kStoreRecordSize, '\0');
};

TEST_F(StoreIndexTest, EveryWorkloadWritesWhatTheWalkWrites) {
  std::vector<std::string> numbered = Numbered(200);
  std::vector<std::string> descending(numbered.rbegin(), numbered.rend());
  std::vector<std::string> paths;
  for (int d = 0; d < 12; ++d) {
    for (const char* f : {"a.txt", "A.TXT", "b", "a_", "az", "a\\b", "ab"}) {
      paths.push_back("dir" + std::to_string(d * 7 % 12) + "\\" + f);
    }
  }
  paths.push_back("dir1");
  paths.push_back("dir1\\");
  paths.push_back(std::string(259, 'z'));
  struct Case {
    const char* what;
    std::vector<Op> ops;
  } cases[] = {
      {"ascending, a right chain", Sets(numbered)},
      {"descending, a left chain", Sets(descending)},
      {"random order with gets and case variants", Mixed(numbered, 1)},
      {"paths, separators and case", Mixed(paths, 2)},
      {"sets of names already set", Mixed(Numbered(40), 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectSameAsWalk(empty_, c.ops);
  }
}

// A write failing at each point of a workload; the workload goes on after
// the failure, so that what the index knows afterwards is used.
TEST_F(StoreIndexTest, FailedWriteAnywhereLeavesTheSameFileAsTheWalk) {
  const std::vector<Op> ops = Mixed(Numbered(24), 4);
  for (uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE("pwrite #" + std::to_string(nth));
    if (!ExpectSameAsWalk(empty_, ops, nth)) break;
  }
}

// Memory failing at each allocation of a run on a store that already holds
// names: the run goes on without what could not be allocated, as the walk.
TEST_F(StoreIndexTest, FailedAllocationAnywhereGivesTheWalksOutcome) {
  for (const std::string& name : Numbered(40)) ASSERT_EQ(Set(name.c_str(), 1), 0u);
  const std::string image = File();
  const std::vector<Op> ops = Mixed(Numbered(50), 6);
  Outcome walked = Run(image, ops, false);
  for (uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE("malloc #" + std::to_string(nth));
    Outcome indexed = Run(image, ops, true, nth, "malloc");
    const bool fired = indexed.faulted;
    indexed.faulted = false;
    ExpectSame(indexed, walked);
    if (!fired) break;
  }
}

// Trees that cannot be indexed (out of order, two links to one record) are
// walked, with the same outcome as walking them on purpose.
TEST_F(StoreIndexTest, TreeThatIsNotWholeIsWalked) {
  const std::string outOfOrder = Image({MakeRecord(0, 1), MakeRecord(2, 0, 0, 1, "M"),
                                        MakeRecord(0, 0, 1, 1, "Z")});
  const std::string shared = Image({MakeRecord(0, 1), MakeRecord(2, 2, 0, 1, "M"),
                                    MakeRecord(0, 0, 1, 1, "Q")});
  for (const std::string& image : {outOfOrder, shared}) {
    ExpectSameAsWalk(image, Mixed({"Y", "Z", "A", "M", "Q", "R"}, 5));
  }
}

// A lookup of the deepest name of a long chain costs one reading of the
// file, and none once the index is built; an insertion below it reads
// nothing but its own records.
TEST_F(StoreIndexTest, DeepNameCostsNoReadPerLevel) {
  for (const std::string& name : Numbered(1000)) ASSERT_EQ(Set(name.c_str(), 1), 0u);
  Open(File());
  HostCallCountReset();
  StoreAccessCountReset();
  EXPECT_EQ(Get("f0001000"), 1u);
  EXPECT_EQ(HostCallCount("pread"), 1u);  // the whole file, one transfer
  EXPECT_EQ(StoreAccessCount().reads, 0u);

  HostCallCountReset();
  StoreAccessCountReset();
  EXPECT_EQ(Get("F0000999"), 1u);
  EXPECT_EQ(Get("f0001001"), 0u);
  ASSERT_EQ(Set("f0001001", 1), 0u);
  EXPECT_EQ(HostCallCount("pread"), 0u);
  EXPECT_EQ(HostCallCount("fstat"), 4u);  // the stamp of each call, and after the write
  // The header taking a record, the record, its links, its parent's link.
  EXPECT_EQ(StoreAccessCount().reads, 4u);  // header, head of the list, parent, record
  EXPECT_EQ(StoreAccessCount().writes, 4u);
  EXPECT_EQ(At(1000).right, 1001u);
  EXPECT_EQ(Check().status, StoreCheckStatus::kClean);
}

// A change made behind the volume to a deep record is seen by the next
// lookup: the index is built again from the file.
TEST_F(StoreIndexTest, OutsideChangeIsSeenDeepInTheTree) {
  for (const std::string& name : Numbered(100)) ASSERT_EQ(Set(name.c_str(), 1), 0u);
  ASSERT_EQ(Get("f0000100"), 1u);
  StoreRecord deepest = At(100);
  deepest.value = 7;
  std::strcpy(deepest.name, "f0000100x");
  Patch(100, deepest);
  EXPECT_EQ(Get("f0000100"), 0u);
  EXPECT_EQ(Get("F0000100X"), 7u);
  ASSERT_EQ(Set("f0000100", 1), 0u);  // now to the left of the renamed record
  EXPECT_EQ(At(100).left, 101u);
  EXPECT_EQ(Check().status, StoreCheckStatus::kClean);
}

}  // namespace
}  // namespace quorvel::test
