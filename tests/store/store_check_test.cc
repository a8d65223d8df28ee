// The store checker against a good store and against one damage at a time,
// each made by patching one record of the good store.
#include <functional>

#include "store/store_fixture.h"
#include "volume/folders.h"

namespace quorvel::test {
namespace {

// M at 1 with F (2) left and T (3) right; records 4 to 16 free.
class StoreCheckTest : public StoreTest {
 protected:
  // Setting M first makes it the root, so F goes left and T right. The tests below patch records
  // by number, so the shape is asserted here: any other layout would put their damage in the wrong
  // record.
  void SetUp() override {
    StoreTest::SetUp();
    for (const char* name : {"M", "F", "T"}) ASSERT_EQ(Set(name, 1), 0u);
    ASSERT_EQ(Shape(), "1:M(2:F,3:T)");
  }

  // Reads the record from disk, changes it and writes it back in place, so fields the change
  // leaves alone keep their values. No other record is adjusted, so links to and from it must be
  // edited separately.
  void Edit(uint32_t index, const std::function<void(StoreRecord*)>& change) {
    StoreRecord record = At(index);
    change(&record);
    Patch(index, record);
  }

  // Warnings don't count, and other findings may stand beside the error looked for.
  static bool HasError(const StoreCheckReport& report, uint32_t record) {
    for (const StoreFinding& finding : report.findings) {
      if (!finding.warning && finding.record == record) return true;
    }
    return false;
  }
};

TEST_F(StoreCheckTest, GoodStoreIsClean) {
  StoreCheckReport report = Check();
  EXPECT_EQ(report.status, StoreCheckStatus::kClean);
  // The header and the 16 records of the first growth: 17 = 1 + 3 in the tree + 13 free.
  EXPECT_EQ(report.records, 17u);
  EXPECT_EQ(report.treeRecords, 3u);
  EXPECT_EQ(report.freeRecords, 13u);
  EXPECT_EQ(report.unusedRecords, 0u);
  EXPECT_FALSE(report.partialRecord);
  EXPECT_TRUE(report.findings.empty());
}

TEST_F(StoreCheckTest, EachDamageIsFoundAtItsRecord) {
  struct Case {
    const char* what;
    uint32_t index;
    std::function<void(StoreRecord*)> change;
    // The record the error must name, which can differ from the patched one: a link from 2 back to
    // 1 is reported at 1, the record reached twice.
    uint32_t reported;
  } cases[] = {
      {"root outside the file", 0, [](StoreRecord* r) { r->right = 99; }, 0},
      {"child outside the file", 2, [](StoreRecord* r) { r->left = 17; }, 2},
      {"cycle in the tree", 2, [](StoreRecord* r) { r->right = 1; }, 1},
      {"cycle in the free list", 5, [](StoreRecord* r) { r->left = 4; }, 4},
      {"free-list link outside the file", 16, [](StoreRecord* r) { r->left = 40; }, 16},
      {"wrong parent field", 3, [](StoreRecord* r) { r->parent = 2; }, 3},
      {"record both in the tree and free", 0, [](StoreRecord* r) { r->left = 3; }, 3},
      {"name without an end", 3, [](StoreRecord* r) { std::memset(r->name, 'T', 260); }, 3},
      {"same name twice", 3, [](StoreRecord* r) { std::strcpy(r->name, "m"); }, 3},
      // As a second writer leaves it when it overwrote the link to F.
      {"a set record cut off from the tree", 1, [](StoreRecord* r) { r->left = 0; }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Writes the good store anew, so that damage from the previous case doesn't carry over.
    SetUp();
    Edit(c.index, c.change);
    StoreCheckReport report = Check();
    EXPECT_EQ(report.status, StoreCheckStatus::kDamaged);
    EXPECT_TRUE(HasError(report, c.reported)) << StoreCheckText(report);
  }
}

// Z hangs right of F, in M's left subtree: right against its parent, wrong
// against its grandparent.
TEST_F(StoreCheckTest, OrderIsCheckedAgainstEveryBoundOfThePath) {
  Edit(4, [](StoreRecord* r) { *r = MakeRecord(0, 0, 2, 1, "Z"); });
  Edit(2, [](StoreRecord* r) { r->right = 4; });
  // Record 4 headed the free list, so the head moves on to 5. Otherwise 4 would be both free and
  // in the tree, a second damage beside the wrong order.
  Edit(0, [](StoreRecord* r) { r->left = 5; });
  StoreCheckReport report = Check();
  EXPECT_EQ(report.status, StoreCheckStatus::kDamaged);
  EXPECT_TRUE(HasError(report, 4)) << StoreCheckText(report);
  EXPECT_EQ(report.findings.size(), 1u) << StoreCheckText(report);
}

// Records out of use that hold no name hold nothing anyone set.
TEST_F(StoreCheckTest, NamelessRecordsOutOfUseAndPartialRecordAreWarnings) {
  Edit(0, [](StoreRecord* r) { r->left = 0; });  // as a failed growth leaves them
  WriteFile(path(), File() + std::string(10, '\0'));
  StoreCheckReport report = Check();
  EXPECT_EQ(report.status, StoreCheckStatus::kClean);
  EXPECT_EQ(report.unusedRecords, 13u);
  EXPECT_TRUE(report.partialRecord);
  // The 13 nameless records share one warning, at the first of them, 4. The 10 extra bytes give
  // the other, at 17, the index a whole record there would have.
  ASSERT_EQ(report.findings.size(), 2u) << StoreCheckText(report);
  EXPECT_TRUE(report.findings[0].warning);
  EXPECT_EQ(report.findings[0].record, 4u);
  EXPECT_TRUE(report.findings[1].warning);
  EXPECT_EQ(report.findings[1].record, 17u);
}

TEST_F(StoreCheckTest, FileWithoutHeaderIsDamaged) {
  // 100 bytes are less than one 276-byte record, so even the header is partial: an error at record
  // 0, not the warning a partial tail gets.
  WriteFile(path(), std::string(100, '\0'));
  StoreCheckReport report = Check();
  EXPECT_EQ(report.status, StoreCheckStatus::kDamaged);
  EXPECT_EQ(report.records, 0u);
  EXPECT_TRUE(report.partialRecord);
  EXPECT_TRUE(HasError(report, 0));
}

TEST(StoreCheckFolder, ChecksAFolderByPathAndReportsWhatCannotBeRead) {
  TempDir dir;
  const std::string folder = dir.Host("vol");
  StoreCheckReport report;
  EXPECT_NE(StoreCheck(folder.c_str(), &report), 0u);
  EXPECT_EQ(report.status, StoreCheckStatus::kUnreadable);
  EXPECT_NE(report.error, 0u);
  // Searching from position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(StoreCheckText(report).rfind("unreadable", 0), 0u);

  ASSERT_EQ(VolumeCreate(folder.c_str(), 0), 0u);
  // The report still holds the failed check's result, so this also shows that a new check replaces
  // it.
  EXPECT_EQ(StoreCheck(folder.c_str(), &report), 0u);
  EXPECT_EQ(report.status, StoreCheckStatus::kClean);
  EXPECT_EQ(report.records, 1u);
  EXPECT_EQ(StoreCheckText(report).rfind("clean (records 1,", 0), 0u);
}

}  // namespace
}  // namespace quorvel::test
