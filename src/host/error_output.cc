// The library's own lines on standard error, for conditions that no call
// returns to anyone (a hold lost under a mounted volume).
#include "host/host.h"
#include "host/os_calls.h"

namespace quorvel {

void HostWriteError(const char* line) { os::WriteError(line); }

}  // namespace quorvel
