// The attribute store: setting the extra bit on 10,000 files with random
// names, each set against as many durable 276-byte writes done directly as
// the set made; then a search of the volume that keeps only files with the
// extra bit (search attribute 0x80) against one that keeps every file.
//
// Then the store's growth: 50,000 names set in ascending order (the tree's
// worst shape, a chain) against the same names in random order, on two
// volumes a thousand sets at a time; a get of the last name set in
// ascending order with 50,000 names against one with 1,000, with the tree
// index and, for comparison, walking the file; and the index's memory.
//
// QUORVEL_BENCH_STORE_NAMES sets the number of names (default 50,000).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>

#include "bench_support.h"
#include "host/faults.h"
#include "store/record_cache.h"
#include "store/store_file.h"
#include "store/store_index.h"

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

// ---- The store's growth ---------------------------------------------------

constexpr uint32_t kFewNames = 1000;
constexpr uint32_t kGrowthChunk = 1000;

std::string Numbered(uint32_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "f%07u", i);
  return name;
}

// A volume in folder of count files named in ascending order, directly on
// Linux; returns its handle.
uint32_t NumberedVolume(const std::string& folder, uint32_t count) {
  const uint32_t handle = MountNewVolume(folder);
  for (uint32_t i = 1; i <= count; ++i) {
    int fd = open((folder + "/" + Numbered(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) Fail("cannot make a file");
    close(fd);
  }
  return handle;
}

bool SetExtra(uint32_t handle, const std::string& name) {
  uint32_t attributes = QUORVEL_ATTRIBUTE_EXTRA;
  return Table().NameAttributes(handle, name.c_str(), 1, &attributes) == 0;
}

bool GetExtra(uint32_t handle, const std::string& name) {
  uint32_t attributes = 0;
  return Table().NameAttributes(handle, name.c_str(), 0, &attributes) == 0 &&
         (attributes & QUORVEL_ATTRIBUTE_EXTRA) != 0;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The tree index of the store file of folder, built as a mount builds it:
// its bytes and its names.
void IndexOf(const std::string& folder, size_t* bytes, uint32_t* indexed) {
  const std::string store = ReadWhole(folder + "/$xattr");
  const uint32_t count = static_cast<uint32_t>(store.size() / kStoreRecordSize);
  StoreIndex* index = StoreIndexStart(count);
  for (uint32_t i = 0; i < count && index != nullptr; ++i) {
    StoreRecord record;
    std::memcpy(&record, store.data() + size_t{i} * kStoreRecordSize, sizeof record);
    if (!StoreIndexTake(index, i, record)) Fail("the index cannot take the store");
  }
  if (index == nullptr || !StoreIndexFinish(index)) Fail("the store cannot be indexed");
  *bytes = StoreIndexSize(index);
  *indexed = StoreIndexNames(index);
  StoreIndexFree(index);
}

void StoreGrowth(const std::string& scratch) {
  using Clock = std::chrono::steady_clock;
  uint32_t many = 50000;
  if (const char* text = getenv("QUORVEL_BENCH_STORE_NAMES"); text != nullptr && atoi(text) > 0) {
    many = static_cast<uint32_t>(atoi(text));
  }
  const uint32_t sorted = NumberedVolume(scratch + "/sorted", many);
  const uint32_t shuffled = NumberedVolume(scratch + "/shuffled", many);
  const uint32_t few = NumberedVolume(scratch + "/few", kFewNames);
  std::vector<uint32_t> order(many);
  for (uint32_t i = 0; i < many; ++i) order[i] = i + 1;
  std::shuffle(order.begin(), order.end(), std::mt19937(99));

  double sortedSeconds = 0, shuffledSeconds = 0;
  for (uint32_t at = 0; at < many; at += kGrowthChunk) {
    const uint32_t end = std::min(many, at + kGrowthChunk);
    auto t0 = Clock::now();
    for (uint32_t i = at; i < end; ++i) {
      if (!SetExtra(sorted, Numbered(i + 1))) Fail("a set in ascending order failed");
    }
    auto t1 = Clock::now();
    for (uint32_t i = at; i < end; ++i) {
      if (!SetExtra(shuffled, Numbered(order[i]))) Fail("a set in random order failed");
    }
    auto t2 = Clock::now();
    sortedSeconds += std::chrono::duration<double>(t1 - t0).count();
    shuffledSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  for (uint32_t i = 1; i <= kFewNames; ++i) {
    if (!SetExtra(few, Numbered(i))) Fail("a set failed");
  }
  const std::string manyText = std::to_string(many);
  Row("NameAttributes set of " + manyText + " names in ascending order vs in random order",
      Figure(sortedSeconds, "s"), Figure(shuffledSeconds, "s"), sortedSeconds / shuffledSeconds,
      "<= 1.20");

  const std::string lastOfMany = Numbered(many);
  const std::string lastOfFew = Numbered(kFewNames);
  auto getMany = [&] { return GetExtra(sorted, lastOfMany); };
  auto getFew = [&] { return GetExtra(few, lastOfFew); };
  double indexedMany = 0, indexedFew = 0, walkedMany = 0, walkedFew = 0;
  if (!Alternate(getMany, getFew, 200, 2.0, &indexedMany, &indexedFew)) Fail("a get failed");
  RecordCacheIndexing(false);
  if (!Alternate(getMany, getFew, 2, 2.0, &walkedMany, &walkedFew)) Fail("a get failed");
  RecordCacheIndexing(true);
  const std::string last = "NameAttributes get of the last of N names set in ascending order, N = " +
                           manyText + " vs N = 1000";
  Row(last, Micros(indexedMany), Micros(indexedFew), indexedMany / indexedFew, "<= 2.00");
  Row(last + ", walking the file (no index)", Micros(walkedMany), Micros(walkedFew),
      walkedMany / walkedFew, "-");

  size_t bytes = 0;
  uint32_t indexed = 0;
  IndexOf(scratch + "/shuffled", &bytes, &indexed);
  const double perHundredThousand = static_cast<double>(bytes) / indexed * 100000 / (1 << 20);
  Row("tree index memory per 100,000 names (" + std::to_string(indexed) +
          " names of 8 bytes, in random order), vs its bound",
      Figure(perHundredThousand, "MiB"), Figure(kStoreIndexBytes / double(1 << 20), "MiB"),
      perHundredThousand / (kStoreIndexBytes / double(1 << 20)), "-");
  for (uint32_t handle : {sorted, shuffled, few}) Table().VolumeUnmount(handle);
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
      costs.ratio, "<= 1.15");
  StoreGrowth(scratch.path());
  return 0;
}
