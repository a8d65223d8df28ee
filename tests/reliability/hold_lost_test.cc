// A mounted volume whose store's hold falls to another (as a cluster's file
// system can let it fall) writes nothing more to its store: the write that
// finds the hold gone gives ERROR_WRITE_PROTECT, and so does every later
// change, while everything that reads still works. The fall is stood in for
// by the hold's proof: an "fcntl" that reports success without being made.
#include <cerrno>
#include <functional>
#include <string>

#include "files/deletion.h"
#include "files/file_handle.h"
#include "files/names.h"
#include "host/host.h"
#include "reliability/reliability_fixture.h"
#include "store/store_file.h"
#include "store/store_tree.h"
#include "volume/info.h"

namespace quorvel::test {
namespace {

uint32_t SetExtra(uint32_t volume, const char* path, bool on) {
  uint32_t word = (on ? QUORVEL_ATTRIBUTE_EXTRA : 0) | FILE_ATTRIBUTE_ARCHIVE;
  return NameAttributes(volume, path, 1, &word);
}

uint32_t Extra(uint32_t volume, const char* path) {
  uint32_t word = 0;
  uint32_t result = NameAttributes(volume, path, 0, &word);
  return result != 0 ? 0xDEADBEEF : (word & QUORVEL_ATTRIBUTE_EXTRA) != 0;
}

// A mounted volume with two files, one of them marked, whose every store
// write proves the hold.
class HoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r_.Make("a.txt", "alpha");
    r_.Make("b.txt", "beta");
    ASSERT_EQ(SetExtra(r_.volume, "a.txt", true), 0u);
    interval_ = HostHoldProofInterval(0);
  }
  void TearDown() override { HostHoldProofInterval(interval_); }

  MountedVolume r_;
  uint32_t interval_ = 0;
};

// While the hold stands, its proof says so: every write goes through, each
// after the probe's refused lock and the holder's own look at the lock.
TEST_F(HoldTest, AStandingHoldIsProvenAndWritten) {
  ASSERT_EQ(SetExtra(r_.volume, "b.txt", true), 0u);  // opens the probe's description
  HostCallCountReset();
  ASSERT_EQ(SetExtra(r_.volume, "b.txt", false), 0u);  // one record written
  EXPECT_EQ(HostCallCount("fcntl"), 2u);
  EXPECT_EQ(HostCallCount("pwrite"), 1u);
  EXPECT_EQ(Extra(r_.volume, "b.txt"), 0u);

  // A proof stands for the interval: within it, writes make no call for it.
  HostHoldProofInterval(60 * 60 * 1000);
  HostCallCountReset();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(SetExtra(r_.volume, "b.txt", i % 2 == 0), 0u);
  EXPECT_EQ(HostCallCount("fcntl"), 0u);
}

struct Fall {
  const char* what;
  uint64_t nth;  // the "fcntl" of the proof that the fault takes
  int error;     // what it fails with; 0: it passes without being made
};

// Each way the proof can find the hold gone: the probe is granted the lock
// (no one holds the file); the holder's own description meets a lock (the
// look passed over leaves its answer a write lock); or the file system
// calls that description bad, as a cluster's client that lost its locks
// does.
TEST_F(HoldTest, ALostHoldTurnsTheVolumeReadOnly) {
  const Fall falls[] = {{"no one holds the store", 1, 0},
                        {"another holds the store", 2, 0},
                        {"the holder's description is bad", 2, EBADFD}};
  for (const Fall& fall : falls) {
    SCOPED_TRACE(fall.what);
    MountedVolume r;
    r.Make("a.txt", "alpha");
    r.Make("b.txt", "beta");
    ASSERT_EQ(SetExtra(r.volume, "a.txt", true), 0u);
    const std::string before = ReadFile(r.Linux("$XATTR"));

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(fall.error == 0 ? HostFaultArmPass("fcntl", fall.nth)
                                : HostFaultArm("fcntl", fall.nth, fall.error));
    EXPECT_EQ(SetExtra(r.volume, "b.txt", true), ERROR_WRITE_PROTECT);
    EXPECT_TRUE(HostFaultClear());

    uint32_t file = 0;
    uint32_t taken = 0;
    const std::function<uint32_t()> changes[] = {
        [&] { return SetExtra(r.volume, "a.txt", false); },
        [&] { return SetExtra(r.volume, "b.txt", true); },
        [&] { return NameRename(r.volume, "a.txt", "c.txt"); },
        [&] { return NameDelete(r.volume, "a.txt"); },
        [&] { return FileOpen(r.volume, "new.txt", 2, 0x10, 0, &file, &taken); },
    };
    for (const auto& change : changes) EXPECT_EQ(change(), ERROR_WRITE_PROTECT);
    const std::string said = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(ReadFile(r.Linux("$XATTR")), before);  // not one byte since the fall
    EXPECT_TRUE(Exists(r.Linux("a.txt")));
    EXPECT_FALSE(Exists(r.Linux("new.txt")));
    EXPECT_EQ(Extra(r.volume, "a.txt"), 1u);
    EXPECT_EQ(Extra(r.volume, "b.txt"), 0u);
    ASSERT_EQ(FileOpen(r.volume, "a.txt", 0, 0x01, 0, &file, &taken), 0u);
    char buffer[8] = {};
    uint32_t done = 0;
    EXPECT_EQ(FileRead(file, buffer, sizeof buffer, &done), 0u);
    EXPECT_EQ(std::string(buffer, done), "alpha");
    EXPECT_EQ(FileClose(file), 0u);
    VolumeInfo info{};
    info.size = sizeof info;
    ASSERT_EQ(VolumeQueryInfo(r.volume, &info), 0u);
    EXPECT_EQ(info.reserved1, QUORVEL_VOLUME_READ_ONLY);

    // Said once, naming the volume.
    const std::string line = "read-only from now on";
    EXPECT_NE(said.find(r.dir.host_path()), std::string::npos) << said;
    EXPECT_EQ(said.find(line), said.rfind(line)) << said;
    EXPECT_NE(said.find(line), std::string::npos) << said;
  }
}

// A failed store call has the hold proven at once, whatever the interval,
// since a cluster's client refuses every call on a descriptor whose hold
// its servers let go: a standing hold leaves the failure as it is; a fallen
// one turns the volume read-only, and the failure becomes 19.
TEST_F(HoldTest, AFailedStoreCallHasTheHoldProvenAtOnce) {
  HostHoldProofInterval(60 * 60 * 1000);
  std::shared_ptr<Volume> volume = VolumeFind(r_.volume);
  ASSERT_TRUE(volume);
  const auto failed = [&] {
    VolumeGuard guard(volume.get());
    return StoreFailed(volume.get(), ERROR_GEN_FAILURE);
  };
  HostCallCountReset();
  EXPECT_EQ(failed(), ERROR_GEN_FAILURE);
  EXPECT_GE(HostCallCount("fcntl"), 2u);
  EXPECT_FALSE(volume->readOnly);

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(HostFaultArmPass("fcntl", 1));
  EXPECT_EQ(failed(), ERROR_WRITE_PROTECT);
  EXPECT_TRUE(HostFaultClear());
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(volume->readOnly);
  EXPECT_EQ(SetExtra(r_.volume, "b.txt", true), ERROR_WRITE_PROTECT);
  EXPECT_EQ(Extra(r_.volume, "a.txt"), 1u);
}

// A proof that cannot be made leaves the hold unproven, not lost: the write
// fails with the call's error, and the next one proves again.
TEST_F(HoldTest, AFailedProofFailsOnlyThatWrite) {
  ASSERT_TRUE(HostFaultArm("fcntl", 1, EIO));
  EXPECT_EQ(SetExtra(r_.volume, "b.txt", true), ERROR_GEN_FAILURE);
  EXPECT_TRUE(HostFaultClear());
  EXPECT_EQ(SetExtra(r_.volume, "b.txt", true), 0u);
  EXPECT_EQ(Extra(r_.volume, "b.txt"), 1u);
}

}  // namespace
}  // namespace quorvel::test
