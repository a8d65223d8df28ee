// The life of a search handle: what it refuses, what closing it releases,
// how it behaves after a failure or after its volume's last unmount, and
// that no failure of the host leaves anything open.
#include <atomic>
#include <cerrno>
#include <thread>

#include "find/find_fixture.h"
#include "host/faults.h"
#include "host/host.h"

namespace quorvel::test {
namespace {

// Levels from the folder down to the one listed by the handle's top level.
int Depth(uint32_t find) {
  std::shared_ptr<FindHandle> handle = FindFind(find);
  if (!handle) return -1;
  int depth = 0;
  for (FindLevel* level = handle->stack; level != nullptr; level = level->next) ++depth;
  return depth;
}

size_t OpenDescriptors() { return ListInOrder("/proc/self/fd").size(); }

TEST(FindHandle, RefusesWhatIsNotAnOpenSearch) {
  MountedVolume v;
  v.File("a.txt");
  EntryInfo info;
  uint32_t find = 77;
  EXPECT_EQ(FindFirst(0, "*.*", 0, &info, &find), ERROR_INVALID_HANDLE);
  EXPECT_EQ(find, 77u);
  EXPECT_EQ(FindNext(0), ERROR_INVALID_HANDLE);
  EXPECT_EQ(FindClose(0), ERROR_INVALID_HANDLE);
  EXPECT_EQ(FindNext(v.volume), ERROR_INVALID_HANDLE);  // a volume is not a search
  EXPECT_EQ(FindClose(v.volume), ERROR_INVALID_HANDLE);

  std::string tooLong(260, 'p');
  EXPECT_EQ(FindFirst(v.volume, tooLong.c_str(), 0, &info, &find), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(find, 0u);
}

// A handle three levels deep: closing it closes three host searches, and the
// value is dead afterwards.
TEST(FindHandle, CloseReleasesEveryLevel) {
  MountedVolume v;
  v.File("a/b/f1.txt");
  v.File("a/b/f2.txt");
  EntryInfo info;
  uint32_t find = 0;
  ASSERT_EQ(FindFirst(v.volume, "*.*", 0, &info, &find), 0u);
  EXPECT_EQ(std::string(info.name).substr(0, 5), "a\\b\\f");
  EXPECT_EQ(Depth(find), 3);

  HostCallCountReset();
  EXPECT_EQ(FindClose(find), 0u);
  EXPECT_EQ(HostCallCount("closedir"), 3u);
  EXPECT_EQ(FindNext(find), ERROR_INVALID_HANDLE);
  EXPECT_EQ(FindClose(find), ERROR_INVALID_HANDLE);
}

// After a failure other than the end of the search, the handle repeats that
// failure without asking the host again, and still closes. A level that
// cannot be allocated leaves the stack and the pattern as they were.
TEST(FindHandle, FailureRepeatsUntilClosed) {
  struct Case {
    const char* what;
    std::string directory;  // listed after the first file
    const char* fault;      // armed after the first file, or null
    int error;
    uint32_t expected;      // 0: any failure other than 18
    int depth;              // of the stack after the failure
    const char* path;       // the top level's pattern after the failure
  };
  const Case cases[] = {
      {"level not allocated", "d", "malloc", ENOMEM, ERROR_NOT_ENOUGH_MEMORY, 1, "*.*"},
      {"listing fails", "d", "readdir", EIO, 0, 1, "*.*"},
      // The subdirectory's pattern fits, its host path does not.
      {"host path too long", std::string(240, 'L'), nullptr, 0, ERROR_FILE_NOT_FOUND, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MountedVolume v;
    v.File(c.directory + "/g.txt");
    std::string first = FileListedFirst(v.dir.linux_path(), {c.directory});

    EntryInfo info;
    uint32_t find = 0;
    ASSERT_EQ(FindFirst(v.volume, "*.*", 0, &info, &find), 0u);
    EXPECT_EQ(std::string(info.name), first);
    if (c.fault != nullptr) {
      ASSERT_TRUE(HostFaultArm(c.fault, 1, c.error));
    }
    uint32_t failure = FindNext(find);
    if (c.fault != nullptr) {
      EXPECT_TRUE(HostFaultClear());
    }
    if (c.expected != 0) {
      EXPECT_EQ(failure, c.expected);
    } else {
      EXPECT_NE(failure, 0u);
      EXPECT_NE(failure, ERROR_NO_MORE_FILES);
    }
    EXPECT_EQ(Depth(find), c.depth);
    if (c.path != nullptr) {
      EXPECT_STREQ(FindFind(find)->path, c.path);
    }

    HostCallCountReset();
    EXPECT_EQ(FindNext(find), failure);
    EXPECT_EQ(FindNext(find), failure);
    EXPECT_EQ(HostCallCount("*"), 0u);
    EXPECT_EQ(FindClose(find), 0u);
  }
}

// Closing a search after its volume's last unmount still releases its host
// searches; nothing else works on it.
TEST(FindHandle, OutlivesItsVolumeOnlyToBeClosed) {
  MountedVolume v;
  v.File("a/b/f1.txt");
  v.File("a/b/f2.txt");
  EntryInfo info;
  uint32_t find = 0;
  ASSERT_EQ(FindFirst(v.volume, "*.*", 0, &info, &find), 0u);
  ASSERT_EQ(VolumeUnmount(v.volume), 0u);
  uint32_t gone = v.volume;
  v.volume = 0;

  EXPECT_EQ(FindNext(find), ERROR_INVALID_HANDLE);
  EXPECT_EQ(FindFirst(gone, "*.*", 0, &info, &find), ERROR_INVALID_HANDLE);
  HostCallCountReset();
  EXPECT_EQ(FindClose(find), 0u);
  EXPECT_EQ(HostCallCount("closedir"), 3u);
  EXPECT_EQ(FindClose(find), ERROR_INVALID_HANDLE);
}

// Every failure of every OS call or allocation during a walk ends it with an
// error that repeats, and leaves no handle and no descriptor behind.
TEST(FindHandle, NoFailureLeavesAnythingOpen) {
  MountedVolume v;
  v.File("a.txt");
  v.File("docs/b.txt");
  v.File("docs/sub/c.txt");
  v.Dir("e");
  const Names all = {"a.txt", "docs\\b.txt", "docs\\sub\\c.txt"};
  size_t descriptors = OpenDescriptors();

  struct Fault {
    const char* call;
    int error;
  };
  for (Fault fault : {Fault{"*", EIO}, Fault{"malloc", ENOMEM}}) {
    for (uint64_t nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(fault.call) + " #" + std::to_string(nth));
      ASSERT_TRUE(HostFaultArm(fault.call, nth, fault.error));
      EntryInfo info;
      uint32_t find = 0xDEADBEEF;
      uint32_t result = FindFirst(v.volume, "*.*", 0, &info, &find);
      if (result != 0) {
        EXPECT_EQ(find, 0u);
      } else {
        while (result == 0) result = FindNext(find);
        EXPECT_EQ(FindNext(find), result);
        EXPECT_EQ(FindClose(find), 0u);
      }
      if (!HostFaultClear()) {
        EXPECT_EQ(result, ERROR_NO_MORE_FILES);
        break;
      }
    }
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_EQ(Sorted(WalkAll(v.volume, "*.*", 0).names), all);
}

// Searches running on several threads while the volume goes away end with
// 18 or 6, and every handle they opened closes.
TEST(FindHandle, SearchesRaceTheLastUnmount) {
  MountedVolume v;
  v.File("a.txt");
  v.File("docs/b.txt");
  v.File("docs/sub/c.txt");
  std::atomic<int> walks{0};
  std::atomic<int> wrong{0};
  uint32_t volume = v.volume;

  auto searcher = [&] {
    for (;;) {
      EntryInfo info;
      uint32_t find = 0;
      uint32_t result = FindFirst(volume, "*.*", 0, &info, &find);
      if (result == ERROR_INVALID_HANDLE) return;
      if (result != 0) {
        ++wrong;
        return;
      }
      while (result == 0) result = FindNext(find);
      if (result != ERROR_NO_MORE_FILES && result != ERROR_INVALID_HANDLE) ++wrong;
      if (FindClose(find) != 0) ++wrong;
      ++walks;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(searcher);
  while (walks.load() < 20 && wrong.load() == 0) std::this_thread::yield();
  EXPECT_EQ(VolumeUnmount(volume), 0u);
  v.volume = 0;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quorvel::test
