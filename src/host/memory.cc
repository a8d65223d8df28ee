// Memory for the system's records: plain blocks, not cleared, through the
// "malloc" entry so that tests can make an allocation fail.
#include "host/host.h"
#include "host/os_calls.h"

namespace quorvel {

void* MemAlloc(size_t size) { return os::Malloc(size); }

void MemFree(void* block) { os::Free(block); }

}  // namespace quorvel
