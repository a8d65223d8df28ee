// The data path's hold on a volume. FileRead and FileWrite enter it shared,
// so that transfers on different handles run side by side; VolumeLock enters
// it exclusively (at its outermost level), so that every other operation
// excludes every transfer as the volume lock always did.
//
// Transfers count themselves in one of several counters, each on a cache
// line of its own, chosen by thread, so that threads transferring at once do
// not pass one line between them; they only read the closed flag. The one
// exclusive holder at a time (the volume's lock serialises them) closes the
// gate, which stops new transfers from entering, and waits for every
// counter to drain; a stream of transfers cannot keep it out.
#ifndef QUORVEL_VOLUME_TRANSFER_GATE_H
#define QUORVEL_VOLUME_TRANSFER_GATE_H

#include <atomic>
#include <cstdint>

namespace quorvel {

class TransferGate {
 public:
  // Counts a transfer in, unless the gate is closed; *counter is then what
  // LeaveShared must be given. A transfer that finds it closed lets go of
  // what it holds (an exclusive holder may be waiting for that) and waits
  // in WaitOpen before it tries again. Inline: they are on the path of
  // every FileRead and FileWrite.
  bool TryEnterShared(uint32_t* counter) {
    const uint32_t at = ThreadCounter();
    counters_[at].word.fetch_add(1);
    if (closed_.word.load() == 0) [[likely]] {
      *counter = at;
      return true;
    }
    LeaveShared(at);
    return false;
  }
  void LeaveShared(uint32_t counter) {
    if (counters_[counter].word.fetch_sub(1) == 1 && closed_.word.load() != 0) {
      WakeCloser(counter);
    }
  }
  void WaitOpen();
  void EnterExclusive();
  void LeaveExclusive();

 private:
  static constexpr uint32_t kCounters = 16;
  // A word and the rest of a cache line. Padded rather than aligned: the
  // record holding the gate comes from MemAlloc, whose blocks are aligned
  // for any plain type only.
  struct Line {
    std::atomic<uint32_t> word{0};
    char pad[64 - sizeof(std::atomic<uint32_t>)];
  };

  // The calling thread's counter: threads take them in turn, at their first
  // transfer. threadCounter_ is that counter plus one, 0 before.
  static uint32_t ThreadCounter() {
    if (threadCounter_ == 0) [[unlikely]] threadCounter_ = ChooseCounter() + 1;
    return threadCounter_ - 1;
  }
  static uint32_t ChooseCounter();
  static constinit thread_local uint32_t threadCounter_;
  void WakeCloser(uint32_t counter);

  Line closed_;               // 1 while an exclusive holder is in or waiting
  Line counters_[kCounters];  // transfers inside, by thread
};

}  // namespace quorvel

#endif  // QUORVEL_VOLUME_TRANSFER_GATE_H
