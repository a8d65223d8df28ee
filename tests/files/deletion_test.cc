// Deletion into DELETED\: moves, replacement of a kept copy, erasure from the
// folder, the space count and its agreement with a fresh count, and the
// paths too long to keep.
#include "files/deletion.h"

#include <filesystem>
#include <string>
#include <vector>

#include "files/files_fixture.h"

namespace quorvel::test {
namespace {

class DeletionTest : public VolumeTest {
 protected:
  uint32_t FreshCount() {
    uint32_t count = 0xDEADBEEF;
    EXPECT_EQ(TallyDeleted(volume_, &count), 0u);
    return count;
  }

  uint64_t SizeOf(const std::string& relative) const {
    return std::filesystem::file_size(Linux(relative));
  }
};

TEST(DeletedPathTest, OnlyABackslashAfterDeletedCounts) {
  EXPECT_EQ(IsInDeleted("DELETED\\a.txt"), 1u);
  EXPECT_EQ(IsInDeleted("deleted\\a.txt"), 1u);
  EXPECT_EQ(IsInDeleted("DELETED\\"), 1u);
  EXPECT_EQ(IsInDeleted("DELETED/a.txt"), 0u);
  EXPECT_EQ(IsInDeleted("DELETED"), 0u);
  EXPECT_EQ(IsInDeleted("DELETEDX\\a.txt"), 0u);

  char out[260] = "untouched";
  std::string longest(251, 'p');
  ASSERT_EQ(MakeDeletedPath(longest.c_str(), out), 1u);
  EXPECT_EQ(std::string(out), "DELETED\\" + longest);
  EXPECT_EQ(MakeDeletedPath(std::string(252, 'p').c_str(), out), 0u);
  EXPECT_EQ(std::string(out), "DELETED\\" + longest);
}

TEST_F(DeletionTest, DeletingAgainReplacesTheKeptCopy) {
  Make("docs/a.txt", std::string(3000, '1'));
  ASSERT_EQ(NameDelete(volume_, "docs\\a.txt"), 0u);
  EXPECT_FALSE(Has("docs/a.txt"));
  EXPECT_EQ(SizeOf("DELETED/docs/a.txt"), 3000u);
  EXPECT_EQ(DeletedKb(), 3u);

  Make("docs/a.txt", std::string(1000, '2'));
  ASSERT_EQ(NameDelete(volume_, "docs\\a.txt"), 0u);
  EXPECT_FALSE(Has("docs/a.txt"));
  EXPECT_EQ(SizeOf("DELETED/docs/a.txt"), 1000u);
  EXPECT_EQ(DeletedKb(), 1u);
  EXPECT_EQ(FreshCount(), 1u);
}

TEST_F(DeletionTest, DeletingInsideDeletedErases) {
  for (const char* spelling : {"DELETED\\docs\\a.txt", "deleted\\docs\\a.txt"}) {
    SCOPED_TRACE(spelling);
    Make("docs/a.txt", std::string(2000, 'a'));
    ASSERT_EQ(NameDelete(volume_, "docs\\a.txt"), 0u);
    ASSERT_EQ(DeletedKb(), 2u);
    EXPECT_EQ(NameDelete(volume_, spelling), 0u);
    EXPECT_FALSE(Has("DELETED/docs/a.txt"));
    EXPECT_EQ(DeletedKb(), 0u);
  }
  EXPECT_TRUE(Has("DELETED/docs"));  // folders stay
}

TEST_F(DeletionTest, ForwardSlashPathIsKeptUnderADeletedPathOfItsOwn) {
  Make("DELETED/x.txt", std::string(600, 'x'));
  ASSERT_EQ(NameDelete(volume_, "DELETED/x.txt"), 0u);
  EXPECT_FALSE(Has("DELETED/x.txt"));
  EXPECT_TRUE(Has("DELETED/DELETED/x.txt"));
  EXPECT_EQ(DeletedKb(), 1u);
}

TEST_F(DeletionTest, SpaceIsCountedInRoundedKilobytes) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 0}, {511, 0}, {512, 1}, {1535, 1}, {1536, 2}, {4096, 4},
  };
  uint32_t expected = 0;
  for (const auto& [size, units] : cases) {
    SCOPED_TRACE(size);
    std::string name = "f" + std::to_string(size) + ".bin";
    Make(name, std::string(size, 's'));
    ASSERT_EQ(NameDelete(volume_, name.c_str()), 0u);
    expected += units;
    EXPECT_EQ(DeletedKb(), expected);
  }
  EXPECT_EQ(FreshCount(), expected);
}

// Sizes whose count would overflow 32-bit signed arithmetic: the delete and
// a fresh count agree on them. The files are sparse.
TEST_F(DeletionTest, LargestSizesCountTheSameAsAFreshCount) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0x7FFFFE00u, 0x200000u},  // 2^31 - 512
      {0xFFFFFFFFu, 0x400000u},
  };
  uint32_t expected = 0;
  for (const auto& [size, units] : cases) {
    SCOPED_TRACE(size);
    std::string name = "big" + std::to_string(size) + ".bin";
    Make(name, "");
    std::filesystem::resize_file(Linux(name), size);
    ASSERT_EQ(NameDelete(volume_, name.c_str()), 0u);
    expected += units;
    EXPECT_EQ(DeletedKb(), expected);
  }
  EXPECT_EQ(FreshCount(), expected);
  ASSERT_EQ(NameDelete(volume_, "DELETED\\big4294967295.bin"), 0u);
  EXPECT_EQ(DeletedKb(), 0x200000u);
}

TEST_F(DeletionTest, WhatCannotBeOpenedIsNotDeleted) {
  Make("docs/a.txt", "a");
  const std::pair<const char*, uint32_t> cases[] = {
      {"missing.txt", ERROR_FILE_NOT_FOUND},
      {"docs", ERROR_ACCESS_DENIED},  // a directory
      {"$XATTR", ERROR_SHARING_VIOLATION},  // the mounted store
  };
  for (const auto& [path, result] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(NameDelete(volume_, path), result);
  }
  EXPECT_FALSE(Has("DELETED"));
  EXPECT_TRUE(Has("docs/a.txt"));
  EXPECT_TRUE(Has("$xattr"));
  EXPECT_EQ(DeletedKb(), 0u);
}

// A read-only copy in DELETED\ cannot be erased: its own deletion fails and
// keeps its units, and a newer file of that path, which cannot take its
// place, stays where it was with the move's refusal. The count still
// matches the folder.
TEST_F(DeletionTest, RefusedErasureKeepsTheFileAndItsUnits) {
  Make("docs/a.txt", std::string(2000, 'a'));
  ASSERT_EQ(NameDelete(volume_, "docs\\a.txt"), 0u);
  uint32_t readOnly = 0x01;
  ASSERT_EQ(DosAttributes(dir_.Host("DELETED\\docs\\a.txt").c_str(), 1, &readOnly), 0u);

  EXPECT_EQ(NameDelete(volume_, "DELETED\\docs\\a.txt"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SizeOf("DELETED/docs/a.txt"), 2000u);
  EXPECT_EQ(DeletedKb(), 2u);

  Make("docs/a.txt", std::string(1000, 'b'));
  EXPECT_EQ(NameDelete(volume_, "docs\\a.txt"), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(SizeOf("docs/a.txt"), 1000u);
  EXPECT_EQ(SizeOf("DELETED/docs/a.txt"), 2000u);
  EXPECT_EQ(DeletedKb(), 2u);
  EXPECT_EQ(FreshCount(), 2u);
}

// A volume rooted at drive Q: itself ("Q:"), so that relative paths of up to
// 256 characters resolve and the limits of the DELETED paths show.
class ShortRootTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(VolumeMount("Q:\\", 0, &volume_), 0u); }
  void TearDown() override {
    EXPECT_EQ(VolumeUnmount(volume_), 0u);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(shortDrive.q.linux_path())) {
      std::filesystem::remove_all(entry.path(), ec);
    }
  }

  std::string Linux(std::string relative) const {
    for (char& c : relative) {
      if (c == '\\') c = '/';
    }
    return shortDrive.q.linux_path() + "/" + relative;
  }

  uint32_t volume_ = 0;
};

TEST_F(ShortRootTest, PathsWhoseDeletedFormDoesNotFitAreErasedAtOnce) {
  struct Case {
    uint32_t length;
    bool kept;
  };
  // "Q:\" + "DELETED\" + the path must stay within 259 characters.
  const Case cases[] = {{248, true}, {249, false}, {251, false}, {252, false}, {256, false}};
  uint32_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string path = std::string(200, 'd') + "\\" + std::string(c.length - 201, 'f');
    std::filesystem::create_directories(Linux(std::string(200, 'd')));
    WriteFile(Linux(path), std::string(1000, 'x'));
    ASSERT_EQ(NameDelete(volume_, path.c_str()), 0u);
    EXPECT_FALSE(Exists(Linux(path)));
    EXPECT_EQ(Exists(Linux("DELETED\\" + path)), c.kept);
    if (c.kept) ++expected;
    std::shared_ptr<Volume> volume = VolumeFind(volume_);
    EXPECT_EQ(volume->deletedKb.load(), expected);
  }
}

}  // namespace
}  // namespace quorvel::test
