// The extension operations through the table of service 1: folders made,
// removed and listed one level at a time, file times and lengths set, each
// under the same rules as the 24 operations.
#include "quorvel/extension.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "files/files_fixture.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

// The call answers with the version rather than an error code, so that is what gets compared. The
// check is EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
const ExtensionTable& Extension() {
  const ExtensionTable* table = nullptr;
  EXPECT_EQ(QuorvelGetExtensionTable(&table), QUORVEL_EXTENSION_VERSION);
  return *table;
}

class ExtensionTest : public VolumeTest {
 protected:
  // The names one level of path lists, in listing order, and the listing's
  // end result.
  std::vector<std::string> List(const char* path, uint32_t* end = nullptr) {
    std::vector<std::string> names;
    // FolderList moves the cookie on through its pointer, so the same variable must go into each
    // call. Any nonzero result ends the loop, the normal end as well as a failure, and only the
    // end parameter tells them apart.
    uint32_t cookie = 0;
    EntryInfo info{};
    uint32_t result;
    while ((result = Extension().FolderList(volume_, path, &cookie, &info)) == 0) {
      // The slash marks entries with the directory attribute 0x10, so an expected list checks the
      // kind along with the name.
      names.push_back(std::string(info.name) + ((info.attributes & 0x10) ? "/" : ""));
    }
    if (end != nullptr) *end = result;
    return names;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ExtensionTest, FoldersAreMadeAndRemovedByTheRules) {
  const ExtensionTable& x = Extension();
  // One call makes the whole chain: neither a nor a\b exists beforehand.
  EXPECT_EQ(x.FolderCreate(volume_, "a\\b\\c"), 0u);
  EXPECT_TRUE(fs::is_directory(Linux("a/b/c")));
  Make("file.txt", "f");
  // The link leads to an existing folder, the parent of the volume's own, so the refusals below
  // can't be put down to a dangling target.
  fs::create_symlink(dir_.linux_path() + "/..", Linux("up"));
  struct Case {
    const char* what;
    uint32_t result;
    uint32_t expected;
  };
  // The calls run here, in row order, before the loop compares anything. The order matters: a\b is
  // refused while c is still in it, then A\B\C removes c, and only then is a\b\c missing.
  const Case cases[] = {
      {"an existing folder, other case", x.FolderCreate(volume_, "A\\B"), ERROR_ALREADY_EXISTS},
      {"an existing file", x.FolderCreate(volume_, "file.txt"), ERROR_ALREADY_EXISTS},
      {"a file on the way", x.FolderCreate(volume_, "file.txt\\x"), ERROR_PATH_NOT_FOUND},
      {"a link on the way", x.FolderCreate(volume_, "up\\x"), ERROR_PATH_NOT_FOUND},
      {"leaving the volume", x.FolderCreate(volume_, "..\\x"), ERROR_ACCESS_DENIED},
      {"a folder with a folder in it", x.FolderRemove(volume_, "a\\b"), ERROR_DIR_NOT_EMPTY},
      {"a file", x.FolderRemove(volume_, "file.txt"), ERROR_PATH_NOT_FOUND},
      {"the volume's folder", x.FolderRemove(volume_, ""), ERROR_ACCESS_DENIED},
      {"a link", x.FolderRemove(volume_, "up"), ERROR_PATH_NOT_FOUND},
      {"an empty folder, other case", x.FolderRemove(volume_, "A\\B\\C"), 0},
      {"a missing folder", x.FolderRemove(volume_, "a\\b\\c"), ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  EXPECT_FALSE(Has("a/b/c"));
  EXPECT_TRUE(fs::exists(dir_.linux_path() + "/.."));

  // DELETED itself stays, empty or not.
  ASSERT_EQ(x.FolderCreate(volume_, "DELETED"), 0u);
  EXPECT_EQ(x.FolderRemove(volume_, "deleted"), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Has("DELETED"));
}

TEST_F(ExtensionTest, AListingIsOneLevelWithFoldersAndWithoutTheStore) {
  Make("B.txt", "b");
  Make("docs/inner.txt", "i");
  Make(".hidden", "h");
  uint32_t end = 0;
  // Sorting is by byte value, so the dot comes before "B" and "B" before the lower-case "d".
  EXPECT_EQ(Sorted(List("", &end)), (std::vector<std::string>{".hidden", "B.txt", "docs/"}));
  EXPECT_EQ(end, ERROR_NO_MORE_FILES);
  EXPECT_EQ(List("DOCS"), (std::vector<std::string>{"inner.txt"}));
  // A missing folder and an empty one both give no names; the end result makes the difference.
  EXPECT_TRUE(List("docs\\empty", &end).empty());
  EXPECT_EQ(end, ERROR_PATH_NOT_FOUND);

  // A listing from cookie 0 is read afresh: what was made since shows.
  ASSERT_EQ(Extension().FolderCreate(volume_, "docs\\empty"), 0u);
  // Listing the empty folder twice before adding a file would expose an empty result carried over
  // from an earlier listing.
  EXPECT_TRUE(List("docs\\empty").empty());
  EXPECT_TRUE(List("docs\\empty").empty());
  Make("docs/empty/one.txt", "1");
  EXPECT_EQ(List("docs\\empty"), (std::vector<std::string>{"one.txt"}));
  Make("docs/empty/two.txt", "2");
  EXPECT_EQ(List("docs\\empty").size(), 2u);

  // A cookie resumes where it says, also after another folder was listed.
  uint32_t cookie = 0;
  EntryInfo first{};
  EntryInfo info{};
  ASSERT_EQ(Extension().FolderList(volume_, "", &cookie, &first), 0u);
  // Called only to put another listing, with its own cookie, between the two steps of this one.
  List("docs");
  ASSERT_EQ(Extension().FolderList(volume_, "", &cookie, &info), 0u);
  EXPECT_EQ(cookie, 2u);
  EXPECT_STRNE(info.name, first.name);
  // A second cookie starting at 0 gets the first entry again, whatever position the other has
  // reached.
  uint32_t again = 0;
  ASSERT_EQ(Extension().FolderList(volume_, "", &again, &info), 0u);
  EXPECT_STREQ(info.name, first.name);
}

TEST_F(ExtensionTest, TimesAndLengthAreSetThroughTheHandle) {
  const ExtensionTable& x = Extension();
  Make("a.txt", "abcdef");
  uint32_t file = 0;
  uint32_t taken = 0;
  ASSERT_EQ(FileOpen(volume_, "a.txt", 2, 0x01, 0, &file, &taken), 0u);
  EXPECT_EQ(x.FileSetSize(file, 3), 0u);
  EXPECT_EQ(fs::file_size(Linux("a.txt")), 3u);
  // Growing from 3 to 10 must add seven zero bytes; the "def" cut off just before must not come
  // back.
  EXPECT_EQ(x.FileSetSize(file, 10), 0u);
  EXPECT_EQ(ReadFile(Linux("a.txt")), std::string("abc") + std::string(7, '\0'));

  // 2001-01-01 00:00:00 UTC as FILETIME, and 10 s later for the access.
  constexpr uint64_t kWrite = 126227808000000000u;
  // The write time comes first, then the access time. FILETIME counts 100 ns units, so 100000000
  // of them are the 10 s between 978307200 and 978307210.
  EXPECT_EQ(x.FileSetTimes(file, kWrite, kWrite + 100000000u), 0u);
  struct stat st;
  ASSERT_EQ(stat(Linux("a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 978307200);
  EXPECT_EQ(st.st_atime, 978307210);
  // The access time goes back from 978307210 to 978307200, which proves that the call took effect
  // although the write time is unchanged.
  EXPECT_EQ(x.FileSetTimes(file, 0, kWrite), 0u);  // the write time stays
  ASSERT_EQ(stat(Linux("a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 978307200);
  EXPECT_EQ(st.st_atime, 978307200);
  EXPECT_EQ(FileClose(file), 0u);

  ASSERT_EQ(FileOpen(volume_, "a.txt", 0, 0x01, 0, &file, &taken), 0u);
  EXPECT_EQ(x.FileSetSize(file, 0), ERROR_ACCESS_DENIED);  // opened for reading
  EXPECT_EQ(FileClose(file), 0u);
  // The same call on the same number was denied for its access while the handle was open; once
  // closed, the handle itself is refused.
  EXPECT_EQ(x.FileSetSize(file, 0), ERROR_INVALID_HANDLE);
  EXPECT_EQ(x.FileSetTimes(file, kWrite, 0), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace quorvel::test
