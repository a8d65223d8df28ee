// A socket pair for tests of a side that waits on the near end (near())
// while a peer thread acts on the far end: interrupting the waiter with
// signals, closing, or resetting the connection.
#ifndef QUORVEL_TESTS_DEVICE_PEER_PAIR_H
#define QUORVEL_TESTS_DEVICE_PEER_PAIR_H

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "device/socket_io.h"

namespace quorvel::test {

template <class Param>
class PeerPair : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    // A handler without SA_RESTART, so that a blocked recv fails with EINTR.
    struct sigaction action = {};
    action.sa_handler = [](int) {};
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

  int near() const { return fds_[0]; }
  int far() const { return fds_[1]; }

  // Runs act on the peer thread after pause, by when the calling thread,
  // the waiter, is expected to wait.
  void StartPeer(std::chrono::milliseconds pause, std::function<void()> act) {
    peer_ = std::thread([pause, act = std::move(act)] {
      std::this_thread::sleep_for(pause);
      act();
    });
  }

  // Interrupts the waiter three times, pause apart.
  static void Interrupt(pthread_t waiter, std::chrono::milliseconds pause) {
    for (int i = 0; i < 3; ++i) {
      pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(pause);
    }
  }

  void CloseFar() {
    close(fds_[1]);
    fds_[1] = -1;
  }

  // Closes the far end with bytes of the near end's unread in its queue,
  // which the near end then sees as ECONNRESET.
  void ResetFar() {
    SendFully(fds_[0], "x", 1);
    CloseFar();
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread peer_;
  struct sigaction saved_ = {};
};

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_DEVICE_PEER_PAIR_H
