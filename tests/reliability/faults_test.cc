// Failures of the host, injected one at a time: each failure of an operation
// gives its error and leaves the volume in the state the operation promises,
// and a whole scenario survives a failure at any one of its OS calls with a
// store that passes the checker and no finished file lost.
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "files/deletion.h"
#include "files/file_handle.h"
#include "files/names.h"
#include "find/find_handle.h"
#include "reliability/reliability_fixture.h"
#include "store/store_file.h"
#include "store/store_tree.h"
#include "volume/info.h"

namespace quorvel::test {
namespace {

StoreCheckReport CheckMounted(uint32_t handle) {
  StoreCheckReport report;
  std::shared_ptr<Volume> volume = VolumeFind(handle);
  if (!volume) return report;
  VolumeGuard guard(volume.get());
  StoreCheckHandle(volume->store, &report);
  return report;
}

StoreRecord Header(uint32_t handle) {
  StoreRecord header{};
  std::shared_ptr<Volume> volume = VolumeFind(handle);
  if (!volume) return header;
  VolumeGuard guard(volume.get());
  StoreReadRecord(volume.get(), 0, &header);
  return header;
}

// The stored value of name, read past the host (the file may be gone), or
// 0xDEADBEEF when the store cannot say.
uint32_t StoredValue(uint32_t handle, const char* name) {
  std::shared_ptr<Volume> volume = VolumeFind(handle);
  if (!volume) return 0xDEADBEEF;
  VolumeGuard guard(volume.get());
  uint32_t value = 0xDEADBEEF;
  return StoreLookupOrSet(volume.get(), name, 0, &value) == 0 ? value : 0xDEADBEEF;
}

uint32_t SetExtra(uint32_t volume, const char* path) {
  uint32_t attributes = QUORVEL_ATTRIBUTE_EXTRA | FILE_ATTRIBUTE_ARCHIVE;
  return NameAttributes(volume, path, 1, &attributes);
}

uint32_t Refs(uint32_t handle) {
  VolumeInfo info{};
  info.size = sizeof info;
  return VolumeQueryInfo(handle, &info) == 0 ? info.refCount : 0;
}

// a with its extra bit in the store, b without one: the rows that then set
// b's meet a fault in one of the writes that store it.
void MarkedAUnmarkedB(MountedVolume& r) {
  r.Make("a", "");
  r.Make("b", "");
  ASSERT_EQ(SetExtra(r.volume, "a"), 0u);
}

uint32_t MarkB(MountedVolume& r) { return SetExtra(r.volume, "b"); }

// One failure row: what is set up, the fault (a short transfer when error is
// 0; none when call is null, for a row whose run arms it), the operation and
// its error, and what must hold afterwards (the checker's verdict is asked of
// every row).
struct Row {
  const char* name;
  std::function<void(MountedVolume&)> setUp;
  const char* call;
  uint64_t nth;
  int error;
  std::function<uint32_t(MountedVolume&)> run;
  uint32_t expected;
  std::function<void(MountedVolume&)> after;
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"a growth for a first set fails: records added out of use, free list still empty",
       [](MountedVolume& r) { r.Make("f", ""); }, "pwrite", 2, ENOSPC,  // the first chaining write, after the file grew
       [](MountedVolume& r) { return SetExtra(r.volume, "f"); },
       ERROR_DISK_FULL,
       [](MountedVolume& r) {
         StoreCheckReport report = CheckMounted(r.volume);
         EXPECT_EQ(report.status, StoreCheckStatus::kClean) << StoreCheckText(report);
         EXPECT_EQ(report.records, 17u);
         EXPECT_EQ(report.unusedRecords, 16u);
         EXPECT_EQ(Header(r.volume).left, 0u);
         // The next growth starts after the records left out of use.
         EXPECT_EQ(SetExtra(r.volume, "f"), 0u);
         EXPECT_EQ(CheckMounted(r.volume).records, 33u);
         EXPECT_EQ(StoredValue(r.volume, "f"), 1u);
       }},
      {"taking a record fails at the header write: free list and tree as they were",
       MarkedAUnmarkedB,
       "pwrite", 1, EIO,
       MarkB,
       ERROR_GEN_FAILURE,
       [](MountedVolume& r) {
         EXPECT_EQ(Header(r.volume).left, 2u);
         StoreCheckReport report = CheckMounted(r.volume);
         EXPECT_EQ(report.treeRecords, 1u);
         EXPECT_EQ(report.freeRecords, 15u);
         EXPECT_EQ(StoredValue(r.volume, "b"), 0u);
       }},
      {"linking a new record fails at the parent's write: the record is freed",
       MarkedAUnmarkedB,
       "pwrite", 4, EIO,
       MarkB,
       ERROR_GEN_FAILURE,
       [](MountedVolume& r) {
         EXPECT_EQ(Header(r.volume).left, 2u);  // record 2 is back at the head
         StoreCheckReport report = CheckMounted(r.volume);
         EXPECT_EQ(report.treeRecords, 1u);
         EXPECT_EQ(report.freeRecords, 15u);
         EXPECT_EQ(report.unusedRecords, 0u);
         EXPECT_EQ(StoredValue(r.volume, "b"), 0u);
         EXPECT_EQ(StoredValue(r.volume, "a"), 1u);
       }},
      {"a short write of a record is completed: the set succeeds and the store is whole",
       MarkedAUnmarkedB,
       "pwrite", 4, 0,  // the parent's link, which leads the record
       MarkB,
       0,
       [](MountedVolume& r) {
         EXPECT_EQ(Header(r.volume).left, 3u);
         EXPECT_EQ(CheckMounted(r.volume).treeRecords, 2u);
         EXPECT_EQ(StoredValue(r.volume, "b"), 1u);
       }},
      {"the directories above a new file cannot all be made: those made stay, no handle",
       nullptr, "mkdirat", 2, ENOSPC,
       [](MountedVolume& r) {
         uint32_t file = 77;
         uint32_t taken = 77;
         uint32_t result = FileOpen(r.volume, "p\\q\\f.txt", 2, 0x11, 0, &file, &taken);
         EXPECT_EQ(file, 0u);
         return result;
       },
       ERROR_DISK_FULL,
       [](MountedVolume& r) {
         EXPECT_TRUE(Exists(r.Linux("p")));
         EXPECT_FALSE(Exists(r.Linux("p/q")));
       }},
      {"a close the host refuses leaves the handle to be closed again",
       nullptr, "close", 1, EIO,
       [](MountedVolume& r) {
         HostFaultClear();
         uint32_t file = 0;
         uint32_t taken = 0;
         EXPECT_EQ(FileOpen(r.volume, "c.txt", 2, 0x11, 0, &file, &taken), 0u);
         HostFaultArm("close", 1, EIO);
         uint32_t result = FileClose(file);
         EXPECT_TRUE(HostFaultClear());
         EXPECT_EQ(FileClose(file), 0u);
         EXPECT_EQ(FileClose(file), ERROR_INVALID_HANDLE);
         return result;
       },
       ERROR_GEN_FAILURE, nullptr},
      {"a move into DELETED fails: the file stays, the count unchanged",
       [](MountedVolume& r) { r.Make("d\\m.txt", std::string(3000, 'm')); },
       "renameat2", 1, EIO,
       [](MountedVolume& r) { return NameDelete(r.volume, "d\\m.txt"); },
       ERROR_GEN_FAILURE,
       [](MountedVolume& r) {
         EXPECT_TRUE(Exists(r.Linux("d/m.txt")));
         EXPECT_FALSE(Exists(r.Linux("DELETED/d/m.txt")));
         VolumeInfo info{};
         info.size = sizeof info;
         ASSERT_EQ(VolumeQueryInfo(r.volume, &info), 0u);
         EXPECT_EQ(info.deletedKb, 0u);
       }},
      {"the size of a file to delete cannot be read: nothing moves, the count stays",
       [](MountedVolume& r) { r.Make("d\\s.txt", std::string(3000, 's')); },
       nullptr, 0, 0,  // armed by the run: the size query after the open
       [](MountedVolume& r) {
         uint32_t file = 0;
         uint32_t taken = 0;
         HostCallCountReset();
         EXPECT_EQ(FileOpen(r.volume, "d\\s.txt", 0, 0x01, 0, &file, &taken), 0u);
         const uint64_t opening = HostCallCount("fstat");
         EXPECT_EQ(FileClose(file), 0u);
         EXPECT_TRUE(HostFaultArm("fstat", opening + 1, EIO));
         const uint32_t result = NameDelete(r.volume, "d\\s.txt");
         EXPECT_TRUE(HostFaultFired());
         return result;
       },
       ERROR_GEN_FAILURE,
       [](MountedVolume& r) {
         EXPECT_EQ(ReadFile(r.Linux("d/s.txt")), std::string(3000, 's'));
         EXPECT_FALSE(Exists(r.Linux("DELETED")));
         VolumeInfo info{};
         info.size = sizeof info;
         ASSERT_EQ(VolumeQueryInfo(r.volume, &info), 0u);
         EXPECT_EQ(info.deletedKb, 0u);
       }},
      {"a search filtering on the extra bit skips a file whose lookup fails",
       [](MountedVolume& r) {
         r.Make("x.txt", "x");
         ASSERT_EQ(SetExtra(r.volume, "x.txt"), 0u);
         // Mounted again, the volume holds no store record in memory, so the
         // lookup reads the file.
         r.Unmount();
         ASSERT_EQ(VolumeMount(r.dir.host_path().c_str(), 0, &r.volume), 0u);
       },
       "pread", 1, EIO,
       [](MountedVolume& r) {
         EntryInfo info;
         uint32_t find = 77;
         // Not "*.*": the store file's own name, looked up before its
         // attributes keep it out, could take the failure instead.
         uint32_t result = FindFirst(r.volume, "*.txt", 0x80, &info, &find);
         EXPECT_EQ(find, 0u);
         return result;
       },
       ERROR_NO_MORE_FILES, nullptr},
      {"the host refuses to close the store at the last unmount: released all the same",
       nullptr, "close", 1, EIO,
       [](MountedVolume& r) {
         const uint32_t old = r.volume;
         r.Unmount();
         EXPECT_EQ(VolumeFind(old), nullptr);
         return 0u;
       },
       0,
       [](MountedVolume& r) {
         uint32_t again = 0;
         ASSERT_EQ(VolumeMount(r.dir.host_path().c_str(), 0, &again), 0u);
         EXPECT_EQ(Refs(again), 1u);
         EXPECT_EQ(VolumeUnmount(again), 0u);
       }},
      {"the store cannot be opened: nothing registered, nothing left open",
       [](MountedVolume& r) { r.Unmount(); },
       "open", 1, EACCES,
       [](MountedVolume& r) {
         uint32_t out = 0xDEADBEEF;
         uint32_t result =
             VolumeMount(r.dir.host_path().c_str(), 0, &out);
         EXPECT_EQ(out, 0xDEADBEEFu);
         return result;
       },
       ERROR_ACCESS_DENIED,
       [](MountedVolume& r) {
         uint32_t again = 0;
         ASSERT_EQ(VolumeMount(r.dir.host_path().c_str(), 0, &again),
                   0u);
         EXPECT_EQ(Refs(again), 1u);
         EXPECT_EQ(VolumeUnmount(again), 0u);
       }},
  };
  return rows;
}

TEST(Faults, EachFailureRowGivesItsErrorAndState) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    MountedVolume r;
    if (row.setUp) row.setUp(r);
    const size_t descriptors = OpenDescriptors();
    if (row.call == nullptr) {
      // The row arms its fault itself.
    } else if (row.error == 0) {
      ASSERT_TRUE(HostFaultArmShort(row.call, row.nth, 1));
    } else {
      ASSERT_TRUE(HostFaultArm(row.call, row.nth, row.error));
    }
    EXPECT_EQ(row.run(r), row.expected);
    HostFaultClear();
    if (row.after) row.after(r);
    r.Unmount();
    EXPECT_TRUE(StoreIsClean(r.dir.host_path()));
    EXPECT_LE(OpenDescriptors(), descriptors);
  }
}

// ---- The scenario walked through every failing OS call -------------------

// A file the scenario wrote in full: its path and contents, and what became
// of it when it was deleted.
struct Written {
  size_t attempt;  // index of its write among the scenario's attempts
  std::string path;
  std::string content;
  bool extraSet = false;     // a set of the extra bit returned 0
  bool deleteTried = false;  // NameDelete was called on it
  uint32_t deleteResult = 0;
};

// Opens with create-or-replace, writes content whole and closes. True when
// every step succeeded: the file is then finished. A close the host refused
// is tried once more, as a caller would.
bool WriteWhole(uint32_t volume, const char* path, const std::string& content) {
  uint32_t file = 0;
  uint32_t taken = 0;
  if (FileOpen(volume, path, 2, 0x12 | 0x10, 0, &file, &taken) != 0) return false;
  uint32_t done = 0;
  bool whole = FileWrite(file, content.data(), static_cast<uint32_t>(content.size()), &done) == 0 &&
               done == content.size();
  if (FileClose(file) != 0) whole = FileClose(file) == 0 && whole;
  return whole;
}

struct Scenario {
  bool created = false;
  std::vector<Written> files;
  std::vector<std::string> attempts;  // paths written to, finished or not
  std::vector<std::string> delivered;  // names the search delivered
  uint32_t deletedKb = 0;              // the count before the unmount
  uint32_t deletedOnDisk = 0;          // and the space DELETED holds then
  bool mounted = false;
};

// create, mount, open and write, set the bit, delete, find, unmount.
Scenario RunScenario(const TempDir& dir) {
  Scenario s;
  const char* folder = dir.host_path().c_str();
  s.created = VolumeCreate(folder, 0) == 0;
  uint32_t volume = 0;
  if (VolumeMount(folder, 0, &volume) != 0) return s;
  s.mounted = true;

  auto write = [&](const char* path, const std::string& content) -> Written* {
    s.attempts.push_back(path);
    if (!WriteWhole(volume, path, content)) return nullptr;
    s.files.push_back({s.attempts.size() - 1, path, content});
    return &s.files.back();
  };
  s.files.reserve(4);
  Written* a = write("docs\\a.txt", std::string(3000, 'a'));
  Written* b = write("b.txt", std::string(700, 'b'));
  if (a != nullptr) a->extraSet = SetExtra(volume, "docs\\a.txt") == 0;
  if (b != nullptr) b->extraSet = SetExtra(volume, "b.txt") == 0;

  // Deletes a finished file; a file whose write failed stays where it is.
  auto erase = [&](Written* w) {
    if (w == nullptr) return;
    w->deleteTried = true;
    w->deleteResult = NameDelete(volume, w->path.c_str());
  };
  erase(a);
  // A second file of the same path, once the first has left it, so that
  // the next deletion replaces the copy kept in DELETED.
  if (a == nullptr || a->deleteResult == 0) erase(write("docs\\a.txt", std::string(1600, 'c')));

  EntryInfo info;
  uint32_t find = 0;
  if (FindFirst(volume, "*.*", 0x80, &info, &find) == 0) {
    do {
      s.delivered.push_back(info.name);
    } while (s.delivered.size() < 16 && FindNext(find) == 0);
    FindClose(find);
  }

  if (std::shared_ptr<Volume> record = VolumeFind(volume)) s.deletedKb = record->deletedKb;
  s.deletedOnDisk = DeletedUnitsOnDisk(dir.linux_path());
  VolumeUnmount(volume);
  return s;
}

// Where each finished file must be. A file never deleted, or whose deletion
// failed, is at its path with its contents. A deleted one has left its path
// (unless written again there); it is in DELETED, or was erased because it
// could not be moved there, which deletion allows. Whatever DELETED keeps
// for a path is whole: the contents of one of the finished files of it.
void ExpectNothingLost(const TempDir& dir, const Scenario& s) {
  for (const Written& w : s.files) {
    SCOPED_TRACE(w.path + " (" + std::to_string(w.content.size()) + " bytes)");
    const std::string live = dir.Linux(w.path);
    if (!w.deleteTried || w.deleteResult != 0) {
      EXPECT_TRUE(ReadFile(live) == w.content) << (Exists(live) ? "changed" : "missing");
      continue;
    }
    bool writtenAgain = false;
    for (size_t k = w.attempt + 1; k < s.attempts.size(); ++k) {
      writtenAgain = writtenAgain || s.attempts[k] == w.path;
    }
    if (!writtenAgain) {
      EXPECT_FALSE(Exists(live));
    }
    const std::string kept = dir.Linux("DELETED\\" + w.path);
    if (Exists(kept)) {
      const std::string content = ReadFile(kept);
      bool whole = false;
      for (const Written& other : s.files) {
        whole = whole || (other.path == w.path && other.content == content);
      }
      EXPECT_TRUE(whole) << "DELETED holds " << content.size() << " bytes of no finished file";
    }
  }
}

void ExpectBitsKept(const TempDir& dir, const Scenario& s) {
  uint32_t volume = 0;
  ASSERT_EQ(VolumeMount(dir.host_path().c_str(), 0, &volume), 0u);
  for (const Written& w : s.files) {
    if (w.extraSet) {
      EXPECT_EQ(StoredValue(volume, w.path.c_str()), 1u) << w.path;
    }
  }
  EXPECT_EQ(VolumeUnmount(volume), 0u);
}

int FailureCount() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

struct WalkFault {
  const char* call;
  int error;         // 0: a transfer one byte short
};

TEST(Faults, ScenarioSurvivesAFailureAtEveryOsCall) {
  const WalkFault kinds[] = {{"*", EIO}, {"*", ENOSPC}, {"pwrite", 0}, {"pread", 0}};
  {
    TempDir clean;
    Scenario s = RunScenario(clean);
    ASSERT_TRUE(s.created);
    ASSERT_EQ(s.files.size(), 3u);  // the scenario itself runs through
  }
  for (const WalkFault& kind : kinds) {
    uint64_t injected = 0;
    const int failures = FailureCount();
    for (uint64_t nth = 1;; ++nth) {
      SCOPED_TRACE(std::string("call ") + kind.call + " #" + std::to_string(nth) +
                   (kind.error == 0 ? " short" : " errno " + std::to_string(kind.error)));
      TempDir dir;
      const size_t descriptors = OpenDescriptors();
      if (kind.error == 0) {
        ASSERT_TRUE(HostFaultArmShort(kind.call, nth, 1));
      } else {
        ASSERT_TRUE(HostFaultArm(kind.call, nth, kind.error));
      }
      Scenario s = RunScenario(dir);
      const bool fired = HostFaultClear();
      EXPECT_EQ(OpenDescriptors(), descriptors);
      if (s.mounted) {
        EXPECT_EQ(s.deletedKb, s.deletedOnDisk);
      }
      if (s.created) {
        EXPECT_TRUE(StoreIsClean(dir.host_path()));
        ExpectNothingLost(dir, s);
        ExpectBitsKept(dir, s);
      }
      if (!fired) break;
      ++injected;
      if (FailureCount() > failures) break;  // one failing call is enough to read
    }
    RecordProperty(std::string("injected_") + kind.call + "_" + std::to_string(kind.error),
                   std::to_string(injected));
    std::printf("faults injected (%s, %s): %llu\n", kind.call,
                kind.error == 0 ? "short" : std::to_string(kind.error).c_str(),
                static_cast<unsigned long long>(injected));
    EXPECT_GT(injected, 0u);
  }
}

}  // namespace
}  // namespace quorvel::test
