// Receives that survive signals and report the end of the stream and a
// reset apart, and the wake byte that never blocks.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "device/peer_pair.h"
#include "device/socket_io.h"

namespace quorvel::test {
namespace {

using std::chrono::milliseconds;

// The peer acts after this pause, by when the receiver is waiting.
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
};

const Case kCases[] = {
    {"Data", Peer::kSendsInTwoPieces},
    {"Close", Peer::kCloses},
    {"Reset", Peer::kResets},
    {"Signals", Peer::kSignalsThenSends},
};

class BlockingReceive : public PeerPair<Case> {
 protected:
  void StartPeer(Peer what) {
    const pthread_t receiver = pthread_self();
    PeerPair::StartPeer(kPeerPause, [this, what, receiver] {
      switch (what) {
        case Peer::kSignalsThenSends:
          Interrupt(receiver, milliseconds{5});
          [[fallthrough]];
        case Peer::kSendsInTwoPieces:
          SendFully(far(), "abc", 3);
          std::this_thread::sleep_for(milliseconds{5});
          SendFully(far(), "defgh", 5);
          break;
        case Peer::kResets:
          ResetFar();
          break;
        case Peer::kCloses:
          CloseFar();
          break;
      }
    });
  }
};

TEST_P(BlockingReceive, EndsAsThePeerDid) {
  const Case& c = GetParam();
  StartPeer(c.peer);
  char got[8] = {};
  errno = EAGAIN;
  const bool whole = ReceiveFully(near(), got, sizeof got);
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

INSTANTIATE_TEST_SUITE_P(Peers, BlockingReceive, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A sleeper asks for as much as its buffer holds and must be handed the
// first bytes that come, not kept waiting for the rest; the end of the
// stream is 0.
TEST(ReceiveSome, ReturnsWhatHasArrivedThenTheEnd) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::thread peer([&] {
    std::this_thread::sleep_for(kPeerPause);
    SendFully(fds[1], "abc", 3);
  });
  char got[4096];
  EXPECT_EQ(ReceiveSome(fds[0], got, sizeof got), 3);
  peer.join();
  close(fds[1]);
  EXPECT_EQ(ReceiveSome(fds[0], got, sizeof got), 0);
  close(fds[0]);
}

// To a peer that reads nothing, bytes fill the socket; from then on a wake
// byte is already pending, so sending one more succeeds without blocking.
// Only a peer that has gone makes it fail.
TEST(SendWake, NeverBlocksAndFailsOnlyWhenThePeerHasGone) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  int room = 4096;
  ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
  while (send(fds[0], "x", 1, MSG_DONTWAIT) == 1) {
  }
  ASSERT_EQ(errno, EAGAIN);
  EXPECT_TRUE(SendWake(fds[0]));
  close(fds[1]);
  EXPECT_FALSE(SendWake(fds[0]));
  EXPECT_EQ(errno, EPIPE);
  close(fds[0]);
}

}  // namespace
}  // namespace quorvel::test
