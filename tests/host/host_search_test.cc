// Host searches: the wildcard rules, the attribute filter, what a listing
// leaves out, the order, the entry record, and symbolic links.
#include "host/wildcards.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "host/host_fixture.h"

namespace quorvel::test {
namespace {

// One row: a pattern, a name, and whether the pattern must cover the whole name.
struct WildcardCase {
  const char* pattern;
  const char* name;
  bool matches;
};

TEST(Wildcards, MatchWithoutRegardToCase) {
  // "*.*" also takes names without a dot, and "a.*" takes a bare "a", yet "*." does not take "a".
  // A "?" stands for exactly one character, and brackets are ordinary characters. Case is folded
  // for ASCII letters only, so the bytes 0xE9 and 0xC9 stay different. The last row has no "b" to
  // find: a matcher that retries every split among its stars would take far too long on it.
  const WildcardCase cases[] = {
      {"*", "a.txt", true},         {"*", ".profile", true},    {"*.*", "noext", true},
      {"*.*", "a.b.c", true},       {"a.*", "a", true},         {"a.*", "a.b.c", true},
      {"a.*", "ab", false},         {"*.txt", "X.TXT", true},   {"*.txt", "a.txt.bak", false},
      {"?.txt", "a.txt", true},     {"?.txt", "ab.txt", false}, {"?.txt", ".txt", false},
      {"a?c", "abc", true},         {"a?c", "ac", false},       {"*b*", "abc", true},
      {"a*b*c", "aXbYc", true},     {"a*b*c", "aXcYb", false},  {"**a", "bba", true},
      {"ABC", "abc", true},         {"abc", "abcd", false},     {"", "a", false},
      {"*.", "a", false},           {"\xe9", "\xc9", false},    {"[a]", "a", false},
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const WildcardCase& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
  }
}

// Adds to the fixture a search that is run to its end and closed. Search keeps order and repeats;
// SearchSet is for tests where the order is of no interest.
class HostSearchTest : public HostTest {
 protected:
  // Every name a search of pattern with attributes delivers, in order.
  std::vector<std::string> Search(const std::string& pattern, uint32_t attributes,
                                  uint32_t* result = nullptr) {
    std::vector<std::string> names;
    EntryInfo info;
    HostHandle find = 0;
    uint32_t r = HostFindFirst(Host(pattern).c_str(), attributes, &info, &find);
    if (result != nullptr) *result = r;
    // A failed first call gives no search to close. The list is then empty, and a caller who needs
    // to know why passes result.
    if (r != 0) return names;
    // HostFindFirst has already delivered an entry, so it is stored before the next is asked for.
    // The name is copied into a string because the following call reuses the same record.
    do {
      names.push_back(info.name);
    } while (HostFindNext(find, &info) == 0);
    EXPECT_EQ(HostFindClose(find), 0u);
    return names;
  }

  // A set also hides a name delivered twice, so tests about repeats compare the list from Search
  // instead.
  std::set<std::string> SearchSet(const std::string& pattern, uint32_t attributes) {
    std::vector<std::string> names = Search(pattern, attributes);
    return std::set<std::string>(names.begin(), names.end());
  }
};

TEST_F(HostSearchTest, AttributesFilterHiddenSystemAndDirectories) {
  const struct {
    const char* name;
    uint32_t attributes;
  } entries[] = {{"plain", 0}, {"ro", 0x01}, {"arc", 0x20}, {"hid", 0x02}, {"sys", 0x04},
                 {"hs", 0x06}, {"sub", 0x10}, {"hiddendir", 0x12}};
  for (const auto& e : entries) {
    // Bit 0x10 in the table only chooses what is created; it is what the entry is, not something
    // that can be set on it.
    if (e.attributes & 0x10) {
      MakeDir(e.name);
    } else {
      Make(e.name);
    }
    SetAttributes(e.name, e.attributes);
  }
  using Set = std::set<std::string>;
  struct Case {
    uint32_t attributes;
    Set names;
  };
  // Hidden, system and directory entries come only when the search asks for each such bit they
  // have; read-only and archive never keep an entry out, so 0x21 finds the same as 0x00. "hs" has
  // 0x06: a search with 0x02 lacks 0x04 and leaves it out, one with 0x06 delivers it. "hiddendir"
  // needs both 0x02 and 0x10, so 0x10 alone gives just "sub".
  const Case cases[] = {
      {0x00, {"plain", "ro", "arc"}},
      {0x21, {"plain", "ro", "arc"}},
      {0x02, {"plain", "ro", "arc", "hid"}},
      {0x06, {"plain", "ro", "arc", "hid", "sys", "hs"}},
      {0x10, {"plain", "ro", "arc", "sub"}},
      {0x16, {"plain", "ro", "arc", "hid", "sys", "hs", "sub", "hiddendir"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SearchSet("*.*", c.attributes), c.names) << c.attributes;
  }
}

TEST_F(HostSearchTest, NoMatchAndMissingDirectoryWriteNothing) {
  Make("a.txt");
  struct Case {
    const char* pattern;
    uint32_t result;
  };
  for (Case c : {Case{"*.none", ERROR_NO_MORE_FILES}, Case{"missing\\*", ERROR_PATH_NOT_FOUND},
                 Case{"a.txt\\*", ERROR_PATH_NOT_FOUND}, Case{"", ERROR_NO_MORE_FILES}}) {
    EntryInfo info;
    // Unlike HostOpen, which sets its handle to 0, a failed first call must leave the caller's
    // record and handle as they were. The fill pattern and the junk handle make a stray write
    // visible.
    std::memset(&info, 0xAB, sizeof(info));
    HostHandle find = 0xDEADBEEF;
    EXPECT_EQ(HostFindFirst(Host(c.pattern).c_str(), 0x16, &info, &find), c.result) << c.pattern;
    EXPECT_EQ(find, 0xDEADBEEFu);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&info)[0], 0xAB);
  }
  EntryInfo info;
  HostHandle find = 0xDEADBEEF;
  EXPECT_EQ(HostFindFirst("Q:\\*", 0x16, &info, &find), ERROR_PATH_NOT_FOUND);
}

// Entries come in the directory's own order; "." and ".." and names that no
// host path can hold never come.
TEST_F(HostSearchTest, DirectoryOrderWithoutDotsAndBackslashNames) {
  for (int i = 0; i < 20; ++i) Make("file" + std::to_string(i));
  // On Linux a backslash is an ordinary character in a name, but in a host path it separates
  // components, so this file could never be opened by the name a search would give.
  Make("back\\slash");
  MakeDir("Sub");
  std::vector<std::string> expected;
  // The expected order is read straight from the directory and not sorted, and nothing may be
  // added or removed between this and the search.
  for (const std::string& name : ListInOrder(dir_.linux_path())) {
    if (name != "back\\slash") expected.push_back(name);
  }
  EXPECT_EQ(Search("*", 0x16), expected);
  EXPECT_EQ(Search("SUB\\*", 0x16), std::vector<std::string>{});  // empty, but found
  uint32_t result = 0;
  // An empty folder gives ERROR_NO_MORE_FILES and not ERROR_PATH_NOT_FOUND, which is how a caller
  // tells it from a missing one. The folder is "Sub", found here as "sub" and above as "SUB".
  Search("sub\\*", 0x16, &result);
  EXPECT_EQ(result, ERROR_NO_MORE_FILES);
}

// A directory whose listing takes several reads of the stream's buffer: no
// entry lost or repeated where one read ends and the next begins.
TEST_F(HostSearchTest, ListingLongerThanOneReadComesWhole) {
  // Names of 201 to 204 characters stay under the usual limit of 255, and 1500 of them come to
  // about 300 KB.
  const std::string stem(200, 'n');
  for (int i = 0; i < 1500; ++i) Make(stem + std::to_string(i));
  std::vector<std::string> expected = ListInOrder(dir_.linux_path());
  EXPECT_EQ(Search("*", 0x16), expected);
  // The expected list comes from a helper, so its length is checked as well: two listings cut
  // short alike would otherwise agree.
  EXPECT_EQ(expected.size(), 1500u);
}

TEST_F(HostSearchTest, AfterTheLastEntryTheRecordKeepsIt) {
  Make("only.txt", "12345");
  EntryInfo info;
  HostHandle find = 0;
  ASSERT_EQ(HostFindFirst(Host("*").c_str(), 0, &info, &find), 0u);
  // The whole record is compared with this copy afterwards, so reaching the end, even twice, may
  // not change a byte of it.
  EntryInfo last = info;
  EXPECT_EQ(HostFindNext(find, &info), ERROR_NO_MORE_FILES);
  EXPECT_EQ(HostFindNext(find, &info), ERROR_NO_MORE_FILES);
  EXPECT_EQ(std::memcmp(&info, &last, sizeof(info)), 0);
  EXPECT_EQ(HostFindClose(find), 0u);
  EXPECT_EQ(HostFindNext(find, &info), ERROR_INVALID_HANDLE);
  EXPECT_EQ(HostFindClose(find), ERROR_INVALID_HANDLE);
  uint32_t size = 0;
  EXPECT_EQ(HostGetSize(find, &size), ERROR_INVALID_HANDLE);  // not a file handle either
}

// Turns a Unix time into 100-nanosecond steps since 1601, which is 11644473600 seconds before
// 1970. Anything below 100 ns is dropped: 1000000000 s and 123456789 ns give 126444736001234567.
uint64_t FileTimeOf(int64_t seconds, int64_t nanoseconds) {
  return static_cast<uint64_t>(seconds + 11644473600LL) * 10000000u + nanoseconds / 100;
}

TEST_F(HostSearchTest, EntryDescribesTheFile) {
  Make("dated.txt", "12345");
  SetAttributes("dated.txt", 0x21);
  // utimensat takes the access time first, then the write time. They differ so that swapped fields
  // would show, and they are set after the content is written, which would change the write time.
  const struct timespec times[2] = {{981173106, 700000000}, {1000000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, Linux("dated.txt").c_str(), times, 0), 0);
  struct statx sx;
  ASSERT_EQ(statx(AT_FDCWD, Linux("dated.txt").c_str(), 0, STATX_BTIME, &sx), 0);

  EntryInfo info;
  HostHandle find = 0;
  ASSERT_EQ(HostFindFirst(Host("DATED.*").c_str(), 0, &info, &find), 0u);
  EXPECT_EQ(HostFindClose(find), 0u);
  EXPECT_STREQ(info.name, "dated.txt");
  EXPECT_EQ(info.attributes, 0x21u);
  EXPECT_EQ(info.size, 5u);
  // Copies, since the record's times are not aligned.
  const uint64_t accessed = info.lastAccessTime;
  const uint64_t written = info.lastWriteTime;
  const uint64_t created = info.creationTime;
  EXPECT_EQ(accessed, FileTimeOf(981173106, 700000000));
  EXPECT_EQ(written, FileTimeOf(1000000000, 123456789));
  // The mask says whether the file system reported a birth time. Where it did not, the record
  // gives the last write time as the creation time.
  if (sx.stx_mask & STATX_BTIME) {
    EXPECT_EQ(created, FileTimeOf(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec));
  } else {
    EXPECT_EQ(created, written);
  }
}

// A link is listed as a plain file with its own data: no walk follows one
// out of a folder or into a loop, and deleting one leaves its target.
TEST_F(HostSearchTest, SymbolicLinksAreFilesOfTheirOwn) {
  MakeDir("target");
  Make("target/inside.txt", "in");
  SetAttributes("target/inside.txt", 0x02);
  ASSERT_EQ(symlink("target", Linux("dirlink").c_str()), 0);
  ASSERT_EQ(symlink("target/inside.txt", Linux("filelink").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", Linux("dangling").c_str()), 0);
  ASSERT_EQ(symlink(".", Linux("loop").c_str()), 0);

  // With no attributes asked for, directories and hidden entries stay out. "dirlink" and "loop"
  // still come although they point at directories, and "filelink" although its target is hidden:
  // the filter looks at the link and not at what it points to.
  EXPECT_EQ(SearchSet("*", 0), (std::set<std::string>{"dirlink", "filelink", "dangling", "loop"}));
  EntryInfo info;
  HostHandle find = 0;
  ASSERT_EQ(HostFindFirst(Host("dirlink").c_str(), 0x16, &info, &find), 0u);
  EXPECT_EQ(HostFindClose(find), 0u);
  EXPECT_EQ(info.attributes, 0u);
  EXPECT_EQ(info.size, 6u);  // strlen("target")

  for (const char* link : {"dirlink", "filelink", "dangling", "loop"}) {
    uint32_t cleared = 0;
    EXPECT_EQ(DosAttributes(Host(link).c_str(), 1, &cleared), 0u) << link;
    EXPECT_EQ(DosDelete(Host(link).c_str()), 0u) << link;
    EXPECT_FALSE(Has(link)) << link;
  }
  EXPECT_EQ(ReadFile(Linux("target/inside.txt")), "in");
  // The target is still hidden after the attributes of "filelink" were set to 0, so that change
  // did not pass through the link.
  EXPECT_EQ(Attributes("target/inside.txt"), 0x02u);
}

TEST_F(HostSearchTest, DriveRootIsSearched) {
  // This file goes into the root of Y:, which all tests of the program share. The searches for "*"
  // expect it to be the only entry there, and it is deleted at the end.
  WriteFile(driveY.y.Linux("at-the-root"), "");
  // The same root in three spellings: with a backslash, with nothing between the colon and the
  // pattern, and with a small drive letter and a forward slash.
  for (const char* pattern : {"Y:\\*", "Y:*", "y:/AT-*"}) {
    EntryInfo info;
    HostHandle find = 0;
    ASSERT_EQ(HostFindFirst(pattern, 0x16, &info, &find), 0u) << pattern;
    EXPECT_STREQ(info.name, "at-the-root");
    EXPECT_EQ(HostFindNext(find, &info), ERROR_NO_MORE_FILES);
    EXPECT_EQ(HostFindClose(find), 0u);
  }
  EXPECT_EQ(DosDelete("Y:\\at-the-root"), 0u);
}

}  // namespace
}  // namespace quorvel::test
