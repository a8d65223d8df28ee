// The call gates: I/O-control codes 2 and 3. Each checks a request's length, slot index
// and exact argument length, then that every address the operation will use
// lies wholly inside the caller's memory, and calls the slot with translated
// pointers.
#ifndef QUORVEL_SHELL_CALL_GATE_H
#define QUORVEL_SHELL_CALL_GATE_H

#include <cstdint>

#include "quorvel/quorvel.h"

namespace quorvel {

// The gate's copies of a request's out words once its operation has run:
// word[i] for each argument i that is an out word. The caller's memory
// holds the same values unless something else has written there since.
struct GateOutWords {
  uint32_t word[7] = {};
};

// Returns ERROR_BAD_LENGTH (24) for fewer than 4 bytes, ERROR_INVALID_FUNCTION
// (1) for index 23 or more, ERROR_INVALID_PARAMETER (87) when the argument
// bytes differ from the slot's count, ERROR_NOACCESS (998) when an address
// word the operation uses is null or not wholly inside memory; otherwise the
// operation's result. A refused request calls nothing and writes nothing.
// outWords, when given, receives the out words of a request that ran.
uint32_t CallGate(const void* request, uint32_t length, const CallerMemory* memory,
                  GateOutWords* outWords = nullptr);

// I/O-control code 3, the extension gate: the same checks and results for
// the extension slots (quorvel/extension.h), index EXTENSION_COUNT and above
// giving ERROR_INVALID_FUNCTION.
uint32_t ExtensionGate(const void* request, uint32_t length, const CallerMemory* memory,
                       GateOutWords* outWords = nullptr);

}  // namespace quorvel

#endif  // QUORVEL_SHELL_CALL_GATE_H
