// The interrupt flag, set from a signal handler.
#include "cli/interrupt.h"

#include <csignal>
#include <cstdlib>

namespace quorvel::cli {
namespace {

volatile std::sig_atomic_t interrupted = 0;

extern "C" void OnInterrupt(int) {
  if (interrupted) std::_Exit(130);
  interrupted = 1;
}

}  // namespace

void CatchInterrupts() {
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
}

bool Interrupted() { return interrupted != 0; }

}  // namespace quorvel::cli
