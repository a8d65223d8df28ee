// I/O-control codes through quorveld give exactly what they give in process:
// the same results, the same ecx, and the same bytes written (or left alone)
// in the output buffer and in the caller's memory.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include "device/device_fixture.h"

namespace quorvel::test {
namespace {

// One request and what it left behind.
struct Outcome {
  uint32_t result;
  uint32_t ecx;
  std::array<unsigned char, 16> out;
  std::vector<unsigned char> memory;

  // The defaulted comparison covers the whole record, so one differing byte in the output buffer
  // or the memory fails a case just as a different result does.
  bool operator==(const Outcome&) const = default;
};

// Fills the output buffer before each call; a byte that still holds it afterwards counts as not
// written.
constexpr unsigned char kUntouched = 0xAA;
// Nonzero, so that a call that leaves ecx alone can be told from one that sets it to 0.
constexpr uint32_t kEcxBefore = 0x5EED;

struct Case {
  const char* name;
  int32_t code;
  std::vector<uint32_t> in;  // the input buffer, as words
  uint32_t inBytes;          // may cut the words short
  // Must not exceed 16, the size of Outcome::out, because Send passes this length on with that
  // array unchecked.
  uint32_t outBytes;
};

class IoControlCodes : public ::testing::Test {
 protected:
  static constexpr uint32_t kMemory = 4096;

  // The memory holds an out word at 64, a string at 128, and 0xCC bytes
  // elsewhere, the same on both roads.
  static void Fill(unsigned char* memory) {
    // ThroughDevice uses one region for all its calls, so this also wipes what the previous case
    // wrote. The out word at 64 starts as 0xCCCCCCCC, which makes a written 0 visible.
    std::memset(memory, 0xCC, kMemory);
    // Four bytes: the three characters and the terminating NUL, without which the string would run
    // on into the 0xCC bytes.
    std::memcpy(memory + 128, "Z:\\", 4);
  }

  Outcome InProcess(const Case& c) {
    std::vector<unsigned char> memory(kMemory);
    Fill(memory.data());
    CallerMemory caller = {memory.data(), kMemory};
    return Send(c, [&](DiocParams* p) {
      p->callerMemory = &caller;
      return QuorvelIoControl(p);
    }, memory.data());
  }

  // Needs an open device, as Fill writes straight into its region; the tests check device_.get()
  // first.
  Outcome ThroughDevice(const Case& c) {
    Fill(device_.region.base);
    return Send(c, [&](DiocParams* p) { return QuorvelDeviceIoControl(device_.get(), p); },
                device_.region.base);
  }

  // Runs one request through call and records what it left. The memory argument must point at the
  // same kMemory bytes that call works on, already filled by the caller.
  template <class Call>
  Outcome Send(const Case& c, Call call, const unsigned char* memory) {
    Outcome outcome;
    outcome.out.fill(kUntouched);
    DiocParams params = {};
    params.ioControlCode = c.code;
    params.inBuffer = c.in.data();
    params.inBytes = c.inBytes;
    params.outBuffer = outcome.out.data();
    params.outBytes = c.outBytes;
    params.ecx = kEcxBefore;
    outcome.result = call(&params);
    outcome.ecx = params.ecx;
    // A copy, taken right after the call, since the next case refills the device's region and the
    // in-process memory is freed when InProcess returns.
    outcome.memory.assign(memory, memory + kMemory);
    return outcome;
  }

  Server server_;
  // Declared after server_ because it connects to that server's socket when constructed; it is
  // also destroyed first, while the server object still exists.
  Device device_{server_.socket(), kMemory};
};

TEST_F(IoControlCodes, EveryCodeAnswersAsInProcess) {
  ASSERT_TRUE(server_.started()) << server_.log();
  ASSERT_NE(device_.get(), nullptr) << device_.error();
  // For code 2 the first input word is the slot and the rest are its arguments, so 20 bytes are a
  // slot and four arguments. The out word at kMemory - 2 starts at 4094 and would end at 4098, two
  // bytes past the memory.
  const Case cases[] = {
      {"close", -1, {}, 0, 16},
      {"open", 0, {}, 0, 16},
      {"version, 8 bytes", 1, {}, 0, 8},
      {"version, 7 bytes", 1, {}, 0, 7},
      {"version, 16 bytes", 1, {}, 0, 16},
      {"version, no buffer", 1, {}, 0, 0},
      {"code 3", 3, {}, 0, 16},
      {"code -2", -2, {}, 0, 16},
      {"code 0x7FFFFFFF", 0x7FFFFFFF, {}, 0, 16},
      {"gate, 3 bytes", 2, {SLOT_STUB_OK, 0}, 3, 0},
      {"gate, StubOk", 2, {SLOT_STUB_OK, 0}, 8, 0},
      {"gate, StubOk without its word", 2, {SLOT_STUB_OK}, 4, 0},
      {"gate, StubZero writes 0", 2, {SLOT_STUB_ZERO, 0, 64}, 12, 0},
      {"gate, StubUnsupported writes 0 and fails", 2, {SLOT_STUB_UNSUPPORTED, 1, 2, 3, 64}, 20, 0},
      {"gate, slot 23", 2, {SLOT_FILE_GET_SIZE, 1, 64}, 12, 0},
      {"gate, slot 0xFFFFFFFF", 2, {0xFFFFFFFF}, 4, 0},
      {"gate, out word past the memory", 2, {SLOT_STUB_ZERO, 0, kMemory - 2}, 12, 0},
      {"gate, null out word", 2, {SLOT_STUB_ZERO, 0, 0}, 12, 0},
      {"gate, output buffer left alone", 2, {SLOT_STUB_OK, 0}, 8, 16},
      {"gate, no such volume", 2, {SLOT_NAME_DELETE, 0x7777, 128}, 12, 0},
  };
  // Only equality of the two roads is checked here; an answer that is wrong on both would pass.
  // The next test pins some of the values themselves.
  for (const Case& c : cases) {
    const Outcome local = InProcess(c);
    const Outcome remote = ThroughDevice(c);
    EXPECT_EQ(remote, local) << c.name << ": device " << remote.result << ", in process "
                             << local.result;
  }
}

TEST_F(IoControlCodes, VersionAndOpenCodesGiveTheirValues) {
  ASSERT_NE(device_.get(), nullptr) << device_.error();
  Outcome open = ThroughDevice({"open", 0, {}, 0, 16});
  EXPECT_EQ(open.result, 0u);
  EXPECT_EQ(open.ecx, QUORVEL_INTERFACE_VERSION);

  Outcome version = ThroughDevice({"version", 1, {}, 0, 16});
  EXPECT_EQ(version.result, 0u);
  uint32_t words[2];
  std::memcpy(words, version.out.data(), 8);
  EXPECT_EQ(words[0], QUORVEL_INTERFACE_VERSION);
  EXPECT_EQ(words[1], QUORVEL_DEVICE_SIGNATURE);
  // The version answer is 8 bytes long even when 16 are offered, so the second half must keep its
  // fill.
  for (size_t i = 8; i < 16; ++i) EXPECT_EQ(version.out[i], kUntouched) << i;

  Outcome shortBuffer = ThroughDevice({"version", 1, {}, 0, 7});
  EXPECT_EQ(shortBuffer.result, ERROR_BAD_LENGTH);
  for (unsigned char b : shortBuffer.out) EXPECT_EQ(b, kUntouched);

  Outcome unsupported = ThroughDevice({"stub", 2, {SLOT_STUB_UNSUPPORTED, 1, 2, 3, 64}, 20, 0});
  EXPECT_EQ(unsupported.result, ERROR_INVALID_FUNCTION);
  // Fill left 0xCC at offset 64, so four zero bytes show that the failing call still wrote its out
  // word.
  EXPECT_EQ(std::memcmp(unsupported.memory.data() + 64, "\0\0\0\0", 4), 0);
}

TEST_F(IoControlCodes, RequestsThatCannotBeFramedAreRefusedBeforeSending) {
  ASSERT_NE(device_.get(), nullptr) << device_.error();
  // One byte over the largest input allowed, so the size alone is the reason for refusal.
  std::vector<unsigned char> big(QUORVEL_DEVICE_MAX_IN_BYTES + 1);
  DiocParams params = {};
  params.ioControlCode = 2;
  params.inBuffer = big.data();
  params.inBytes = static_cast<uint32_t>(big.size());
  EXPECT_EQ(QuorvelDeviceIoControl(device_.get(), &params), ERROR_INVALID_PARAMETER);
  // Starts afresh with a null outBuffer but a length of 8, which is expected to give
  // ERROR_NOACCESS rather than a crash.
  params = {};
  params.ioControlCode = 1;
  params.outBytes = 8;
  EXPECT_EQ(QuorvelDeviceIoControl(device_.get(), &params), ERROR_NOACCESS);
  EXPECT_EQ(QuorvelDeviceIoControl(device_.get(), nullptr), ERROR_INVALID_PARAMETER);
  // These params alone gave ERROR_NOACCESS above, so the different error here comes from the null
  // device.
  EXPECT_EQ(QuorvelDeviceIoControl(nullptr, &params), ERROR_INVALID_PARAMETER);
  // The connection is still good.
  EXPECT_EQ(ThroughDevice({"version", 1, {}, 0, 8}).result, 0u);
}

TEST_F(IoControlCodes, ThreadsSharingOneDeviceEachGetTheirOwnAnswer) {
  ASSERT_NE(device_.get(), nullptr) << device_.error();
  constexpr int kThreads = 4;
  constexpr int kCalls = 200;
  // One counter per thread, so the threads need no lock; the counters are read only after the
  // joins.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; what is captured by reference
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Alternate codes, so that an answer delivered to the wrong caller
        // shows up as a wrong result or a wrong ecx.
        const int32_t code = (i + t) % 2 == 0 ? 0 : 1;
        // Cleared for each call, so a signature left by an earlier answer cannot pass for a new
        // one.
        uint32_t out[4] = {0, 0, 0, 0};
        DiocParams params = {};
        params.ioControlCode = code;
        params.outBuffer = out;
        params.outBytes = code == 1 ? 8 : 0;
        params.ecx = 0;
        const uint32_t result = QuorvelDeviceIoControl(device_.get(), &params);
        // Code 0 must put the interface version in ecx, while code 1 must leave the 0 passed in
        // and fill the buffer. At i = 0, thread 0 sends code 0 and thread 1 sends code 1, so
        // swapped answers fail in both.
        const bool right = code == 0 ? result == 0 && params.ecx == QUORVEL_INTERFACE_VERSION
                                     : result == 0 && params.ecx == 0 &&
                                           out[1] == QUORVEL_DEVICE_SIGNATURE;
        if (!right) ++wrong[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace quorvel::test
