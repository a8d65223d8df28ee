// The typed client on its two roads: the same calls give the same results and
// out values in process and through quorveld.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "device/device_fixture.h"
#include "quorvel/client.hpp"

namespace quorvel::test {
namespace {

// What one call gave: its result and the out value worth comparing (never a
// handle, whose values differ from process to process).
struct Step {
  std::string what;
  uint32_t result;
  uint64_t value;
  // Compares the label too, so two runs whose steps fall out of line differ even where the numbers
  // agree.
  bool operator==(const Step&) const = default;
};

// Lets gtest print a failed comparison as readable text such as "write -> 0 (10000)".
std::ostream& operator<<(std::ostream& out, const Step& s) {
  return out << s.what << " -> " << s.result << " (" << s.value << ")";
}

// Order counts: bytes 1, 2 give 1 * 31 + 2 = 33, while 2, 1 give 63. Overflow just wraps, and
// count must not exceed bytes.size().
uint64_t Sum(const std::vector<unsigned char>& bytes, uint32_t count) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) sum = sum * 31 + bytes[i];
  return sum;
}

// The names one search delivers, in order, folded into one value.
uint64_t NameSum(const std::vector<std::string>& names) {
  // Starting from the count makes an extra empty name show. {"A"} gives 1 * 131 + 65 = 196.
  uint64_t sum = names.size();
  for (const std::string& n : names) {
    // The cast keeps bytes above 127 from turning negative where char is signed.
    for (char ch : n) sum = sum * 131 + static_cast<unsigned char>(ch);
  }
  return sum;
}

// Failures are recorded as steps, not asserted, so error codes get compared as well. Later steps
// build on what earlier ones left in the volume, so the order matters, and each run needs a folder
// of its own.
std::vector<Step> Scenario(Client& c, const std::string& folder) {
  std::vector<Step> steps;
  auto add = [&](const char* what, uint32_t result, uint64_t value = 0) {
    steps.push_back({what, result, value});
  };
  uint32_t volume = 0, file = 0, taken = 0, done = 0, value = 0;
  add("mount", c.VolumeMount(folder, volume));
  add("open creating", c.FileOpen(volume, "dir\\f.txt", OPEN_ACCESS_READWRITE, 0x11, 0, file, taken),
      taken);
  std::vector<unsigned char> data(10000);
  // Because 7 is odd, 256 neighbouring bytes all differ (byte 37 is 259 mod 256 = 3), so data read
  // from a slightly wrong offset gives other bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  add("write", c.FileWrite(file, data.data(), 10000, done), done);
  add("position", c.FileGetPosition(file, value), value);
  // In a file of 10000 bytes this lands at 9900, so the next read asks for 1000 bytes with only
  // 100 left.
  add("seek from end", c.FileSeek(file, -100, FILE_END));
  std::vector<unsigned char> back(1000);
  add("read the tail", c.FileRead(file, back.data(), 1000, done), done);
  // A step without a call of its own: the result is a fixed 0 and only the value is compared.
  add("tail bytes", 0, Sum(back, done));
  add("seek to start", c.FileSeek(file, 0, FILE_BEGIN));
  add("read", c.FileRead(file, back.data(), 1000, done), Sum(back, done));
  EntryInfo info = {};
  add("query file", c.FileQueryInfo(file, info), info.size);
  add("close", c.FileClose(file));
  add("close again", c.FileClose(file));
  add("read closed", c.FileRead(file, back.data(), 10, done));
  add("query name", c.NameQueryInfo(volume, "DIR\\F.TXT", info), info.size);
  add("query missing", c.NameQueryInfo(volume, "missing.txt", info));
  value = QUORVEL_ATTRIBUTE_EXTRA | FILE_ATTRIBUTE_ARCHIVE;
  add("set attributes", c.NameAttributes(volume, "dir\\f.txt", 1, value));
  // Cleared so that the bits just passed in cannot be mistaken for bits read back.
  value = 0;
  add("read attributes", c.NameAttributes(volume, "dir\\f.txt", 0, value), value);
  add("open second", c.FileOpen(volume, "top.txt", OPEN_ACCESS_READWRITE, 0x12, 0, file, taken),
      taken);
  add("close second", c.FileClose(file));

  // Two searches open at once each deliver into their own record.
  uint32_t one = 0, two = 0;
  std::vector<std::string> first, second;
  EntryInfo a = {}, b = {};
  add("find one", c.FindFirst(volume, "*", 0, a, one));
  first.push_back(a.name);
  add("find two", c.FindFirst(volume, "*", 0, b, two));
  second.push_back(b.name);
  // The searches advance in turn, one name each, so a position shared between them would skip or
  // swap names. Whatever the second still holds is drained afterwards.
  while (c.FindNext(one, a) == 0) {
    first.push_back(a.name);
    if (c.FindNext(two, b) == 0) second.push_back(b.name);
  }
  while (c.FindNext(two, b) == 0) second.push_back(b.name);
  add("names one", 0, NameSum(first));
  add("names two", 0, NameSum(second));
  add("close one", c.FindClose(one));
  add("close two", c.FindClose(two));
  add("close one again", c.FindClose(one));
  uint32_t none = 0;
  add("find marked", c.FindFirst(volume, "*", QUORVEL_ATTRIBUTE_EXTRA, a, none), NameSum({a.name}));
  // This step exists only when a handle was delivered, so the two runs can differ in length.
  if (none != 0) add("close marked", c.FindClose(none));
  add("find in missing folder", c.FindFirst(volume, "nowhere\\*", 0, a, none), none != 0);

  add("rename", c.NameRename(volume, "dir\\f.txt", "dir\\g.txt"));
  // The old name again, which the rename before it has already moved away.
  add("rename missing", c.NameRename(volume, "dir\\f.txt", "dir\\h.txt"));
  add("delete", c.NameDelete(volume, "dir\\g.txt"));
  add("in the recycle folder", c.NameQueryInfo(volume, "DELETED\\dir\\g.txt", info), info.size);
  add("noop", c.PathNoop(volume, "top.txt"));
  VolumeInfo about = {};
  // The record carries its own size, filled in before the call; the other fields start at zero.
  about.size = sizeof about;
  add("volume info", c.VolumeQueryInfo(volume, about), about.refCount);
  add("deleted space", 0, about.deletedKb);
  add("unmount", c.VolumeUnmount(volume));
  add("unmount again", c.VolumeUnmount(volume));
  add("create", c.VolumeCreate(folder + "\\fresh"));
  add("create again", c.VolumeCreate(folder + "\\fresh"));
  add("destroy", c.VolumeDestroy(folder + "\\fresh"));
  add("destroy again", c.VolumeDestroy(folder + "\\fresh"));
  return steps;
}

class TypedClient : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests use both clients without
  // checking for null.
  void SetUp() override {
    ASSERT_TRUE(server_.started()) << server_.log();
    local_ = Client::OpenInProcess();
    uint32_t error = 0;
    device_ = Client::OpenDevice(server_.socket().c_str(), 0, &error);
    ASSERT_NE(local_, nullptr);
    ASSERT_NE(device_, nullptr) << error;
  }

  // Members are destroyed in reverse order, so both clients are gone before the server is stopped
  // and its log checked.
  Server server_;
  std::unique_ptr<Client> local_;
  std::unique_ptr<Client> device_;
};

TEST_F(TypedClient, BothRoadsGiveTheSameResults) {
  EXPECT_FALSE(local_->IsDevice());
  EXPECT_TRUE(device_->IsDevice());
  // Separate folders keep the second run from meeting files the first one left.
  TempDir here, there;
  const std::vector<Step> local = Scenario(*local_, here.host_path());
  const std::vector<Step> device = Scenario(*device_, there.host_path());
  // Fatal, because the loop below indexes both lists by the length of one.
  ASSERT_EQ(local.size(), device.size());
  for (size_t i = 0; i < local.size(); ++i) EXPECT_EQ(device[i], local[i]);
  // Two runs that fail alike would also compare equal, so the mount itself must have succeeded.
  EXPECT_EQ(local.front().result, 0u) << "the scenario ran against a mounted volume";
}

TEST_F(TypedClient, TransfersUpToTheRoadsLimit) {
  ASSERT_GE(device_->MaxTransfer(), 1u << 20);
  for (Client* c : {local_.get(), device_.get()}) {
    TempDir dir;
    uint32_t volume = 0, file = 0, taken = 0, done = 0;
    ASSERT_EQ(c->VolumeMount(dir.host_path(), volume), 0u);
    ASSERT_EQ(c->FileOpen(volume, "big.bin", OPEN_ACCESS_READWRITE, 0x12, 0, file, taken), 0u);
    std::vector<unsigned char> block(1u << 20);
    // The value changes every 256 bytes and repeats after 65536: byte 255 is 0, byte 256 is 1,
    // byte 65536 is 0 again.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i >> 8);
    EXPECT_EQ(c->FileWrite(file, block.data(), 1u << 20, done), 0u);
    EXPECT_EQ(done, 1u << 20);
    std::vector<unsigned char> back(1u << 20);
    EXPECT_EQ(c->FileSeek(file, 0, FILE_BEGIN), 0u);
    EXPECT_EQ(c->FileRead(file, back.data(), 1u << 20, done), 0u);
    EXPECT_EQ(back, block);
    // A marker that shows whether FileGetSize wrote to its out value.
    uint32_t size = 0xA5A5A5A5;
    if (c->IsDevice()) {
      // Past the region, nothing is sent and done is left alone.
      done = 77;
      // The smallest length that must be refused, one byte past the limit.
      const uint32_t over = c->MaxTransfer() + 1;
      std::vector<unsigned char> huge(over);
      EXPECT_EQ(c->FileRead(file, huge.data(), over, done), ERROR_INVALID_PARAMETER);
      EXPECT_EQ(c->FileWrite(file, huge.data(), over, done), ERROR_INVALID_PARAMETER);
      EXPECT_EQ(done, 77u);
      // Here the roads differ: the device refuses this call and leaves size untouched, while in
      // process it gives the real size.
      EXPECT_EQ(c->FileGetSize(file, size), ERROR_INVALID_FUNCTION);
      EXPECT_EQ(size, 0xA5A5A5A5u);
    } else {
      EXPECT_EQ(c->FileGetSize(file, size), 0u);
      EXPECT_EQ(size, 1u << 20);
    }
    // The handles must still work after the refused calls.
    EXPECT_EQ(c->FileClose(file), 0u);
    EXPECT_EQ(c->VolumeUnmount(volume), 0u);
  }
}

TEST_F(TypedClient, ARegionTooSmallForTheLayoutIsRefused) {
  uint32_t error = 0;
  EXPECT_EQ(Client::OpenDevice(server_.socket().c_str(), 4096, &error), nullptr);
  EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
  // The error expected here differs from the one before, so a code left over from the first open
  // cannot pass.
  EXPECT_EQ(Client::OpenDevice((server_.socket() + ".missing").c_str(), 0, &error), nullptr);
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace quorvel::test
