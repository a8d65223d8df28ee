// The transfer gate (transfer_gate.h). Entering shared counts first and then
// looks at the flag; closing sets the flag and then looks at the counts. In
// the single order of these sequentially consistent operations, either the
// transfer saw the gate closed and backs out, or the closer sees it counted
// and waits for it.
#include "volume/transfer_gate.h"

namespace quorvel {
namespace {

std::atomic<uint32_t> threadsSeen{0};

// The counter of the calling thread: threads take them in turn.
uint32_t ThreadCounter(uint32_t counters) {
  thread_local uint32_t counter = threadsSeen.fetch_add(1, std::memory_order_relaxed);
  return counter % counters;
}

}  // namespace

uint32_t TransferGate::EnterShared() {
  const uint32_t at = ThreadCounter(kCounters);
  std::atomic<uint32_t>& inside = counters_[at].word;
  for (;;) {
    inside.fetch_add(1);
    if (closed_.word.load() == 0) return at;
    LeaveShared(at);
    closed_.word.wait(1);
  }
}

void TransferGate::LeaveShared(uint32_t counter) {
  std::atomic<uint32_t>& inside = counters_[counter].word;
  if (inside.fetch_sub(1) == 1 && closed_.word.load() != 0) inside.notify_all();
}

void TransferGate::EnterExclusive() {
  closed_.word.store(1);
  for (Line& counter : counters_) {
    for (uint32_t n = counter.word.load(); n != 0; n = counter.word.load()) {
      counter.word.wait(n);
    }
  }
}

void TransferGate::LeaveExclusive() {
  closed_.word.store(0);
  closed_.word.notify_all();
}

}  // namespace quorvel
