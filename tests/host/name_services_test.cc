// Name services: directories, renames and deletion with the results the
// layers above steer by.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "host/host_fixture.h"

namespace quorvel::test {
namespace {

using NameServicesTest = HostTest;

// The path is relative to the test's own folder, and Host() completes it. The result is the DOS
// error number, 0 for success.
struct PathCase {
  const char* path;
  uint32_t result;
};

TEST_F(NameServicesTest, IsDirectory) {
  Make("dir/file.txt");
  // A missing last component and a bad way to it differ: "none" is a file not found, while
  // "none\\deeper" is a path not found. An existing file asked about as a directory also gives the
  // path error.
  for (PathCase c : {PathCase{"dir", 0}, PathCase{"dir\\file.txt", ERROR_PATH_NOT_FOUND},
                     PathCase{"none", ERROR_FILE_NOT_FOUND},
                     PathCase{"none\\deeper", ERROR_PATH_NOT_FOUND}}) {
    EXPECT_EQ(DosIsDirectory(Host(c.path).c_str()), c.result) << c.path;
  }
  EXPECT_EQ(DosIsDirectory("Z:"), 0u);
  EXPECT_EQ(DosIsDirectory("Q:\\"), ERROR_PATH_NOT_FOUND);
}

TEST_F(NameServicesTest, MakeAndRemoveDirectories) {
  Make("full/file.txt");
  Make("file.txt");
  // The order matters: the first row makes "new", which "NEW" then meets in other case. A plain
  // file blocks the name just as a folder does.
  for (PathCase c : {PathCase{"new", 0}, PathCase{"NEW", ERROR_ALREADY_EXISTS},
                     PathCase{"file.txt", ERROR_ALREADY_EXISTS},
                     PathCase{"missing\\new", ERROR_PATH_NOT_FOUND}}) {
    EXPECT_EQ(DosMakeDirectory(Host(c.path).c_str()), c.result) << c.path;
  }
  // "New" removes the folder the first loop made, so this loop must come second.
  for (PathCase c : {PathCase{"full", ERROR_DIR_NOT_EMPTY},
                     PathCase{"file.txt", ERROR_PATH_NOT_FOUND},
                     PathCase{"missing", ERROR_FILE_NOT_FOUND}, PathCase{"New", 0}}) {
    EXPECT_EQ(DosRemoveDirectory(Host(c.path).c_str()), c.result) << c.path;
  }
  EXPECT_TRUE(Has("full/file.txt"));
  EXPECT_FALSE(Has("new"));
}

// Both names are host paths, but present is the Linux spelling and is checked after refused
// renames too.
struct RenameCase {
  const char* from;
  const char* to;
  uint32_t result;
  const char* present;  // where the file is afterwards
};

TEST_F(NameServicesTest, RenameRefusesExistingNamesAndMissingFolders) {
  // The rows share one folder and build on each other: a.txt becomes A.txt, then dir/moved.txt,
  // then Renamed/moved.txt. Moving or dropping a row changes what later ones find.
  const RenameCase cases[] = {
      {"a.txt", "b.txt", ERROR_ALREADY_EXISTS, "a.txt"},
      {"a.txt", "B.TXT", ERROR_ALREADY_EXISTS, "a.txt"},
      {"a.txt", "missing\\a.txt", ERROR_PATH_NOT_FOUND, "a.txt"},
      {"missing.txt", "c.txt", ERROR_FILE_NOT_FOUND, "a.txt"},
      {"a.txt", "a.txt", 0, "a.txt"},
      {"A.TXT", "A.txt", 0, "A.txt"},  // the same name in other case
      {"a.TXT", "DIR\\moved.txt", 0, "dir/moved.txt"},
      {"dir", "Renamed", 0, "Renamed/moved.txt"},
  };
  Make("a.txt", "A");
  Make("b.txt", "B");
  MakeDir("dir");
  for (const RenameCase& c : cases) {
    EXPECT_EQ(DosRename(Host(c.from).c_str(), Host(c.to).c_str()), c.result)
        << c.from << " -> " << c.to;
    EXPECT_TRUE(Has(c.present)) << c.present;
  }
  EXPECT_EQ(ReadFile(Linux("Renamed/moved.txt")), "A");
  EXPECT_EQ(ReadFile(Linux("b.txt")), "B");
  // Just b.txt and Renamed are left, so no rename left a second name behind.
  EXPECT_EQ(ListInOrder(dir_.linux_path()).size(), 2u);
}

TEST_F(NameServicesTest, RenameAcrossFileSystemsIsRefused) {
  // mkdtemp writes the final name into this array, so it cannot be a constant string.
  char pattern[] = "/dev/shm/quorvel-host-XXXXXX";
  if (mkdtemp(pattern) == nullptr) GTEST_SKIP() << "no /dev/shm";
  struct stat here;
  struct stat there;
  ASSERT_EQ(stat(dir_.linux_path().c_str(), &here), 0);
  ASSERT_EQ(stat(pattern, &there), 0);
  // Within one file system the rename could succeed, so there is nothing to test. The skip returns
  // at once, hence the rmdir before it.
  if (here.st_dev == there.st_dev) {
    rmdir(pattern);
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  Make("a.txt", "A");
  std::string target = HostPathOf(std::string(pattern) + "/a.txt");
  EXPECT_EQ(DosRename(Host("a.txt").c_str(), target.c_str()), ERROR_NOT_SAME_DEVICE);
  EXPECT_TRUE(Has("a.txt"));
  rmdir(pattern);
}

TEST_F(NameServicesTest, DeleteErasesOneFileAndNothingElse) {
  Make("dir/x.txt", "x");
  Make("*");  // a name, never a pattern
  Make("keep.txt");
  // "*.txt" must miss although keep.txt would match it as a pattern, and "*" comes last to erase
  // just the file of that name.
  for (PathCase c : {PathCase{"dir", ERROR_ACCESS_DENIED},
                     PathCase{"dir\\none.txt", ERROR_FILE_NOT_FOUND},
                     PathCase{"none\\x.txt", ERROR_PATH_NOT_FOUND}, PathCase{"*.txt", ERROR_FILE_NOT_FOUND},
                     PathCase{"DIR\\X.TXT", 0}, PathCase{"*", 0}}) {
    EXPECT_EQ(DosDelete(Host(c.path).c_str()), c.result) << c.path;
  }
  EXPECT_FALSE(Has("dir/x.txt"));
  EXPECT_TRUE(Has("dir"));
  EXPECT_TRUE(Has("keep.txt"));
  EXPECT_EQ(DosDelete("Y:"), ERROR_ACCESS_DENIED);
}

// The name services may be called while their caller holds the DOS-call
// lock already, as a volume's operations do around several calls.
TEST_F(NameServicesTest, RunInsideTheDosCallLock) {
  MakeDir("dir");
  LockHandle lock = DosCallLock();
  ASSERT_NE(lock, 0u);
  // A service that waited here for its own caller would hang the test, not fail it.
  LockEnter(lock);
  EXPECT_EQ(DosIsDirectory(Host("dir").c_str()), 0u);
  EXPECT_EQ(DosRemoveDirectory(Host("dir").c_str()), 0u);
  LockLeave(lock);
}

}  // namespace
}  // namespace quorvel::test
