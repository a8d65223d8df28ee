// Receives that spin before they block: whatever the peer does, and whether
// it does it before the spin ends or after, the receive returns what a plain
// blocking receive would have returned.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "device/socket_io.h"

namespace quorvel::test {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The peer acts after this pause, by when a receiver with a short spin has
// gone to sleep and one with a long spin is still polling.
constexpr milliseconds kPeerPause{20};

enum class Peer {
  kSendsInTwoPieces,  // the 8 bytes "abcdefgh", as "abc" and then "defgh"
  kCloses,
  kResets,            // closes with bytes of ours unread: ECONNRESET here
  kSignalsThenSends,  // interrupts the receiver a few times, then sends
};

struct Case {
  const char* name;
  Peer peer;
  nanoseconds spin;
};

// Each peer behaviour with no spin, with one that ends before the peer acts,
// and with one that lasts through it.
const Case kCases[] = {
    {"DataNoSpin", Peer::kSendsInTwoPieces, nanoseconds::zero()},
    {"DataAfterSpin", Peer::kSendsInTwoPieces, microseconds{1}},
    {"DataDuringSpin", Peer::kSendsInTwoPieces, seconds{30}},
    {"CloseNoSpin", Peer::kCloses, nanoseconds::zero()},
    {"CloseAfterSpin", Peer::kCloses, microseconds{1}},
    {"CloseDuringSpin", Peer::kCloses, seconds{30}},
    {"ResetNoSpin", Peer::kResets, nanoseconds::zero()},
    {"ResetAfterSpin", Peer::kResets, microseconds{1}},
    {"ResetDuringSpin", Peer::kResets, seconds{30}},
    {"SignalsNoSpin", Peer::kSignalsThenSends, nanoseconds::zero()},
    {"SignalsAfterSpin", Peer::kSignalsThenSends, microseconds{1}},
    {"SignalsDuringSpin", Peer::kSignalsThenSends, seconds{30}},
};

void Ignore(int) {}

class SpinningReceive : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    // A handler without SA_RESTART, so that a blocked recv fails with EINTR.
    struct sigaction action = {};
    action.sa_handler = Ignore;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved_), 0);
  }
  void TearDown() override {
    if (peer_.joinable()) peer_.join();
    sigaction(SIGUSR1, &saved_, nullptr);
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }

  // Starts the peer on the other end; it acts on the receiving thread.
  void StartPeer(Peer what) {
    const pthread_t receiver = pthread_self();
    peer_ = std::thread([this, what, receiver] {
      std::this_thread::sleep_for(kPeerPause);
      int& other = fds_[1];
      switch (what) {
        case Peer::kSignalsThenSends:
          for (int i = 0; i < 3; ++i) {
            pthread_kill(receiver, SIGUSR1);
            std::this_thread::sleep_for(milliseconds{5});
          }
          [[fallthrough]];
        case Peer::kSendsInTwoPieces:
          SendFully(other, "abc", 3);
          std::this_thread::sleep_for(milliseconds{5});
          SendFully(other, "defgh", 5);
          break;
        case Peer::kResets:
          SendFully(fds_[0], "x", 1);  // left unread in the peer's queue
          [[fallthrough]];
        case Peer::kCloses:
          close(other);
          other = -1;
          break;
      }
    });
  }

  int fds_[2] = {-1, -1};
  std::thread peer_;
  struct sigaction saved_ = {};
};

TEST_P(SpinningReceive, EndsAsABlockingReceiveWould) {
  const Case& c = GetParam();
  StartPeer(c.peer);
  char got[8] = {};
  errno = EAGAIN;
  const bool whole = ReceiveFully(fds_[0], got, sizeof got, c.spin);
  const int error = errno;
  switch (c.peer) {
    case Peer::kSendsInTwoPieces:
    case Peer::kSignalsThenSends:
      EXPECT_TRUE(whole);
      EXPECT_EQ(std::memcmp(got, "abcdefgh", 8), 0);
      break;
    case Peer::kCloses:
      EXPECT_FALSE(whole);
      EXPECT_EQ(error, 0);
      break;
    case Peer::kResets:
      EXPECT_FALSE(whole);
      EXPECT_EQ(error, ECONNRESET);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, SpinningReceive, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The server asks for as much as its buffer holds and must be handed the
// first bytes that come, not kept polling for the rest; the end of the
// stream is 0, as from a blocking recv.
TEST(SpinningReceiveSome, ReturnsWhatHasArrivedThenTheEnd) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::thread peer([&] {
    std::this_thread::sleep_for(kPeerPause);
    SendFully(fds[1], "abc", 3);
  });
  char got[4096];
  EXPECT_EQ(ReceiveSome(fds[0], got, sizeof got, seconds{30}), 3);
  peer.join();
  close(fds[1]);
  EXPECT_EQ(ReceiveSome(fds[0], got, sizeof got, seconds{30}), 0);
  close(fds[0]);
}

}  // namespace
}  // namespace quorvel::test
