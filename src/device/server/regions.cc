// Mapping the clients' regions, and the table of searches that pin them.
#include "device/server/regions.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <mutex>
#include <new>
#include <unordered_map>

#include "device/frames.h"

namespace quorvel {
namespace {

struct Pins {
  std::mutex lock;
  std::unordered_map<uint32_t, std::shared_ptr<Region>> byFind;
};

Pins& ThePins() {
  static Pins* pins = new Pins;  // outlives every connection thread
  return *pins;
}

}  // namespace

Region::Region(unsigned char* mapping, uint32_t regionBytes)
    : channel(mapping), memory{mapping + kChannelBytes, regionBytes} {}

Region::~Region() { munmap(channel, size_t{kChannelBytes} + memory.size); }

uint32_t MapRegion(int memfd, uint32_t regionBytes, std::shared_ptr<Region>* out) {
  if (regionBytes == 0 || regionBytes > kMaxRegionBytes) return ERROR_INVALID_PARAMETER;
  const size_t total = size_t{kChannelBytes} + regionBytes;
  struct stat st;
  if (fstat(memfd, &st) != 0 || !S_ISREG(st.st_mode)) return ERROR_INVALID_PARAMETER;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) != total) {
    return ERROR_INVALID_PARAMETER;
  }
  // A memfd that its owner could shrink would turn the server's next touch
  // of the lost pages into SIGBUS.
  const int seals = fcntl(memfd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) return ERROR_INVALID_PARAMETER;
  void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
  if (base == MAP_FAILED) {
    return errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER;
  }
  try {
    *out = std::make_shared<Region>(static_cast<unsigned char*>(base), regionBytes);
  } catch (const std::bad_alloc&) {
    munmap(base, total);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return ERROR_SUCCESS;
}

bool PinRegion(uint32_t find, std::shared_ptr<Region> region) {
  Pins& pins = ThePins();
  std::lock_guard<std::mutex> hold(pins.lock);
  try {
    pins.byFind[find] = std::move(region);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void UnpinRegion(uint32_t find) {
  std::shared_ptr<Region> last;  // unmapped, if it is the last, outside the lock
  Pins& pins = ThePins();
  std::lock_guard<std::mutex> hold(pins.lock);
  auto it = pins.byFind.find(find);
  if (it == pins.byFind.end()) return;
  last = std::move(it->second);
  pins.byFind.erase(it);
}

}  // namespace quorvel
