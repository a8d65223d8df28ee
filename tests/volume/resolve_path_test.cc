// Path resolution and the finding of live volume records by handle.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "host/faults.h"
#include "volume/volume.h"

namespace quorvel {
namespace {

// A volume record holding root, pinned as a mount would pin it.
std::shared_ptr<Volume> MakeVolume(const std::string& root) {
  // The block is longer than the record by the root's length plus its terminator, so the copy into
  // root at the end fits whatever length a test passes.
  void* block = MemAlloc(sizeof(Volume) + root.size() + 1);
  Volume* volume = new (block) Volume;
  volume->signature = VOLUME_SIGNATURE;
  volume->next = nullptr;
  volume->refCount = 1;
  volume->store = 0;
  volume->lock = 0;
  volume->deletedKb = 0;
  volume->handle = 0;
  std::memcpy(volume->root, root.c_str(), root.size() + 1);
  return PinRecord(volume);
}

struct Resolved {
  uint32_t result;
  std::string path;
};

// The buffer is larger than any size these tests pass, so the limit under test is the size
// argument and not the array. On failure the buffer is not read, and path comes back empty.
Resolved Resolve(const std::string& root, const std::string& relative, uint32_t size = 260) {
  std::shared_ptr<Volume> volume = MakeVolume(root);
  char buffer[300];
  uint32_t result = ResolvePath(volume.get(), relative.c_str(), buffer, size);
  return {result, result == 0 ? std::string(buffer) : std::string()};
}

TEST(ResolvePath, JoinsRootAndRelativePath) {
  struct Case {
    std::string root;
    std::string relative;
    const char* expected;
  } cases[] = {
      {"C:\\VOLS\\A", "docs\\a.txt", "C:\\VOLS\\A\\docs\\a.txt"},
      {"C:", "$XATTR", "C:\\$XATTR"},
      {"C:\\VOLS\\", "x", "C:\\VOLS\\x"},  // no second separator
      {"", "a\\b", "a\\b"},                // an empty root gets none
      {"C:\\V", "", "C:\\V\\"},
      // Passed as written: a leading separator, ".", doubled separators,
      // and names that only contain dots.
      {"C:\\V", "\\x", "C:\\V\\\\x"},
      {"C:\\V", ".\\a\\\\b/c", "C:\\V\\.\\a\\\\b/c"},
      {"C:\\V", "...\\..a\\a..\\.a", "C:\\V\\...\\..a\\a..\\.a"},
  };
  for (const Case& c : cases) {
    Resolved got = Resolve(c.root, c.relative);
    EXPECT_EQ(got.result, 0u) << c.root << " + " << c.relative;
    EXPECT_EQ(got.path, c.expected);
  }
}

TEST(ResolvePath, JoinedPathMustFitInTheBuffer) {
  // 3 + 247 gives a root of 250 characters. With the separator and 8 more the path has 259, which
  // with its terminator just fills 260; a ninth character no longer fits. Likewise "C:\V" with an
  // empty relative path needs 4 + 1 + 1 = 6 bytes, so a size of 5 fails.
  const std::string root250 = "C:\\" + std::string(247, 'r');
  struct Case {
    std::string root;
    std::string relative;
    uint32_t size;
    uint32_t expected;
  } cases[] = {
      {root250, std::string(8, 'x'), 260, 0},  // 259 characters in all
      {root250, std::string(9, 'x'), 260, ERROR_FILE_NOT_FOUND},
      {std::string(259, 'r'), "", 260, ERROR_FILE_NOT_FOUND},
      {std::string(260, 'r'), "", 260, ERROR_FILE_NOT_FOUND},
      {"C:\\V", "", 5, ERROR_FILE_NOT_FOUND},
      {"C:\\V", "", 6, 0},
      {"C:\\V", std::string(100000, 'x'), 260, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Resolve(c.root, c.relative, c.size).result, c.expected)
        << c.root.size() << " + " << c.relative.size() << " in " << c.size;
  }
  EXPECT_EQ(Resolve(root250, std::string(8, 'x')).path.size(), 259u);
}

// A component that is exactly ".." is refused wherever it stands, even in "a\..", which would end
// at the root itself. Both slashes separate components here, and a colon is refused at any
// position.
TEST(ResolvePath, RefusesPathsThatLeaveTheVolume) {
  const char* cases[] = {
      "..",         "..\\..\\etc\\passwd", "a\\..\\..", "a/../b", "\\..",   "a\\..",
      "../x",       "C:\\x",               "C:x",      "x:",     "a\\b:c", "a/c:",
      "..\\$XATTR",
  };
  std::shared_ptr<Volume> volume = MakeVolume("C:\\VOLS\\A");
  // Reset after the record is made, so the count covers the loop alone: zero at the end shows that
  // each refusal came from the text, without asking the host.
  HostCallCountReset();
  for (const char* relative : cases) {
    char buffer[260];
    EXPECT_EQ(ResolvePath(volume.get(), relative, buffer, sizeof buffer), ERROR_ACCESS_DENIED)
        << relative;
  }
  EXPECT_EQ(HostCallCount("*"), 0u);
}

TEST(VolumeFind, OnlyLiveVolumesAreFound) {
  std::shared_ptr<Volume> volume = MakeVolume("C:\\V");
  uint32_t handle = HandleIssue(VOLUME_SIGNATURE, volume);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(VolumeFind(handle).get(), volume.get());
  EXPECT_EQ(VolumeFind(0), nullptr);
  EXPECT_EQ(VolumeFind(handle + 1), nullptr);

  // The same record under a second signature: the lookup must check the kind a handle was issued
  // for, not just that it exists.
  uint32_t fileKind = HandleIssue(FILE_SIGNATURE, volume);
  EXPECT_EQ(VolumeFind(fileKind), nullptr);  // a handle of another kind

  // The handle is still issued and the record still alive here, so only the cleared signature can
  // make the lookup fail.
  volume->signature = 0;  // unmounted, still pinned
  EXPECT_EQ(VolumeFind(handle), nullptr);
  HandleRelease(handle);
  HandleRelease(fileKind);
}

}  // namespace
}  // namespace quorvel
