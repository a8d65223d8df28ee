// Names: every component is found without regard to case, the exact
// spelling wins, new names keep the spelling given, and no path climbs above
// its drive's directory.
#include <string>

#include "host/host_fixture.h"

namespace quorvel::test {
namespace {

using NamesTest = HostTest;

std::string Contents(HostHandle file) {
  char buffer[64];
  uint32_t done = 0;
  EXPECT_EQ(HostRead(file, buffer, 0, sizeof(buffer), &done), 0u);
  EXPECT_EQ(HostClose(file), 0u);
  return std::string(buffer, done);
}

TEST_F(NamesTest, ComponentsAreFoundWhateverTheirCase) {
  Make("Dir/Sub/File.txt", "found");
  for (const char* path : {"Dir\\Sub\\File.txt", "dir\\SUB\\file.TXT", "DIR/sub/FILE.txt",
                           "dIr\\.\\Sub\\..\\sub\\fILE.txt"}) {
    EXPECT_EQ(Contents(Open(path, 0, 0x01)), "found") << path;
  }
  struct Case {
    const char* path;
    uint32_t result;
  };
  for (Case c : {Case{"DIR\\SUB", 0}, Case{"dir\\sub\\file.txt", ERROR_PATH_NOT_FOUND},
                 Case{"dir\\sub\\none", ERROR_FILE_NOT_FOUND},
                 Case{"dir\\none\\file.txt", ERROR_PATH_NOT_FOUND},
                 Case{"dir\\sub\\file.txt\\x", ERROR_PATH_NOT_FOUND}}) {
    EXPECT_EQ(DosIsDirectory(Host(c.path).c_str()), c.result) << c.path;
  }
}

// Of names that fold alike the exact one wins, else the first listed.
TEST_F(NamesTest, ExactSpellingWinsOverFoldedOnes) {
  Make("same.txt", "lower");
  Make("SAME.TXT", "upper");
  EXPECT_EQ(Contents(Open("same.txt", 0, 0x01)), "lower");
  EXPECT_EQ(Contents(Open("SAME.TXT", 0, 0x01)), "upper");
  std::string first = ListInOrder(dir_.linux_path()).front();
  EXPECT_EQ(Contents(Open("Same.Txt", 0, 0x01)), first == "same.txt" ? "lower" : "upper");
}

TEST_F(NamesTest, NewNamesKeepTheSpellingGiven) {
  MakeDir("Dir");
  EXPECT_EQ(HostClose(Open("DIR\\NewFile.TXT", 2, 0x10)), 0u);
  EXPECT_EQ(DosMakeDirectory(Host("dir\\NewDir").c_str()), 0u);
  EXPECT_EQ(ListInOrder(Linux("Dir")).size(), 2u);
  EXPECT_TRUE(Has("Dir/NewFile.TXT"));
  EXPECT_TRUE(Has("Dir/NewDir"));

  // An existing name in other case is that name, never a second one.
  HostHandle handle = 0;
  uint32_t taken = 0;
  EXPECT_EQ(HostOpen(Host("dir\\newfile.txt").c_str(), 2, 0x10, 0, &handle, &taken),
            ERROR_FILE_EXISTS);
  handle = Open("dir\\NEWFILE.txt", 2, 0x12);
  EXPECT_EQ(HostClose(handle), 0u);
  EXPECT_EQ(DosMakeDirectory(Host("DIR\\NEWDIR").c_str()), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(ListInOrder(Linux("Dir")).size(), 2u);
}

TEST_F(NamesTest, NoPathClimbsAboveItsDrive) {
  Make("inside.txt", "in");
  struct Case {
    const char* path;
    uint32_t result;
  };
  for (Case c : {Case{"Y:\\..", ERROR_PATH_NOT_FOUND}, Case{"Y:\\a\\..\\..", ERROR_PATH_NOT_FOUND},
                 Case{"Z:\\..\\tmp", ERROR_PATH_NOT_FOUND}, Case{"Y:\\.\\.", 0},
                 Case{"y:", 0}, Case{"Y:\\x\\..", 0}}) {
    EXPECT_EQ(DosIsDirectory(c.path), c.result) << c.path;
  }
  char linux[4096];
  ASSERT_EQ(QuorvelLinuxPathFromHost("Y:\\a\\..\\b", linux, sizeof(linux)), 0u);
  EXPECT_EQ(std::string(linux), driveY.y.linux_path() + "/b");
}

}  // namespace
}  // namespace quorvel::test
