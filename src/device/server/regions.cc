// Mapping the clients' regions.
#include "device/server/regions.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <new>

#include "device/frames.h"

namespace quorvel {

// Checks a client's memfd, maps it whole and shared, and wraps the mapping in a Region that unmaps
// it on destruction. The channel takes the first kChannelBytes and the caller's memory the rest,
// so the destructor can work out the mapped length from memory.size, which must therefore stay
// unchanged.
Region::Region(unsigned char* mapping, uint32_t regionBytes)
    : channel(mapping), memory{mapping + kChannelBytes, regionBytes} {}

Region::~Region() { munmap(channel, size_t{kChannelBytes} + memory.size); }

uint32_t MapRegion(int memfd, uint32_t regionBytes, std::unique_ptr<Region>* out) {
  if (regionBytes == 0 || regionBytes > kMaxRegionBytes) return ERROR_INVALID_PARAMETER;
  // Widened before the addition, so the sum is not cut to 32 bits.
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
  out->reset(new (std::nothrow) Region(static_cast<unsigned char*>(base), regionBytes));
  // No Region took over the mapping, so it has to be unmapped here.
  if (*out == nullptr) {
    munmap(base, total);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return ERROR_SUCCESS;
}

}  // namespace quorvel
