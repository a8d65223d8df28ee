// Fuzzes the call gate: request bytes and the caller's memory both come
// from the fuzzer, against a live volume in the sandbox.
//
// Input: byte 0 picks the form. Structured (bit 0x80 clear): byte 1 picks
// a slot, then come that slot's argument words, then the memory. Raw (bit
// set): a 16-bit request length, the request bytes, then the memory. In
// both, the words 0xFFFFFFF0 to 0xFFFFFFF3 stand for the live volume, an
// open file, an open search and a closed file, so that the fuzzer reaches
// the operations behind the handle checks.
//
// The slots that take a host folder (mount, create, destroy) are left out:
// they may name any folder by design. Every other slot takes paths relative
// to the volume, so after each input nothing in the sandbox outside the
// volume folder may have changed; the target aborts if it has.
//
// Every few thousand inputs the volume starts afresh. Its folder is emptied
// by the harness itself, not by the library (whose removal rightly refuses
// trees that hold, say, a name beginning with "."), and the target aborts
// when that leaves anything behind: a volume that only grew would slow
// every input after it.
#include <dirent.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "files/file_handle.h"
#include "find/find_handle.h"
#include "fuzz/handle_sweep.h"
#include "fuzz/sandbox.h"
#include "quorvel/quorvel.h"
#include "shell/call_gate.h"
#include "shell/function_table.h"
#include "volume/folders.h"
#include "volume/registry.h"

namespace quorvel::fuzz {
namespace {

constexpr uint32_t kMemoryBytes = 1u << 16;
constexpr uint32_t kMaxRequest = 4096;
constexpr uint32_t kStandIn = 0xFFFFFFF0;
constexpr uint32_t kResetEvery = 4096;
constexpr char kCanaryText[] = "outside the volume";

alignas(8) unsigned char memory[kMemoryBytes];
EntryInfo searchInfo;  // the standing search writes here, outside caller memory

struct Live {
  std::string folder;  // host path of the volume folder
  uint32_t volume = 0;
  uint32_t file = 0;
  uint32_t find = 0;
  uint32_t stale = 0;
  uint64_t runs = 0;
} live;

void Die(const char* why) {
  std::fprintf(stderr, "gate_fuzz: %s\n", why);
  abort();
}

// The standing handles, made again when an input has closed them.
void Refresh() {
  if (!VolumeFind(live.volume)) {
    live.volume = 0;
    if (VolumeMount(live.folder.c_str(), 0, &live.volume) != 0) Die("cannot mount the volume");
  }
  uint32_t taken = 0;
  if (!FileFind(live.file)) {
    live.file = 0;
    FileOpen(live.volume, "p.txt", 2, 0x11, 0, &live.file, &taken);
  }
  if (!FindFind(live.find)) {
    live.find = 0;
    FindFirst(live.volume, "*.*", 0x06, &searchInfo, &live.find);
  }
}

// Empties the volume folder with plain file system calls, whatever the
// inputs left in it: every folder made searchable and writable first (an
// input may have marked one read-only), then everything below removed,
// links as links.
void EmptyVolumeFolder() {
  namespace fs = std::filesystem;
  const std::string folder = InSandbox("vol");
  std::error_code ec;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory() && !it->is_symlink()) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  std::vector<fs::path> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    entries.push_back(entry.path());
  }
  for (const fs::path& entry : entries) fs::remove_all(entry, ec);
  if (ec || !fs::is_empty(folder, ec)) Die("a reset left the volume folder not empty");
}

// Starts the volume afresh, so that what inputs leave behind does not pile up.
void Reset() {
  FindClose(live.find);
  FileClose(live.file);
  while (VolumeUnmount(live.volume) == 0) {
  }
  live = Live{live.folder, 0, 0, 0, live.stale, live.runs};
  EmptyVolumeFolder();
  if (VolumeCreate(live.folder.c_str(), 0) != 0) Die("cannot create the volume");
  Refresh();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Nothing but the volume and the canary at the top of the sandbox, and the
// canary as it was.
void CheckOutside() {
  DIR* dir = opendir(Sandbox().c_str());
  if (dir == nullptr) Die("the sandbox is gone");
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != "vol" && name != "canary") {
      Die(("a name appeared outside the volume: " + name).c_str());
    }
  }
  closedir(dir);
  if (ReadAll(InSandbox("canary/c.txt")) != kCanaryText) Die("the canary changed");
}

bool TakesHostFolder(uint32_t slot) {
  return slot == SLOT_VOLUME_MOUNT || slot == SLOT_VOLUME_CREATE || slot == SLOT_VOLUME_DESTROY;
}

}  // namespace
}  // namespace quorvel::fuzz

using namespace quorvel;
using namespace quorvel::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::filesystem::create_directories(InSandbox("canary"));
  std::ofstream(InSandbox("canary/c.txt"), std::ios::binary) << kCanaryText;
  live.folder = "Z:\\vol";
  if (VolumeCreate(live.folder.c_str(), 0) != 0) Die("cannot create the volume");
  Refresh();
  uint32_t taken = 0;
  FileOpen(live.volume, "gone.txt", 2, 0x11, 0, &live.stale, &taken);
  FileClose(live.stale);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  if (++live.runs % kResetEvery == 0) Reset();
  Refresh();
  const uint32_t before = HandleMark();
  const uint32_t standIns[4] = {live.volume, live.file, live.find, live.stale};

  std::vector<uint8_t> request;
  size_t rest = 0;
  if ((data[0] & 0x80) == 0) {
    const uint32_t slot = data[1] % kGateSlots;
    const size_t length = 4 + 4 * size_t{slotInfo[slot].words};
    request.assign(length, 0);
    std::memcpy(request.data(), &slot, 4);
    std::memcpy(request.data() + 4, data + 2, std::min(length - 4, size - 2));
    rest = 2 + length - 4;
  } else {
    if (size < 3) return 0;
    const size_t length = (data[1] | size_t{data[2]} << 8) % (kMaxRequest + 1);
    if (length == 0) return 0;
    request.assign(length, 0);
    std::memcpy(request.data(), data + 3, std::min(length, size - 3));
    rest = 3 + length;
  }
  // The stand-ins, in every whole word; a request too short for a slot
  // index goes to the gate as it is.
  for (size_t at = 0; at + 4 <= request.size(); at += 4) {
    uint32_t w;
    std::memcpy(&w, request.data() + at, 4);
    if (at == 0 && TakesHostFolder(w)) return 0;
    if (w >= kStandIn && w < kStandIn + 4) w = standIns[w - kStandIn];
    std::memcpy(request.data() + at, &w, 4);
  }

  std::memset(memory, 0, sizeof memory);
  if (rest < size) std::memcpy(memory, data + rest, std::min<size_t>(size - rest, sizeof memory));
  const CallerMemory caller = {memory, kMemoryBytes};
  DiocParams params = {};
  params.ioControlCode = 2;
  params.inBuffer = request.data();
  params.inBytes = static_cast<uint32_t>(request.size());
  params.callerMemory = &caller;
  QuorvelIoControl(&params);

  // Handles the input made are closed again, so that none piles up.
  SweepHandles(before, HandleMark(), [](uint32_t h) {
    FileClose(h);
    FindClose(h);
  });
  CheckOutside();
  return 0;
}
