// Names in a big folder: creating 100,000 new files in one folder with
// FileOpen (replace or create) and FileClose, against open(O_CREAT) and
// close of as many files in a folder beside it, a thousand of each in turn;
// then opening an existing file of that folder by a name in other letter
// case against opening it by its exact name.
//
// QUORVEL_BENCH_NAMES sets the number of files (default 100,000).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "bench_support.h"

namespace quorvel::bench {
namespace {

constexpr uint32_t kChunk = 1000;

uint32_t volume = 0;
std::string plainFolder;
uint32_t fileCount = 100000;

std::string FileName(uint32_t i, bool upper) {
  char name[32];
  std::snprintf(name, sizeof name, upper ? "FILE%06u.DAT" : "file%06u.dat", i);
  return name;
}

bool TableCreate(uint32_t i) {
  const std::string path = "big\\" + FileName(i, false);
  uint32_t file = 0, taken = 0;
  if (Table().FileOpen(volume, path.c_str(), OPEN_ACCESS_READWRITE, 0x12, 0, &file, &taken) != 0) {
    return false;
  }
  return Table().FileClose(file) == 0;
}

bool PlainCreate(uint32_t i) {
  const std::string path = plainFolder + "/" + FileName(i, false);
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  return fd >= 0 && close(fd) == 0;
}

// The seconds of each side, in all and for its first and last tenth.
struct Creates {
  double table = 0, plain = 0;
  double tableFirst = 0, tableLast = 0, plainFirst = 0, plainLast = 0;
};

Creates CreateAll() {
  using Clock = std::chrono::steady_clock;
  Creates c;
  const uint32_t tenth = std::max(kChunk, fileCount / 10);
  for (uint32_t at = 0; at < fileCount; at += kChunk) {
    const uint32_t end = std::min(fileCount, at + kChunk);
    auto t0 = Clock::now();
    for (uint32_t i = at; i < end; ++i) {
      if (!TableCreate(i)) Fail("FileOpen create failed");
    }
    auto t1 = Clock::now();
    for (uint32_t i = at; i < end; ++i) {
      if (!PlainCreate(i)) Fail("open(O_CREAT) failed");
    }
    auto t2 = Clock::now();
    const double table = std::chrono::duration<double>(t1 - t0).count();
    const double plain = std::chrono::duration<double>(t2 - t1).count();
    c.table += table;
    c.plain += plain;
    if (at < tenth) c.tableFirst += table, c.plainFirst += plain;
    if (at >= fileCount - tenth) c.tableLast += table, c.plainLast += plain;
  }
  return c;
}

std::mt19937 random(11);

// Opens file i of the big folder for reading under its exact name or in
// other letter case, and closes it.
bool OpenExisting(bool otherCase) {
  const uint32_t i = std::uniform_int_distribution<uint32_t>(0, fileCount - 1)(random);
  const std::string path = "big\\" + FileName(i, otherCase);
  uint32_t file = 0, taken = 0;
  if (Table().FileOpen(volume, path.c_str(), OPEN_ACCESS_READONLY, ACTION_OPENEXISTING, 0, &file,
                       &taken) != 0) {
    return false;
  }
  return Table().FileClose(file) == 0;
}

}  // namespace
}  // namespace quorvel::bench

int main(int argc, char** argv) {
  using namespace quorvel::bench;
  if (const char* n = getenv("QUORVEL_BENCH_NAMES"); n != nullptr && atoi(n) >= 1000) {
    fileCount = static_cast<uint32_t>(atoi(n));
  }
  Scratch scratch;
  volume = MountNewVolume(scratch.path() + "/names");
  std::filesystem::create_directory(scratch.path() + "/names/big");
  plainFolder = scratch.path() + "/plain";
  std::filesystem::create_directory(plainFolder);

  Creates creates;
  benchmark::RegisterBenchmark("create_in_one_folder", [&](benchmark::State& state) {
    for (auto _ : state) {
      creates = CreateAll();
      state.SetIterationTime(creates.table + creates.plain);
    }
    state.counters["files"] = fileCount;
  })->Iterations(1)->UseManualTime();
  RegisterPair("open_by_name", [] { return OpenExisting(true); },
               [] { return OpenExisting(false); }, Rounds(), 200);
  Collector c;
  RunRegistered(&argc, argv, &c);

  const std::string files = std::to_string(fileCount) + " files";
  Row("FileOpen(0x12) + FileClose of " + files + " in one folder vs open(O_CREAT) + close",
      Micros(creates.table / fileCount) + "/file", Micros(creates.plain / fileCount) + "/file",
      creates.table / creates.plain, "<= 2.00");
  Row("FileOpen create, last tenth vs first tenth of " + files, Figure(creates.tableLast, "s"),
      Figure(creates.tableFirst, "s"), creates.tableLast / creates.tableFirst, "<= 1.50");
  Row("open(O_CREAT), last tenth vs first tenth of " + files, Figure(creates.plainLast, "s"),
      Figure(creates.plainFirst, "s"), creates.plainLast / creates.plainFirst, "-");
  const double other = c.Counter("open_by_name", "first"), exact = c.Counter("open_by_name", "second");
  Row("FileOpen of an existing file by other letter case vs exact name, " + files, Micros(other),
      Micros(exact), other / exact, "<= 3.00");
  return 0;
}
