// What the benchmark programs share: a scratch folder, the operation table,
// the round count, a reporter that keeps every round's figures, and the one
// line format that scripts/bench.sh gathers into its table.
//
// A comparison runs its two sides alternately, round after round, on the
// same files, and compares the medians of the rounds: the machine is shared
// and absolute times drift, so only figures taken side by side are compared.
// Nothing here judges a figure by more than printing it beside its target.
#ifndef QUORVEL_BENCH_BENCH_SUPPORT_H
#define QUORVEL_BENCH_BENCH_SUPPORT_H

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "quorvel/device.h"
#include "quorvel/quorvel.h"

namespace quorvel::bench {

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// How many rounds each comparison runs: QUORVEL_BENCH_ROUNDS, else fallback.
inline int Rounds(int fallback = 5) {
  const char* text = getenv("QUORVEL_BENCH_ROUNDS");
  int rounds = text != nullptr ? atoi(text) : 0;
  return rounds > 0 ? rounds : fallback;
}

// The median of v; 0 when v is empty.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The median over the rounds of second's figure over first's in the same
// round: a ratio whose sides ran next to each other, so that the machine's
// drift from one round to the next leaves it alone.
inline double MedianRatio(const std::vector<double>& first, const std::vector<double>& second) {
  std::vector<double> ratios;
  for (size_t round = 0; round < first.size() && round < second.size(); ++round) {
    ratios.push_back(second[round] / first[round]);
  }
  return Median(ratios);
}

// A fresh folder below $QUORVEL_BENCH_DIR (else /tmp), removed at the end.
class Scratch {
 public:
  Scratch() {
    const char* base = getenv("QUORVEL_BENCH_DIR");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/qb-XXXXXX";
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    if (mkdtemp(text.data()) == nullptr) Fail("cannot make a scratch folder in " + pattern);
    path_ = text.data();
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string HostPath(const std::string& linuxPath) {
  char out[1024];
  if (QuorvelHostPathFromLinux(linuxPath.c_str(), out, sizeof out) != 0) {
    Fail("no host path for " + linuxPath);
  }
  return out;
}

inline const FunctionTable& Table() {
  static const FunctionTable* table = [] {
    const FunctionTable* t = nullptr;
    QuorvelGetFunctionTable(&t);
    return t;
  }();
  return *table;
}

// Creates and mounts a volume in the Linux folder; returns its handle.
inline uint32_t MountNewVolume(const std::string& linuxFolder) {
  const std::string host = HostPath(linuxFolder);
  uint32_t volume = 0;
  if (Table().VolumeCreate(host.c_str(), 0) != 0 || Table().VolumeMount(host.c_str(), 0, &volume) != 0) {
    Fail("cannot create and mount a volume in " + linuxFolder);
  }
  return volume;
}

inline void Check(uint32_t result, const char* what) {
  if (result != 0) Fail(std::string(what) + " failed with " + QuorvelErrorName(result));
}

// Files delivered by a search of the whole volume with search attributes
// attributes (0x80 filters on the extra bit).
inline uint64_t SearchVolume(uint32_t volume, uint32_t attributes) {
  EntryInfo info;
  uint32_t find = 0;
  uint64_t files = 0;
  uint32_t result = Table().FindFirst(volume, "*.*", attributes, &info, &find);
  while (result == 0) {
    ++files;
    result = Table().FindNext(find);
  }
  if (find != 0) Table().FindClose(find);
  if (result != ERROR_NO_MORE_FILES) Fail(std::string("search: ") + QuorvelErrorName(result));
  return files;
}

// One call through a device's call gate: the slot and its argument words
// (at most seven), with every pointer an offset in the device's region.
inline uint32_t DeviceGate(QuorvelDevice* device, uint32_t slot,
                           std::initializer_list<uint32_t> args) {
  uint32_t words[8] = {slot};
  uint32_t n = 1;
  for (uint32_t a : args) words[n++] = a;
  DiocParams params = {};
  params.ioControlCode = 2;
  params.inBuffer = words;
  params.inBytes = 4 * n;
  return QuorvelDeviceIoControl(device, &params);
}

// The word at offset at of a device's region, where the gate leaves out words.
inline uint32_t RegionWord(const unsigned char* region, uint32_t at) {
  uint32_t value;
  std::memcpy(&value, region + at, 4);
  return value;
}

#ifdef QUORVELD_PATH
// Starts quorveld on socket and returns its pid once it has said that it
// serves there (its first line on stderr).
inline pid_t StartQuorveld(const std::string& socket) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) Fail("pipe");
  pid_t server = fork();
  if (server == 0) {
    dup2(out[1], STDERR_FILENO);
    execl(QUORVELD_PATH, QUORVELD_PATH, "--socket", socket.c_str(), nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string log;
  char chunk[256];
  ssize_t n;
  while (log.find('\n') == std::string::npos && (n = read(out[0], chunk, sizeof chunk)) > 0) {
    log.append(chunk, n);
  }
  close(out[0]);
  if (log.find("serving the device at") == std::string::npos) Fail("quorveld: " + log);
  return server;
}
#endif

// Keeps, per benchmark name without its "/round:N" and later parts, the
// time per iteration and every user counter of each run.
class Collector : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: scripts/bench.sh reads the lines.
  Collector() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations == 0 || run.error_occurred) continue;
      std::string name = run.benchmark_name();
      name = name.substr(0, name.find('/'));
      Figures& f = figures_[name];
      f.seconds.push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
      for (const auto& [counter, value] : run.counters) f.counters[counter].push_back(value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The median over the rounds of the time per iteration, in seconds.
  double Seconds(const std::string& name) { return Median(figures_[name].seconds); }

  // The median over the rounds of theirs' time over ours' in the same round:
  // a throughput ratio whose sides ran next to each other, so that the
  // machine's drift from one round to the next leaves it alone.
  // Of counter instead of the time when one is named.
  double PairedRatio(const std::string& ours, const std::string& theirs,
                     const std::string& counter = "") {
    return MedianRatio(Each(ours, counter), Each(theirs, counter));
  }

  double Counter(const std::string& name, const std::string& counter) {
    return Median(figures_[name].counters[counter]);
  }

 private:
  struct Figures {
    std::vector<double> seconds;
    std::map<std::string, std::vector<double>> counters;
  };

  const std::vector<double>& Each(const std::string& name, const std::string& counter) {
    Figures& f = figures_[name];
    return counter.empty() ? f.seconds : f.counters[counter];
  }

  std::map<std::string, Figures> figures_;
};

// Registers body once per round under name/round:N, each round running
// every name given in turn, so that the sides of a comparison alternate.
// A body of one timed pass (iterations = 1) reports its own time.
struct Side {
  std::string name;
  std::function<void(benchmark::State&)> body;
  bool onePass = false;
};

// One round of RegisterAlternating, the sides in the order given.
inline void RegisterRound(const std::vector<Side>& sides, int round, double minTime = 0.2) {
  for (const Side& side : sides) {
    auto* b = benchmark::RegisterBenchmark(
        (side.name + "/round:" + std::to_string(round)).c_str(), side.body);
    if (side.onePass) {
      b->Iterations(1)->UseManualTime();
    } else {
      b->UseRealTime()->MinTime(minTime);
    }
  }
}

inline void RegisterAlternating(const std::vector<Side>& sides, int rounds, double minTime = 0.2) {
  for (int round = 1; round <= rounds; ++round) RegisterRound(sides, round, minTime);
}

// Runs first and second alternately, chunk calls of one and then chunk of
// the other, for about seconds in all, and stores the time per call of each.
// Alternating this finely keeps the drift of a shared machine out of the
// comparison. The side that goes second finds what the first left in the
// processor's caches (the same file blocks, for instance), so the order is
// swapped every other pair, and each side's time is the mean of its median
// going first and its median going second. Each call returns false on a
// failure.
template <class First, class Second>
bool Alternate(First first, Second second, int chunk, double seconds, double* firstOut,
               double* secondOut) {
  using Clock = std::chrono::steady_clock;
  // [side][whether it went second]: seconds per call of each chunk.
  std::vector<double> times[2][2];
  auto run = [chunk](auto& side) {
    auto start = Clock::now();
    for (int i = 0; i < chunk; ++i) {
      if (!side()) return -1.0;
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / chunk;
  };
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (int pair = 0; Clock::now() < end || pair < 10; ++pair) {
    const bool swapped = pair % 2 == 1;
    double a, b;
    if (!swapped) {
      a = run(first);
      b = run(second);
    } else {
      b = run(second);
      a = run(first);
    }
    if (a < 0 || b < 0) return false;
    times[0][swapped].push_back(a);
    times[1][!swapped].push_back(b);
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  *firstOut = (median(times[0][0]) + median(times[0][1])) / 2;
  *secondOut = (median(times[1][0]) + median(times[1][1])) / 2;
  return true;
}

// Registers, once per round, a benchmark name that alternates first and
// second (see Alternate) and reports the time per call of each as the
// counters "first" and "second", in seconds.
template <class First, class Second>
void RegisterPair(const std::string& name, First first, Second second, int rounds, int chunk = 1000,
                  double seconds = 0.5) {
  for (int round = 1; round <= rounds; ++round) {
    benchmark::RegisterBenchmark(
        (name + "/round:" + std::to_string(round)).c_str(),
        [=](benchmark::State& state) {
          for (auto _ : state) {
            double a = 0, b = 0;
            if (!Alternate(first, second, chunk, seconds, &a, &b)) {
              state.SkipWithError("a call failed");
              break;
            }
            state.SetIterationTime(seconds);
            state.counters["first"] = a;
            state.counters["second"] = b;
          }
        })
        ->Iterations(1)
        ->UseManualTime();
  }
}

// Runs what was registered, with the command line's benchmark flags.
inline void RunRegistered(int* argc, char** argv, Collector* collector) {
  benchmark::Initialize(argc, argv);
  benchmark::RunSpecifiedBenchmarks(collector);
  benchmark::Shutdown();
}

// One row of the table of scripts/bench.sh: the comparison, its two figures
// with their units, the ratio and the target it is held against. A target
// "<= x" wants ratio <= x, ">= x" wants ratio >= x, "-" is only reported.
inline void Row(const std::string& comparison, const std::string& first, const std::string& second,
                double ratio, const std::string& target) {
  const char* verdict = "-";
  if (target.size() > 3) {
    double limit = atof(target.c_str() + 3);
    bool met = target[0] == '<' ? ratio <= limit : ratio >= limit;
    verdict = met ? "met" : "MISSED";
  }
  std::printf("ROW\t%s\t%s\t%s\t%.3f\t%s\t%s\n", comparison.c_str(), first.c_str(),
              second.c_str(), ratio, target.c_str(), verdict);
  std::fflush(stdout);
}

// A row whose target is not a bound on the ratio (an absolute limit): the
// caller judges it.
inline void RowJudged(const std::string& comparison, const std::string& first,
                      const std::string& second, double ratio, const std::string& target,
                      bool met) {
  std::printf("ROW\t%s\t%s\t%s\t%.3f\t%s\t%s\n", comparison.c_str(), first.c_str(),
              second.c_str(), ratio, target.c_str(), met ? "met" : "MISSED");
  std::fflush(stdout);
}

// A figure with its unit: "12.34 us", "1.20 GB/s".
inline std::string Figure(double value, const char* unit) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %s", value, unit);
  return text;
}

inline std::string Micros(double seconds) { return Figure(seconds * 1e6, "us"); }

}  // namespace quorvel::bench

#endif  // QUORVEL_BENCH_BENCH_SUPPORT_H
