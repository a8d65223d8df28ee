// The shared regions of quorveld's connections.
//
// A region is a client's memfd mapped into the server: the connection's
// channel, then the caller's memory that the address words of its requests
// point into. It lives exactly as long as its connection. A search writes
// into the EntryInfo its FindFirst named on every FindNext, through
// whatever connection that comes, so the searches a connection began are
// closed when it ends (see owners.h), before its region is unmapped.
#ifndef QUORVEL_DEVICE_SERVER_REGIONS_H
#define QUORVEL_DEVICE_SERVER_REGIONS_H

#include <cstdint>
#include <memory>

#include "quorvel/quorvel.h"

namespace quorvel {

// One mapping; unmapped when the last holder lets go.
struct Region {
  unsigned char* channel;  // the start of the mapping
  CallerMemory memory;     // the caller's memory, after the channel
  Region(unsigned char* mapping, uint32_t regionBytes);
  ~Region();
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
};

// Maps the memfd a client handed over (the descriptor stays the caller's to
// close), whose caller's memory the hello declared as regionBytes. Refuses,
// with ERROR_INVALID_PARAMETER, a descriptor that is not a memfd sealed
// against shrinking, one whose size is not the channel's and regionBytes
// together, and a regionBytes of 0 or above the largest region;
// ERROR_NOT_ENOUGH_MEMORY when the mapping fails for want of memory.
uint32_t MapRegion(int memfd, uint32_t regionBytes, std::unique_ptr<Region>* out);

}  // namespace quorvel

#endif  // QUORVEL_DEVICE_SERVER_REGIONS_H
