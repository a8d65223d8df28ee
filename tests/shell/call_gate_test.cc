// The call gate as applications reach it: I/O-control code 2 with a caller
// memory block. The checks run in order (length, index, argument length,
// addresses), and a refused request calls nothing and writes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quorvel/quorvel.h"
#include "shell/gate_fixture.h"

namespace quorvel::test {
namespace {

using CallGate = GateTest;

// The request lengths applications send, slot by slot.
constexpr uint32_t kArgumentBytes[23] = {12, 4,  28, 4,  12, 8,  16, 16, 12, 8, 20, 4,
                                         4,  12, 8,  16, 16, 16, 8,  4,  8,  8, 4};

TEST_F(CallGate, RequestsShorterThanOneWordAreBadLength) {
  const uint32_t stubOk[2] = {SLOT_STUB_OK, 0};
  for (uint32_t length = 0; length < 4; ++length) {
    EXPECT_EQ(SendBytes(stubOk, length, &memory_), ERROR_BAD_LENGTH) << length;
  }
  EXPECT_EQ(SendBytes(nullptr, 0, &memory_), ERROR_BAD_LENGTH);
}

TEST_F(CallGate, IndexTwentyThreeAndAboveAreRefused) {
  const uint32_t size = PlaceWord(0xA5A5A5A5);
  EXPECT_EQ(Send(SLOT_FILE_GET_SIZE, {0, size}), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(WordAt(size), 0xA5A5A5A5u);
  for (uint32_t index : {24u, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(Send(index, {0, size}), ERROR_INVALID_FUNCTION) << index;
    EXPECT_EQ(Send(index, {}), ERROR_INVALID_FUNCTION) << index;
  }
}

// With all words 0 every slot is harmless: address words are null and
// handles are none. The exact length passes the length check; one word more
// or less, or a stray byte, does not.
TEST_F(CallGate, ArgumentLengthMustMatchTheSlotExactly) {
  for (uint32_t slot = 0; slot < 23; ++slot) {
    std::vector<uint32_t> request(2 + kArgumentBytes[slot] / 4, 0);
    request[0] = slot;
    const uint32_t exact = 4 + kArgumentBytes[slot];
    EXPECT_NE(SendBytes(request.data(), exact, &memory_), ERROR_INVALID_PARAMETER) << slot;
    for (uint32_t wrong : {exact - 4, exact - 1, exact + 1, exact + 4}) {
      EXPECT_EQ(SendBytes(request.data(), wrong, &memory_), ERROR_INVALID_PARAMETER)
          << slot << " with " << wrong << " bytes";
    }
  }
}

TEST_F(CallGate, FileOpenTakesSevenWords) {
  const uint32_t path = PlaceString("a.txt");
  const uint32_t file = PlaceWord(0x11111111);
  const uint32_t taken = PlaceWord(0x22222222);
  const std::vector<uint32_t> seven = {0, path, OPEN_ACCESS_READWRITE, ACTION_CREATENEW, 0,
                                       file, taken};
  std::vector<uint32_t> six(seven.begin(), seven.end() - 1);
  std::vector<uint32_t> eight = seven;
  eight.push_back(0);

  EXPECT_EQ(Send(SLOT_FILE_OPEN, six), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Send(SLOT_FILE_OPEN, eight), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WordAt(file), 0x11111111u);
  // The 28-byte request reaches FileOpen, which refuses the missing volume.
  EXPECT_EQ(Send(SLOT_FILE_OPEN, seven), ERROR_INVALID_HANDLE);
}

TEST_F(CallGate, FixedAnswerSlots) {
  EXPECT_EQ(Send(SLOT_STUB_OK, {}), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Send(SLOT_STUB_OK, {0xFFFFFFFF}), ERROR_SUCCESS);

  // StubUnsupported runs, storing 0, and still fails the request; its three
  // unread words are not checked as addresses.
  const uint32_t value = PlaceWord(0xDEADBEEF);
  EXPECT_EQ(Send(SLOT_STUB_UNSUPPORTED, {0xFFFFFFFF, 0, kSize, value}), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(WordAt(value), 0u);

  const uint32_t zero = PlaceWord(0xDEADBEEF);
  EXPECT_EQ(Send(SLOT_STUB_ZERO, {0xFFFFFFFF, zero}), ERROR_SUCCESS);
  EXPECT_EQ(WordAt(zero), 0u);
}

// Out words may sit at any byte offset, up to the last four bytes.
TEST_F(CallGate, OutWordsAtUnalignedAndLastOffsets) {
  for (uint32_t at : {101u, 102u, 103u, kSize - 4, kSize - 5}) {
    SetWordAt(at, 0xDEADBEEF);
    EXPECT_EQ(Send(SLOT_STUB_ZERO, {0, at}), ERROR_SUCCESS) << at;
    EXPECT_EQ(WordAt(at), 0u) << at;
  }
}

TEST_F(CallGate, AddressesNotWhollyInsideTheMemoryAreRefused) {
  const uint32_t word = PlaceWord(0);
  const uint32_t path = PlaceString("a.txt");
  const uint32_t buffer = Place("0123456789abcdef", 16);
  const uint32_t info = next_;
  next_ += sizeof(EntryInfo);
  // A string that runs into the end of the memory without its NUL.
  const uint32_t unterminated = kSize - 8;
  std::memset(block_ + unterminated, 'x', 8);

  struct Case {
    const char* what;
    uint32_t index;
    std::vector<uint32_t> words;
  } cases[] = {
      {"null out word", SLOT_STUB_ZERO, {0, 0}},
      {"out word at the end", SLOT_STUB_ZERO, {0, kSize}},
      {"out word straddling the end", SLOT_STUB_ZERO, {0, kSize - 3}},
      {"out word far outside", SLOT_STUB_ZERO, {0, 0xFFFFFFFE}},
      {"null path", SLOT_VOLUME_DESTROY, {0}},
      {"path at the end", SLOT_VOLUME_DESTROY, {kSize}},
      {"path without NUL inside", SLOT_VOLUME_DESTROY, {unterminated}},
      {"second path null", SLOT_NAME_RENAME, {0, path, 0}},
      {"null buffer", SLOT_FILE_READ, {0, 0, 16, word}},
      {"buffer count past the end", SLOT_FILE_READ, {0, kSize - 10, 11, word}},
      {"buffer count wrapping", SLOT_FILE_WRITE, {0, buffer, 0xFFFFFFFF, word}},
      {"buffer offset wrapping", SLOT_FILE_READ, {0, 0xFFFFFFF0, 0x20, word}},
      {"count out word null", SLOT_FILE_READ, {0, buffer, 16, 0}},
      {"entry info straddling", SLOT_NAME_QUERY_INFO, {0, path, kSize - 291}},
      {"entry info null", SLOT_FILE_QUERY_INFO, {0, 0}},
      {"find handle out word outside", SLOT_FIND_FIRST, {0, path, 0, info, kSize}},
      {"volume info straddling", SLOT_VOLUME_QUERY_INFO, {0, kSize - 291}},
      {"attribute word straddling", SLOT_NAME_ATTRIBUTES, {0, path, 0, kSize - 2}},
      {"mount out word null", SLOT_VOLUME_MOUNT, {path, 0, 0}},
  };
  for (const Case& c : cases) {
    const std::vector<unsigned char> before = Snapshot();
    EXPECT_EQ(Send(c.index, c.words), ERROR_NOACCESS) << c.what;
    EXPECT_EQ(Snapshot(), before) << c.what << " wrote into the memory";
  }
}

TEST_F(CallGate, AddressesEndingExactlyAtTheEndReachTheOperation) {
  const uint32_t word = PlaceWord(0);
  // The NUL is the memory's last byte.
  std::memcpy(block_ + kSize - 6, "a.txt", 6);
  EXPECT_EQ(Send(SLOT_NAME_DELETE, {0, kSize - 6}), ERROR_INVALID_HANDLE);
  EXPECT_EQ(Send(SLOT_FILE_READ, {0, kSize - 10, 10, word}), ERROR_INVALID_HANDLE);
  EXPECT_EQ(Send(SLOT_FILE_QUERY_INFO, {0, kSize - 292}), ERROR_INVALID_HANDLE);
  EXPECT_EQ(Send(SLOT_VOLUME_QUERY_INFO, {0, kSize - 292}), ERROR_INVALID_HANDLE);
}

TEST_F(CallGate, WithoutCallerMemoryOnlyValueWordsPass) {
  const uint32_t request[3] = {SLOT_STUB_ZERO, 0, 16};
  EXPECT_EQ(SendBytes(request, sizeof request, nullptr), ERROR_NOACCESS);
  const CallerMemory baseless = {nullptr, kSize};
  EXPECT_EQ(SendBytes(request, sizeof request, &baseless), ERROR_NOACCESS);
  const uint32_t stubOk[2] = {SLOT_STUB_OK, 7};
  EXPECT_EQ(SendBytes(stubOk, sizeof stubOk, nullptr), ERROR_SUCCESS);
  // A request whose own bytes are missing is refused like a bad address.
  EXPECT_EQ(SendBytes(nullptr, sizeof stubOk, &memory_), ERROR_NOACCESS);
}

TEST_F(CallGate, LeavesRequestAndOutputBufferAlone) {
  const uint32_t value = PlaceWord(5);
  uint32_t request[5] = {SLOT_STUB_UNSUPPORTED, 1, 2, 3, value};
  unsigned char out[16];
  std::memset(out, 0xAB, sizeof out);
  DiocParams params = {};
  params.ioControlCode = 2;
  params.inBuffer = request;
  params.inBytes = sizeof request;
  params.outBuffer = out;
  params.outBytes = sizeof out;
  params.callerMemory = &memory_;
  params.ecx = 0x12345678;

  EXPECT_EQ(QuorvelIoControl(&params), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(WordAt(value), 0u);
  const uint32_t expected[5] = {SLOT_STUB_UNSUPPORTED, 1, 2, 3, value};
  EXPECT_EQ(std::memcmp(request, expected, sizeof request), 0);
  for (unsigned char byte : out) EXPECT_EQ(byte, 0xAB);
  EXPECT_EQ(params.ecx, 0x12345678u);
}

}  // namespace
}  // namespace quorvel::test
