// VolumeDestroy racing a writer who swaps the folders it walks for links to
// a folder outside the volume (one renameat2 RENAME_EXCHANGE each): the walk
// goes by descriptors, so a swapped folder is removed as the link it has
// become and the outside folder is never reached.
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "reliability/reliability_fixture.h"
#include "text/strings.h"
#include "volume/folders.h"
#include "volume/registry.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 40;
constexpr int kSwapsEachRound = 4000;
constexpr int kPairs = 4;

// A folder and a link beside it, swapped back and forth by the writer.
struct SwapPair {
  std::string folder;
  std::string link;
};

// The volume of one round: pairs at the top, and pairs one level down in
// folders that are never swapped themselves (so that the writer's own
// paths never pass through a link).
std::vector<SwapPair> MakeRoundVolume(const TempDir& dir, const std::string& outside) {
  EXPECT_EQ(VolumeCreate(dir.Host("vol").c_str(), 0), 0u);
  std::vector<SwapPair> pairs;
  for (int i = 0; i < kPairs; ++i) {
    const std::string n = std::to_string(i);
    for (const std::string& at : {"vol/d" + n, "vol/n" + n + "/sub"}) {
      MakeFile(dir.Linux(at + "/f.txt"), "inside " + at);
      MakeFile(dir.Linux(at + "/deeper/g.txt"), "inside too");
      fs::create_directory_symlink(outside, dir.Linux(at + "-link"));
      pairs.push_back({dir.Linux(at), dir.Linux(at + "-link")});
    }
  }
  return pairs;
}

TEST(DestroyRace, FoldersSwappedForLinksNeverLeadOutside) {
  TempDir dir;
  const std::string outside = dir.Linux("outside");
  MakeFile(outside + "/a.txt", "outside");
  MakeFile(outside + "/deep/b.txt", "outside, deeper");
  MakeFile(outside + "/deeper/g.txt", "the name a walk that followed would meet");
  const TreeSnapshot outsideBefore = SnapshotTree(outside);
  std::map<uint32_t, int> results;
  uint64_t swaps = 0;

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::vector<SwapPair> pairs = MakeRoundVolume(dir, outside);
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    std::atomic<uint64_t> done{0};
    std::thread writer([&] {
      for (int k = 0; k < kSwapsEachRound && !stop.load(); ++k) {
        const SwapPair& pair = pairs[k % pairs.size()];
        if (renameat2(AT_FDCWD, pair.folder.c_str(), AT_FDCWD, pair.link.c_str(),
                      RENAME_EXCHANGE) == 0) {
          done.fetch_add(1);
        }
        started.store(true);
      }
      started.store(true);
    });
    while (!started.load()) std::this_thread::yield();
    const uint32_t result = VolumeDestroy(dir.Host("vol").c_str());
    stop.store(true);
    writer.join();
    swaps += done.load();
    ++results[result];

    ASSERT_EQ(SnapshotTree(outside), outsideBefore) << "result " << result;
    if (result == 0) {
      EXPECT_FALSE(Exists(dir.Linux("vol")));
      continue;
    }
    // Stopped by the swaps: still a volume, with its store, and it goes
    // once nothing swaps any more.
    ASSERT_TRUE(StoreIsClean(dir.Host("vol")));
    uint32_t volume = 0;
    ASSERT_EQ(VolumeMount(dir.Host("vol").c_str(), 0, &volume), 0u);
    ASSERT_EQ(VolumeUnmount(volume), 0u);
    ASSERT_EQ(VolumeDestroy(dir.Host("vol").c_str()), 0u);
    ASSERT_EQ(SnapshotTree(outside), outsideBefore);
  }
  std::printf("%d rounds, %llu swaps during destroys; results:", kRounds,
              static_cast<unsigned long long>(swaps));
  for (const auto& [result, count] : results) std::printf(" %u x%d", result, count);
  std::printf("\n");
}

// The plain files below linuxDir, stores left out.
size_t FilesBelow(const std::string& linuxDir) {
  size_t count = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(linuxDir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && StrICmp(it->path().filename().c_str(), "$XATTR") != 0) ++count;
  }
  return count;
}

// A mount racing the destroy: the destroy saw it and refused (32) with
// every file in place, or the mount was refused while the removal ran, or
// it took its hold after every file was gone. Never does a mount hold a
// volume while its files are removed.
TEST(DestroyRace, AMountNeverHoldsAVolumeBeingRemoved) {
  TempDir dir;
  const std::string folder = dir.Host("vol");
  std::map<std::string, int> outcomes;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(VolumeCreate(folder.c_str(), 0), 0u);
    for (int i = 0; i < 100; ++i) {
      MakeFile(dir.Linux("vol/d" + std::to_string(i % 10) + "/f" + std::to_string(i)), "f");
    }
    std::atomic<bool> destroying{false};
    std::atomic<bool> destroyed{false};
    uint32_t volume = 0;
    int refused = 0;
    std::thread mounter([&] {
      while (!destroying.load()) std::this_thread::yield();
      // A later start each round, so that the mounts meet the destroy at
      // different points of its walk.
      for (int spin = 0; spin < round * 40; ++spin) std::this_thread::yield();
      while (!destroyed.load()) {
        const uint32_t result = VolumeMount(folder.c_str(), 0, &volume);
        if (result == 0) return;  // held until the destroy has returned
        if (result == ERROR_SHARING_VIOLATION) ++refused;
      }
    });
    destroying.store(true);
    const uint32_t result = VolumeDestroy(folder.c_str());
    destroyed.store(true);
    mounter.join();
    const size_t left = FilesBelow(dir.Linux("vol"));
    if (volume == 0) {
      EXPECT_EQ(result, 0u);
      ++outcomes[refused > 0 ? "mounts refused while the removal ran" : "no mount tried in time"];
    } else if (result == ERROR_SHARING_VIOLATION) {
      EXPECT_EQ(left, 100u) << "files of a mounted volume were removed";
      ++outcomes["mounted first, destroy refused"];
    } else {
      // A mount that opened the store just before the destroy removed it
      // takes its hold only once the destroy has let go, finds the store
      // named by no folder, and fails. Only one that came between the
      // store's removal and the folder's can succeed: it made a new store in
      // the emptied folder, which stays.
      EXPECT_EQ(left, 0u) << "a mount held the volume the destroy removed";
      EXPECT_EQ(result, ERROR_DIR_NOT_EMPTY) << "a mount holds a store the destroy removed";
      EXPECT_TRUE(Exists(dir.Linux("vol")));
      ++outcomes["mounted the emptied folder afresh"];
    }
    if (volume != 0) {
      EXPECT_EQ(VolumeUnmount(volume), 0u);
    }
    if (Exists(dir.Linux("vol"))) {
      ASSERT_EQ(VolumeDestroy(folder.c_str()), 0u);
    }
    EXPECT_FALSE(Exists(dir.Linux("vol")));
  }
  for (const auto& [what, count] : outcomes) std::printf("%s: %d\n", what.c_str(), count);
}

}  // namespace
}  // namespace quorvel::test
