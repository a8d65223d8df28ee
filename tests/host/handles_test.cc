// Record handles: what a thread found a moment ago is not found once the
// handle is released, on any thread, and what a thread remembers keeps no
// record alive.
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "host/handles.h"

namespace quorvel::test {
namespace {

constexpr uint32_t kKind = 0x5454;
constexpr uint32_t kOtherKind = 0x5455;

// Counts its own destruction.
struct Record {
  explicit Record(int* destroyed) : destroyed(destroyed) {}
  ~Record() { ++*destroyed; }
  int* destroyed;
};

TEST(HandlesTest, AReleaseOnAnotherThreadIsSeenByAThreadThatFoundTheHandle) {
  int destroyed = 0;
  uint32_t handle = HandleIssue(kKind, std::make_shared<Record>(&destroyed));
  ASSERT_NE(handle, 0u);
  for (int i = 0; i < 2; ++i) EXPECT_NE(HandleFind(handle, kKind), nullptr);
  EXPECT_EQ(HandleFind(handle, kOtherKind), nullptr);

  std::thread other([handle] { HandleRelease(handle); });
  other.join();
  EXPECT_EQ(HandleFind(handle, kKind), nullptr);
  EXPECT_EQ(destroyed, 1);  // nothing this thread remembers kept it
}

TEST(HandlesTest, AFoundRecordStaysPinnedThroughItsRelease) {
  int destroyed = 0;
  uint32_t handle = HandleIssue(kKind, std::make_shared<Record>(&destroyed));
  std::shared_ptr<void> pinned = HandleFind(handle, kKind);
  std::thread finder([handle] {
    EXPECT_NE(HandleFind(handle, kKind), nullptr);
    HandleRelease(handle);
    EXPECT_EQ(HandleFind(handle, kKind), nullptr);
  });
  finder.join();
  EXPECT_EQ(HandleFind(handle, kKind), nullptr);
  EXPECT_EQ(destroyed, 0);
  pinned.reset();
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace quorvel::test
