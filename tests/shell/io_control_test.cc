// The device's entry points: the I/O-control codes other than the call gate,
// service 0 and the device-wide values.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <thread>

#include "host/host.h"
#include "quorvel/quorvel.h"
#include "shell/device.h"

namespace quorvel {
namespace {

// Calls the device's entry points directly, with real pointers in place of offsets into a caller
// memory block. Send fills the output buffer and ecx with marker values before each request, and
// Answer carries back the result with ecx, so a test can tell what a code wrote and what it left
// alone. The remaining tests compare addresses to show that the function table and the device
// values are each a single shared object.
struct Answer {
  uint32_t result;
  uint32_t ecx;
};

// Sends code with an output buffer of outBytes (filled with 0xAB) and returns
// the result and ecx; out receives the buffer afterwards.
Answer Send(int32_t code, unsigned char* out, uint32_t outBytes) {
  // Always fills 16 bytes whatever outBytes says, so out must have that much room. Writes past a
  // shorter stated length then show up.
  if (out != nullptr) std::memset(out, 0xAB, 16);
  DiocParams params = {};
  params.ioControlCode = code;
  params.outBuffer = out;
  params.outBytes = outBytes;
  params.ecx = 0x5EED;
  const uint32_t result = QuorvelIoControl(&params);
  return {result, params.ecx};
}

uint32_t WordAt(const unsigned char* bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, 4);
  return value;
}

TEST(IoControl, OpenAndCloseTouchNoBuffer) {
  unsigned char out[16];
  const Answer opened = Send(0, out, sizeof out);
  EXPECT_EQ(opened.result, ERROR_SUCCESS);
  EXPECT_EQ(opened.ecx, QUORVEL_INTERFACE_VERSION);
  for (unsigned char byte : out) EXPECT_EQ(byte, 0xAB);

  // Unlike code 0, which reports the version in ecx, code -1 leaves the marker there.
  const Answer closed = Send(-1, out, sizeof out);
  EXPECT_EQ(closed.result, ERROR_SUCCESS);
  EXPECT_EQ(closed.ecx, 0x5EEDu);
  for (unsigned char byte : out) EXPECT_EQ(byte, 0xAB);
}

TEST(IoControl, VersionQueryWritesEightBytesOrNothing) {
  unsigned char out[16];
  // 8 is the exact size of the answer; with 16, the upper eight bytes must keep their marker.
  for (uint32_t outBytes : {8u, 16u}) {
    EXPECT_EQ(Send(1, out, outBytes).result, ERROR_SUCCESS) << outBytes;
    EXPECT_EQ(WordAt(out), QUORVEL_INTERFACE_VERSION);
    EXPECT_EQ(WordAt(out + 4), QUORVEL_DEVICE_SIGNATURE);
    for (int i = 8; i < 16; ++i) EXPECT_EQ(out[i], 0xAB) << outBytes << " byte " << i;
  }
  // Seven bytes would hold the version word but not the signature, and even then no part is
  // written.
  for (uint32_t outBytes : {0u, 7u}) {
    EXPECT_EQ(Send(1, out, outBytes).result, ERROR_BAD_LENGTH) << outBytes;
    for (unsigned char byte : out) EXPECT_EQ(byte, 0xAB);
  }
  // The length is judged before the address: a null buffer of 0 bytes is a bad length, while the
  // next test's null buffer of 8 bytes is an access error.
  EXPECT_EQ(Send(1, nullptr, 0).result, ERROR_BAD_LENGTH);
}

TEST(IoControl, VersionQueryWithoutABufferIsRefused) {
  DiocParams params = {};
  params.ioControlCode = 1;
  params.outBytes = 8;
  EXPECT_EQ(QuorvelIoControl(&params), ERROR_NOACCESS);
  EXPECT_EQ(QuorvelIoControl(nullptr), ERROR_INVALID_PARAMETER);
}

TEST(IoControl, OtherCodesAreInvalidFunctions) {
  unsigned char out[16];
  // Takes the neighbours of the codes in use, 4 and -2, and both ends of the signed range.
  for (int32_t code : {4, -2, 0x7FFFFFFF, INT_MIN}) {
    const Answer answer = Send(code, out, sizeof out);
    EXPECT_EQ(answer.result, ERROR_INVALID_FUNCTION) << code;
    EXPECT_EQ(answer.ecx, 0x5EEDu) << code;
    for (unsigned char byte : out) EXPECT_EQ(byte, 0xAB);
  }
}

TEST(FunctionTable, ServiceZeroGivesOneTableFromAnyThread) {
  const FunctionTable* first = nullptr;
  const FunctionTable* other = nullptr;
  EXPECT_EQ(QuorvelGetFunctionTable(&first), QUORVEL_INTERFACE_VERSION);
  // join returns before other is read, so the two threads never touch it at once.
  std::thread([&] { EXPECT_EQ(QuorvelGetFunctionTable(&other), 0x100u); }).join();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, other);

  uint32_t value = 0xDEADBEEF;
  // The out word is set to 0 even though the call reports failure.
  EXPECT_EQ(first->StubUnsupported(0, 0, 0, &value), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(value, 0u);
  // The call gate refuses this slot's index, but through the table the operation runs and rejects
  // handle 0 itself.
  EXPECT_EQ(first->FileGetSize(0, &value), ERROR_INVALID_HANDLE);
}

TEST(DeviceInit, ValuesAreSetOnce) {
  const DeviceValues& values = DeviceInit();
  // Equal addresses show that a second call returns the same object and not a fresh copy.
  EXPECT_EQ(&DeviceInit(), &values);
  EXPECT_EQ(values.systemPsp, 0u);
  EXPECT_EQ(values.openModeOffset, 38u);
  EXPECT_NE(values.dosCallLock, 0u);
  EXPECT_EQ(values.dosCallLock, DosCallLock());
}

}  // namespace
}  // namespace quorvel
