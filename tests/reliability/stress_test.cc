// Sixteen threads doing random operations on two volumes for a bounded
// time: each thread writes, deletes, restores and marks files of its own,
// and all of them share open files, searches and mounts through common
// slots, so that closes race with reads, searches with their closes, and the
// last unmount of a volume with opens on its handle. Run under
// ThreadSanitizer (`make tsan`) it also shows that no two of these race on
// memory. Afterwards every file is where its owner last put it, with its
// contents and its bit, and both stores pass the checker.
//
// Then eight threads on one volume: each writes and reads its own file
// through its own handle while all of them write records through one shared
// handle and change the volume's store and names between, so that transfers
// run side by side and the operations that exclude them come in the middle.
// Every record lands whole, once, where the shared position put it.
//
// QUORVEL_STRESS_SECONDS sets the length of each run (default 2).
#include <stdlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "files/deletion.h"
#include "files/file_handle.h"
#include "files/names.h"
#include "find/find_handle.h"
#include "reliability/reliability_fixture.h"
#include "store/store_tree.h"
#include "volume/info.h"

namespace quorvel::test {
namespace {

constexpr int kThreads = 16;
constexpr int kFilesPerThread = 4;
constexpr size_t kFileSlots = 32;
constexpr size_t kFindSlots = 8;

double StressSeconds() {
  const char* text = getenv("QUORVEL_STRESS_SECONDS");
  double seconds = text != nullptr ? atof(text) : 0;
  return seconds > 0 ? seconds : 2;
}

// Results a racing call may give: done, or the handle had gone.
bool Raced(uint32_t result) { return result == 0 || result == ERROR_INVALID_HANDLE; }

struct Shared {
  std::string folders[2];       // host paths; 0 stays mounted, 1 comes and goes
  uint32_t held = 0;            // the mount of volume 0 kept for the whole run
  std::atomic<uint32_t> churned{0};  // a mount of volume 1 that anyone may undo
  std::array<std::atomic<uint32_t>, kFileSlots> files{};
  std::array<std::atomic<uint32_t>, kFindSlots> finds{};
  // Each search writes into the record of its slot and volume, so that two
  // searches sharing one are always ordered by that volume's lock.
  std::array<std::array<EntryInfo, 2>, kFindSlots> entries{};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> operations{0};
};

// One file of a thread, as its owner last left it.
struct Owned {
  std::string path;
  std::string live;     // contents at path; empty when there is no file there
  std::string kept;     // contents of its copy in DELETED, if any
  bool extra = false;   // the extra bit as last set
  bool extraKnown = false;
};

class Worker {
 public:
  Worker(Shared& shared, int id) : s_(shared), id_(id), random_(0x5EED0000u + id) {
    for (int k = 0; k < kFilesPerThread; ++k) {
      files_[k].path = "t" + std::to_string(id) + "\\f" + std::to_string(k) + ".dat";
    }
  }

  void Run() {
    while (!s_.stop.load(std::memory_order_relaxed)) {
      Step();
      s_.operations.fetch_add(1, std::memory_order_relaxed);
    }
  }

  const std::array<Owned, kFilesPerThread>& files() const { return files_; }
  int volumeIndex() const { return id_ % 2; }

 private:
  uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }

  // Runs body with a mount of the thread's volume: the held one, or a mount
  // of its own of the volume that comes and goes.
  template <class Body>
  void WithVolume(Body body) {
    if (volumeIndex() == 0) {
      body(s_.held);
      return;
    }
    uint32_t volume = 0;
    ASSERT_EQ(VolumeMount(s_.folders[1].c_str(), 0, &volume), 0u);
    body(volume);
    EXPECT_EQ(VolumeUnmount(volume), 0u);
  }

  void Step() {
    switch (Pick(12)) {
      case 0:
      case 1: return Write(files_[Pick(kFilesPerThread)]);
      case 2: return Delete(files_[Pick(kFilesPerThread)]);
      case 3: return Restore(files_[Pick(kFilesPerThread)]);
      case 4: return Mark(files_[Pick(kFilesPerThread)]);
      case 5: return Share(files_[Pick(kFilesPerThread)]);
      case 6: return ReadShared();
      case 7: return CloseShared();
      case 8: return Search();
      case 9: return StepSearch();
      case 10: return Churn();
      default: return OpenOnChurned();
    }
  }

  std::string Contents() {
    std::string out(100 + Pick(5000), '\0');
    const char c = static_cast<char>('a' + Pick(26));
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(c + i % 7);
    return out;
  }

  void Write(Owned& f) {
    const std::string content = Contents();
    WithVolume([&](uint32_t volume) {
      uint32_t file = 0;
      uint32_t taken = 0;
      ASSERT_EQ(FileOpen(volume, f.path.c_str(), 2, 0x12 | 0x10, 0, &file, &taken), 0u);
      uint32_t done = 0;
      EXPECT_EQ(FileWrite(file, content.data(), static_cast<uint32_t>(content.size()), &done), 0u);
      EXPECT_EQ(done, content.size());
      EXPECT_EQ(FileClose(file), 0u);
      f.live = content;
    });
  }

  void Delete(Owned& f) {
    if (f.live.empty()) return;
    WithVolume([&](uint32_t volume) {
      ASSERT_EQ(NameDelete(volume, f.path.c_str()), 0u) << f.path;
      f.kept = f.live;
      f.live.clear();
    });
  }

  void Restore(Owned& f) {
    if (!f.live.empty() || f.kept.empty()) return;
    WithVolume([&](uint32_t volume) {
      ASSERT_EQ(NameRename(volume, ("DELETED\\" + f.path).c_str(), f.path.c_str()), 0u);
      f.live = f.kept;
      f.kept.clear();
    });
  }

  void Mark(Owned& f) {
    if (f.live.empty()) return;
    const bool extra = Pick(2) == 1;
    WithVolume([&](uint32_t volume) {
      uint32_t attributes = FILE_ATTRIBUTE_ARCHIVE | (extra ? QUORVEL_ATTRIBUTE_EXTRA : 0);
      ASSERT_EQ(NameAttributes(volume, f.path.c_str(), 1, &attributes), 0u);
      f.extra = extra;
      f.extraKnown = true;
    });
  }

  // Opens one of its files for reading and leaves the handle to anyone.
  void Share(Owned& f) {
    if (f.live.empty()) return;
    WithVolume([&](uint32_t volume) {
      uint32_t file = 0;
      uint32_t taken = 0;
      ASSERT_EQ(FileOpen(volume, f.path.c_str(), 0, 0x01, 0, &file, &taken), 0u);
      const uint32_t old = s_.files[Pick(kFileSlots)].exchange(file);
      if (old != 0) {
        EXPECT_TRUE(Raced(FileClose(old)));
      }
    });
  }

  // Reads, seeks and asks through a shared handle that another thread may
  // be closing, or whose volume may be going.
  void ReadShared() {
    const uint32_t file = s_.files[Pick(kFileSlots)].load();
    if (file == 0) return;
    char buffer[64];
    uint32_t done = 0;
    EXPECT_TRUE(Raced(FileRead(file, buffer, sizeof buffer, &done)));
    EXPECT_TRUE(Raced(FileSeek(file, static_cast<int32_t>(Pick(100)), 0)));
    uint32_t position = 0;
    EXPECT_TRUE(Raced(FileGetPosition(file, &position)));
    if (Pick(4) == 0) {
      // Closes without taking the handle out: another closer may race it.
      EXPECT_TRUE(Raced(FileClose(file)));
    }
  }

  void CloseShared() {
    const uint32_t file = s_.files[Pick(kFileSlots)].exchange(0);
    if (file != 0) {
      EXPECT_TRUE(Raced(FileClose(file)));
    }
  }

  void Search() {
    const size_t slot = Pick(kFindSlots);
    WithVolume([&](uint32_t volume) {
      uint32_t find = 0;
      const uint32_t result = FindFirst(volume, "*.*", Pick(2) ? 0x80 : 0x06,
                                        &s_.entries[slot][volumeIndex()], &find);
      EXPECT_TRUE(result == 0 || result == ERROR_NO_MORE_FILES) << result;
      if (result != 0) return;
      const uint32_t old = s_.finds[slot].exchange(find);
      if (old != 0) {
        EXPECT_TRUE(Raced(FindClose(old)));
      }
    });
  }

  void StepSearch() {
    const size_t slot = Pick(kFindSlots);
    if (Pick(3) == 0) {
      const uint32_t find = s_.finds[slot].exchange(0);
      if (find != 0) {
        EXPECT_TRUE(Raced(FindClose(find)));
      }
      return;
    }
    const uint32_t find = s_.finds[slot].load();
    if (find == 0) return;
    const uint32_t result = FindNext(find);
    EXPECT_TRUE(Raced(result) || result == ERROR_NO_MORE_FILES) << result;
  }

  // Mounts the volume that comes and goes and leaves the mount to anyone;
  // undoes the one it found there.
  void Churn() {
    uint32_t volume = 0;
    if (Pick(2) == 0) {
      ASSERT_EQ(VolumeMount(s_.folders[1].c_str(), 0, &volume), 0u);
    }
    const uint32_t old = s_.churned.exchange(volume);
    if (old != 0) {
      EXPECT_EQ(VolumeUnmount(old), 0u);
    }
  }

  // Opens by a volume handle that may have had its last unmount meanwhile.
  void OpenOnChurned() {
    const uint32_t volume = s_.churned.load();
    if (volume == 0) return;
    const Owned& f = files_[Pick(kFilesPerThread)];
    uint32_t file = 0;
    uint32_t taken = 0;
    const uint32_t result = FileOpen(volume, f.path.c_str(), 0, 0x01, 0, &file, &taken);
    EXPECT_TRUE(Raced(result) || result == ERROR_FILE_NOT_FOUND ||
                result == ERROR_PATH_NOT_FOUND)
        << result;
    if (result == 0) {
      const uint32_t old = s_.files[Pick(kFileSlots)].exchange(file);
      if (old != 0) {
        EXPECT_TRUE(Raced(FileClose(old)));
      }
    }
    VolumeInfo info{};
    info.size = sizeof info;
    EXPECT_TRUE(Raced(VolumeQueryInfo(volume, &info)));
  }

  Shared& s_;
  int id_;
  std::mt19937 random_;
  std::array<Owned, kFilesPerThread> files_;
};

TEST(Stress, SixteenThreadsOnTwoVolumesLoseNothing) {
  TempDir dirs[2];
  Shared shared;
  for (int v = 0; v < 2; ++v) {
    shared.folders[v] = dirs[v].host_path();
    ASSERT_EQ(VolumeCreate(shared.folders[v].c_str(), 0), 0u);
  }
  ASSERT_EQ(VolumeMount(shared.folders[0].c_str(), 0, &shared.held), 0u);
  const size_t descriptors = OpenDescriptors();

  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < kThreads; ++t) workers.push_back(std::make_unique<Worker>(shared, t));
  std::vector<std::thread> threads;
  for (auto& worker : workers) threads.emplace_back([&worker] { worker->Run(); });
  const double seconds = StressSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  shared.stop = true;
  for (std::thread& thread : threads) thread.join();

  // What the threads left to anyone is released.
  for (auto& slot : shared.files) {
    if (uint32_t file = slot.exchange(0)) {
      EXPECT_TRUE(Raced(FileClose(file)));
    }
  }
  for (auto& slot : shared.finds) {
    if (uint32_t find = slot.exchange(0)) {
      EXPECT_TRUE(Raced(FindClose(find)));
    }
  }
  if (uint32_t volume = shared.churned.exchange(0)) {
    EXPECT_EQ(VolumeUnmount(volume), 0u);
  }
  EXPECT_EQ(VolumeUnmount(shared.held), 0u);
  EXPECT_EQ(OpenDescriptors(), descriptors - 2);  // the held store and folder are closed too

  size_t files = 0;
  for (int v = 0; v < 2; ++v) {
    SCOPED_TRACE("volume " + std::to_string(v));
    EXPECT_TRUE(StoreIsClean(shared.folders[v]));
    uint32_t volume = 0;
    ASSERT_EQ(VolumeMount(shared.folders[v].c_str(), 0, &volume), 0u);
    std::shared_ptr<Volume> record = VolumeFind(volume);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->deletedKb.load(), DeletedUnitsOnDisk(dirs[v].linux_path()));
    for (auto& worker : workers) {
      if (worker->volumeIndex() != v) continue;
      for (const Owned& f : worker->files()) {
        SCOPED_TRACE(f.path);
        const std::string live = dirs[v].Linux(f.path);
        const std::string kept = dirs[v].Linux("DELETED\\" + f.path);
        EXPECT_EQ(Exists(live), !f.live.empty());
        EXPECT_TRUE(ReadFile(live) == f.live) << "contents at the path differ";
        EXPECT_EQ(Exists(kept), !f.kept.empty());
        EXPECT_TRUE(ReadFile(kept) == f.kept) << "contents in DELETED differ";
        if (f.extraKnown) {
          VolumeGuard guard(record.get());
          uint32_t value = 0xDEADBEEF;
          EXPECT_EQ(StoreLookupOrSet(record.get(), f.path.c_str(), 0, &value), 0u);
          EXPECT_EQ(value, f.extra ? 1u : 0u);
        }
        files += !f.live.empty() + !f.kept.empty();
      }
    }
    record.reset();
    EXPECT_EQ(VolumeUnmount(volume), 0u);
  }
  std::printf("stress: %d threads, %.1f s, %llu operations, %zu files accounted for\n", kThreads,
              seconds, static_cast<unsigned long long>(shared.operations.load()), files);
}

constexpr int kOneVolumeThreads = 8;
constexpr uint32_t kBlock = 4096;
constexpr uint32_t kBlocksPerFile = 16;
constexpr size_t kRecord = 16;  // "TT-NNNNNNNNNNNN\n"

std::string Block(int thread, uint32_t round, uint32_t block) {
  std::string out(kBlock, static_cast<char>('A' + thread));
  std::snprintf(out.data(), 32, "%d:%u:%u;", thread, round, block);
  return out;
}

// One thread of the run on one volume: the blocks of its own file as it
// last wrote them, and the records it wrote through the shared handle.
struct OneVolumeWorker {
  int id;
  uint32_t records = 0;
  uint32_t rounds[kBlocksPerFile] = {};

  void Run(uint32_t volume, uint32_t shared, const std::atomic<bool>& stop) {
    const std::string path = "own" + std::to_string(id) + ".dat";
    uint32_t file = 0, taken = 0;
    ASSERT_EQ(FileOpen(volume, path.c_str(), 2, 0x12, 0, &file, &taken), 0u);
    char buffer[kBlock];
    for (uint32_t step = 0; !stop.load(std::memory_order_relaxed); ++step) {
      const uint32_t block = step % kBlocksPerFile;
      const std::string content = Block(id, ++rounds[block], block);
      uint32_t done = 0;
      ASSERT_EQ(FileSeek(file, static_cast<int32_t>(block * kBlock), 0), 0u);
      ASSERT_EQ(FileWrite(file, content.data(), kBlock, &done), 0u);
      ASSERT_EQ(done, kBlock);
      ASSERT_EQ(FileSeek(file, static_cast<int32_t>(block * kBlock), 0), 0u);
      ASSERT_EQ(FileRead(file, buffer, kBlock, &done), 0u);
      ASSERT_EQ(done, kBlock);
      ASSERT_TRUE(std::string(buffer, kBlock) == content) << path << " block " << block;

      char record[kRecord + 1];
      std::snprintf(record, sizeof record, "%02d-%012u\n", id, records);
      ASSERT_EQ(FileWrite(shared, record, kRecord, &done), 0u);
      ASSERT_EQ(done, kRecord);
      ++records;

      if (step % 8 == 7) {
        // Operations that hold every transfer out, in the middle of them.
        uint32_t attributes = (step & 8) ? QUORVEL_ATTRIBUTE_EXTRA : 0;
        ASSERT_EQ(NameAttributes(volume, path.c_str(), 1, &attributes), 0u);
        uint32_t other = 0;
        ASSERT_EQ(FileOpen(volume, path.c_str(), 0, 0x01, 0, &other, &taken), 0u);
        ASSERT_EQ(FileClose(other), 0u);
      }
    }
    EXPECT_EQ(FileClose(file), 0u);
  }
};

TEST(Stress, EightThreadsOnOneVolumeTransferSideBySide) {
  TempDir dir;
  const std::string folder = dir.host_path();
  ASSERT_EQ(VolumeCreate(folder.c_str(), 0), 0u);
  uint32_t volume = 0;
  ASSERT_EQ(VolumeMount(folder.c_str(), 0, &volume), 0u);
  uint32_t shared = 0, taken = 0;
  ASSERT_EQ(FileOpen(volume, "shared.dat", 2, 0x12, 0, &shared, &taken), 0u);

  std::atomic<bool> stop{false};
  std::vector<OneVolumeWorker> workers(kOneVolumeThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kOneVolumeThreads; ++t) {
    workers[t].id = t;
    threads.emplace_back([&, t] { workers[t].Run(volume, shared, stop); });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(StressSeconds()));
  stop = true;
  for (std::thread& thread : threads) thread.join();

  // The shared position moved by each record once: the file is every record,
  // whole, and each thread's in the order it wrote them.
  uint32_t position = 0;
  EXPECT_EQ(FileGetPosition(shared, &position), 0u);
  EXPECT_EQ(FileClose(shared), 0u);
  EXPECT_EQ(VolumeUnmount(volume), 0u);
  uint64_t total = 0;
  for (const OneVolumeWorker& w : workers) total += w.records;
  EXPECT_EQ(position, total * kRecord);
  const std::string records = ReadFile(dir.Linux("shared.dat"));
  ASSERT_EQ(records.size(), total * kRecord);
  uint32_t next[kOneVolumeThreads] = {};
  for (size_t at = 0; at < records.size(); at += kRecord) {
    int thread = -1;
    unsigned sequence = 0;
    ASSERT_EQ(std::sscanf(records.c_str() + at, "%2d-%12u", &thread, &sequence), 2) << at;
    ASSERT_TRUE(thread >= 0 && thread < kOneVolumeThreads) << at;
    EXPECT_EQ(sequence, next[thread]++) << "record at " << at;
  }
  for (const OneVolumeWorker& w : workers) {
    const std::string own = ReadFile(dir.Linux("own" + std::to_string(w.id) + ".dat"));
    for (uint32_t block = 0; block < kBlocksPerFile; ++block) {
      if (w.rounds[block] == 0) continue;
      EXPECT_TRUE(own.substr(block * kBlock, kBlock) == Block(w.id, w.rounds[block], block))
          << "thread " << w.id << " block " << block;
    }
  }
  EXPECT_TRUE(StoreIsClean(folder));
  std::printf("stress: %d threads on one volume, %llu shared records\n", kOneVolumeThreads,
              static_cast<unsigned long long>(total));
}

}  // namespace
}  // namespace quorvel::test
