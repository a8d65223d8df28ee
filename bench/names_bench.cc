// Names in a big folder: creating 100,000 new files in one folder with
// FileOpen (replace or create) and FileClose, against open(O_CREAT) and
// close of as many files in a folder beside it, a thousand of each in turn;
// then opening an existing file by its whole path in other letter case
// against opening it by its exact path, in folders of four shapes: 100
// files, 1,000 files, a parent of 1,000 folders of 20 files (a random one of
// them each time), and the big folder.
//
// QUORVEL_BENCH_NAMES sets the number of files (default 100,000).
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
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

// A folder shape of the volume: folders of files, each file of them opened
// at random, by its exact path or by the whole path in upper case.
struct Shape {
  std::string parent;  // "" for a folder at the volume's root
  uint32_t folders;
  uint32_t files;
};

std::string ShapeFolder(const Shape& shape, uint32_t d) {
  char name[16];
  std::snprintf(name, sizeof name, "d%04u", d);
  return shape.parent.empty() ? std::string("big") : shape.parent + "\\" + name;
}

// Makes the shape's folders and files directly on Linux below root (the big
// folder is made by the creates).
void MakeShape(const std::string& root, const Shape& shape) {
  for (uint32_t d = 0; d < shape.folders; ++d) {
    std::string folder = ShapeFolder(shape, d);
    std::replace(folder.begin(), folder.end(), '\\', '/');
    std::filesystem::create_directories(root + "/" + folder);
    for (uint32_t f = 0; f < shape.files; ++f) {
      const std::string path = root + "/" + folder + "/" + FileName(f, false);
      int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0 || close(fd) != 0) Fail("cannot make " + path);
    }
  }
}

bool OpenInShape(const Shape& shape, bool otherCase) {
  const uint32_t d = std::uniform_int_distribution<uint32_t>(0, shape.folders - 1)(random);
  const uint32_t f = std::uniform_int_distribution<uint32_t>(0, shape.files - 1)(random);
  std::string path = ShapeFolder(shape, d) + "\\" + FileName(f, false);
  if (otherCase) {
    for (char& ch : path) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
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
  const std::vector<std::pair<std::string, Shape>> shapes = {
      {"a folder of 100 files", {"s100", 1, 100}},
      {"a folder of 1000 files", {"s1000", 1, 1000}},
      {"a parent of 1000 folders of 20 files, at random", {"tree", 1000, 20}},
      {"a folder of " + std::to_string(fileCount) + " files", {"", 1, fileCount}},
  };
  for (const auto& [what, shape] : shapes) {
    if (!shape.parent.empty()) MakeShape(scratch.path() + "/names", shape);
    RegisterPair("open:" + shape.parent, [&shape = shape] { return OpenInShape(shape, true); },
                 [&shape = shape] { return OpenInShape(shape, false); }, Rounds(), 200);
  }
  Collector c;
  RunRegistered(&argc, argv, &c);

  const std::string files = std::to_string(fileCount) + " files";
  Row("FileOpen(0x12) + FileClose of " + files + " in one folder vs open(O_CREAT) + close",
      Micros(creates.table / fileCount) + "/file", Micros(creates.plain / fileCount) + "/file",
      creates.table / creates.plain, "<= 1.25");
  Row("FileOpen create, last tenth vs first tenth of " + files, Figure(creates.tableLast, "s"),
      Figure(creates.tableFirst, "s"), creates.tableLast / creates.tableFirst, "<= 1.50");
  Row("open(O_CREAT), last tenth vs first tenth of " + files, Figure(creates.plainLast, "s"),
      Figure(creates.plainFirst, "s"), creates.plainLast / creates.plainFirst, "-");
  for (const auto& [what, shape] : shapes) {
    const double other = c.Counter("open:" + shape.parent, "first");
    const double exact = c.Counter("open:" + shape.parent, "second");
    Row("FileOpen of an existing file by its whole path in upper case vs exact path, " + what,
        Micros(other), Micros(exact), other / exact, "<= 1.50");
  }
  return 0;
}
