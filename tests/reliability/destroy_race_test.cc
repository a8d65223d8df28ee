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

}  // namespace
}  // namespace quorvel::test
