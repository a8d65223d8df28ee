// What the device road costs: a 4 KiB FileRead through quorveld against a
// bare request/answer round trip of the same frame sizes on a Unix socket
// between two processes, and 1 MiB FileReads through quorveld (the data in
// the shared region) against the same reads in process.
//
// The pairs run alternately, several rounds in one run, since the machine is
// shared and absolute times drift; the ratios of the medians are printed at
// the end as "ratio NAME = VALUE" lines. Beside the CPU time of this process
// per call (the CPU column), each run that talks to another process reports
// that process's CPU time per call as peer_cpu_us.
//
// Then what the polling of the channel costs: quorveld's CPU while four
// connections sit idle, and the CPU per call of both processes when calls
// come 1,000 a second, too far apart for either side's polling to catch the
// next, against the CPU of the same call in process.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "bench_support.h"
#include "device/frames.h"
#include "device/socket_io.h"
#include "quorvel/device.h"
#include "quorvel/quorvel.h"

namespace quorvel::bench {
namespace {

constexpr uint32_t kSmall = 4096;
constexpr uint32_t kLarge = 1u << 20;
constexpr uint32_t kFileBytes = 32u << 20;

// Region layout of the benchmark's device: out words, then the data.
constexpr uint32_t kDoneAt = 64;
constexpr uint32_t kPathAt = 128;
constexpr uint32_t kOutAt = 2048;
constexpr uint32_t kDataAt = 4096;

struct Setup {
  std::string root;          // Linux folder holding both volumes
  pid_t server = -1;
  std::string socket;
  QuorvelDevice* device = nullptr;
  unsigned char* region = nullptr;
  uint32_t deviceVolume = 0, deviceFile = 0;
  const FunctionTable* table = nullptr;
  uint32_t localVolume = 0, localFile = 0;
  std::vector<unsigned char> localBuffer;
  pid_t echo = -1;
  int bare = -1;
};

Setup setup;

uint32_t WordAt(uint32_t at) { return RegionWord(setup.region, at); }

uint32_t Gate(uint32_t slot, std::initializer_list<uint32_t> args) {
  return DeviceGate(setup.device, slot, args);
}

// A folder with a file of kFileBytes, read once so that it is page-cached.
std::string MakeVolumeFolder(const std::string& name) {
  const std::string folder = setup.root + "/" + name;
  std::filesystem::create_directories(folder);
  const int fd = open((folder + "/data.bin").c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  std::vector<unsigned char> block(kLarge);
  for (uint32_t i = 0; i < kFileBytes / kLarge; ++i) {
    std::fill(block.begin(), block.end(), static_cast<unsigned char>(i));
    if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      Fail("cannot write the data file");
    }
  }
  lseek(fd, 0, SEEK_SET);
  while (read(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
  return HostPath(folder);
}

void StartServer() {
  setup.socket = setup.root + "/device.sock";
  setup.server = bench::StartQuorveld(setup.socket);
}

void OpenDeviceFile(const std::string& folder) {
  uint32_t error = 0;
  setup.device = QuorvelDeviceOpen(setup.socket.c_str(), 0, &error);
  if (setup.device == nullptr) Fail("cannot open the device: " + std::to_string(error));
  setup.region = static_cast<unsigned char*>(QuorvelDeviceMemory(setup.device, nullptr));
  std::memcpy(setup.region + kPathAt, folder.c_str(), folder.size() + 1);
  if (Gate(SLOT_VOLUME_MOUNT, {kPathAt, 0, kOutAt}) != 0) Fail("device mount");
  setup.deviceVolume = WordAt(kOutAt);
  std::memcpy(setup.region + kPathAt, "data.bin", 9);
  if (Gate(SLOT_FILE_OPEN, {setup.deviceVolume, kPathAt, OPEN_ACCESS_READONLY,
                            ACTION_OPENEXISTING, 0, kOutAt, kOutAt + 4}) != 0) {
    Fail("device open");
  }
  setup.deviceFile = WordAt(kOutAt);
}

void OpenLocalFile(const std::string& folder) {
  QuorvelGetFunctionTable(&setup.table);
  uint32_t taken;
  if (setup.table->VolumeMount(folder.c_str(), 0, &setup.localVolume) != 0 ||
      setup.table->FileOpen(setup.localVolume, "data.bin", OPEN_ACCESS_READONLY,
                            ACTION_OPENEXISTING, 0, &setup.localFile, &taken) != 0) {
    Fail("in-process open");
  }
  setup.localBuffer.resize(kLarge);
}

// The bare peer: answers each request frame of a FileRead (header and four
// argument words after the slot) with an answer header, nothing else.
constexpr size_t kReadRequestBytes = kRequestHeaderBytes + 20;

void StartEcho() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) Fail("socketpair");
  setup.echo = fork();
  if (setup.echo == 0) {
    close(pair[0]);
    unsigned char request[kReadRequestBytes];
    unsigned char answer[kAnswerHeaderBytes] = {};
    while (ReceiveFully(pair[1], request, sizeof request) &&
           SendFully(pair[1], answer, sizeof answer)) {
    }
    _exit(0);
  }
  close(pair[1]);
  setup.bare = pair[0];
}

void Teardown() {
  if (setup.device != nullptr) {
    Gate(SLOT_FILE_CLOSE, {setup.deviceFile});
    Gate(SLOT_VOLUME_UNMOUNT, {setup.deviceVolume});
    QuorvelDeviceClose(setup.device);
  }
  if (setup.table != nullptr) {
    setup.table->FileClose(setup.localFile);
    setup.table->VolumeUnmount(setup.localVolume);
  }
  if (setup.bare >= 0) close(setup.bare);
  for (pid_t child : {setup.echo, setup.server}) {
    if (child > 0) {
      kill(child, SIGTERM);
      waitpid(child, nullptr, 0);
    }
  }
}

// The CPU time that process pid has used so far, in microseconds.
double CpuMicroseconds(pid_t pid) {
  clockid_t clock;
  timespec used;
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0) return 0;
  return used.tv_sec * 1e6 + used.tv_nsec / 1e3;
}

// Reports the CPU time per iteration that pid used since `before`.
void ReportPeerCpu(benchmark::State& state, pid_t pid, double before) {
  if (state.iterations() == 0) return;
  state.counters["peer_cpu_us"] =
      (CpuMicroseconds(pid) - before) / static_cast<double>(state.iterations());
}

// Reads count bytes at the handle's position, going back to the start of
// the file when it runs out (once every kFileBytes / count reads).
void DeviceReads(benchmark::State& state, uint32_t count) {
  const double before = CpuMicroseconds(setup.server);
  for (auto _ : state) {
    if (Gate(SLOT_FILE_READ, {setup.deviceFile, kDataAt, count, kDoneAt}) != 0) {
      state.SkipWithError("device FileRead failed");
      break;
    }
    if (WordAt(kDoneAt) < count) Gate(SLOT_FILE_SEEK, {setup.deviceFile, 0, FILE_BEGIN});
  }
  ReportPeerCpu(state, setup.server, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count);
}

void LocalReads(benchmark::State& state, uint32_t count) {
  uint32_t done = 0;
  for (auto _ : state) {
    if (setup.table->FileRead(setup.localFile, setup.localBuffer.data(), count, &done) != 0) {
      state.SkipWithError("in-process FileRead failed");
      break;
    }
    if (done < count) setup.table->FileSeek(setup.localFile, 0, FILE_BEGIN);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count);
}

void BareRoundTrip(benchmark::State& state) {
  unsigned char request[kReadRequestBytes] = {};
  unsigned char answer[kAnswerHeaderBytes];
  const double before = CpuMicroseconds(setup.echo);
  for (auto _ : state) {
    if (!SendFully(setup.bare, request, sizeof request) ||
        !ReceiveFully(setup.bare, answer, sizeof answer)) {
      state.SkipWithError("bare round trip failed");
      break;
    }
  }
  ReportPeerCpu(state, setup.echo, before);
}

double OwnCpuMicroseconds() {
  timespec used;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return used.tv_sec * 1e6 + used.tv_nsec / 1e3;
}

// quorveld's CPU, in ms per second, over 3 s in which four connections
// (the benchmark's own and three more, each having made one call) wait for
// their next request.
void IdleServerCpu() {
  QuorvelDevice* idle[3];
  for (QuorvelDevice*& device : idle) {
    uint32_t error = 0;
    device = QuorvelDeviceOpen(setup.socket.c_str(), 0, &error);
    if (device == nullptr || DeviceGate(device, SLOT_STUB_OK, {0}) != 0) Fail("idle device");
  }
  Gate(SLOT_STUB_OK, {0});
  timespec settle = {0, 100 * 1000 * 1000};  // past every connection's polling
  nanosleep(&settle, nullptr);
  const double before = CpuMicroseconds(setup.server);
  timespec wait = {3, 0};
  nanosleep(&wait, nullptr);
  const double msPerSecond = (CpuMicroseconds(setup.server) - before) / 1000 / 3;
  for (QuorvelDevice* device : idle) QuorvelDeviceClose(device);
  RowJudged("quorveld CPU with 4 idle connections, over 3 s", Figure(msPerSecond, "ms/s"), "-",
            msPerSecond, "<= 5 ms/s", msPerSecond <= 5);
}

// Runs call calls times, one every millisecond; the CPU per call of this
// process, and of peer when it is not -1, and the median time of a call,
// in microseconds.
template <class Call>
void Paced(Call call, int calls, pid_t peer, double* own, double* peerOut, double* latency) {
  std::vector<double> times;
  const double ownBefore = OwnCpuMicroseconds();
  const double peerBefore = peer > 0 ? CpuMicroseconds(peer) : 0;
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (int i = 0; i < calls; ++i) {
    next.tv_nsec += 1000 * 1000;
    if (next.tv_nsec >= 1000 * 1000 * 1000) {
      next.tv_nsec -= 1000 * 1000 * 1000;
      ++next.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
    const auto start = std::chrono::steady_clock::now();
    if (!call()) Fail("a paced call failed");
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() -
                                                              start).count());
  }
  std::sort(times.begin(), times.end());
  *latency = times[times.size() / 2];
  *own = (OwnCpuMicroseconds() - ownBefore) / calls;
  *peerOut = peer > 0 ? (CpuMicroseconds(peer) - peerBefore) / calls : 0;
}

// 4 KiB reads at 1,000 a second through quorveld and in process.
void PacedCpu() {
  constexpr int kCalls = 3000;
  double client = 0, server = 0, local = 0, none = 0, deviceTime = 0, localTime = 0;
  Paced([] { return Gate(SLOT_FILE_READ, {setup.deviceFile, kDataAt, kSmall, kDoneAt}) == 0 &&
                    (WordAt(kDoneAt) == kSmall ||
                     Gate(SLOT_FILE_SEEK, {setup.deviceFile, 0, FILE_BEGIN}) == 0); },
        kCalls, setup.server, &client, &server, &deviceTime);
  Paced([] {
    uint32_t done = 0;
    return setup.table->FileRead(setup.localFile, setup.localBuffer.data(), kSmall, &done) == 0 &&
           (done == kSmall || setup.table->FileSeek(setup.localFile, 0, FILE_BEGIN) == 0);
  }, kCalls, -1, &local, &none, &localTime);
  Row("CPU per 4 KiB FileRead at 1,000 calls/s: device (client " + Micros(client / 1e6) +
          " + quorveld " + Micros(server / 1e6) + ") vs in process",
      Micros((client + server) / 1e6), Micros(local / 1e6), local > 0 ? (client + server) / local : 0,
      "-");
  Row("Time of a 4 KiB FileRead at 1,000 calls/s (median): device vs in process",
      Micros(deviceTime / 1e6), Micros(localTime / 1e6), localTime > 0 ? deviceTime / localTime : 0,
      "-");
}

void PrintRatio(Collector& c, const char* name, const char* over, const char* under) {
  const double a = c.Seconds(over), b = c.Seconds(under);
  std::printf("%-40s %10.2f us %10.2f us  ratio %s = %.3f\n", name, a * 1e6, b * 1e6, name,
              b > 0 ? a / b : 0.0);
}

}  // namespace
}  // namespace quorvel::bench

int main(int argc, char** argv) {
  using namespace quorvel::bench;
  Scratch scratch;
  setup.root = scratch.path();
  const std::string deviceFolder = MakeVolumeFolder("device");
  const std::string localFolder = MakeVolumeFolder("local");
  StartServer();
  OpenDeviceFile(deviceFolder);
  OpenLocalFile(localFolder);
  StartEcho();

  for (int round = 1, rounds = Rounds(); round <= rounds; ++round) {
    const std::string r = "/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(("device_read_4KiB" + r).c_str(),
                                 [](benchmark::State& s) { DeviceReads(s, kSmall); })
        ->MinTime(0.2)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("bare_round_trip" + r).c_str(), BareRoundTrip)
        ->MinTime(0.2)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("device_read_1MiB" + r).c_str(),
                                 [](benchmark::State& s) { DeviceReads(s, kLarge); })
        ->MinTime(0.2)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("in_process_read_1MiB" + r).c_str(),
                                 [](benchmark::State& s) { LocalReads(s, kLarge); })
        ->MinTime(0.2)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  std::printf("\n%-40s %13s %13s\n", "comparison (medians)", "first", "second");
  PrintRatio(collector, "device_4KiB_read/bare_round_trip", "device_read_4KiB", "bare_round_trip");
  // Throughput ratio: in-process time over device time, so 1.0 is parity.
  PrintRatio(collector, "in_process_1MiB/device_1MiB", "in_process_read_1MiB",
             "device_read_1MiB");
  IdleServerCpu();
  PacedCpu();
  Teardown();
  return 0;
}
