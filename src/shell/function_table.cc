// The operation table and the argument layout of every slot. The layout is
// the one source of the call gate's checks and of argumentBytes; the static
// assertions below keep it in step with the operations' C types.
#include "shell/function_table.h"

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

#include "files/deletion.h"
#include "files/file_changes.h"
#include "files/folder_ops.h"
#include "files/file_handle.h"
#include "files/names.h"
#include "find/find_handle.h"
#include "volume/folders.h"
#include "volume/info.h"
#include "volume/registry.h"

namespace quorvel {

// Entries bind to FunctionTable's members by position, so the order here must be the member order;
// two operations of the same signature could trade places and still compile. Being constexpr lets
// the assertions below read the table, while the header's extern declaration keeps its linkage
// external.
constexpr FunctionTable functionTable = {
    VolumeMount,     VolumeUnmount,   FileOpen,        FileClose,     FileSeek,
    FileGetPosition, FileRead,        FileWrite,       NameRename,    NameDelete,
    FindFirst,       FindNext,        FindClose,       NameQueryInfo, FileQueryInfo,
    NameAttributes,  PathNoop,        StubUnsupported, StubZero,      StubOk,
    VolumeQueryInfo, VolumeCreate,    VolumeDestroy,   FileGetSize,
};

namespace {

constexpr ArgKind U = ArgKind::kUnread;
constexpr ArgKind H = ArgKind::kHandle;
constexpr ArgKind V = ArgKind::kValue;
constexpr ArgKind P = ArgKind::kPath;
constexpr ArgKind B = ArgKind::kBuffer;
constexpr ArgKind O = ArgKind::kOutWord;
// O and IO both demand a uint32_t* in KindFits, so the compiler cannot catch one used for the
// other; choose by whether the operation reads the word first.
constexpr ArgKind IO = ArgKind::kInOutWord;
constexpr ArgKind E = ArgKind::kEntryInfo;
constexpr ArgKind VI = ArgKind::kVolumeInfo;

}  // namespace

// Kinds beyond a row's word count are zero-filled, which is kUnread, and carry no meaning.
// FileRead's {H, B, V, O} reads as a handle, a buffer, that buffer's length and an out word.
constexpr SlotInfo slotInfo[SLOT_COUNT] = {
    {"VolumeMount", 3, {P, U, O}},
    {"VolumeUnmount", 1, {H}},
    {"FileOpen", 7, {H, P, V, V, V, O, O}},
    {"FileClose", 1, {H}},
    {"FileSeek", 3, {H, V, V}},
    {"FileGetPosition", 2, {H, O}},
    {"FileRead", 4, {H, B, V, O}},
    {"FileWrite", 4, {H, B, V, O}},
    {"NameRename", 3, {H, P, P}},
    {"NameDelete", 2, {H, P}},
    {"FindFirst", 5, {H, P, V, E, O}},
    {"FindNext", 1, {H}},
    {"FindClose", 1, {H}},
    {"NameQueryInfo", 3, {H, P, E}},
    {"FileQueryInfo", 2, {H, E}},
    {"NameAttributes", 4, {H, P, V, IO}},
    {"PathNoop", 4, {H, P, U, U}},
    {"StubUnsupported", 4, {U, U, U, O}},
    {"StubZero", 2, {U, O}},
    {"StubOk", 1, {U}},
    {"VolumeQueryInfo", 2, {H, VI}},
    {"VolumeCreate", 2, {P, U}},
    {"VolumeDestroy", 1, {P}},
    {"FileGetSize", 2, {H, O}},
};

namespace {

// Each argument travels as one 32-bit word. The longest row, FileOpen with 7 words, gives 28, well
// within a uint8_t.
constexpr uint8_t BytesOf(int slot) { return static_cast<uint8_t>(4 * slotInfo[slot].words); }

}  // namespace

// Ends at slot 22 because kGateSlots leaves out FileGetSize. A gate slot added without an entry
// here would get 0 bytes.
constexpr uint8_t argumentBytes[kGateSlots] = {
    BytesOf(0),  BytesOf(1),  BytesOf(2),  BytesOf(3),  BytesOf(4),  BytesOf(5),
    BytesOf(6),  BytesOf(7),  BytesOf(8),  BytesOf(9),  BytesOf(10), BytesOf(11),
    BytesOf(12), BytesOf(13), BytesOf(14), BytesOf(15), BytesOf(16), BytesOf(17),
    BytesOf(18), BytesOf(19), BytesOf(20), BytesOf(21), BytesOf(22),
};

namespace {

// The request lengths applications have always sent; a layout change that
// alters one breaks every caller.
constexpr uint8_t kPublishedBytes[kGateSlots] = {12, 4,  28, 4, 12, 8,  16, 16, 12, 8, 20, 4,
                                                 4,  12, 8,  16, 16, 16, 8, 4,  8,  8, 4};

// Compares the derived lengths with the literal list, so an edit to slotInfo alone cannot pass
// unnoticed. FindFirst, slot 10, has 5 words, and its 20 bytes match the entry 20.
constexpr bool SameBytes() {
  for (uint32_t i = 0; i < kGateSlots; ++i) {
    if (argumentBytes[i] != kPublishedBytes[i]) return false;
  }
  return true;
}
static_assert(SameBytes(), "argument layouts changed the published request lengths");

// Whether an argument kind fits the C type the operation takes there.
template <class T>
constexpr bool KindFits(ArgKind kind) {
  switch (kind) {
    case ArgKind::kUnread:
    case ArgKind::kHandle:
    case ArgKind::kValue:
      // Exactly 32 bits, signed or not. A 64-bit parameter fails here, which is why FileSetTimes
      // needs a form that takes words.
      return std::is_same_v<T, uint32_t> || std::is_same_v<T, int32_t>;
    case ArgKind::kPath:
      return std::is_same_v<T, const char*>;
    case ArgKind::kBuffer:
      // The kind does not record direction, so both read-only and writable buffers fit.
      return std::is_same_v<T, void*> || std::is_same_v<T, const void*>;
    case ArgKind::kOutWord:
    case ArgKind::kInOutWord:
      return std::is_same_v<T, uint32_t*>;
    case ArgKind::kEntryInfo:
      return std::is_same_v<T, EntryInfo*>;
    case ArgKind::kVolumeInfo:
      return std::is_same_v<T, VolumeInfo*>;
  }
  // A new kind without a case above ends here and fails the assertion of any slot that uses it.
  return false;
}

template <class... A, size_t... I>
constexpr bool LayoutFitsAt(const SlotInfo& slot, std::index_sequence<I...>) {
  return (KindFits<A>(slot.args[I]) && ...);
}

// A buffer's length is the word after it, which must be a plain value.
constexpr bool BuffersHaveCounts(const SlotInfo& slot) {
  for (int i = 0; i < slot.words; ++i) {
    // The bound is tested before args[i + 1] is read, so a buffer in the last word is refused
    // without looking past the row. In FileRead the buffer is word 1 and word 2 is a value, so it
    // passes.
    if (slot.args[i] == ArgKind::kBuffer &&
        (i + 1 >= slot.words || slot.args[i + 1] != ArgKind::kValue)) {
      return false;
    }
  }
  return true;
}

// The function pointer is unnamed because only its type matters: A... is deduced from it and
// nothing is called. An operation that does not return uint32_t fails to compile here.
template <class... A>
constexpr bool LayoutFits(uint32_t (*)(A...), const SlotInfo& slot) {
  // The count comes first, so the kinds are compared only when the row and the operation have
  // equally many arguments.
  return sizeof...(A) == slot.words && BuffersHaveCounts(slot) &&
         LayoutFitsAt<A...>(slot, std::index_sequence_for<A...>{});
}

// Also ties the row's name to the member's, which catches rows out of order even where their
// layouts are alike. string_view compares the text; comparing the bare pointers would not.
#define QUORVEL_CHECK_SLOT(slot, member)                            \
  static_assert(LayoutFits(functionTable.member, slotInfo[slot]) && \
                    std::string_view(slotInfo[slot].name) == #member, \
                "slot " #slot " layout does not fit " #member)

QUORVEL_CHECK_SLOT(0, VolumeMount);
QUORVEL_CHECK_SLOT(1, VolumeUnmount);
QUORVEL_CHECK_SLOT(2, FileOpen);
QUORVEL_CHECK_SLOT(3, FileClose);
QUORVEL_CHECK_SLOT(4, FileSeek);
QUORVEL_CHECK_SLOT(5, FileGetPosition);
QUORVEL_CHECK_SLOT(6, FileRead);
QUORVEL_CHECK_SLOT(7, FileWrite);
QUORVEL_CHECK_SLOT(8, NameRename);
QUORVEL_CHECK_SLOT(9, NameDelete);
QUORVEL_CHECK_SLOT(10, FindFirst);
QUORVEL_CHECK_SLOT(11, FindNext);
QUORVEL_CHECK_SLOT(12, FindClose);
QUORVEL_CHECK_SLOT(13, NameQueryInfo);
QUORVEL_CHECK_SLOT(14, FileQueryInfo);
QUORVEL_CHECK_SLOT(15, NameAttributes);
QUORVEL_CHECK_SLOT(16, PathNoop);
QUORVEL_CHECK_SLOT(17, StubUnsupported);
QUORVEL_CHECK_SLOT(18, StubZero);
QUORVEL_CHECK_SLOT(19, StubOk);
QUORVEL_CHECK_SLOT(20, VolumeQueryInfo);
QUORVEL_CHECK_SLOT(21, VolumeCreate);
QUORVEL_CHECK_SLOT(22, VolumeDestroy);
// Checked like the others although the gate does not serve it, since its row is still in slotInfo.
QUORVEL_CHECK_SLOT(23, FileGetSize);

#undef QUORVEL_CHECK_SLOT

}  // namespace

// Holds FileSetTimes itself, with 64-bit times; the split form belongs to the gate's layout.
constexpr ExtensionTable extensionTable = {
    FolderCreate, FolderRemove, FolderList, FileSetTimes, FileSetSize,
};
// Catches a member added without raising EXTENSION_COUNT, but not a missing initializer, which
// would leave a null entry.
static_assert(sizeof(ExtensionTable) == EXTENSION_COUNT * sizeof(void*),
              "one entry per extension slot");

// FileSetTimes has five words for three parameters: the handle, then the low and high halves of
// each time, in the order FileSetTimesWords takes them.
constexpr SlotInfo extensionSlotInfo[EXTENSION_COUNT] = {
    {"FolderCreate", 2, {H, P}},
    {"FolderRemove", 2, {H, P}},
    {"FolderList", 4, {H, P, IO, E}},
    {"FileSetTimes", 5, {H, V, V, V, V}},
    {"FileSetSize", 2, {H, V}},
};

uint32_t FileSetTimesWords(uint32_t file, uint32_t writeLow, uint32_t writeHigh,
                           uint32_t accessLow, uint32_t accessHigh) {
  // Each high word is widened before the shift, as shifting a 32-bit value by 32 is undefined.
  // High 1 and low 2 give 4294967298.
  return FileSetTimes(file, uint64_t{writeHigh} << 32 | writeLow,
                      uint64_t{accessHigh} << 32 | accessLow);
}

namespace {

// The extension slots' names are their own; their layouts are checked.
static_assert(LayoutFits(FolderCreate, extensionSlotInfo[EXTENSION_FOLDER_CREATE]));
static_assert(LayoutFits(FolderRemove, extensionSlotInfo[EXTENSION_FOLDER_REMOVE]));
static_assert(LayoutFits(FolderList, extensionSlotInfo[EXTENSION_FOLDER_LIST]));
// Checks the split form, because the 64-bit parameters of FileSetTimes fit no argument kind.
static_assert(LayoutFits(FileSetTimesWords, extensionSlotInfo[EXTENSION_FILE_SET_TIMES]));
static_assert(LayoutFits(FileSetSize, extensionSlotInfo[EXTENSION_FILE_SET_SIZE]));


}  // namespace

}  // namespace quorvel
