// The call gate: one I/O-control request turned into one call of an
// operation.
//
// The request's address words are offsets into the caller's memory, and that
// memory may be shared with another process that keeps writing to it while
// the operation runs. So the gate reads each request word exactly once,
// checks every address the operation will use against the memory's bounds,
// and copies paths out before the call: a NUL found inside the memory cannot
// be overwritten under the operation, which would then read past the end.
// Data buffers, EntryInfo and VolumeInfo records are passed in place (a
// search keeps writing into its EntryInfo after FindFirst returns). Every
// out word goes through a copy of the gate's own, read once before the call
// and written back when the operation has changed it: the operation never
// reads a value the other process changed under it, the word may lie at any
// alignment, and the caller of the gate can learn what the operation
// delivered (the handle a mount, open or search made) from that copy rather
// than from memory another process can rewrite.
#include "shell/call_gate.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "host/host.h"
#include "shell/function_table.h"

namespace quorvel {
namespace {

// Request words and records are little-endian and read in the host's order.
static_assert(std::endian::native == std::endian::little);

constexpr int kMaxWords = 7;
static_assert(sizeof(GateOutWords::word) == kMaxWords * sizeof(uint32_t));
constexpr uint32_t kPathArenaBytes = 1024;  // copies of short paths; longer ones use the heap

// The caller's memory as the gate checks it; a missing or baseless memory
// has size 0, so every address in it is refused.
struct Region {
  unsigned char* base;
  uint64_t size;
};

// One checked request: the words as sent and, for every address word, the
// pointer that the operation receives.
struct Call {
  uint32_t words[kMaxWords];
  void* pointers[kMaxWords] = {};
  unsigned char* outAt[kMaxWords] = {};  // caller's address of an out word
  uint32_t bounced[kMaxWords];           // the gate's copy of it
  uint32_t original[kMaxWords];          // its value before the call
  void* heapPaths[kMaxWords] = {};             // MemAlloc blocks to free after the call
  uint32_t arenaUsed = 0;
  char arena[kPathArenaBytes];                 // not cleared: only copies are read from it
};

uint32_t ReadWord(const unsigned char* bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

Region RegionOf(const CallerMemory* memory) {
  if (memory == nullptr || memory->base == nullptr) return {nullptr, 0};
  return {static_cast<unsigned char*>(memory->base), memory->size};
}

// The address of [offset, offset + length) when offset is not the null word
// and the range lies wholly inside the region; null otherwise. 64-bit
// arithmetic, so no offset and length can wrap around.
unsigned char* RangeAt(const Region& region, uint32_t offset, uint64_t length) {
  if (offset == 0 || uint64_t{offset} + length > region.size) return nullptr;
  return region.base + offset;
}

// Copies the NUL-terminated string at offset out of the region. The copy's
// last byte is set to NUL whatever the memory holds by then.
uint32_t CopyPath(const Region& region, uint32_t offset, Call* call, int arg) {
  if (offset == 0 || offset >= region.size) return ERROR_NOACCESS;
  const unsigned char* start = region.base + offset;
  const void* nul = std::memchr(start, 0, region.size - offset);
  if (nul == nullptr) return ERROR_NOACCESS;
  const size_t bytes = static_cast<const unsigned char*>(nul) - start + 1;
  char* copy;
  if (bytes <= kPathArenaBytes - call->arenaUsed) {
    copy = call->arena + call->arenaUsed;
    call->arenaUsed += static_cast<uint32_t>(bytes);
  } else {
    copy = static_cast<char*>(MemAlloc(bytes));
    if (copy == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    call->heapPaths[arg] = copy;
  }
  std::memcpy(copy, start, bytes);
  copy[bytes - 1] = '\0';
  call->pointers[arg] = copy;
  return ERROR_SUCCESS;
}

uint32_t PlaceWord(const Region& region, uint32_t offset, Call* call, int arg) {
  unsigned char* at = RangeAt(region, offset, sizeof(uint32_t));
  if (at == nullptr) return ERROR_NOACCESS;
  std::memcpy(&call->bounced[arg], at, sizeof(uint32_t));
  call->original[arg] = call->bounced[arg];
  call->outAt[arg] = at;
  call->pointers[arg] = &call->bounced[arg];
  return ERROR_SUCCESS;
}

uint32_t PlaceRange(const Region& region, uint32_t offset, uint64_t length, Call* call,
                    int arg) {
  unsigned char* at = RangeAt(region, offset, length);
  if (at == nullptr) return ERROR_NOACCESS;
  call->pointers[arg] = at;
  return ERROR_SUCCESS;
}

// Checks and places every address word of the slot; the first failure ends
// the request before anything is called or written.
uint32_t PlaceArguments(const SlotInfo& slot, const Region& region, Call* call) {
  for (int i = 0; i < slot.words; ++i) {
    const uint32_t word = call->words[i];
    uint32_t result = ERROR_SUCCESS;
    switch (slot.args[i]) {
      case ArgKind::kUnread:
      case ArgKind::kHandle:
      case ArgKind::kValue:
        break;
      case ArgKind::kPath:
        result = CopyPath(region, word, call, i);
        break;
      case ArgKind::kBuffer:
        result = PlaceRange(region, word, call->words[i + 1], call, i);
        break;
      case ArgKind::kOutWord:
      case ArgKind::kInOutWord:
        result = PlaceWord(region, word, call, i);
        break;
      case ArgKind::kEntryInfo:
        result = PlaceRange(region, word, sizeof(EntryInfo), call, i);
        break;
      case ArgKind::kVolumeInfo:
        result = PlaceRange(region, word, sizeof(VolumeInfo), call, i);
        break;
    }
    if (result != ERROR_SUCCESS) return result;
  }
  return ERROR_SUCCESS;
}

void WriteBackWords(const SlotInfo& slot, const Call& call, GateOutWords* outWords) {
  for (int i = 0; i < slot.words; ++i) {
    if (call.outAt[i] == nullptr) continue;
    if (call.bounced[i] != call.original[i]) {
      std::memcpy(call.outAt[i], &call.bounced[i], sizeof(uint32_t));
    }
    if (outWords != nullptr) outWords->word[i] = call.bounced[i];
  }
}

void FreePaths(const SlotInfo& slot, const Call& call) {
  for (int i = 0; i < slot.words; ++i) {
    if (call.heapPaths[i] != nullptr) MemFree(call.heapPaths[i]);
  }
}

// Argument i in the operation's C type: the word itself, or the pointer that
// PlaceArguments made of it. The slot layouts are checked against these
// types where the table is defined.
template <class T>
T ArgumentAs(const Call& call, size_t i) {
  if constexpr (std::is_pointer_v<T>) {
    return static_cast<T>(call.pointers[i]);
  } else {
    return static_cast<T>(call.words[i]);
  }
}

template <class... A, size_t... I>
uint32_t Invoke(uint32_t (*operation)(A...), const Call& call, std::index_sequence<I...>) {
  return operation(ArgumentAs<A>(call, I)...);
}

template <class... A>
uint32_t Invoke(uint32_t (*operation)(A...), const Call& call) {
  return Invoke(operation, call, std::index_sequence_for<A...>{});
}

uint32_t CallSlot(uint32_t index, const Call& call) {
  const FunctionTable& t = functionTable;
  switch (index) {
    case SLOT_VOLUME_MOUNT: return Invoke(t.VolumeMount, call);
    case SLOT_VOLUME_UNMOUNT: return Invoke(t.VolumeUnmount, call);
    case SLOT_FILE_OPEN: return Invoke(t.FileOpen, call);
    case SLOT_FILE_CLOSE: return Invoke(t.FileClose, call);
    case SLOT_FILE_SEEK: return Invoke(t.FileSeek, call);
    case SLOT_FILE_GET_POSITION: return Invoke(t.FileGetPosition, call);
    case SLOT_FILE_READ: return Invoke(t.FileRead, call);
    case SLOT_FILE_WRITE: return Invoke(t.FileWrite, call);
    case SLOT_NAME_RENAME: return Invoke(t.NameRename, call);
    case SLOT_NAME_DELETE: return Invoke(t.NameDelete, call);
    case SLOT_FIND_FIRST: return Invoke(t.FindFirst, call);
    case SLOT_FIND_NEXT: return Invoke(t.FindNext, call);
    case SLOT_FIND_CLOSE: return Invoke(t.FindClose, call);
    case SLOT_NAME_QUERY_INFO: return Invoke(t.NameQueryInfo, call);
    case SLOT_FILE_QUERY_INFO: return Invoke(t.FileQueryInfo, call);
    case SLOT_NAME_ATTRIBUTES: return Invoke(t.NameAttributes, call);
    case SLOT_PATH_NOOP: return Invoke(t.PathNoop, call);
    case SLOT_STUB_UNSUPPORTED: return Invoke(t.StubUnsupported, call);
    case SLOT_STUB_ZERO: return Invoke(t.StubZero, call);
    case SLOT_STUB_OK: return Invoke(t.StubOk, call);
    case SLOT_VOLUME_QUERY_INFO: return Invoke(t.VolumeQueryInfo, call);
    case SLOT_VOLUME_CREATE: return Invoke(t.VolumeCreate, call);
    case SLOT_VOLUME_DESTROY: return Invoke(t.VolumeDestroy, call);
    default: return ERROR_INVALID_FUNCTION;
  }
}

// One gate: the request checked against the slot table of its code, then
// the slot run through call.
template <class CallFn>
uint32_t RunGate(const void* request, uint32_t length, const CallerMemory* memory,
                 const SlotInfo* slots, uint32_t slotCount, CallFn&& callSlot,
                 GateOutWords* outWords) {
  if (length < 4) return ERROR_BAD_LENGTH;
  if (request == nullptr) return ERROR_NOACCESS;
  const auto* bytes = static_cast<const unsigned char*>(request);
  const uint32_t index = ReadWord(bytes);
  if (index >= slotCount) return ERROR_INVALID_FUNCTION;
  const SlotInfo& slot = slots[index];
  if (length - 4 != 4u * slot.words) return ERROR_INVALID_PARAMETER;

  Call call;
  for (int i = 0; i < slot.words; ++i) call.words[i] = ReadWord(bytes + 4 + 4 * i);

  uint32_t result = PlaceArguments(slot, RegionOf(memory), &call);
  if (result == ERROR_SUCCESS) {
    result = callSlot(index, call);
    WriteBackWords(slot, call, outWords);
  }
  FreePaths(slot, call);
  return result;
}

uint32_t CallExtension(uint32_t index, const Call& call) {
  const ExtensionTable& t = extensionTable;
  switch (index) {
    case EXTENSION_FOLDER_CREATE: return Invoke(t.FolderCreate, call);
    case EXTENSION_FOLDER_REMOVE: return Invoke(t.FolderRemove, call);
    case EXTENSION_FOLDER_LIST: return Invoke(t.FolderList, call);
    case EXTENSION_FILE_SET_TIMES: return Invoke(FileSetTimesWords, call);
    case EXTENSION_FILE_SET_SIZE: return Invoke(t.FileSetSize, call);
    default: return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace

uint32_t CallGate(const void* request, uint32_t length, const CallerMemory* memory,
                  GateOutWords* outWords) {
  static_assert(kGateSlots <= SLOT_COUNT);
  return RunGate(request, length, memory, slotInfo, kGateSlots, CallSlot, outWords);
}

uint32_t ExtensionGate(const void* request, uint32_t length, const CallerMemory* memory,
                       GateOutWords* outWords) {
  return RunGate(request, length, memory, extensionSlotInfo, EXTENSION_COUNT, CallExtension,
                 outWords);
}

}  // namespace quorvel
