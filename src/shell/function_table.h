// The operation table: the 24 operations in slot order, and for each slot the
// kinds of its argument words, from which the call gate checks and
// translates a request. Defined once, in function_table.cc.
#ifndef QUORVEL_SHELL_FUNCTION_TABLE_H
#define QUORVEL_SHELL_FUNCTION_TABLE_H

#include <cstdint>

#include "quorvel/extension.h"
#include "quorvel/quorvel.h"

namespace quorvel {

// What one argument word of a call-gate request is.
enum class ArgKind : uint8_t {
  kUnread,      // not read by the operation: never checked
  kHandle,      // a record handle, passed as it is
  kValue,       // a plain 32-bit value (flags, counts, offsets)
  kPath,        // address of a NUL-terminated string
  kBuffer,      // address of a data buffer whose length is the next word
  kOutWord,     // address of a 32-bit out value
  kInOutWord,   // address of a 32-bit value read and written
  kEntryInfo,   // address of an EntryInfo (292 bytes)
  kVolumeInfo,  // address of a VolumeInfo (292 bytes)
};

struct SlotInfo {
  const char* name;      // "VolumeMount"
  uint8_t words;         // argument count; argumentBytes is 4 times it
  ArgKind args[7];
};

// The table service 0 hands out, and the slots' argument layouts (index 23
// included; the gate refuses it).
extern const FunctionTable functionTable;
extern const SlotInfo slotInfo[SLOT_COUNT];

// The slots the call gate serves: those below FileGetSize, which is for
// in-process callers only.
constexpr uint32_t kGateSlots = SLOT_FILE_GET_SIZE;

// Argument bytes per gate slot, as the gate checks them.
extern const uint8_t argumentBytes[kGateSlots];

// The table service 1 hands out, and the layouts of the extension gate
// (I/O-control code 3). Its slots take what their operations take, but for
// FileSetTimes, whose two 64-bit times travel as low and high words.
extern const ExtensionTable extensionTable;
extern const SlotInfo extensionSlotInfo[EXTENSION_COUNT];

// FileSetTimes in the extension gate's words.
uint32_t FileSetTimesWords(uint32_t file, uint32_t writeLow, uint32_t writeHigh,
                           uint32_t accessLow, uint32_t accessHigh);

}  // namespace quorvel

#endif  // QUORVEL_SHELL_FUNCTION_TABLE_H
