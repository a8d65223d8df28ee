// The armed fault. One at a time; it strikes the Nth matching call on any
// thread, once. While nothing is armed the gates read only osFaultArmed, so
// the mutex here is taken by tests alone.
#include "host/faults.h"

#include <atomic>
#include <mutex>

#include "host/os_calls.h"

namespace quorvel {
namespace {

struct Fault {
  int call = -1;           // an OsCall, or kAnyCall
  uint64_t remaining = 0;  // matching calls until it strikes, this one included
  int error = 0;           // the errno it fails with, or 0 for a short transfer
  uint32_t shortBy = 0;
  bool pass = false;       // the call reports success without being made
  bool fired = false;
};

std::mutex faultMutex;
Fault fault;  // guarded by faultMutex

bool Arm(const char* call, uint64_t nth, int error, uint32_t shortBy, bool pass = false) {
  int index = OsCallFind(call);
  if (index < 0 || nth == 0) return false;
  std::lock_guard<std::mutex> guard(faultMutex);
  fault = Fault{index, nth, error, shortBy, pass, false};
  osFaultArmed.store(true, std::memory_order_release);
  return true;
}

}  // namespace

std::atomic<bool> osFaultArmed{false};

int OsFaultStrike(int call, size_t* count) {
  std::lock_guard<std::mutex> guard(faultMutex);
  if (!osFaultArmed.load(std::memory_order_relaxed)) return 0;
  if (fault.call != kAnyCall && fault.call != call) return 0;
  if (--fault.remaining != 0) return 0;
  fault.fired = true;
  osFaultArmed.store(false, std::memory_order_relaxed);
  if (fault.pass) return kFaultPassed;
  if (fault.error != 0) return fault.error;
  if (count != nullptr) *count = *count > fault.shortBy ? *count - fault.shortBy : 0;
  return 0;
}

bool HostFaultArm(const char* call, uint64_t nth, int error) {
  if (error <= 0) return false;
  return Arm(call, nth, error, 0);
}

bool HostFaultArmShort(const char* call, uint64_t nth, uint32_t shortBy) {
  int index = OsCallFind(call);
  if (index != kCallPread && index != kCallPwrite) return false;
  return Arm(call, nth, 0, shortBy);
}

bool HostFaultArmPass(const char* call, uint64_t nth) {
  if (OsCallFind(call) != kCallFcntl) return false;
  return Arm(call, nth, 0, 0, true);
}

bool HostFaultClear() {
  std::lock_guard<std::mutex> guard(faultMutex);
  bool fired = fault.fired;
  fault = Fault{};
  osFaultArmed.store(false, std::memory_order_relaxed);
  return fired;
}

bool HostFaultFired() {
  std::lock_guard<std::mutex> guard(faultMutex);
  return fault.fired;
}

uint64_t HostCallCount(const char* call) {
  int index = OsCallFind(call);
  return index < 0 ? 0 : OsCallCount(index);
}

void HostCallCountReset() { OsCallCountReset(); }

}  // namespace quorvel
