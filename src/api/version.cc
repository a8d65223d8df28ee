// The version of the library a program runs with, to compare with the
// QUORVEL_VERSION of the header it was built against.
#include "quorvel/quorvel.h"

extern "C" uint32_t QuorvelVersion(void) { return QUORVEL_VERSION; }
