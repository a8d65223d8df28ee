// How the two sides of a device connection hand each other the turn through
// the channel (its layout is in frames.h): a side publishes its sequence
// word, and the other sees it by polling memory while it is awake and by a
// wake byte on the socket once it has gone to sleep.
//
// Why no wake-up is lost. Publishing stores the sequence word and then loads
// the peer's sleeping word; going to sleep stores the own sleeping word and
// then loads the peer's sequence word once more before it blocks. All four
// accesses are sequentially consistent, so in their single order one of the
// two stores comes first: either the publisher's load sees the sleeper's 1
// and it sends a byte, which the blocked recv returns, or the sleeper's
// second look sees the new sequence word and it never blocks. A stale byte,
// sent to a side that found the word by itself, only makes that side look
// once more the next time it sleeps.
//
// The words are in memory the peer can write at any time; a waiter trusts
// nothing of them but the condition it waits for.
#ifndef QUORVEL_DEVICE_CHANNEL_H
#define QUORVEL_DEVICE_CHANNEL_H

#include <errno.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "device/frames.h"
#include "device/socket_io.h"

namespace quorvel {

// Lets the CPU's other thread run while this one polls.
inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Stores value in word, then wakes the peer on fd if peerSleeping says it
// sleeps. False when the wake byte cannot be sent because the connection has
// failed; a full socket means wake bytes are pending already, which is
// enough.
inline bool Publish(int fd, SharedWord word, uint32_t value, SharedWord peerSleeping) {
  word.store(value);
  return peerSleeping.load() == 0 || SendWake(fd);
}

// Waits until ready() holds: polls memory for up to spin, then sleeps in
// recv on fd with sleeping set to 1, looking again after each wake-up, and
// clears sleeping before it returns. True once ready() holds; false when
// the socket ends (errno is then 0) or fails first and ready() still does
// not hold.
//
// Polling costs no system call, only CPU; on a machine with one CPU it would
// only keep the peer from running, so there the wait sleeps at once.
template <class Ready>
bool Await(int fd, SharedWord sleeping, std::chrono::nanoseconds spin, Ready ready) {
  using Clock = std::chrono::steady_clock;
  // Reading the clock can cost more than a look at memory, so it is read
  // once every this many looks.
  constexpr int kLooksPerClockRead = 64;
  static const bool severalCpus = std::thread::hardware_concurrency() > 1;
  if (ready()) return true;
  if (severalCpus && spin > std::chrono::nanoseconds::zero()) {
    const Clock::time_point until = Clock::now() + spin;
    do {
      for (int i = 0; i < kLooksPerClockRead; ++i) {
        CpuPause();
        if (ready()) return true;
      }
    } while (Clock::now() < until);
  }
  sleeping.store(1);
  bool open = true;
  while (!ready()) {
    unsigned char wakes[64];
    const ssize_t got = ReceiveSome(fd, wakes, sizeof wakes);
    if (got <= 0) {
      if (got == 0) errno = 0;
      open = false;
      break;
    }
  }
  sleeping.store(0);
  return open || ready();
}

}  // namespace quorvel

#endif  // QUORVEL_DEVICE_CHANNEL_H
