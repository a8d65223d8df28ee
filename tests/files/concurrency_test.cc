// Several threads on shared volumes: opens, writes, renames, deletes,
// attribute changes and finds, each thread in a folder of its own so that it
// can keep an exact model of what must be on disk. Afterwards every file is
// where its model says, the recycle count matches a fresh count, and the
// store is still a sound tree. Also a close, and a last unmount, racing
// transfers on the same handle.
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "files/deletion.h"
#include "files/files_fixture.h"
#include "files/names.h"
#include "find/find_handle.h"
#include "store/store_check.h"
#include "volume/folders.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

constexpr int kIterations = 1000;
constexpr int kSlots = 6;

// What one thread has left on a volume: relative path -> content, for live
// files and for the copies kept in DELETED\.
struct Model {
  std::map<std::string, std::string> live;
  std::map<std::string, std::string> kept;
};

class Worker {
 public:
  Worker(uint32_t volume, int id) : volume_(volume), prefix_("t" + std::to_string(id)) {}

  // Runs the whole workload; failures are recorded with gtest's thread-safe
  // assertions.
  void Run() {
    for (int k = 0; k < kIterations; ++k) Step(k);
  }

  const Model& model() const { return model_; }
  const std::string& prefix() const { return prefix_; }

 private:
  void Step(int k) {
    std::string name = prefix_ + "\\f" + std::to_string(k % kSlots) + ".txt";
    std::string moved = prefix_ + "\\sub\\g" + std::to_string(k % kSlots) + ".txt";
    std::string content = prefix_ + " step " + std::to_string(k) + " " +
                          std::string((k * 397) % 2600, static_cast<char>('a' + k % 26));
    WriteWhole(name, content);
    if (k % 3 == 0) {
      uint32_t word = 0xA0;
      EXPECT_EQ(NameAttributes(volume_, name.c_str(), 1, &word), 0u) << name;
    }
    if (k % 2 == 0) {
      if (model_.live.count(moved)) Delete(moved);
      EXPECT_EQ(NameRename(volume_, name.c_str(), moved.c_str()), 0u) << name;
      model_.live[moved] = model_.live[name];
      model_.live.erase(name);
    }
    if (k % 5 == 0) Delete(k % 2 == 0 ? moved : name);
    if (k % 7 == 0 && !model_.kept.empty()) {
      auto erased = model_.kept.begin();
      EXPECT_EQ(NameDelete(volume_, erased->first.c_str()), 0u) << erased->first;
      model_.kept.erase(erased);
    }
    CheckOwnFolderListing();
    if (k % 10 == 0) WalkWholeVolume(k % 20 == 0 ? 0x80 : 0x06);
  }

  void WriteWhole(const std::string& name, const std::string& content) {
    uint32_t file = 0;
    uint32_t taken = 0;
    ASSERT_EQ(FileOpen(volume_, name.c_str(), 2, 0x12, 0, &file, &taken), 0u) << name;
    uint32_t done = 0;
    EXPECT_EQ(FileWrite(file, content.data(), static_cast<uint32_t>(content.size()), &done), 0u);
    EXPECT_EQ(done, content.size());
    EXPECT_EQ(FileSeek(file, 0, 0), 0u);
    std::string back(content.size() + 10, '\0');
    EXPECT_EQ(FileRead(file, back.data(), static_cast<uint32_t>(back.size()), &done), 0u);
    back.resize(done);
    EXPECT_EQ(back, content) << name;
    EXPECT_EQ(FileClose(file), 0u);
    model_.live[name] = content;
  }

  void Delete(const std::string& path) {
    EXPECT_EQ(NameDelete(volume_, path.c_str()), 0u) << path;
    model_.kept["DELETED\\" + path] = model_.live[path];
    model_.live.erase(path);
  }

  // Only this thread writes below its folder, so a search of it delivers
  // exactly the live files of the model.
  void CheckOwnFolderListing() {
    std::string pattern = prefix_ + "\\*.*";
    std::set<std::string> found;
    EntryInfo info;
    uint32_t find = 0;
    uint32_t result = FindFirst(volume_, pattern.c_str(), 0, &info, &find);
    while (result == 0) {
      found.insert(info.name);
      result = FindNext(find);
    }
    EXPECT_EQ(result, ERROR_NO_MORE_FILES);
    if (find != 0) {
      EXPECT_EQ(FindClose(find), 0u);
    }
    std::set<std::string> expected;
    for (const auto& [path, content] : model_.live) expected.insert(path);
    EXPECT_EQ(found, expected);
  }

  // Other threads change the tree meanwhile: the walk only has to end well.
  void WalkWholeVolume(uint32_t attributes) {
    EntryInfo info;
    uint32_t find = 0;
    uint32_t result = FindFirst(volume_, "*.*", attributes, &info, &find);
    while (result == 0) result = FindNext(find);
    EXPECT_EQ(result, ERROR_NO_MORE_FILES);
    if (find != 0) {
      EXPECT_EQ(FindClose(find), 0u);
    }
  }

  uint32_t volume_;
  std::string prefix_;
  Model model_;
};

// Every regular file below root, as volume-relative paths with backslashes.
std::map<std::string, std::string> FilesBelow(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string relative = fs::relative(entry.path(), root).string();
    for (char& c : relative) {
      if (c == '/') c = '\\';
    }
    files[relative] = ReadFile(entry.path().string());
  }
  return files;
}

TEST(ConcurrencyTest, TwoThreadsOnEachOfTwoVolumesLeaveEveryFileAccountedFor) {
  TempDir folders[2];
  uint32_t volumes[2] = {};
  for (int v = 0; v < 2; ++v) {
    ASSERT_EQ(VolumeCreate(folders[v].host_path().c_str(), 0), 0u);
    ASSERT_EQ(VolumeMount(folders[v].host_path().c_str(), 0, &volumes[v]), 0u);
  }
  std::vector<Worker> workers;
  for (int w = 0; w < 4; ++w) workers.emplace_back(volumes[w / 2], w);
  std::vector<std::thread> threads;
  for (Worker& worker : workers) threads.emplace_back([&worker] { worker.Run(); });
  for (std::thread& thread : threads) thread.join();

  for (int v = 0; v < 2; ++v) {
    SCOPED_TRACE(v);
    std::map<std::string, std::string> expected;
    for (int w = 2 * v; w < 2 * v + 2; ++w) {
      expected.insert(workers[w].model().live.begin(), workers[w].model().live.end());
      expected.insert(workers[w].model().kept.begin(), workers[w].model().kept.end());
    }
    std::map<std::string, std::string> onDisk = FilesBelow(folders[v].linux_path());
    onDisk.erase("$xattr");  // the store, as VolumeCreate named it
    EXPECT_EQ(onDisk, expected);

    uint32_t counted = VolumeFind(volumes[v])->deletedKb.load();
    ASSERT_EQ(VolumeUnmount(volumes[v]), 0u);
    ASSERT_EQ(VolumeMount(folders[v].host_path().c_str(), 0, &volumes[v]), 0u);
    EXPECT_EQ(VolumeFind(volumes[v])->deletedKb.load(), counted);
    EXPECT_GT(counted, 0u);

    ASSERT_EQ(VolumeUnmount(volumes[v]), 0u);

    StoreCheckReport report;
    ASSERT_EQ(StoreCheck(folders[v].host_path().c_str(), &report), 0u);
    EXPECT_EQ(report.status, StoreCheckStatus::kClean) << StoreCheckText(report);
    EXPECT_GT(report.treeRecords, 0u);
  }
}

// One thread transfers on a handle while another closes it (and opens
// another file), or unmounts its volume for the last time: every call either
// works or finds the handle gone, and the close still succeeds exactly once.
TEST(ConcurrencyTest, CloseAndLastUnmountRacingTransfers) {
  for (bool unmount : {false, true}) {
    SCOPED_TRACE(unmount ? "last unmount" : "close");
    TempDir dir;
    uint32_t volume = 0;
    ASSERT_EQ(VolumeMount(dir.host_path().c_str(), 0, &volume), 0u);
    uint32_t file = 0;
    uint32_t taken = 0;
    ASSERT_EQ(FileOpen(volume, "a.txt", 2, 0x11, 0, &file, &taken), 0u);

    std::atomic<bool> started{false};
    std::thread transfers([&] {
      char buffer[64] = {};
      for (int i = 0; i < 2000; ++i) {
        uint32_t done = 0;
        uint32_t w = FileWrite(file, buffer, sizeof buffer, &done);
        uint32_t s = FileSeek(file, 0, 0);
        uint32_t r = FileRead(file, buffer, sizeof buffer, &done);
        EXPECT_TRUE(w == 0 || w == ERROR_INVALID_HANDLE) << w;
        EXPECT_TRUE(s == 0 || s == ERROR_INVALID_HANDLE) << s;
        EXPECT_TRUE(r == 0 || r == ERROR_INVALID_HANDLE) << r;
        if (i == 100) started = true;  // the other thread strikes mid-run
      }
    });
    while (!started) std::this_thread::yield();
    if (unmount) {
      EXPECT_EQ(VolumeUnmount(volume), 0u);
      transfers.join();
      EXPECT_EQ(FileClose(file), 0u);
    } else {
      EXPECT_EQ(FileClose(file), 0u);
      // An open while the closed handle is still being tried, which may
      // take over the closed record's lock word: nothing of the old handle
      // may reach it.
      uint32_t next = 0;
      EXPECT_EQ(FileOpen(volume, "b.txt", 2, 0x11, 0, &next, &taken), 0u);
      transfers.join();
      uint32_t size = 1;
      EXPECT_EQ(FileGetSize(next, &size), 0u);
      EXPECT_EQ(size, 0u);
      EXPECT_EQ(FileClose(next), 0u);
      EXPECT_EQ(VolumeUnmount(volume), 0u);
    }
    EXPECT_EQ(FileClose(file), ERROR_INVALID_HANDLE);
  }
}

}  // namespace
}  // namespace quorvel::test
