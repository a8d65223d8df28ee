// The registry: one record per folder whatever its spelling, the store file
// created and held by the first mount until the last unmount, the recycle
// space counted at the first mount, and failed mounts leaving nothing.
#include "volume/registry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/faults.h"
#include "host/host.h"
#include "support/temp_dir.h"
#include "volume/mapped_drives.h"
#include "volume/volume.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

uint32_t Refs(uint32_t volume) {
  std::shared_ptr<Volume> v = VolumeFind(volume);
  return v ? v->refCount.load() : 0;
}

uint32_t DeletedKb(uint32_t volume) {
  std::shared_ptr<Volume> v = VolumeFind(volume);
  return v ? v->deletedKb.load() : 0xFFFFFFFF;
}

// Opens a file for writing by the ordinary road and closes it again.
uint32_t OpenByHost(const std::string& path) {
  HostHandle handle = 0;
  uint32_t taken = 0;
  uint32_t result = HostOpen(path.c_str(), 2, 1, 0, &handle, &taken);
  if (result == 0) HostClose(handle);
  return result;
}

TEST(VolumeRegistry, SpellingsOfOneFolderShareOneRecord) {
  fs::create_directories(mappedDrives.d.Linux("vols/a"));
  uint32_t first = 0;
  uint32_t second = 0;
  ASSERT_EQ(VolumeMount("D:\\VOLS\\A", 0, &first), 0u);
  ASSERT_EQ(VolumeMount("d:\\vols\\a\\", 0xFFFFFFFF, &second), 0u);
  EXPECT_EQ(second, first);
  EXPECT_EQ(Refs(first), 2u);
  EXPECT_STREQ(VolumeFind(first)->root, "D:\\VOLS\\A");

  // The first mount created a hidden, system store with its empty header,
  // as a new volume's, and holds it.
  const std::string store = "D:\\vols\\a\\$XATTR";
  EXPECT_EQ(fs::file_size(mappedDrives.d.Linux("vols/a/$XATTR")), 276u);
  uint32_t attributes = 0;
  ASSERT_EQ(DosAttributes(store.c_str(), 0, &attributes), 0u);
  EXPECT_EQ(attributes & 0x27, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  EXPECT_EQ(OpenByHost(store), ERROR_SHARING_VIOLATION);

  // A forward slash is an ordinary character to the registry, so this is
  // another record, which cannot have the store.
  uint32_t other = 0xDEADBEEF;
  EXPECT_EQ(VolumeMount("D:/vols/a", 0, &other), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(other, 0xDEADBEEFu);

  EXPECT_EQ(VolumeUnmount(first), 0u);
  EXPECT_EQ(Refs(first), 1u);
  EXPECT_EQ(OpenByHost(store), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(VolumeUnmount(first), 0u);
  EXPECT_FALSE(VolumeFind(first));
  EXPECT_EQ(VolumeUnmount(first), ERROR_INVALID_HANDLE);
  EXPECT_EQ(VolumeUnmount(0), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenByHost(store), 0u);
}

TEST(VolumeRegistry, DriveRootMountsAsItsLetter) {
  uint32_t volume = 0;
  ASSERT_EQ(VolumeMount("C:\\", 0, &volume), 0u);
  EXPECT_STREQ(VolumeFind(volume)->root, "C:");
  EXPECT_TRUE(Exists(mappedDrives.c.Linux("$XATTR")));
  EXPECT_EQ(VolumeUnmount(volume), 0u);
}

TEST(VolumeRegistry, RootLengthLimits) {
  // A root of 252 characters leaves room for "\$XATTR"; one more does not.
  std::string name(249, 'r');
  fs::create_directories(mappedDrives.d.Linux(name));
  std::string longest = "D:\\" + name;
  uint32_t volume = 0;
  ASSERT_EQ(VolumeMount(longest.c_str(), 0, &volume), 0u);
  uint32_t same = 0;
  EXPECT_EQ(VolumeMount((longest + "\\").c_str(), 0, &same), 0u);
  EXPECT_EQ(same, volume);
  EXPECT_EQ(VolumeUnmount(volume), 0u);
  EXPECT_EQ(VolumeUnmount(volume), 0u);

  struct Case {
    const char* what;
    std::string folder;
    uint32_t result;
  };
  const Case cases[] = {
      {"missing folder", "D:\\missing", ERROR_PATH_NOT_FOUND},
      {"store path too long", longest + "x", ERROR_FILE_NOT_FOUND},
      {"store path too long after the backslash goes", longest + "x\\", ERROR_FILE_NOT_FOUND},
      {"folder path of 260", "D:\\" + std::string(257, 'p'), ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    uint32_t out = 0xDEADBEEF;
    EXPECT_EQ(VolumeMount(c.folder.c_str(), 0, &out), c.result) << c.what;
    EXPECT_EQ(out, 0xDEADBEEFu) << c.what;
  }
}

// Writes a file of size bytes (sparse) with DOS attributes.
void Deleted(const TempDir& dir, const std::string& relative, uint64_t size,
             uint32_t attributes = 0) {
  fs::create_directories(fs::path(dir.Linux(relative)).parent_path());
  WriteFile(dir.Linux(relative), "");
  fs::resize_file(dir.Linux(relative), size);
  if (attributes != 0) {
    ASSERT_EQ(DosAttributes(dir.Host(relative).c_str(), 1, &attributes), 0u);
  }
}

TEST(VolumeRegistry, RecycleSpaceIsCountedAtTheFirstMount) {
  TempDir dir;
  Deleted(dir, "DELETED/x", 511, FILE_ATTRIBUTE_HIDDEN);
  Deleted(dir, "DELETED/y", 512, FILE_ATTRIBUTE_SYSTEM);
  Deleted(dir, "DELETED/sub/z", 1536);
  Deleted(dir, "kept", 4096);  // outside DELETED: not counted
  uint32_t volume = 0;
  ASSERT_EQ(VolumeMount(dir.host_path().c_str(), 0, &volume), 0u);
  EXPECT_EQ(DeletedKb(volume), 0u + 1u + 2u);

  // A further mount does not count again; a mount after the last unmount does.
  Deleted(dir, "DELETED/w", 1024);
  uint32_t again = 0;
  ASSERT_EQ(VolumeMount(dir.host_path().c_str(), 0, &again), 0u);
  EXPECT_EQ(DeletedKb(volume), 3u);
  uint32_t count = 0;
  EXPECT_EQ(TallyDeleted(volume, &count), 0u);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(VolumeUnmount(volume), 0u);
  EXPECT_EQ(VolumeUnmount(volume), 0u);
  ASSERT_EQ(VolumeMount(dir.host_path().c_str(), 0, &volume), 0u);
  EXPECT_EQ(DeletedKb(volume), 4u);
  EXPECT_EQ(VolumeUnmount(volume), 0u);

  TempDir empty;
  ASSERT_EQ(VolumeMount(empty.host_path().c_str(), 0, &volume), 0u);
  EXPECT_EQ(DeletedKb(volume), 0u);
  EXPECT_EQ(VolumeUnmount(volume), 0u);
}

// Sizes from 2^31 - 512 on count in full, as NameDelete counts them.
TEST(VolumeRegistry, RecycleSpaceOfHugeFiles) {
  TempDir dir;
  Deleted(dir, "DELETED/half", 0x7FFFFE00);
  Deleted(dir, "DELETED/full", 0xFFFFFFFF);
  uint32_t volume = 0;
  ASSERT_EQ(VolumeMount(dir.host_path().c_str(), 0, &volume), 0u);
  EXPECT_EQ(DeletedKb(volume), 0x200000u + 0x400000u);
  EXPECT_EQ(VolumeUnmount(volume), 0u);
  EXPECT_EQ(DeletedUnits(0x7FFFFE00), 0x200000u);
  EXPECT_EQ(DeletedUnits(0xFFFFFFFF), 0x400000u);
}

size_t OpenDescriptors() {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// A mount that cannot get its memory or its lock, or meets any failure of
// the host on the way, registers nothing and leaves the store closed and
// free: the next mount is a first mount again.
TEST(VolumeRegistry, FailedMountsLeaveNothingBehind) {
  TempDir dir;
  Deleted(dir, "DELETED/x", 2048);
  const char* folder = dir.host_path().c_str();
  auto expectFirstMount = [&] {
    uint32_t volume = 0;
    ASSERT_EQ(VolumeMount(folder, 0, &volume), 0u);
    EXPECT_EQ(Refs(volume), 1u);
    EXPECT_EQ(VolumeUnmount(volume), 0u);
  };
  // Counted after a first mount: the name cache's one descriptor for the
  // process (its inotify instance) is open from the first lookup on.
  expectFirstMount();
  const size_t descriptors = OpenDescriptors();

  for (const char* call : {"malloc", "mutex"}) {
    ASSERT_TRUE(HostFaultArm(call, 1, ENOMEM));
    uint32_t out = 0xDEADBEEF;
    EXPECT_EQ(VolumeMount(folder, 0, &out), ERROR_NOT_ENOUGH_MEMORY) << call;
    EXPECT_TRUE(HostFaultClear()) << call;
    EXPECT_EQ(out, 0xDEADBEEFu) << call;
    expectFirstMount();
  }

  for (uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE("OS call #" + std::to_string(nth));
    ASSERT_TRUE(HostFaultArm("*", nth, EIO));
    uint32_t volume = 0xDEADBEEF;
    uint32_t result = VolumeMount(folder, 0, &volume);
    bool fired = HostFaultClear();
    if (result == 0) {
      EXPECT_EQ(Refs(volume), 1u);
      EXPECT_LE(DeletedKb(volume), 2u);  // a count cut short still mounts
      EXPECT_EQ(VolumeUnmount(volume), 0u);
    } else {
      EXPECT_EQ(volume, 0xDEADBEEFu);
    }
    expectFirstMount();
    if (!fired) break;
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

// The store is held against other processes: while one has the folder
// mounted, another's mount fails with 32 and registers nothing.
TEST(VolumeRegistry, OneProcessMountsAFolder) {
  TempDir dir;
  const std::string folder = dir.host_path();
  int toChild[2];
  int toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  fflush(nullptr);  // nothing buffered is written twice
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each byte asks for one mount attempt, answered by its result.
    close(toChild[1]);
    close(toParent[0]);
    char ask;
    while (read(toChild[0], &ask, 1) == 1) {
      uint32_t volume = 0;
      uint32_t result = VolumeMount(folder.c_str(), 0, &volume);
      if (result == 0) VolumeUnmount(volume);
      unsigned char answer = static_cast<unsigned char>(result);
      if (write(toParent[1], &answer, 1) != 1) break;
    }
    _exit(0);
  }
  close(toChild[0]);
  close(toParent[1]);
  auto mountElsewhere = [&]() -> int {
    char ask = 'm';
    unsigned char answer = 0xFF;
    if (write(toChild[1], &ask, 1) != 1 || read(toParent[0], &answer, 1) != 1) return -1;
    return answer;
  };

  uint32_t volume = 0;
  ASSERT_EQ(VolumeMount(folder.c_str(), 0, &volume), 0u);
  EXPECT_EQ(mountElsewhere(), static_cast<int>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(Refs(volume), 1u);
  EXPECT_EQ(VolumeUnmount(volume), 0u);
  EXPECT_EQ(mountElsewhere(), 0);

  close(toChild[1]);
  close(toParent[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(VolumeMount(folder.c_str(), 0, &volume), 0u);
  EXPECT_EQ(VolumeUnmount(volume), 0u);
}

// Runs body(i) for each i below threads, on threads that start together,
// and returns when all have finished.
template <class Body>
void RunTogether(int threads, Body body) {
  std::latch start(threads);
  std::vector<std::jthread> running;
  for (int i = 0; i < threads; ++i) {
    running.emplace_back([&, i] {
      start.arrive_and_wait();
      body(i);
    });
  }
}

// Mounts of one folder racing each other make one record; racing unmounts
// release it once.
TEST(VolumeRegistry, RacingMountsMakeOneRecord) {
  TempDir dir;
  const std::string spellings[] = {dir.host_path(), dir.host_path() + "\\"};
  constexpr int kThreads = 8;
  for (int round = 0; round < 10; ++round) {
    std::vector<uint32_t> handles(kThreads, 0);
    std::vector<uint32_t> results(kThreads, 0xFFFFFFFF);
    RunTogether(kThreads, [&](int i) {
      results[i] = VolumeMount(spellings[i % 2].c_str(), 0, &handles[i]);
    });
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_EQ(results[i], 0u);
      EXPECT_EQ(handles[i], handles[0]);
    }
    EXPECT_EQ(Refs(handles[0]), static_cast<uint32_t>(kThreads));
    RunTogether(kThreads, [&](int i) { results[i] = VolumeUnmount(handles[i]); });
    for (uint32_t result : results) EXPECT_EQ(result, 0u);
    EXPECT_FALSE(VolumeFind(handles[0]));
  }
}

}  // namespace
}  // namespace quorvel::test
