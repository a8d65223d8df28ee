// Locks and memory: re-entrant locks, a second thread that waits, locks
// used after their destruction, and the failures tests can cause.
#include <errno.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "host/host_fixture.h"

namespace quorvel::test {
namespace {

TEST(Locks, HolderEntersAgainAndASecondThreadWaitsForTheLastLeave) {
  LockHandle lock = LockCreate();
  ASSERT_NE(lock, 0u);
  LockEnter(lock);
  LockEnter(lock);  // does not wait for itself
  std::atomic<bool> waiting{false};
  std::atomic<bool> entered{false};
  std::thread second([&] {
    waiting = true;
    LockEnter(lock);
    entered = true;
    LockLeave(lock);
  });
  while (!waiting) std::this_thread::yield();
  LockLeave(lock);
  // Give the second thread every chance to get in wrongly; it must not.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered);
  LockLeave(lock);
  second.join();
  EXPECT_TRUE(entered);
  LockDestroy(lock);
}

TEST(Locks, DestroyedLockIsHarmless) {
  LockHandle held = LockCreate();
  ASSERT_NE(held, 0u);
  LockEnter(held);
  LockDestroy(held);  // destroyed under its holder
  LockLeave(held);    // the holder still lets it go
  LockHandle next = LockCreate();
  ASSERT_NE(next, 0u);
  EXPECT_NE(next, held);  // even when its slot is used again

  LockEnter(held);  // a stale handle enters nothing
  LockLeave(held);
  std::thread other([&] {
    LockEnter(next);
    LockLeave(next);
  });
  other.join();
  LockLeave(0);
  LockEnter(0);
  LockDestroy(0);
  LockDestroy(next);
  LockDestroy(next);
}

TEST(Locks, ManyLocksAreDistinct) {
  std::vector<LockHandle> locks;
  for (int i = 0; i < 3000; ++i) locks.push_back(LockCreate());
  std::set<LockHandle> distinct(locks.begin(), locks.end());
  EXPECT_EQ(distinct.size(), locks.size());
  EXPECT_EQ(distinct.count(0), 0u);
  for (LockHandle lock : locks) {
    LockEnter(lock);
    LockLeave(lock);
    LockDestroy(lock);
  }
}

TEST(Locks, TheDosCallLockIsOneLock) {
  std::vector<LockHandle> seen(8);
  std::vector<std::thread> threads;
  for (auto& value : seen) threads.emplace_back([&value] { value = DosCallLock(); });
  for (auto& thread : threads) thread.join();
  EXPECT_NE(seen[0], 0u);
  for (LockHandle value : seen) EXPECT_EQ(value, seen[0]);
}

TEST(Locks, CreationAndAllocationFailOnRequest) {
  ASSERT_TRUE(HostFaultArm("mutex", 1, ENOMEM));
  EXPECT_EQ(LockCreate(), 0u);
  EXPECT_TRUE(HostFaultClear());
  ASSERT_TRUE(HostFaultArm("malloc", 2, ENOMEM));
  void* first = MemAlloc(64);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(MemAlloc(64), nullptr);
  EXPECT_TRUE(HostFaultClear());
  MemFree(first);
  MemFree(nullptr);
}

}  // namespace
}  // namespace quorvel::test
