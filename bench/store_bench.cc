// The attribute store: setting the extra bit on 10,000 files with random
// names, each set against as many durable 276-byte writes done directly as
// the set made; then a search of the volume that keeps only files with the
// extra bit (search attribute 0x80) against one that keeps every file.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "bench_support.h"
#include "host/faults.h"
#include "store/store_file.h"

namespace quorvel::bench {
namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr uint32_t kRecordBytes = 276;
// One growth of the store's free list (16 records) per chunk, so that every
// chunk makes the same writes.
constexpr int kSetsPerChunk = 16;

uint32_t volume = 0;
std::vector<std::string> names;  // volume-relative, in the order they are set

// kFolders folders of kFilesPerFolder files each, with random names, made
// directly on Linux; names lists them in random order.
void MakeFiles(const std::string& root) {
  std::mt19937 random(20240607);
  std::uniform_int_distribution<int> letter('a', 'z');
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = std::to_string(d) + "f";
    std::filesystem::create_directory(root + "/" + folder);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      std::string name(12, 'a');
      for (char& ch : name) ch = static_cast<char>(letter(random));
      name += ".dat";
      int fd = open((root + "/" + folder + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd < 0) Fail("cannot make a file");
      close(fd);
      names.push_back(folder + "\\" + name);
    }
  }
  std::shuffle(names.begin(), names.end(), random);
}

struct SetCosts {
  double setSeconds = 0;    // all the sets
  double writeSeconds = 0;  // as many durable writes, directly
  double ratio = 0;         // the median of the chunks' set time over write time
  uint64_t writes = 0;      // the store's writes the sets made
  uint64_t reads = 0;       // and its reads
};

// Sets the extra bit on every name, a chunk at a time, each chunk followed
// by as many 276-byte O_DSYNC writes to a file of the same size as the
// store as the chunk's sets made, at random record positions. A durable
// write's time drifts a lot on a shared disk, so the chunks are small and
// the ratio is their median.
SetCosts SetAll(const std::string& scratch) {
  using Clock = std::chrono::steady_clock;
  const std::string direct = scratch + "/direct.bin";
  int fd = open(direct.c_str(), O_CREAT | O_RDWR | O_DSYNC, 0644);
  if (fd < 0) Fail("cannot open " + direct);
  const uint32_t records = names.size() + names.size() / 16 + 32;
  std::vector<char> record(kRecordBytes, 'r');
  if (ftruncate(fd, off_t{records} * kRecordBytes) != 0) Fail("cannot size " + direct);
  std::mt19937 random(7);
  std::uniform_int_distribution<uint32_t> position(0, records - 1);

  SetCosts costs;
  std::vector<double> ratios;
  for (size_t at = 0; at < names.size(); at += kSetsPerChunk) {
    const size_t end = std::min(names.size(), at + kSetsPerChunk);
    HostCallCountReset();
    auto t0 = Clock::now();
    for (size_t i = at; i < end; ++i) {
      uint32_t attributes = QUORVEL_ATTRIBUTE_EXTRA;
      Check(Table().NameAttributes(volume, names[i].c_str(), 1, &attributes), "NameAttributes");
    }
    auto t1 = Clock::now();
    const uint64_t writes = HostCallCount("pwrite");
    costs.writes += writes;
    costs.reads += HostCallCount("pread");
    for (uint64_t w = 0; w < writes; ++w) {
      if (pwrite(fd, record.data(), kRecordBytes, off_t{position(random)} * kRecordBytes) !=
          kRecordBytes) {
        Fail("durable write failed");
      }
    }
    auto t2 = Clock::now();
    const double sets = std::chrono::duration<double>(t1 - t0).count();
    const double direct = std::chrono::duration<double>(t2 - t1).count();
    costs.setSeconds += sets;
    costs.writeSeconds += direct;
    ratios.push_back(sets / direct);
  }
  close(fd);
  std::sort(ratios.begin(), ratios.end());
  costs.ratio = ratios[ratios.size() / 2];
  return costs;
}

void TimedSearch(benchmark::State& state, uint32_t attributes) {
  for (auto _ : state) {
    HostCallCountReset();
    StoreAccessCountReset();
    auto start = std::chrono::steady_clock::now();
    uint64_t files = SearchVolume(volume, attributes);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (files != names.size()) Fail("a search missed files");
    // The records the lookups walk, and the reads of them that reach the file.
    state.counters["record_reads"] = static_cast<double>(StoreAccessCount().reads) / files;
    state.counters["store_reads"] = static_cast<double>(HostCallCount("pread")) / files;
  }
}

}  // namespace
}  // namespace quorvel::bench

int main(int argc, char** argv) {
  using namespace quorvel::bench;
  Scratch scratch;
  const std::string root = scratch.path() + "/marked";
  volume = MountNewVolume(root);
  MakeFiles(root);
  const SetCosts costs = SetAll(scratch.path());

  RegisterAlternating(
      {{"search_extra", [](benchmark::State& s) { TimedSearch(s, QUORVEL_ATTRIBUTE_EXTRA); }, true},
       {"search_all", [](benchmark::State& s) { TimedSearch(s, 0); }, true}},
      Rounds());
  Collector c;
  RunRegistered(&argc, argv, &c);

  const double sets = names.size();
  char reads[96];
  std::snprintf(reads, sizeof reads, " (%.1f record reads/file, %.1f of them from the file)",
                c.Counter("search_extra", "record_reads"), c.Counter("search_extra", "store_reads"));
  Row(std::string("0x80-filtered search vs unfiltered, 10,000 marked files") + reads,
      Micros(c.Seconds("search_extra") / sets) + "/file",
      Micros(c.Seconds("search_all") / sets) + "/file",
      c.Seconds("search_extra") / c.Seconds("search_all"), "<= 3.00");
  char writes[64];
  std::snprintf(writes, sizeof writes, "%.3f writes, %.1f reads/set",
                costs.writes / sets, costs.reads / sets);
  Row(std::string("extra bit set vs its durable 276-byte writes done directly (") + writes + ")",
      Micros(costs.setSeconds / sets) + "/set", Micros(costs.writeSeconds / sets) + "/set",
      costs.ratio, "<= 1.20");
  return 0;
}
