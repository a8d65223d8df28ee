// Record handles: what a thread found a moment ago is not found once the
// handle is released, on any thread, and what a thread remembers keeps no
// record alive; values are spread over the whole range and a released one
// does not come back.
#include <algorithm>
#include <memory>
#include <thread>
#include <unordered_set>
#include <vector>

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

// Values a program could guess or reach by one off: small ones, the next
// after a value seen, one just released.
TEST(HandlesTest, ValuesAreSpreadNeverSmallAndNotIssuedTwice) {
  int destroyed = 0;
  auto record = std::make_shared<Record>(&destroyed);
  std::vector<uint32_t> live;
  for (int i = 0; i < 1000; ++i) live.push_back(HandleIssue(kKind, record));
  for (uint32_t value : live) EXPECT_GE(value, kLowestHandle);
  EXPECT_EQ(std::unordered_set<uint32_t>(live.begin(), live.end()).size(), live.size());
  int rising = 0;
  for (size_t i = 1; i < live.size(); ++i) rising += live[i] > live[i - 1];
  EXPECT_LT(rising, 900) << "values follow the order of their issue";
  const auto [low, high] = std::minmax_element(live.begin(), live.end());
  EXPECT_GT(*high - *low, 1u << 31) << "values stay in one corner of the range";

  // Released values stay unused through a great many issues after them.
  std::unordered_set<uint32_t> released(live.begin(), live.end());
  for (uint32_t value : live) HandleRelease(value);
  for (int i = 0; i < 200000; ++i) {
    const uint32_t value = HandleIssue(kKind, record);
    ASSERT_EQ(released.count(value), 0u) << "issue " << i;
    HandleRelease(value);
  }
}

}  // namespace
}  // namespace quorvel::test
