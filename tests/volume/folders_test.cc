// Volume folders on real directories: creation with its store and read-only
// mark, and the directory routines (removal: destroy_test.cc).
#include <errno.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "host/faults.h"
#include "host/host.h"
#include "store/store_check.h"
#include "support/temp_dir.h"
#include "volume/attribute_helpers.h"
#include "volume/folders.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

// Runs VolumeCreate and the path and attribute helpers beneath it against real directories. A test
// works in its own temporary folder: it hands a routine the host spelling of a path, then looks at
// the outcome through the Linux spelling of the same place or through the DOS attributes. Success
// is 0 and a refusal is a Windows error code, so the checks after a refusal look for what was left
// behind.
size_t EntryCount(const std::string& linuxDir) {
  size_t n = 0;
  // The iterator leaves out "." and ".." and does not descend, so a folder with one file and one
  // subfolder counts 2 whatever the subfolder holds.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(linuxDir)) ++n;
  return n;
}

class FoldersTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early, so a fault still armed cannot fire in the next
  // test.
  void TearDown() override { HostFaultClear(); }

  // A host path below the temporary folder of exactly length characters.
  std::string HostPathOfLength(size_t length) const {
    // The separator counts towards the length. The length must be at least this prefix, since the
    // subtraction is unsigned and would wrap; with a prefix of 40, asking for 252 adds 212
    // letters.
    std::string path = dir_.host_path() + "\\";
    return path + std::string(length - path.size(), 'v');
  }

  TempDir dir_;
};

TEST_F(FoldersTest, CreateMakesMissingParentsAnEmptyStoreAndTheReadOnlyMark) {
  const std::string folder = dir_.Host("VOLS\\ALPHA");
  ASSERT_EQ(VolumeCreate(folder.c_str(), 0xDEAD), 0u);
  EXPECT_TRUE(fs::is_directory(dir_.Linux("VOLS/ALPHA")));
  EXPECT_EQ(EntryCount(dir_.Linux("VOLS/ALPHA")), 1u);
  // A new store is its header alone, 276 zero bytes. It is created under the lower-case name,
  // while the host path below finds it in upper case.
  EXPECT_EQ(ReadFile(dir_.Linux("VOLS/ALPHA/$xattr")), std::string(276, '\0'));
  // The mask 0x27 keeps read-only, hidden, system and archive. The store must be hidden and system
  // (0x02 + 0x04) but not read-only.
  EXPECT_EQ(Attributes(folder + "\\$XATTR") & 0x27, 0x06u);
  // Directory (0x10) plus read-only (0x01). The mark goes on the volume folder only; the parent
  // made on the way stays without it.
  EXPECT_EQ(Attributes(folder), 0x11u);
  EXPECT_EQ(Attributes(dir_.Host("VOLS")) & 0x01, 0u);
}

TEST_F(FoldersTest, CreateOnExistingFolderKeepsFilesAndEmptiesTheStore) {
  fs::create_directories(dir_.Linux("V/sub"));
  WriteFile(dir_.Linux("V/keep.txt"), "kept");
  WriteFile(dir_.Linux("V/sub/x"), "x");
  // Longer than the 276-byte header on purpose: a store that was overwritten but not cut short
  // would keep 324 bytes of 'j' at its end.
  WriteFile(dir_.Linux("V/$XATTR"), std::string(600, 'j'));
  const std::string folder = dir_.Host("V");
  ASSERT_EQ(VolumeCreate(folder.c_str(), 0), 0u);
  EXPECT_EQ(ReadFile(dir_.Linux("V/keep.txt")), "kept");
  EXPECT_EQ(ReadFile(dir_.Linux("V/sub/x")), "x");
  EXPECT_EQ(ReadFile(dir_.Linux("V/$XATTR")), std::string(276, '\0'));
  EXPECT_EQ(EntryCount(dir_.Linux("V")), 3u);  // the old store replaced, not joined

  // Again, now that the folder is read-only.
  WriteFile(dir_.Linux("V/$XATTR"), std::string(600, 'j'));
  ASSERT_EQ(VolumeCreate(folder.c_str(), 0), 0u);
  EXPECT_EQ(ReadFile(dir_.Linux("V/$XATTR")), std::string(276, '\0'));
  StoreCheckReport report;
  // The zeroed header must also pass the store's own check, not just have the right size.
  ASSERT_EQ(StoreCheck(folder.c_str(), &report), 0u);
  EXPECT_EQ(report.status, StoreCheckStatus::kClean);
}

TEST_F(FoldersTest, CreateRefusals) {
  WriteFile(dir_.Linux("FILE"), "");
  EXPECT_EQ(VolumeCreate(dir_.Host("FILE\\V").c_str(), 0), ERROR_ALREADY_EXISTS);
  // The same name under a missing parent is no obstacle: B is made, then the folder FILE inside
  // it. Only an existing file in the way causes the refusal, as a parent above or as the last
  // component below.
  EXPECT_EQ(VolumeCreate(dir_.Host("B\\FILE").c_str(), 0), 0u);
  EXPECT_EQ(VolumeCreate(dir_.Host("FILE").c_str(), 0), ERROR_ALREADY_EXISTS);

  // The store's path must fit: a folder of 252 characters is the longest.
  const std::string longest = HostPathOfLength(252);
  // "\$XATTR" adds 7 characters: 252 + 7 = 259, which with the terminating null fills 260. With
  // 253 the null no longer fits.
  const std::string tooLong = HostPathOfLength(253);
  EXPECT_EQ(VolumeCreate(tooLong.c_str(), 0), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(VolumeCreate(std::string(400, 'x').c_str(), 0), ERROR_FILENAME_EXCED_RANGE);
  // Must be counted before the longest folder is created, which adds a third entry.
  EXPECT_EQ(EntryCount(dir_.linux_path()), 2u);  // FILE and B: nothing made by the refusals
  EXPECT_EQ(VolumeCreate(longest.c_str(), 0), 0u);
}

TEST_F(FoldersTest, CreateFailuresAfterTheDirectories) {
  // The store cannot be made (a directory holds its name): the directories
  // stay, without the mark.
  const std::string first = dir_.Host("P\\V1");
  fs::create_directories(dir_.Linux("P/V1/$xattr"));
  EXPECT_EQ(VolumeCreate(first.c_str(), 0), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Attributes(first) & 0x01, 0u);

  // The header write fails: that error, and the folder is marked all the same.
  const std::string second = dir_.Host("P\\V2");
  // The first pwrite fails with ENOSPC, which comes back as ERROR_DISK_FULL. The fault is cleared
  // before the attributes are read, so that the check itself runs undisturbed.
  ASSERT_TRUE(HostFaultArm("pwrite", 1, ENOSPC));
  EXPECT_EQ(VolumeCreate(second.c_str(), 0), ERROR_DISK_FULL);
  HostFaultClear();
  EXPECT_EQ(Attributes(second) & 0x01, 0x01u);
}

TEST_F(FoldersTest, MakeParentPathMakesTheDirectoriesAboveTheLastComponent) {
  // The last component is never made, and a trailing separator makes that component empty: "D\E\"
  // therefore creates E, while "A\B\C.TXT" stops at B. A path without a separator has no parent
  // and is refused.
  struct Case {
    std::string path;
    uint32_t result;
    const char* lastMade;  // relative to the folder; null: nothing to check
    const char* notMade;
  } cases[] = {
      {dir_.Host("A\\B\\C.TXT"), 0, "A/B", "A/B/C.TXT"},
      {dir_.Host("D\\E\\"), 0, "D/E", nullptr},  // a trailing separator
      {"Z:" + dir_.linux_path() + "/F/G/h.txt", 0, "F/G", "F/G/h.txt"},  // forward slashes
      {dir_.Host("H\\\\I\\j"), 0, "H/I", nullptr},  // a doubled separator
      {"NAME", ERROR_PATH_NOT_FOUND, nullptr, nullptr},
      {"", ERROR_PATH_NOT_FOUND, nullptr, nullptr},
      {"Z:\\NAME.TXT", 0, nullptr, nullptr},  // the parent is a drive root
  };
  // The routine takes a writable buffer, so the loop needs a non-const reference, and the copy in
  // before shows that the caller gets the text back unchanged.
  for (Case& c : cases) {
    const std::string before = c.path;
    EXPECT_EQ(MakeParentPath(c.path.data()), c.result) << before;
    EXPECT_EQ(c.path, before) << "restored";
    if (c.lastMade) {
      EXPECT_TRUE(fs::is_directory(dir_.Linux(c.lastMade))) << before;
    }
    if (c.notMade) {
      EXPECT_FALSE(Exists(dir_.Linux(c.notMade))) << before;
    }
  }
  // Z: stands for "/", so a last component made by mistake in the drive root case would appear
  // here.
  EXPECT_FALSE(Exists("/NAME.TXT"));
}

TEST_F(FoldersTest, MakePathStopsAtAFileInTheWay) {
  fs::create_directories(dir_.Linux("A"));
  WriteFile(dir_.Linux("A/FILE.TXT"), "data");
  std::string path = dir_.Host("A\\FILE.TXT\\B");
  // MakePath also makes the last component, so a file halfway along the path stops it with the
  // same error as VolumeCreate gives.
  EXPECT_EQ(MakePath(path.data()), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(ReadFile(dir_.Linux("A/FILE.TXT")), "data");

  std::string made = dir_.Host("N1\\N2\\N3");
  EXPECT_EQ(MakePath(made.data()), 0u);
  EXPECT_TRUE(fs::is_directory(dir_.Linux("N1/N2/N3")));
  EXPECT_EQ(MakePath(made.data()), 0u);  // all there already

  std::string root = "Z:";
  // A bare drive has no component to make and counts as success, with or without its separator.
  EXPECT_EQ(MakePath(root.data()), 0u);
  std::string rootWithSeparator = "Z:\\";
  EXPECT_EQ(MakePath(rootWithSeparator.data()), 0u);
}

TEST_F(FoldersTest, PathJoinWritesOneSeparatorAndRefusesWhatDoesNotFit) {
  // The output holds 260 characters with the null. "C:\A" and a name of 254 give 4 + 1 + 254 =
  // 259, which fits; a name of 255 does not. A directory of 259 is refused even with an empty
  // name, because the separator still has to be added.
  struct Case {
    std::string dir;
    std::string name;
    uint32_t result;
    std::string expected;
  } cases[] = {
      {"C:\\", "X", 0, "C:\\X"},
      {"C:\\A", "X", 0, "C:\\A\\X"},
      {"C:\\A", std::string(254, 'n'), 0, "C:\\A\\" + std::string(254, 'n')},  // 259
      {"C:\\A", std::string(255, 'n'), ERROR_FILENAME_EXCED_RANGE, "untouched"},
      {std::string(259, 'd'), "", ERROR_FILENAME_EXCED_RANGE, "untouched"},
  };
  for (const Case& c : cases) {
    // The preset text shows that a refused join writes nothing to the buffer.
    char out[260] = "untouched";
    EXPECT_EQ(PathJoin(c.dir.c_str(), c.name.c_str(), out), c.result) << c.dir;
    EXPECT_EQ(std::string(out), c.expected);
  }
}

TEST_F(FoldersTest, SetReadOnlyKeepsTheOtherAttributes) {
  WriteFile(dir_.Linux("f"), "");
  const std::string file = dir_.Host("f");
  SetAttributes(file, 0x06);
  // Any nonzero flag sets just the read-only bit: 0x06 becomes 0x07 here, and zero below brings
  // back 0x06.
  ASSERT_EQ(SetReadOnly(file.c_str(), 7), 0u);
  EXPECT_EQ(Attributes(file) & 0x27, 0x07u);
  ASSERT_EQ(SetReadOnly(file.c_str(), 0), 0u);
  EXPECT_EQ(Attributes(file) & 0x27, 0x06u);
  EXPECT_EQ(SetReadOnly(dir_.Host("missing").c_str(), 1), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace quorvel::test
