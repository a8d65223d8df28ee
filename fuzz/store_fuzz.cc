// Fuzzes the attribute store: the fuzzer makes the "$XATTR" file, then the
// store looks names up, sets them, and the checker reads the result.
//
// Input: byte 0 holds flags, bytes 1 to 64 four names of up to 16 bytes,
// the rest is the store file (at most 64 records' worth is used).
//
// Beyond "no crash, no hang": on a store the checker calls clean, a set must
// leave it clean whether it succeeds or not, and a get right after a set
// that succeeded must give the value set. The target aborts when either
// fails.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "fuzz/sandbox.h"
#include "host/host.h"
#include "store/store_check.h"
#include "store/store_file.h"
#include "store/store_tree.h"

namespace quorvel::fuzz {
namespace {

constexpr size_t kNames = 4;
constexpr size_t kNameBytes = 16;
constexpr size_t kMaxFile = 64 * kStoreRecordSize;

void Die(const char* why, const std::string& name) {
  std::fprintf(stderr, "store_fuzz: %s (name \"%s\")\n", why, name.c_str());
  abort();
}

// The one volume record the store works through; only its store handle
// changes from input to input.
Volume* TheVolume() {
  static Volume* volume = [] {
    void* block = MemAlloc(sizeof(Volume) + 1);
    if (block == nullptr) abort();
    Volume* v = new (block) Volume;
    v->signature = VOLUME_SIGNATURE;
    v->next = nullptr;
    v->refCount = 1;
    v->store = 0;
    v->lock = LockCreate();
    v->deletedKb = 0;
    v->handle = 0;
    v->root[0] = '\0';
    return v;
  }();
  return volume;
}

// The record a partial record at the end of the file is, 0 for none. A growth
// starts after it and leaves it out of use with whatever bytes it held,
// which in a made-up file may read as a name.
uint32_t PartialRecord(HostHandle store) {
  StoreCheckReport report;
  if (StoreCheckHandle(store, &report) != 0 || !report.partialRecord) return 0;
  return report.records;
}

// Clean, but for that leftover record out of use.
bool Clean(HostHandle store, uint32_t leftover = 0) {
  StoreCheckReport report;
  if (StoreCheckHandle(store, &report) != 0) return false;
  if (report.status == StoreCheckStatus::kClean) return true;
  return report.status == StoreCheckStatus::kDamaged && leftover != 0 &&
         std::all_of(report.findings.begin(), report.findings.end(), [&](const StoreFinding& f) {
           return f.warning || (f.outOfUse && f.record == leftover);
         });
}

}  // namespace
}  // namespace quorvel::fuzz

using namespace quorvel;
using namespace quorvel::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::filesystem::create_directories(InSandbox("store"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + kNames * kNameBytes) return 0;
  const uint8_t flags = data[0];
  std::string names[kNames];
  for (size_t i = 0; i < kNames; ++i) {
    const char* at = reinterpret_cast<const char*>(data + 1 + i * kNameBytes);
    names[i] = std::string(at, strnlen(at, kNameBytes));
  }
  const size_t head = 1 + kNames * kNameBytes;
  const size_t fileBytes = std::min(size - head, kMaxFile);
  {
    std::ofstream out(InSandbox("store/$XATTR"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + head), static_cast<std::streamsize>(fileBytes));
  }

  HostHandle store = 0;
  uint32_t taken = 0;
  if (HostOpen("Z:\\store\\$XATTR", 2, 0x01, 0x06, &store, &taken) != 0) abort();
  Volume* volume = TheVolume();
  volume->store = store;

  bool clean = Clean(store);
  const uint32_t leftover = PartialRecord(store);
  for (size_t i = 0; i < kNames; ++i) {
    const std::string& name = names[i];
    uint32_t value = 0xDEADBEEF;
    StoreLookupOrSet(volume, name.c_str(), 0, &value);
    if ((flags >> i) & 1) continue;  // a get only
    uint32_t set = static_cast<uint32_t>(i & 1) | (flags & 0x10 ? 0x80000000u : 0);
    const uint32_t result = StoreLookupOrSet(volume, name.c_str(), 1, &set);
    if (!clean) continue;
    if (!Clean(store, leftover)) Die("a set damaged a clean store", name);
    uint32_t got = 0xDEADBEEF;
    if (result == 0 && (StoreLookupOrSet(volume, name.c_str(), 0, &got) != 0 || got != set)) {
      Die("a get after a set gave another value", name);
    }
  }
  StoreCheckReport report;
  StoreCheckHandle(store, &report);
  StoreCheckText(report);

  HostClose(store);
  return 0;
}
