// What the device road costs: a 4 KiB FileRead through quorveld against the
// same read in process (time, and the CPU of both processes) and against a
// bare request/answer round trip of the same frame sizes on a Unix socket
// between two processes, and 1 MiB FileReads through quorveld (the data in
// the shared region) against the same reads in process.
//
// The pairs run alternately, several rounds in one run, since the machine is
// shared and absolute times drift; the ratios of the medians are printed as
// rows of the table. Beside the CPU time of this process per call (the CPU
// column), each run that talks to another process reports that process's
// CPU time per call as peer_cpu_us.
//
// Then the device on crowded CPUs: four clients and a quorveld of their own
// pinned to two CPUs, against four thread pairs on the same two CPUs doing a
// plain Unix-socket round trip of the same sizes.
//
// Then what the polling of the channel costs: quorveld's CPU while four
// connections sit idle, and the CPU per call of both processes when calls
// come 1,000 a second, too far apart for either side's polling to catch the
// next, against the CPU of the same call in process.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>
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

double ThreadCpuMicroseconds() {
  timespec used;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return used.tv_sec * 1e6 + used.tv_nsec / 1e3;
}

double Now() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double MedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool DeviceRead4KiB() {
  return Gate(SLOT_FILE_READ, {setup.deviceFile, kDataAt, kSmall, kDoneAt}) == 0 &&
         (WordAt(kDoneAt) == kSmall || Gate(SLOT_FILE_SEEK, {setup.deviceFile, 0, FILE_BEGIN}) == 0);
}

bool LocalRead4KiB() {
  uint32_t done = 0;
  return setup.table->FileRead(setup.localFile, setup.localBuffer.data(), kSmall, &done) == 0 &&
         (done == kSmall || setup.table->FileSeek(setup.localFile, 0, FILE_BEGIN) == 0);
}

// Waits until quorveld has gone to sleep after the last call. The kernel
// brings another process's CPU time up to date only at a timer tick (every
// few milliseconds) or when it stops running, so a reading taken while it
// runs can lag a whole tick, longer than a chunk below; one taken while it
// sleeps is exact. quorveld polls for the next request for some 50 us at
// most before it sleeps.
void LetServerSleep() {
  timespec settle = {0, 2 * 1000 * 1000};
  nanosleep(&settle, nullptr);
}

// Back-to-back 4 KiB reads through quorveld and in process, alternating in
// chunks (the order swapped every other pair): the time per call of each,
// the median of the chunks' figures, and the CPU per call over all chunks
// of a side: this thread's, and for the device all that quorveld used from
// the first chunk to the last (it works for nobody else meanwhile), read
// while it sleeps.
void BackToBack4KiB() {
  constexpr int kChunk = 2000;
  struct Side {
    std::vector<double> time;
    double cpu = 0;
    double calls = 0;
  } device, local;
  auto run = [](bool (*call)(), Side& side) {
    const double cpuBefore = ThreadCpuMicroseconds();
    const double start = Now();
    for (int i = 0; i < kChunk; ++i) {
      if (!call()) Fail("a 4 KiB read failed");
    }
    side.time.push_back((Now() - start) / kChunk);
    side.cpu += ThreadCpuMicroseconds() - cpuBefore;
    side.calls += kChunk;
  };
  LetServerSleep();
  const double serverBefore = CpuMicroseconds(setup.server);
  const int pairs = 40 * Rounds();
  for (int pair = 0; pair < pairs; ++pair) {
    if (pair % 2 == 0) {
      run(DeviceRead4KiB, device);
      run(LocalRead4KiB, local);
    } else {
      run(LocalRead4KiB, local);
      run(DeviceRead4KiB, device);
    }
  }
  LetServerSleep();
  device.cpu += CpuMicroseconds(setup.server) - serverBefore;
  const double dt = MedianOf(device.time), lt = MedianOf(local.time);
  const double dc = device.cpu / device.calls, lc = local.cpu / local.calls;
  Row("FileRead 4 KiB through quorveld vs in process (time)", Figure(dt, "us"),
      Figure(lt, "us"), lt > 0 ? dt / lt : 0, "<= 1.50");
  Row("CPU per 4 KiB FileRead through quorveld (client + quorveld) vs in process",
      Figure(dc, "us"), Figure(lc, "us"), lc > 0 ? dc / lc : 0, "<= 2.50");
}

// The device on two crowded CPUs. Four clients, each a thread with a
// connection and a file handle of its own, read 4 KiB back to back from a
// quorveld started on the same two CPUs; against them, four thread pairs on
// those CPUs each ask 32 bytes and answer 4 KiB on a socket pair. Each
// phase runs kPhase, the two alternate round by round, and a call's time is
// the phase over the calls of the average client.
constexpr int kCrowd = 4;
constexpr double kPhaseSeconds = 0.5;

// The last two CPUs this process may run on.
cpu_set_t TwoCpus() {
  cpu_set_t allowed, two;
  CPU_ZERO(&two);
  sched_getaffinity(0, sizeof allowed, &allowed);
  int found = 0;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && found < 2; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      ++found;
    }
  }
  if (found < 2) Fail("the crowded comparison needs two CPUs");
  return two;
}

struct CrowdClient {
  QuorvelDevice* device = nullptr;
  unsigned char* region = nullptr;
  uint32_t volume = 0, file = 0;
};

// A client with a file handle of its own; the first mounts the volume
// (folder), the others open the file on the volume the first mounted.
CrowdClient OpenCrowdClient(const std::string& socket, const std::string& folder,
                            uint32_t volume) {
  CrowdClient c;
  uint32_t error = 0;
  c.device = QuorvelDeviceOpen(socket.c_str(), 0, &error);
  if (c.device == nullptr) Fail("cannot open a crowded device: " + std::to_string(error));
  c.region = static_cast<unsigned char*>(QuorvelDeviceMemory(c.device, nullptr));
  c.volume = volume;
  if (volume == 0) {
    std::memcpy(c.region + kPathAt, folder.c_str(), folder.size() + 1);
    if (DeviceGate(c.device, SLOT_VOLUME_MOUNT, {kPathAt, 0, kOutAt}) != 0) Fail("crowded mount");
    c.volume = RegionWord(c.region, kOutAt);
  }
  std::memcpy(c.region + kPathAt, "data.bin", 9);
  if (DeviceGate(c.device, SLOT_FILE_OPEN, {c.volume, kPathAt, OPEN_ACCESS_READONLY,
                                             ACTION_OPENEXISTING, 0, kOutAt, kOutAt + 4}) != 0) {
    Fail("crowded open");
  }
  c.file = RegionWord(c.region, kOutAt);
  return c;
}

// Runs body(i, stop) on kCrowd threads pinned to cpus (and as many helpers
// as helpers asks for, each helper(i, stop)) for kPhaseSeconds; returns the
// time per call of the average client, given that body returns its calls.
template <class Body, class Helper>
double CrowdPhase(const cpu_set_t& cpus, Body body, Helper helper, bool helpers) {
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::vector<long> calls(kCrowd, 0);
  std::vector<std::thread> threads;
  auto pinned = [&cpus, &ready](auto work) {
    return [&cpus, &ready, work] {
      sched_setaffinity(0, sizeof cpus, &cpus);
      ready.fetch_add(1);
      work();
    };
  };
  for (int i = 0; i < kCrowd; ++i) {
    if (helpers) threads.emplace_back(pinned([&, i] { helper(i, stop); }));
    threads.emplace_back(pinned([&, i] { calls[i] = body(i, stop); }));
  }
  while (ready.load() < static_cast<int>(threads.size())) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::duration<double>(kPhaseSeconds));
  stop.store(true);
  for (std::thread& t : threads) t.join();
  long total = 0;
  for (long n : calls) total += n;
  return total > 0 ? kPhaseSeconds * 1e6 * kCrowd / static_cast<double>(total) : 0;
}

void CrowdedCpus(const std::string& folder) {
  const cpu_set_t two = TwoCpus();
  cpu_set_t own;
  sched_getaffinity(0, sizeof own, &own);
  // quorveld and every thread it starts inherit the two CPUs.
  sched_setaffinity(0, sizeof two, &two);
  const std::string socket = setup.root + "/crowded.sock";
  const pid_t server = StartQuorveld(socket);
  sched_setaffinity(0, sizeof own, &own);
  std::vector<CrowdClient> clients;
  for (int i = 0; i < kCrowd; ++i) {
    clients.push_back(OpenCrowdClient(socket, folder, i == 0 ? 0 : clients[0].volume));
  }

  auto deviceBody = [&clients](int i, const std::atomic<bool>& stop) {
    const CrowdClient& c = clients[i];
    long n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      if (DeviceGate(c.device, SLOT_FILE_READ, {c.file, kDataAt, kSmall, kDoneAt}) != 0) {
        Fail("crowded FileRead");
      }
      if (RegionWord(c.region, kDoneAt) < kSmall) {
        DeviceGate(c.device, SLOT_FILE_SEEK, {c.file, 0, FILE_BEGIN});
      }
      ++n;
    }
    return n;
  };
  // Socket pairs: [i][0] the asking end, [i][1] the answering end.
  std::vector<std::array<int, 2>> pairs(kCrowd);
  for (auto& p : pairs) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p.data()) != 0) Fail("socketpair");
  }
  constexpr size_t kAsk = 32;
  auto socketBody = [&pairs](int i, const std::atomic<bool>& stop) {
    unsigned char ask[kAsk] = {};
    std::vector<unsigned char> answer(kSmall);
    long n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      if (!SendFully(pairs[i][0], ask, sizeof ask) ||
          !ReceiveFully(pairs[i][0], answer.data(), answer.size())) {
        Fail("crowded socket round trip");
      }
      ++n;
    }
    // The answering side's last read ends with this.
    ask[0] = 1;
    SendFully(pairs[i][0], ask, sizeof ask);
    return n;
  };
  auto answerer = [&pairs](int i, const std::atomic<bool>&) {
    unsigned char ask[kAsk];
    std::vector<unsigned char> answer(kSmall, 0x5A);
    while (ReceiveFully(pairs[i][1], ask, sizeof ask) && ask[0] == 0 &&
           SendFully(pairs[i][1], answer.data(), answer.size())) {
    }
  };
  auto none = [](int, const std::atomic<bool>&) {};

  std::vector<double> device, plain;
  for (int round = 0, rounds = Rounds(); round < rounds; ++round) {
    if (round % 2 == 0) {
      device.push_back(CrowdPhase(two, deviceBody, none, false));
      plain.push_back(CrowdPhase(two, socketBody, answerer, true));
    } else {
      plain.push_back(CrowdPhase(two, socketBody, answerer, true));
      device.push_back(CrowdPhase(two, deviceBody, none, false));
    }
  }
  const double d = MedianOf(device), p = MedianOf(plain);
  Row("4 clients + quorveld on 2 CPUs, 4 KiB FileRead, vs 4 thread pairs on them, Unix-socket "
      "round trip (32 B asked, 4 KiB answered)",
      Figure(d, "us"), Figure(p, "us"), p > 0 ? d / p : 0, "<= 1.50");

  // Closing the devices closes their files and undoes the mount.
  for (CrowdClient& c : clients) QuorvelDeviceClose(c.device);
  for (auto& p : pairs) {
    close(p[0]);
    close(p[1]);
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
}

// A row from two of the registered benchmarks' median times, ours first:
// ours over theirs, or for a throughput, theirs over ours (1.0 is parity).
void RatioRow(Collector& c, const std::string& comparison, const char* ours,
              const char* theirs, bool throughput, const std::string& target) {
  const double a = c.Seconds(ours), b = c.Seconds(theirs);
  const double ratio = throughput ? (a > 0 ? b / a : 0) : (b > 0 ? a / b : 0);
  Row(comparison, Micros(a), Micros(b), ratio, target);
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

  RatioRow(collector, "FileRead 4 KiB through quorveld vs bare socket round trip (time)",
           "device_read_4KiB", "bare_round_trip", false, "<= 1.30");
  RatioRow(collector, "FileRead 1 MiB through quorveld vs in process (throughput)",
           "device_read_1MiB", "in_process_read_1MiB", true, ">= 0.90");
  BackToBack4KiB();
  CrowdedCpus(MakeVolumeFolder("crowded"));
  IdleServerCpu();
  PacedCpu();
  Teardown();
  return 0;
}
