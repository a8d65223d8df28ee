// Memory: the resident size of quorveld holding 10,000 open files and 1,000
// searches over 100 mounted volumes, beside its size when idle. Not a
// timing: one pass, one "ROW" line for scripts/bench.sh.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>

#include "bench_support.h"
#include "quorvel/device.h"

namespace quorvel::bench {
namespace {

// 100 volumes of 100 files make the 10,000 files, and 100 times 10 the 1,000 searches. The row's
// title in main spells these totals out as text, so it must change with the counts.
constexpr uint32_t kVolumes = 100;
constexpr uint32_t kFilesPerVolume = 100;
constexpr uint32_t kSearchesPerVolume = 10;
constexpr double kLimitMiB = 64;

// Where the benchmark keeps its request data in the device's region.
constexpr uint32_t kOutAt = 64;
constexpr uint32_t kInfoAt = 512;
constexpr uint32_t kPathAt = 1024;

QuorvelDevice* device = nullptr;
unsigned char* region = nullptr;

uint32_t Gate(uint32_t slot, std::initializer_list<uint32_t> args) {
  return DeviceGate(device, slot, args);
}

// Holds only until the next call that writes to kOutAt, so Load copies the volume's handle before
// the first FileOpen replaces it.
uint32_t Out() { return RegionWord(region, kOutAt); }

// The extra byte is the terminating zero, which cuts off what is left of a longer path written
// earlier.
void PutPath(const std::string& path) {
  std::memcpy(region + kPathAt, path.c_str(), path.size() + 1);
}

double ResidentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:    5120 kB", skipping the 6 characters of the label leaves atof the 5120, and
    // dividing by 1024 gives 5 MiB.
    if (line.rfind("VmRSS:", 0) == 0) return atof(line.c_str() + 6) / 1024;
  }
  Fail("no VmRSS for quorveld");
}

// Opens every file and search, through the device.
void Load(const std::string& root) {
  char name[32];
  for (uint32_t v = 0; v < kVolumes; ++v) {
    PutPath(HostPath(root + "/v" + std::to_string(v)));
    Check(Gate(SLOT_VOLUME_CREATE, {kPathAt, 0}), "VolumeCreate");
    Check(Gate(SLOT_VOLUME_MOUNT, {kPathAt, 0, kOutAt}), "VolumeMount");
    const uint32_t volume = Out();
    for (uint32_t f = 0; f < kFilesPerVolume; ++f) {
      std::snprintf(name, sizeof name, "file%03u.dat", f);
      PutPath(name);
      // The file's handle is overwritten by the next call and never closed here, so every file is
      // still open when main measures.
      Check(Gate(SLOT_FILE_OPEN, {volume, kPathAt, OPEN_ACCESS_READWRITE, 0x12, 0, kOutAt,
                                  kOutAt + 4}),
            "FileOpen");
    }
    PutPath("*.*");
    for (uint32_t s = 0; s < kSearchesPerVolume; ++s) {
      Check(Gate(SLOT_FIND_FIRST, {volume, kPathAt, 0, kInfoAt, kOutAt}), "FindFirst");
    }
  }
}

}  // namespace
}  // namespace quorvel::bench

int main() {
  using namespace quorvel::bench;
  // Some 11,200 descriptors: raise the limit that quorveld inherits.
  struct rlimit limit;
  // Must come before StartQuorveld, since a child process takes its limits from its parent at the
  // start.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  Scratch scratch;
  const pid_t server = StartQuorveld(scratch.path() + "/device.sock");
  // Read before the device is opened, so what the connection itself costs counts as load.
  const double idle = ResidentMiB(server);
  uint32_t error = 0;
  device = QuorvelDeviceOpen((scratch.path() + "/device.sock").c_str(), 0, &error);
  if (device == nullptr) Fail("cannot open the device: " + std::to_string(error));
  region = static_cast<unsigned char*>(QuorvelDeviceMemory(device, nullptr));
  Load(scratch.path());
  const double loaded = ResidentMiB(server);

  char target[32];
  std::snprintf(target, sizeof target, "<= %.0f MiB", kLimitMiB);
  // The verdict rests on the loaded size alone: 48 MiB against 6 idle shows a ratio of 8 and still
  // passes.
  RowJudged("quorveld resident size: 10,000 files and 1,000 searches open on 100 volumes, vs idle",
            Figure(loaded, "MiB"), Figure(idle, "MiB"), loaded / idle, target, loaded <= kLimitMiB);
  QuorvelDeviceClose(device);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  return 0;
}
