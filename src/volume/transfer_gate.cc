// The transfer gate (transfer_gate.h). Entering shared counts first and then
// looks at the flag; closing sets the flag and then looks at the counts. In
// the single order of these sequentially consistent operations, either the
// transfer saw the gate closed and backs out, or the closer sees it counted
// and waits for it.
#include "volume/transfer_gate.h"

namespace quorvel {
namespace {

std::atomic<uint32_t> threadsSeen{0};

}  // namespace

constinit thread_local uint32_t TransferGate::threadCounter_ = 0;

uint32_t TransferGate::ChooseCounter() {
  return threadsSeen.fetch_add(1, std::memory_order_relaxed) % kCounters;
}

void TransferGate::WaitOpen() { closed_.word.wait(1); }

void TransferGate::WakeCloser(uint32_t counter) { counters_[counter].word.notify_all(); }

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
