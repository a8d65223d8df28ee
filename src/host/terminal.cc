// Terminal test for the standard streams, the one OS question the
// command-line tool asks outside the file API. Like the uncounted entries of
// the OS call table, it reaches no file, so no fault is injected here.
#include "host/terminal.h"

#include <unistd.h>

namespace quorvel {

bool HostIsTerminal(int stream) {
  if (stream < 0 || stream > 2) return false;
  return isatty(stream) == 1;
}

}  // namespace quorvel
