// What a search delivers and in which order: depth first in the listings'
// order, files only, under volume-relative names, matched by the pattern's
// last component at every level, and optionally only files whose extra bit
// is set in the store.
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "find/find_fixture.h"
#include "host/faults.h"
#include "host/host.h"
#include "store/store_tree.h"

namespace quorvel::test {
namespace {

// a.txt, docs\b.txt, docs\sub\c.txt and an empty e: the three files, the
// subtree of docs in one run, and no directory.
TEST(FindWalk, DeliversFilesDepthFirstInListingOrder) {
  MountedVolume v;
  v.File("a.txt");
  v.File("docs/b.txt");
  v.File("docs/sub/c.txt");
  v.Dir("e");

  Walk walk = WalkAll(v.volume, "*.*", 0);
  EXPECT_EQ(walk.end, ERROR_NO_MORE_FILES);
  Names expected;
  DepthFirstFiles(v.dir.linux_path(), "", &expected);
  EXPECT_EQ(Sorted(expected), (Names{"a.txt", "docs\\b.txt", "docs\\sub\\c.txt"}));
  EXPECT_EQ(walk.names, expected);
}

// Each delivery rewrites the caller's whole record, whatever it held: the
// file's own size and times, and its path with nothing but zeros after it.
TEST(FindWalk, EachDeliveryRewritesTheWholeRecord) {
  MountedVolume v;
  const struct {
    const char* path;
    const char* content;
  } files[] = {{"docs/a_rather_long_file_name.txt", "12345"},
               {"docs/b.txt", "abcdefghij"},
               {"c.txt", ""}};
  for (const auto& f : files) v.File(f.path, f.content);

  EntryInfo info;
  std::memset(&info, 0xAB, sizeof(info));
  uint32_t find = 0;
  uint32_t result = FindFirst(v.volume, "*.*", 0, &info, &find);
  int delivered = 0;
  for (; result == 0; result = FindNext(find)) {
    ++delivered;
    std::string path = info.name;
    std::replace(path.begin(), path.end(), '\\', '/');
    const auto* file = std::find_if(std::begin(files), std::end(files),
                                    [&](const auto& f) { return path == f.path; });
    ASSERT_NE(file, std::end(files)) << path;
    // The record is packed: its fields are copied out before gtest binds
    // references to them.
    const uint32_t size = info.size, attributes = info.attributes;
    const uint64_t written = info.lastWriteTime, created = info.creationTime;
    EXPECT_EQ(size, std::strlen(file->content)) << path;
    EXPECT_NE(written, 0u) << path;
    EXPECT_NE(created, 0u) << path;
    EXPECT_EQ(attributes & ~uint32_t{0x20}, 0u) << path;
    for (size_t at = path.size(); at < sizeof(info.name); ++at) {
      ASSERT_EQ(info.name[at], '\0') << path << " at " << at;
    }
    std::memset(&info, 0xAB, sizeof(info));
  }
  EXPECT_EQ(result, ERROR_NO_MORE_FILES);
  EXPECT_EQ(delivered, 3);
  EXPECT_EQ(FindClose(find), 0u);
}

TEST(FindWalk, PatternsMatchAtEveryLevel) {
  MountedVolume v;
  v.File("a.txt");
  v.File("docs/b.txt");
  v.File("docs/sub/c.txt");
  v.File("old.txt/x.txt");   // a directory whose name matches *.txt
  v.File("sub/y.txt");       // one whose name does not
  v.File("sub/z.doc");
  v.File(".profile");        // a dot file is an ordinary file
  v.File(".cache/w.txt");    // a dot directory is never entered
  v.Dir("e");

  struct Case {
    const char* pattern;
    uint32_t attributes;
    Names expected;
    uint32_t end;
  };
  const Case cases[] = {
      {"*.*", 0,
       {".profile", "a.txt", "docs\\b.txt", "docs\\sub\\c.txt", "old.txt\\x.txt", "sub\\y.txt",
        "sub\\z.doc"},
       ERROR_NO_MORE_FILES},
      {"docs\\*.*", 0, {"docs\\b.txt", "docs\\sub\\c.txt"}, ERROR_NO_MORE_FILES},
      {"*.txt", 0, {"a.txt", "old.txt\\x.txt"}, ERROR_NO_MORE_FILES},
      {"\\*.txt", 0, {"a.txt", "old.txt\\x.txt"}, ERROR_NO_MORE_FILES},
      {"docs\\\\*.txt", 0, {"docs\\b.txt"}, ERROR_NO_MORE_FILES},
      {"docs\\b.txt", 6, {"docs\\b.txt"}, ERROR_NO_MORE_FILES},
      {"DOCS\\B.TXT", 0, {"DOCS\\b.txt"}, ERROR_NO_MORE_FILES},
      // docs is entered and searched for entries named docs: there are none.
      {"docs", 0, {}, ERROR_NO_MORE_FILES},
      {"none\\*.*", 0, {}, ERROR_PATH_NOT_FOUND},
      // The hidden, system store file shows only when asked for.
      {"$*", 0, {}, ERROR_NO_MORE_FILES},
  };
  for (const Case& c : cases) {
    Walk walk = WalkAll(v.volume, c.pattern, c.attributes);
    EXPECT_EQ(walk.end, c.end) << c.pattern;
    EXPECT_EQ(Sorted(walk.names), c.expected) << c.pattern;
    for (uint32_t attributes : walk.attributes) {
      EXPECT_EQ(attributes & (FILE_ATTRIBUTE_DIRECTORY | QUORVEL_ATTRIBUTE_EXTRA), 0u) << c.pattern;
    }
  }
  Walk store = WalkAll(v.volume, "$*", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  ASSERT_EQ(store.names.size(), 1u);
  EXPECT_EQ(StrICmp(store.names[0].c_str(), "$XATTR"), 0);
}

// Sets a name's stored value the way the file operations do, under the lock.
void SetStored(uint32_t volume, const char* name, uint32_t value) {
  std::shared_ptr<Volume> mounted = VolumeFind(volume);
  ASSERT_TRUE(mounted);
  VolumeGuard guard(mounted.get());
  ASSERT_EQ(StoreLookupOrSet(mounted.get(), name, 1, &value), 0u) << name;
}

TEST(FindWalk, ExtraBitFilterDeliversOnlyMarkedFiles) {
  MountedVolume v;
  v.File("p.txt");
  v.File("q.txt");
  v.File("r.txt");
  v.File("docs/s.txt");
  SetStored(v.volume, "p.txt", 1);
  SetStored(v.volume, "q.txt", 0);  // a record with the bit clear
  SetStored(v.volume, "DOCS\\S.TXT", 3);  // store names fold case; other bits ride along

  Walk marked = WalkAll(v.volume, "*.*", QUORVEL_ATTRIBUTE_EXTRA);
  EXPECT_EQ(marked.end, ERROR_NO_MORE_FILES);
  EXPECT_EQ(Sorted(marked.names), (Names{"docs\\s.txt", "p.txt"}));
  for (uint32_t attributes : marked.attributes) {
    EXPECT_EQ(attributes & QUORVEL_ATTRIBUTE_EXTRA, QUORVEL_ATTRIBUTE_EXTRA);
  }

  // Without the filter every file comes, none with the bit; bits above 0x80
  // change nothing.
  for (uint32_t attributes : {0u, 0x100u}) {
    Walk all = WalkAll(v.volume, "*.*", attributes);
    EXPECT_EQ(Sorted(all.names), (Names{"docs\\s.txt", "p.txt", "q.txt", "r.txt"}));
    for (uint32_t a : all.attributes) EXPECT_EQ(a & QUORVEL_ATTRIBUTE_EXTRA, 0u);
  }
}

// Whether the listing of folder tells each entry's type (most file systems
// do; the host describes an entry of unknown type to learn it).
bool ListingTellsTypes(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool told = true;
  while (struct dirent* entry = readdir(dir)) told = told && entry->d_type != DT_UNKNOWN;
  closedir(dir);
  return told;
}

// A search for marked files: one check of the store file per call, however
// many files the call judges, and no host call for a file passed over by
// its name (the first FindFirst below cost 20 fstat, 20 statx and 20
// attribute reads); the files delivered, and the folder entered, are
// described as in any search.
TEST(FindWalk, FilteredSearchCallsTheHostOnlyForWhatItDelivers) {
  MountedVolume v;
  constexpr int kFiles = 20;
  for (int i = 0; i < kFiles; ++i) v.File("f" + std::to_string(i) + ".txt");
  v.File("sub.txt/f3.txt");
  SetStored(v.volume, "f7.txt", 0);  // a record, the bit clear
  if (!ListingTellsTypes(v.dir.linux_path())) GTEST_SKIP() << "the listing tells no types";

  EntryInfo info;
  uint32_t find = 0;
  HostCallCountReset();
  EXPECT_EQ(FindFirst(v.volume, "*.txt", QUORVEL_ATTRIBUTE_EXTRA, &info, &find),
            ERROR_NO_MORE_FILES);
  EXPECT_EQ(HostCallCount("fstat"), 1u);
  EXPECT_EQ(HostCallCount("statx"), 1u);  // sub.txt, entered
  EXPECT_EQ(HostCallCount("getxattrat") + HostCallCount("getxattr"), 1u);

  for (const char* name : {"f3.txt", "f12.txt", "sub.txt\\f3.txt"}) SetStored(v.volume, name, 1);
  HostCallCountReset();
  Walk marked = WalkAll(v.volume, "*.txt", QUORVEL_ATTRIBUTE_EXTRA);
  EXPECT_EQ(Sorted(marked.names), (Names{"f12.txt", "f3.txt", "sub.txt\\f3.txt"}));
  EXPECT_LE(HostCallCount("fstat"), 4u);  // a call per file, and the last
  EXPECT_EQ(HostCallCount("statx"), 4u);
  EXPECT_EQ(HostCallCount("getxattrat") + HostCallCount("getxattr"), 4u);
}

// A store file shorter than one record fails every lookup: the filtered
// search delivers nothing, the plain one is unaffected.
TEST(FindWalk, ShortStoreFiltersEverythingOut) {
  TempDir dir;
  WriteFile(dir.Linux("$XATTR"), "short");
  uint32_t hiddenSystem = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  ASSERT_EQ(DosAttributes(dir.Host("$XATTR").c_str(), 1, &hiddenSystem), 0u);
  WriteFile(dir.Linux("a.txt"), "x");
  uint32_t volume = 0;
  ASSERT_EQ(VolumeMount(dir.host_path().c_str(), 0, &volume), 0u);

  EXPECT_EQ(WalkAll(volume, "*.*", QUORVEL_ATTRIBUTE_EXTRA).end, ERROR_NO_MORE_FILES);
  EXPECT_EQ(WalkAll(volume, "*.*", 0).names, (Names{"a.txt"}));
  EXPECT_EQ(VolumeUnmount(volume), 0u);
}

// A file whose volume-relative name would not fit in 260 bytes is passed
// over; one a byte shorter is delivered.
TEST(FindWalk, SkipsFileWhoseRelativeNameIsTooLong) {
  MountedVolume v;
  // The level's host path (root, "\", dir, "\*.*") must still fit in 259.
  size_t room = 259 - v.dir.host_path().size() - 1 - 4;
  std::string part(room / 2 - 1, 'd');
  std::string deep = part + "\\" + part;
  std::string fits(259 - deep.size() - 1, 'f');      // a relative name of 259 bytes
  std::string tooLong(260 - deep.size() - 1, 'g');   // and one of 260
  v.File(deep + "\\" + fits);
  v.File(deep + "\\" + tooLong);

  Walk walk = WalkAll(v.volume, "*.*", 0);
  EXPECT_EQ(walk.end, ERROR_NO_MORE_FILES);
  EXPECT_EQ(walk.names, (Names{deep + "\\" + fits}));
}

}  // namespace
}  // namespace quorvel::test
