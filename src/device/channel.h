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
// nothing of them but the condition it waits for. The peer's sleeping word
// decides only how long the waiter polls, within its own bounds, and
// whether a publisher sends a wake byte.
#ifndef QUORVEL_DEVICE_CHANNEL_H
#define QUORVEL_DEVICE_CHANNEL_H

#include <errno.h>
#include <sched.h>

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

// When a side polls, and for how long. Polling costs no system call, only
// CPU, and it pays only while the peer runs and this side's CPU is not
// wanted by anyone else: a peer asleep in recv, or woken and not yet back
// on a CPU, answers no sooner for being watched, and on a crowded machine
// the poller may be holding the very CPU the peer waits for. So a side
// polls
//
//   - while the peer's sleeping word is 0 (the peer is at work, or between
//     calls), for up to limit;
//   - while it is 1 only for kWakeGrace, what a woken peer may take to come
//     back on a busy machine (tens of microseconds on a shared virtual
//     one): long enough to save this side a sleep and a wake-up of its own
//     when the machine has room;
//   - yielding its CPU every kYieldEvery, so that whoever waits for that
//     CPU, the peer perhaps, runs at once.
//
// A poll that ends because the peer did not come back within its grace, or
// because a yield gave the CPU to another thread for a while, is a sign of a
// crowded machine; two such polls in a row, with none between that saw the
// peer's news, find it crowded: the waits after them sleep at once, except
// every kProbe-th, which polls again to see whether there is room now. A
// poll that sees its peer's news ends that. One sign alone is not enough: on
// a busy machine with room, a long wait (a 1 MiB read yields some twenty
// times) now and then loses its CPU for a while in a yield, and sleeping at
// once in the next sixteen waits would add a wake-up to each of them.
//
// And a side whose peer keeps it waiting long (a client that calls a
// thousand times a second, say) polls in vain and only burns CPU, so after
// a wait that lasted more than kWorthPolling times the limit it sleeps at
// once, and it polls again after a wait that ended sooner. A side woken
// from sleep counts the wake-up in its wait, which is why the bound is a
// few times the limit: a peer that calls back at once still ends the wait
// within it on a busy machine.
struct Polling {
  static constexpr int kWorthPolling = 4;
  static constexpr std::chrono::microseconds kWakeGrace{100};
  static constexpr std::chrono::microseconds kYieldEvery{5};
  static constexpr uint32_t kProbe = 16;
  std::chrono::nanoseconds limit;
  bool on = true;
  bool crowded = false;
  bool signOfCrowding = false;     // the last poll that ended without news found one
  uint32_t waitsSinceCrowded = 0;  // counted while crowded
};

// Polls as Polling says; true once ready() holds. The clock is first read
// after the first looks, most calls being answered before, and that reading
// is where the poll is taken to have begun (*began).
template <class Ready>
bool Poll(SharedWord peerSleeping, Polling& polling, std::chrono::steady_clock::time_point* began,
          Ready ready) {
  using Clock = std::chrono::steady_clock;
  // Reading the clock can cost more than a look at memory, so it is read
  // once every this many looks.
  constexpr int kLooksPerClockRead = 64;
  Clock::time_point until, graceUntil, yieldAt;
  for (bool first = true;; first = false) {
    for (int i = 0; i < kLooksPerClockRead; ++i) {
      CpuPause();
      if (ready()) {
        polling.crowded = false;
        polling.signOfCrowding = false;
        return true;
      }
    }
    const Clock::time_point now = Clock::now();
    if (first) {
      *began = now;
      until = now + polling.limit;
      graceUntil = now + Polling::kWakeGrace;
      yieldAt = now + Polling::kYieldEvery;
      continue;
    }
    if (now >= until) return false;
    if (peerSleeping.load() != 0 && now >= graceUntil) break;
    if (now >= yieldAt) {
      sched_yield();
      yieldAt = Clock::now();
      if (yieldAt - now >= Polling::kYieldEvery) break;
      yieldAt += Polling::kYieldEvery;
    }
  }
  if (polling.signOfCrowding) {
    polling.crowded = true;
    polling.waitsSinceCrowded = 0;
  }
  polling.signOfCrowding = true;
  return false;
}

// Waits until ready() holds: polls memory as Polling says (when polling is
// on), then sleeps in recv on fd with sleeping set to 1, looking again
// after each wake-up, and clears sleeping before it returns. peerSleeping
// is the peer's sleeping word, read only to decide whether to go on
// polling. True once ready() holds; false when the socket ends (errno is
// then 0) or fails first and ready() still does not hold. A wait that had
// to sleep turns polling off or on for the next, as Polling says.
//
// On a machine with one CPU polling would only keep the peer from running,
// so there the wait sleeps at once.
template <class Ready>
bool Await(int fd, SharedWord sleeping, SharedWord peerSleeping, Polling& polling, Ready ready) {
  using Clock = std::chrono::steady_clock;
  static const bool severalCpus = std::thread::hardware_concurrency() > 1;
  if (ready()) return true;
  Clock::time_point began;
  if (severalCpus && polling.on && polling.limit > std::chrono::nanoseconds::zero() &&
      (!polling.crowded || ++polling.waitsSinceCrowded % Polling::kProbe == 0)) {
    if (Poll(peerSleeping, polling, &began, ready)) return true;
  } else {
    began = Clock::now();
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
  polling.on = Clock::now() - began <= Polling::kWorthPolling * polling.limit;
  return open || ready();
}

// The same with a poll of spin before every sleep, the peer taken as
// running throughout.
template <class Ready>
bool Await(int fd, SharedWord sleeping, std::chrono::nanoseconds spin, Ready ready) {
  Polling polling{spin};
  uint32_t running = 0;
  return Await(fd, sleeping, SharedWord(running), polling, ready);
}

}  // namespace quorvel

#endif  // QUORVEL_DEVICE_CHANNEL_H
