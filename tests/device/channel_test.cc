// Handing the turn through the channel: a waiter sees what its peer
// publishes whether it is still polling or already asleep, sees the end of
// the connection, loses no wake-up when both sides race to sleep, and the
// device client goes through both waits against a server of the test's own.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "device/channel.h"
#include "device/device_fixture.h"
#include "device/peer_pair.h"

namespace quorvel::test {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The peer acts after this pause, by when a waiter with a short spin has
// gone to sleep and one with a long spin is still polling.
constexpr milliseconds kPeerPause{5};
constexpr milliseconds kLongSpin{100};

enum class Peer {
  kPublishes,
  kSignalsThenPublishes,  // interrupts the waiter a few times first
  kPublishesThenCloses,
  kCloses,
  kResets,  // closes with bytes of ours unread: ECONNRESET here
};

struct Case {
  const char* name;
  Peer peer;
  nanoseconds spin;
};

// Each peer behaviour with no spin, with one that ends before the peer acts,
// and with one that lasts through it.
const Case kCases[] = {
    {"PublishNoSpin", Peer::kPublishes, nanoseconds::zero()},
    {"PublishAfterSpin", Peer::kPublishes, microseconds{1}},
    {"PublishDuringSpin", Peer::kPublishes, kLongSpin},
    {"SignalsNoSpin", Peer::kSignalsThenPublishes, nanoseconds::zero()},
    {"SignalsAfterSpin", Peer::kSignalsThenPublishes, microseconds{1}},
    {"PublishAndCloseNoSpin", Peer::kPublishesThenCloses, nanoseconds::zero()},
    {"PublishAndCloseDuringSpin", Peer::kPublishesThenCloses, kLongSpin},
    {"CloseNoSpin", Peer::kCloses, nanoseconds::zero()},
    {"CloseAfterSpin", Peer::kCloses, microseconds{1}},
    {"CloseDuringSpin", Peer::kCloses, kLongSpin},
    {"ResetNoSpin", Peer::kResets, nanoseconds::zero()},
    {"ResetDuringSpin", Peer::kResets, kLongSpin},
};

class ChannelWait : public PeerPair<Case> {
 protected:
  // Starts the peer on the other end; the waiter is this thread, waiting
  // for answerSeq to become 1.
  void StartPeer(Peer what) {
    const pthread_t waiter = pthread_self();
    PeerPair::StartPeer(kPeerPause, [this, what, waiter] {
      switch (what) {
        case Peer::kSignalsThenPublishes:
          Interrupt(waiter, milliseconds{2});
          [[fallthrough]];
        case Peer::kPublishes:
          Publish(far(), SharedWord(words_.answerSeq), 1, SharedWord(words_.clientSleeping));
          break;
        case Peer::kPublishesThenCloses:
          Publish(far(), SharedWord(words_.answerSeq), 1, SharedWord(words_.clientSleeping));
          CloseFar();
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

  ChannelWords words_ = {};
};

TEST_P(ChannelWait, EndsWhenThePeerPublishesOrGoes) {
  const Case& c = GetParam();
  StartPeer(c.peer);
  const SharedWord answered(words_.answerSeq);
  errno = EAGAIN;
  const bool ready = Await(near(), SharedWord(words_.clientSleeping), c.spin,
                           [&] { return answered.load() == 1; });
  const int error = errno;
  EXPECT_EQ(SharedWord(words_.clientSleeping).load(), 0u) << "a waiter that is done is awake";
  switch (c.peer) {
    case Peer::kPublishes:
    case Peer::kSignalsThenPublishes:
    case Peer::kPublishesThenCloses:
      EXPECT_TRUE(ready);
      break;
    case Peer::kCloses:
      EXPECT_FALSE(ready);
      EXPECT_EQ(error, 0);
      break;
    case Peer::kResets:
      EXPECT_FALSE(ready);
      EXPECT_EQ(error, ECONNRESET);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, ChannelWait, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A wait that lasted many times the polling limit turns polling off for the
// next; one that ended well within it turns it back on. The peer publishes
// after kPeerPause, far beyond a limit of 1 us and far within one of 10 s.
TEST(ChannelPolling, FollowsHowLongThePeerTookLastTime) {
  struct Row {
    nanoseconds limit;
    bool onBefore;
    bool onAfter;
  };
  for (const Row row : {Row{microseconds{1}, true, false}, Row{std::chrono::seconds{10}, false,
                                                                true}}) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ChannelWords words = {};
    std::thread peer([&] {
      std::this_thread::sleep_for(kPeerPause);
      Publish(fds[1], SharedWord(words.answerSeq), 1, SharedWord(words.clientSleeping));
    });
    Polling polling{row.limit, row.onBefore};
    const SharedWord answered(words.answerSeq);
    EXPECT_TRUE(Await(fds[0], SharedWord(words.clientSleeping), SharedWord(words.serverSleeping),
                      polling, [&] { return answered.load() == 1; }));
    EXPECT_EQ(polling.on, row.onAfter) << row.limit.count();
    peer.join();
    close(fds[0]);
    close(fds[1]);
  }
}

// A waiter polls for a peer at work, but not for one that sleeps: it gives a
// sleeping peer the grace of a wake-up, then sleeps itself, however long its
// limit, and counts that as a sign of crowding; a second sign in a row, with
// no news seen between, takes the machine for crowded. On a crowded machine
// it sleeps at once, except at every kProbe-th wait, and a poll that sees its
// peer's news ends the crowding and forgets the sign. A sleeping peer
// publishes only once the waiter sleeps (a waiter that polled through its
// limit of an hour would hang the test); the peer at work answers at the
// waiter's second look, its first while polling. A waiter that sleeps at
// once looks only once awake.
TEST(ChannelPolling, PollsOnlyWhileThePeerRunsAndTheMachineHasRoom) {
  struct Row {
    const char* name;
    bool peerSleeps;
    bool signBefore;
    bool crowdedBefore;
    uint32_t waitsSinceCrowded;
    bool polled;
    bool signAfter;
    bool crowdedAfter;
  };
  const Row rows[] = {
      {"sleeping peer, the first sign", true, false, false, 0, true, true, false},
      {"sleeping peer, the second sign", true, true, false, 0, true, true, true},
      {"sleeping peer, crowded", true, true, true, 0, false, true, true},
      {"sleeping peer, crowded, the probe", true, true, true, Polling::kProbe - 1, true, true,
       true},
      {"peer at work", false, false, false, 0, true, false, false},
      {"peer at work after a sign", false, true, false, 0, true, false, false},
      {"peer at work, crowded, the probe", false, true, true, Polling::kProbe - 1, true, false,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ChannelWords words = {};
    SharedWord(words.serverSleeping).store(row.peerSleeps ? 1 : 0);
    const SharedWord clientSleeping(words.clientSleeping);
    std::thread peer([&] {
      if (!row.peerSleeps) return;
      while (clientSleeping.load() == 0) std::this_thread::yield();
      Publish(fds[1], SharedWord(words.answerSeq), 1, clientSleeping);
    });
    Polling polling{std::chrono::hours{1}};
    polling.signOfCrowding = row.signBefore;
    polling.crowded = row.crowdedBefore;
    polling.waitsSinceCrowded = row.waitsSinceCrowded;
    int looks = 0, looksAwake = 0;
    const SharedWord answered(words.answerSeq);
    EXPECT_TRUE(Await(fds[0], clientSleeping, SharedWord(words.serverSleeping), polling, [&] {
      ++looks;
      if (clientSleeping.load() == 0) looksAwake = looks;
      return row.peerSleeps ? answered.load() == 1 : looks == 2;
    }));
    EXPECT_EQ(looksAwake >= 2, row.polled) << looksAwake;
    EXPECT_EQ(polling.signOfCrowding, row.signAfter);
    EXPECT_EQ(polling.crowded, row.crowdedAfter);
    peer.join();
    close(fds[0]);
    close(fds[1]);
  }
}

// Two sides hand the turn back and forth as fast as they can, so that one
// goes to sleep just as the other publishes, over and over. A wake-up lost
// even once leaves both asleep for good. Each pair of spins puts the race
// somewhere else: both always asleep, or one awake when the other sleeps.
TEST(ChannelTurns, NoWakeUpIsLostWhenBothRaceToSleep) {
  struct Spins {
    nanoseconds client;
    nanoseconds server;
  };
  const nanoseconds none = nanoseconds::zero();
  const nanoseconds brief = microseconds{1};
  for (const Spins spins : {Spins{none, none}, Spins{brief, none}, Spins{none, brief},
                            Spins{brief, brief}}) {
    SCOPED_TRACE(std::to_string(spins.client.count()) + "/" +
                 std::to_string(spins.server.count()));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ChannelWords words = {};
    constexpr uint32_t kTurns = 20000;
    std::thread server([&] {
      const SharedWord requested(words.requestSeq);
      uint32_t answered = 0;
      while (answered < kTurns) {
        if (!Await(fds[1], SharedWord(words.serverSleeping), spins.server,
                   [&] { return requested.load() != answered; })) {
          return;
        }
        answered = requested.load();
        Publish(fds[1], SharedWord(words.answerSeq), answered, SharedWord(words.clientSleeping));
      }
    });
    const SharedWord answered(words.answerSeq);
    uint32_t turns = 0;
    for (uint32_t seq = 1; seq <= kTurns; ++seq) {
      if (!Publish(fds[0], SharedWord(words.requestSeq), seq, SharedWord(words.serverSleeping)) ||
          !Await(fds[0], SharedWord(words.clientSleeping), spins.client,
                 [&] { return answered.load() == seq; })) {
        break;
      }
      turns = seq;
    }
    EXPECT_EQ(turns, kTurns);
    shutdown(fds[0], SHUT_RDWR);
    server.join();
    close(fds[0]);
    close(fds[1]);
  }
}

// A server of the test's own for the device client: it takes the hello,
// maps the channel and lets body play the server's side of the calls.
class FakeServer {
 public:
  using Body = std::function<void(int fd, unsigned char* channel)>;

  FakeServer(const std::string& path, Body body) {
    sockaddr_un address;
    socklen_t length;
    listening_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!SocketAddress(path, &address, &length) ||
        bind(listening_, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        listen(listening_, 1) != 0) {
      ADD_FAILURE() << "cannot listen on " << path;
      return;
    }
    thread_ = std::thread([this, body] { Serve(body); });
  }
  ~FakeServer() {
    Join();
    if (listening_ >= 0) close(listening_);
  }

  // Waits until the body has ended and the connection is closed.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Serve(const Body& body) {
    const int fd = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    unsigned char hello[kHelloBytes];
    int memfd = -1;
    if (ReceiveWithDescriptor(fd, hello, sizeof hello, &memfd) == sizeof hello && memfd >= 0) {
      void* channel = mmap(nullptr, kChannelBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
      unsigned char accepted[kAnswerHeaderBytes];
      WriteHeader(AnswerHeader{0, QUORVEL_INTERFACE_VERSION, 0}, accepted);
      if (channel != MAP_FAILED && SendFully(fd, accepted, sizeof accepted)) {
        body(fd, static_cast<unsigned char*>(channel));
      }
      if (channel != MAP_FAILED) munmap(channel, kChannelBytes);
    }
    if (memfd >= 0) close(memfd);
    close(fd);
  }

  int listening_ = -1;
  std::thread thread_;
};

// What the fake server saw of one request.
struct Seen {
  RequestHeader header;
  uint32_t firstWord;
};

// Calls that wait: an answer that comes only once the client sleeps, a
// server that sleeps until the client's wake byte, and a server that goes
// while the client sleeps. Each ends as it should, and never in a hang.
TEST(ClientChannel, SleepsUntilWokenAndWakesASleepingServer) {
  TempDir dir;
  std::vector<Seen> seen;
  bool woken = false;
  FakeServer fake(dir.linux_path() + "/fake.sock", [&](int fd, unsigned char* channel) {
    ChannelWords& w = WordsOf(channel);
    const SharedWord requested(w.requestSeq);
    const SharedWord clientSleeping(w.clientSleeping);
    auto take = [&] {
      Seen s;
      s.header = ReadHeader<RequestHeader>(channel + kChannelRequestAt);
      std::memcpy(&s.firstWord, channel + kChannelRequestAt + kRequestHeaderBytes, 4);
      seen.push_back(s);
    };
    auto answer = [&](uint32_t seq, uint32_t outBytes) {
      unsigned char* back = channel + kChannelAnswerAt;
      WriteHeader(AnswerHeader{1000 + seq, 10 * seq, outBytes}, back);
      std::memset(back + kAnswerHeaderBytes, 0x5A, outBytes);
      Publish(fd, SharedWord(w.answerSeq), seq, clientSleeping);
    };
    auto untilClientSleeps = [&] {
      while (clientSleeping.load() == 0) std::this_thread::sleep_for(milliseconds{1});
    };

    // Call 1 is answered once the client has gone to sleep; the server is
    // asleep before it answers, so that call 2 has to wake it.
    while (requested.load() != 1) std::this_thread::yield();
    take();
    untilClientSleeps();
    SharedWord(w.serverSleeping).store(1);
    answer(1, 8);
    char wake;
    woken = ReceiveSome(fd, &wake, 1) == 1 && requested.load() == 2;
    SharedWord(w.serverSleeping).store(0);
    take();
    answer(2, 0);
    // Call 3 finds the server gone while it sleeps.
    while (requested.load() != 3) std::this_thread::yield();
    take();
    untilClientSleeps();
  });

  uint32_t error = 0;
  const std::string socket = dir.linux_path() + "/fake.sock";
  QuorvelDevice* device = QuorvelDeviceOpen(socket.c_str(), 4096, &error);
  ASSERT_NE(device, nullptr) << error;
  struct Expected {
    uint32_t result;
    uint32_t ecx;
    unsigned char out;  // each output byte after the call
  };
  const Expected expected[] = {
      {1001, 10, 0x5A},              // answered while asleep, output written
      {1002, 20, 0x11},              // after waking the server, output left alone
      {ERROR_GEN_FAILURE, 7, 0x11},  // the server went
      {ERROR_GEN_FAILURE, 7, 0x11},  // and the connection stays broken
  };
  for (uint32_t i = 0; i < std::size(expected); ++i) {
    const uint32_t in = 0xC0DE0000 + i;
    unsigned char out[8];
    std::memset(out, 0x11, sizeof out);
    DiocParams params = {};
    params.ioControlCode = 1;
    params.inBuffer = &in;
    params.inBytes = sizeof in;
    params.outBuffer = out;
    params.outBytes = sizeof out;
    params.ecx = 7;
    EXPECT_EQ(QuorvelDeviceIoControl(device, &params), expected[i].result) << i;
    EXPECT_EQ(params.ecx, expected[i].ecx) << i;
    for (unsigned char byte : out) EXPECT_EQ(byte, expected[i].out) << i;
  }
  QuorvelDeviceClose(device);

  fake.Join();
  EXPECT_TRUE(woken) << "call 2 found the server asleep and sent a wake byte";
  ASSERT_EQ(seen.size(), 3u);
  for (uint32_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].header.ioControlCode, 1) << i;
    EXPECT_EQ(seen[i].header.ecx, 7u) << i;
    EXPECT_EQ(seen[i].header.inBytes, 4u) << i;
    EXPECT_EQ(seen[i].header.outBytes, 8u) << i;
    EXPECT_EQ(seen[i].firstWord, 0xC0DE0000 + i) << i;
  }
}

}  // namespace
}  // namespace quorvel::test
