// The data path: FileRead and FileWrite through the operation table on a
// page-cached file against plain pread and pwrite on the same file, in 4 KiB
// and 64 KiB blocks; and the same 4 KiB writes from several threads at once,
// each on its own volume or all in one, against plain pwrite from as many
// threads on the same files.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bench_support.h"

namespace quorvel::bench {
namespace {

constexpr uint32_t kFileBytes = 16u << 20;
constexpr uint32_t kThreadFileBytes = 4u << 20;
constexpr uint32_t kThreadBlocks = 40000;  // per thread and pass: 160 MiB

// A file of bytes bytes, written and read back once so that it is cached.
void MakeCachedFile(const std::string& path, uint32_t bytes) {
  int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  if (fd < 0) Fail("cannot create " + path);
  std::vector<char> block(1u << 20, 'q');
  for (uint32_t at = 0; at < bytes; at += block.size()) {
    if (pwrite(fd, block.data(), block.size(), at) != static_cast<ssize_t>(block.size())) {
      Fail("cannot write " + path);
    }
  }
  for (uint32_t at = 0; at < bytes; at += block.size()) {
    if (pread(fd, block.data(), block.size(), at) < 0) Fail("cannot read " + path);
  }
  close(fd);
}

struct Single {
  uint32_t volume = 0;
  uint32_t file = 0;  // data.bin through the table
  int fd = -1;        // the same file, opened directly
  std::vector<char> buffer = std::vector<char>(64u << 10, 'w');
};

Single single;

// Each side moves through the file block by block and starts over at its
// end, the same way.
uint32_t tablePosition = 0;
uint32_t plainPosition = 0;

// The next block's position for a side at *position.
uint32_t NextBlock(uint32_t* position, uint32_t count) {
  if (*position + count > kFileBytes) *position = 0;
  uint32_t at = *position;
  *position += count;
  return at;
}

bool TableTransfer(bool write, uint32_t count) {
  uint32_t done = 0;
  if (NextBlock(&tablePosition, count) == 0 && Table().FileSeek(single.file, 0, FILE_BEGIN) != 0) {
    return false;
  }
  uint32_t result = write ? Table().FileWrite(single.file, single.buffer.data(), count, &done)
                          : Table().FileRead(single.file, single.buffer.data(), count, &done);
  return result == 0 && done == count;
}

bool PlainTransfer(bool write, uint32_t count) {
  uint32_t at = NextBlock(&plainPosition, count);
  ssize_t done = write ? pwrite(single.fd, single.buffer.data(), count, at)
                       : pread(single.fd, single.buffer.data(), count, at);
  return done == static_cast<ssize_t>(count);
}

void SetUpSingle(const std::string& root) {
  const std::string folder = root + "/single";
  single.volume = MountNewVolume(folder);
  MakeCachedFile(folder + "/data.bin", kFileBytes);
  uint32_t taken = 0;
  Check(Table().FileOpen(single.volume, "data.bin", OPEN_ACCESS_READWRITE, ACTION_OPENEXISTING, 0,
                         &single.file, &taken),
        "FileOpen");
  single.fd = open((folder + "/data.bin").c_str(), O_RDWR);
  if (single.fd < 0) Fail("cannot open data.bin");
}

// ---- Several threads -------------------------------------------------------

// Each writer owns one file, which it reaches both through a table handle
// and through a descriptor of its own: the two sides of a comparison write
// the very same files, so that where the files lie on the disk and in memory
// is no part of it.
struct Writers {
  std::vector<uint32_t> files;
  std::vector<int> fds;
};

Writers ownVolumes, oneVolume;
unsigned threadCount = 1;

// The calling thread's processor time so far, in seconds.
double ThreadSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Runs writer(i) on threads threads at once, from one start signal, and
// returns the seconds from that signal until the last has finished; *cpu
// is the processor time the writers took, summed. A writer that the machine
// sets aside for a while stretches the pass but not its processor time.
double Together(unsigned threads, const std::function<bool(unsigned)>& writer, double* cpu) {
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> failed{false};
  std::vector<double> used(threads);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load()) {
      }
      const double start = ThreadSeconds();
      if (!writer(i)) failed = true;
      used[i] = ThreadSeconds() - start;
    });
  }
  while (ready.load() != threads) {
  }
  auto start = std::chrono::steady_clock::now();
  go = true;
  for (std::thread& t : pool) t.join();
  if (failed) Fail("a writer failed");
  *cpu = 0;
  for (double seconds : used) *cpu += seconds;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool TableWriter(uint32_t file) {
  std::vector<char> block(4096, 't');
  uint32_t done = 0;
  for (uint32_t n = 0; n < kThreadBlocks; ++n) {
    if (n % (kThreadFileBytes / 4096) == 0 && Table().FileSeek(file, 0, FILE_BEGIN) != 0) {
      return false;
    }
    if (Table().FileWrite(file, block.data(), 4096, &done) != 0) return false;
  }
  return true;
}

bool PlainWriter(int fd) {
  std::vector<char> block(4096, 't');
  uint32_t position = 0;
  for (uint32_t n = 0; n < kThreadBlocks; ++n) {
    if (position + 4096 > kThreadFileBytes) position = 0;
    if (pwrite(fd, block.data(), 4096, position) != 4096) return false;
    position += 4096;
  }
  return true;
}

void Pass(benchmark::State& state, unsigned threads, const std::function<bool(unsigned)>& writer) {
  for (auto _ : state) {
    double cpu = 0;
    state.SetIterationTime(Together(threads, writer, &cpu));
    state.counters["cpu"] = cpu;
  }
  state.SetBytesProcessed(static_cast<int64_t>(threads) * kThreadBlocks * 4096);
}

// Opens name in volume through the table, and directly at linuxPath.
void OpenBoth(Writers* writers, uint32_t volume, const std::string& name,
              const std::string& linuxPath) {
  uint32_t file = 0, taken = 0;
  Check(Table().FileOpen(volume, name.c_str(), OPEN_ACCESS_READWRITE, ACTION_OPENEXISTING, 0,
                         &file, &taken),
        "FileOpen");
  writers->files.push_back(file);
  int fd = open(linuxPath.c_str(), O_RDWR);
  if (fd < 0) Fail("cannot open " + linuxPath);
  writers->fds.push_back(fd);
}

void SetUpThreads(const std::string& root) {
  threadCount = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
  const uint32_t shared = MountNewVolume(root + "/shared");
  for (unsigned i = 0; i < threadCount; ++i) {
    const std::string name = std::to_string(i) + ".bin";
    const std::string own = root + "/own" + std::to_string(i);
    const uint32_t volume = MountNewVolume(own);
    MakeCachedFile(own + "/" + name, kThreadFileBytes);
    MakeCachedFile(root + "/shared/" + name, kThreadFileBytes);
    OpenBoth(&ownVolumes, volume, name, own + "/" + name);
    OpenBoth(&oneVolume, shared, name, root + "/shared/" + name);
  }
}

// The passes of the threads, pass by pass: each comparison's two sides run
// next to each other, and every other round the other one goes first, so
// that neither side is always the one that follows a pass of one thread.
void RegisterThreads(int rounds) {
  const unsigned n = threadCount;
  auto side = [n](const char* name, unsigned threads, std::function<bool(unsigned)> writer) {
    return Side{name, [threads, writer](benchmark::State& s) { Pass(s, threads, writer); }, true};
  };
  const Side own = side("threads_own_volumes", n,
                        [](unsigned i) { return TableWriter(ownVolumes.files[i]); });
  const Side ownPlain = side("threads_own_volumes_plain", n,
                             [](unsigned i) { return PlainWriter(ownVolumes.fds[i]); });
  const Side one = side("threads_one_volume", n,
                        [](unsigned i) { return TableWriter(oneVolume.files[i]); });
  const Side onePlain = side("threads_one_volume_plain", n,
                             [](unsigned i) { return PlainWriter(oneVolume.fds[i]); });
  const Side alone = side("thread_plain_alone", 1,
                          [](unsigned i) { return PlainWriter(ownVolumes.fds[i]); });
  // Twice the rounds, so that each order is run as often as the other.
  for (int round = 1; round <= 2 * rounds; ++round) {
    if (round % 2 == 1) {
      RegisterRound({own, ownPlain, one, onePlain, alone}, round);
    } else {
      RegisterRound({ownPlain, own, onePlain, one, alone}, round);
    }
  }
}

}  // namespace
}  // namespace quorvel::bench

int main(int argc, char** argv) {
  using namespace quorvel::bench;
  Scratch scratch;
  SetUpSingle(scratch.path());
  SetUpThreads(scratch.path());
  const int rounds = Rounds();
  for (uint32_t count : {4096u, 65536u}) {
    for (bool write : {false, true}) {
      RegisterPair(std::string(write ? "write_" : "read_") + std::to_string(count / 1024) + "KiB",
                   [=] { return TableTransfer(write, count); },
                   [=] { return PlainTransfer(write, count); }, rounds, 500);
    }
  }
  RegisterThreads(rounds);

  Collector c;
  RunRegistered(&argc, argv, &c);

  // Throughput ratios: plain time over table time, so 1.0 is parity.
  for (uint32_t count : {4096u, 65536u}) {
    const std::string size = std::to_string(count / 1024) + "KiB";
    for (bool write : {false, true}) {
      const std::string name = (write ? "write_" : "read_") + size;
      const double ours = c.Counter(name, "first"), theirs = c.Counter(name, "second");
      Row(std::string(write ? "FileWrite " : "FileRead ") + size + " vs " +
              (write ? "pwrite" : "pread"),
          Micros(ours), Micros(theirs), theirs / ours, ">= 0.95");
    }
  }
  const unsigned n = threadCount;
  const double bytes = double(n) * kThreadBlocks * 4096;
  auto rate = [&](const char* name, double scale = 1) {
    return Figure(bytes * scale / c.Seconds(name) / 1e9, "GB/s");
  };
  const std::string threads = std::to_string(n) + " threads";
  // The figures are each side's median pass; the ratio is the median of the
  // rounds' ratios, each of two passes run one after the other.
  Row("4KiB FileWrite, " + threads + ", own volumes vs pwrite on the same files",
      rate("threads_own_volumes"), rate("threads_own_volumes_plain"),
      c.PairedRatio("threads_own_volumes", "threads_own_volumes_plain"), ">= 0.95");
  Row("4KiB FileWrite, " + threads + ", one volume vs pwrite on the same files",
      rate("threads_one_volume"), rate("threads_one_volume_plain"),
      c.PairedRatio("threads_one_volume", "threads_one_volume_plain"), ">= 0.80");
  // The same comparisons by the writers' processor time, which a writer
  // that the machine sets aside for a while does not stretch.
  const double writes = double(n) * kThreadBlocks;
  auto cpu = [&](const char* name) { return Micros(c.Counter(name, "cpu") / writes); };
  Row("4KiB FileWrite, " + threads + ", own volumes vs pwrite, processor time a write",
      cpu("threads_own_volumes"), cpu("threads_own_volumes_plain"),
      c.PairedRatio("threads_own_volumes", "threads_own_volumes_plain", "cpu"), "-");
  Row("4KiB FileWrite, " + threads + ", one volume vs pwrite, processor time a write",
      cpu("threads_one_volume"), cpu("threads_one_volume_plain"),
      c.PairedRatio("threads_one_volume", "threads_one_volume_plain", "cpu"), "-");
  // One thread writes 1/n of the bytes in its pass.
  Row("plain pwrite, " + threads + " vs " + std::to_string(n) + " x one thread",
      rate("threads_own_volumes_plain"), rate("thread_plain_alone", 1.0 / n),
      c.PairedRatio("threads_own_volumes_plain", "thread_plain_alone"), "-");
  return 0;
}
