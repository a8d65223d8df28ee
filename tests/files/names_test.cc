// Name operations: rename with its one retry, the attribute word and the
// store bit behind it, the information queries, and the fixed-answer slots.
#include "files/names.h"

#include <errno.h>

#include <string>
#include <utility>

#include "files/deletion.h"
#include "files/files_fixture.h"
#include "host/faults.h"
#include "store/store_tree.h"

namespace quorvel::test {
namespace {

class NamesTest : public VolumeTest {
 protected:
  // The value the store holds for name (0 without a record).
  uint32_t StoreValue(const char* name) {
    std::shared_ptr<Volume> volume = VolumeFind(volume_);
    VolumeGuard guard(volume.get());
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(StoreLookupOrSet(volume.get(), name, 0, &value), 0u);
    return value;
  }

  uint32_t Attributes(const char* path) {
    uint32_t word = 0xFFFFFFFF;
    EXPECT_EQ(NameAttributes(volume_, path, 0, &word), 0u) << path;
    return word;
  }

  void SetAttributes(const char* path, uint32_t word) {
    EXPECT_EQ(NameAttributes(volume_, path, 1, &word), 0u) << path;
  }
};

TEST_F(NamesTest, RenameCreatesTheDirectoriesOfTheNewName) {
  Make("a.txt", "A");
  EXPECT_EQ(NameRename(volume_, "a.txt", "new\\deeper\\b.txt"), 0u);
  EXPECT_FALSE(Has("a.txt"));
  EXPECT_EQ(ReadFile(Linux("new/deeper/b.txt")), "A");
}

// A new name that is the old one in other letter case respells the file;
// one that is another file's is refused, whatever its case.
TEST_F(NamesTest, RenameOnlyInLetterCaseRespells) {
  Make("case.txt", "c");
  Make("docs/other.txt", "o");
  EXPECT_EQ(NameRename(volume_, "case.txt", "CASE.txt"), 0u);
  EXPECT_EQ(ReadFile(Linux("CASE.txt")), "c");
  EXPECT_FALSE(Has("case.txt"));
  EXPECT_EQ(NameRename(volume_, "DOCS\\other.txt", "docs\\Other.TXT"), 0u);
  EXPECT_EQ(ReadFile(Linux("docs/Other.TXT")), "o");
  EXPECT_EQ(NameRename(volume_, "case.txt", "docs\\OTHER.txt"), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(NameRename(volume_, "CASE.txt", "CASE.txt"), 0u);
  EXPECT_EQ(ReadFile(Linux("CASE.txt")), "c");
}

struct RenameCase {
  const char* from;
  const char* to;
  uint32_t result;
};

TEST_F(NamesTest, FailedRenamesLeaveTheFileInPlace) {
  Make("a.txt", "A");
  Make("b.txt", "B");
  Make("x", "a file, not a directory");
  std::string tooLong(300, 'n');
  const RenameCase cases[] = {
      // The directory x cannot be made: the answer stays the missing path.
      {"a.txt", "x\\b.txt", ERROR_PATH_NOT_FOUND},
      {"a.txt", "b.txt", ERROR_ALREADY_EXISTS},
      {"missing.txt", "c.txt", ERROR_FILE_NOT_FOUND},
      {"a.txt", tooLong.c_str(), ERROR_FILE_NOT_FOUND},
      {"a.txt", "..\\escaped.txt", ERROR_ACCESS_DENIED},
  };
  for (const RenameCase& c : cases) {
    SCOPED_TRACE(c.to);
    EXPECT_EQ(NameRename(volume_, c.from, c.to), c.result);
    EXPECT_EQ(ReadFile(Linux("a.txt")), "A");
  }
  EXPECT_EQ(ReadFile(Linux("b.txt")), "B");
  EXPECT_EQ(ReadFile(Linux("x")), "a file, not a directory");
  EXPECT_FALSE(Has("c.txt"));
}

TEST_F(NamesTest, AttributeWordJoinsTheHostAndTheStore) {
  Make("a.txt", "A");
  uint32_t plain = Attributes("a.txt");
  EXPECT_EQ(plain & ~0x7Fu, 0u);  // no store record: the extra bit reads clear
  EXPECT_EQ(StoreValue("a.txt"), 0u);

  SetAttributes("a.txt", 0xA1);
  EXPECT_EQ(Attributes("a.txt"), 0xA1u);
  EXPECT_EQ(StoreValue("a.txt"), 1u);
  EntryInfo info;
  ASSERT_EQ(NameQueryInfo(volume_, "a.txt", &info), 0u);
  EXPECT_EQ(info.attributes, 0x21u);  // what the host keeps

  SetAttributes("a.txt", 0x20);
  EXPECT_EQ(Attributes("a.txt"), 0x20u);
  EXPECT_EQ(StoreValue("a.txt"), 0u);

  uint32_t word = 0x1234;
  EXPECT_EQ(NameAttributes(volume_, "missing.txt", 0, &word), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(word, 0x1234u);
}

TEST_F(NamesTest, StoreFailureAfterTheHostChangeIsReported) {
  Make("a.txt", "A");
  uint32_t word = 0x82;
  ASSERT_TRUE(HostFaultArm("pread", 1, EIO));
  EXPECT_NE(NameAttributes(volume_, "a.txt", 1, &word), 0u);
  EXPECT_TRUE(HostFaultClear());

  // No store read has succeeded yet, so no record is in memory and the get
  // reads the file.
  word = 0x1234;
  ASSERT_TRUE(HostFaultArm("pread", 1, EIO));
  EXPECT_NE(NameAttributes(volume_, "a.txt", 0, &word), 0u);
  EXPECT_TRUE(HostFaultClear());
  EXPECT_EQ(word, 0x1234u);
  EXPECT_EQ(Attributes("a.txt") & 0x7F, 0x02u);  // the host was changed first
}

TEST_F(NamesTest, RenameLeavesTheStoreValueUnderTheOldName) {
  Make("a.txt", "A");
  SetAttributes("a.txt", 0xA0);
  ASSERT_EQ(NameRename(volume_, "a.txt", "b.txt"), 0u);
  EXPECT_EQ(Attributes("b.txt"), 0x20u);
  EXPECT_EQ(StoreValue("a.txt"), 1u);
  EXPECT_EQ(StoreValue("b.txt"), 0u);
}

TEST_F(NamesTest, QueryDescribesTheFirstFileFoundByItsVolumePath) {
  Make("docs/a.txt", std::string(1234, 'a'));
  SetAttributes("docs\\a.txt", 0x82);  // hidden, and the extra bit in the store

  // The name is the pattern's directory as written, joined to the host name.
  const std::pair<const char*, const char*> queries[] = {
      {"docs\\a.txt", "docs\\a.txt"},
      {"docs\\*.txt", "docs\\a.txt"},
      {"DOCS\\A.TXT", "DOCS\\a.txt"},
  };
  for (const auto& [query, name] : queries) {
    SCOPED_TRACE(query);
    EntryInfo info;
    ASSERT_EQ(NameQueryInfo(volume_, query, &info), 0u);
    EXPECT_STREQ(info.name, name);
    EXPECT_EQ(info.attributes, 0x02u);
    EXPECT_EQ(info.size, 1234u);
  }
  EntryInfo info;
  EXPECT_NE(NameQueryInfo(volume_, "docs\\b.txt", &info), 0u);
  EXPECT_EQ(NameQueryInfo(0, "docs\\a.txt", &info), ERROR_INVALID_HANDLE);
}

TEST_F(NamesTest, FileQueryFollowsTheNameGivenAtOpen) {
  uint32_t file = Open("a.txt");
  EntryInfo info;
  ASSERT_EQ(FileQueryInfo(file, &info), 0u);
  EXPECT_STREQ(info.name, "a.txt");

  ASSERT_EQ(NameRename(volume_, "a.txt", "b.txt"), 0u);
  uint32_t gone = NameQueryInfo(volume_, "a.txt", &info);
  EXPECT_NE(gone, 0u);
  EXPECT_EQ(FileQueryInfo(file, &info), gone);

  uint32_t done = 0;
  EXPECT_EQ(FileWrite(file, "still open", 10, &done), 0u);  // the handle stays usable
  EXPECT_EQ(FileClose(file), 0u);
  EXPECT_EQ(ReadFile(Linux("b.txt")), "still open");
}

TEST_F(NamesTest, PathNoopOnlyResolves) {
  std::string tooLong(300, 'p');
  EXPECT_EQ(PathNoop(volume_, "no\\such\\name.txt", 1, 2), 0u);
  EXPECT_EQ(PathNoop(volume_, tooLong.c_str(), 0, 0), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(PathNoop(0, "a.txt", 0, 0), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(Has("no"));
}

TEST_F(NamesTest, FixedAnswerSlots) {
  uint32_t value = 0xDEADBEEF;
  EXPECT_EQ(StubUnsupported(1, 2, 3, &value), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(value, 0u);
  value = 0xDEADBEEF;
  EXPECT_EQ(StubZero(7, &value), 0u);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(StubOk(0xFFFFFFFF), 0u);
}

TEST_F(NamesTest, VolumeOperationsRefuseAVolumeThatIsNotMounted) {
  Make("a.txt", "A");
  TempDir other;
  uint32_t stale = 0;
  ASSERT_EQ(VolumeMount(other.host_path().c_str(), 0, &stale), 0u);
  ASSERT_EQ(VolumeUnmount(stale), 0u);
  for (uint32_t volume : {0u, stale, 0x7FFFFFFFu}) {
    SCOPED_TRACE(volume);
    uint32_t word = 0x21;
    EXPECT_EQ(NameRename(volume, "a.txt", "b.txt"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(NameAttributes(volume, "a.txt", 1, &word), ERROR_INVALID_HANDLE);
    EXPECT_EQ(PathNoop(volume, "a.txt", 0, 0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(NameDelete(volume, "a.txt"), ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(ReadFile(Linux("a.txt")), "A");
  EXPECT_FALSE(Has("b.txt"));
}

}  // namespace
}  // namespace quorvel::test
