// The data path: FileRead and FileWrite through the operation table on a
// page-cached file against plain pread and pwrite on the same file, in 4 KiB
// and 64 KiB blocks; and the same 4 KiB writes from several threads at once,
// each on its own volume, against plain pwrite from as many threads.
#include <fcntl.h>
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

// Each writer owns one file: a table handle or a descriptor.
struct Writers {
  std::vector<uint32_t> files;
  std::vector<int> fds;
};

Writers ownVolumes, oneVolume, plain;
unsigned threadCount = 1;

// Runs writer(i) on threads threads at once, from one start signal, and
// returns the seconds from that signal until the last has finished.
double Together(unsigned threads, const std::function<bool(unsigned)>& writer) {
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> failed{false};
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load()) {
      }
      if (!writer(i)) failed = true;
    });
  }
  while (ready.load() != threads) {
  }
  auto start = std::chrono::steady_clock::now();
  go = true;
  for (std::thread& t : pool) t.join();
  if (failed) Fail("a writer failed");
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
  for (auto _ : state) state.SetIterationTime(Together(threads, writer));
  state.SetBytesProcessed(static_cast<int64_t>(threads) * kThreadBlocks * 4096);
}

void SetUpThreads(const std::string& root) {
  threadCount = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
  const uint32_t shared = MountNewVolume(root + "/shared");
  std::filesystem::create_directories(root + "/plain");
  for (unsigned i = 0; i < threadCount; ++i) {
    const std::string name = std::to_string(i) + ".bin";
    const std::string own = root + "/own" + std::to_string(i);
    const uint32_t volume = MountNewVolume(own);
    MakeCachedFile(own + "/" + name, kThreadFileBytes);
    MakeCachedFile(root + "/shared/" + name, kThreadFileBytes);
    MakeCachedFile(root + "/plain/" + name, kThreadFileBytes);
    uint32_t file = 0, taken = 0;
    Check(Table().FileOpen(volume, name.c_str(), OPEN_ACCESS_READWRITE, ACTION_OPENEXISTING, 0,
                           &file, &taken),
          "FileOpen");
    ownVolumes.files.push_back(file);
    Check(Table().FileOpen(shared, name.c_str(), OPEN_ACCESS_READWRITE, ACTION_OPENEXISTING, 0,
                           &file, &taken),
          "FileOpen");
    oneVolume.files.push_back(file);
    int fd = open((root + "/plain/" + name).c_str(), O_RDWR);
    if (fd < 0) Fail("cannot open " + name);
    plain.fds.push_back(fd);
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
  const unsigned n = threadCount;
  RegisterAlternating(
      {{"threads_own_volumes",
        [n](benchmark::State& s) { Pass(s, n, [](unsigned i) { return TableWriter(ownVolumes.files[i]); }); },
        true},
       {"threads_plain",
        [n](benchmark::State& s) { Pass(s, n, [](unsigned i) { return PlainWriter(plain.fds[i]); }); },
        true},
       {"threads_one_volume",
        [n](benchmark::State& s) { Pass(s, n, [](unsigned i) { return TableWriter(oneVolume.files[i]); }); },
        true},
       {"thread_plain_alone",
        [](benchmark::State& s) { Pass(s, 1, [](unsigned i) { return PlainWriter(plain.fds[i]); }); },
        true}},
      rounds);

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
  const double bytes = double(n) * kThreadBlocks * 4096;
  auto rate = [&](const char* name, double scale = 1) {
    return Figure(bytes * scale / c.Seconds(name) / 1e9, "GB/s");
  };
  const std::string threads = std::to_string(n) + " threads";
  Row("4KiB FileWrite, " + threads + ", own volumes vs plain pwrite", rate("threads_own_volumes"),
      rate("threads_plain"), c.Seconds("threads_plain") / c.Seconds("threads_own_volumes"), ">= 0.95");
  Row("4KiB FileWrite, " + threads + ", one volume vs plain pwrite", rate("threads_one_volume"),
      rate("threads_plain"), c.Seconds("threads_plain") / c.Seconds("threads_one_volume"), ">= 0.80");
  // One thread writes 1/n of the bytes in its pass.
  Row("plain pwrite, " + threads + " vs " + std::to_string(n) + " x one thread",
      rate("threads_plain"), rate("thread_plain_alone", 1.0 / n),
      c.Seconds("thread_plain_alone") / c.Seconds("threads_plain"), "-");
  return 0;
}
