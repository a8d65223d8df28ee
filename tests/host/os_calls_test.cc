// The OS call table seen from outside: faults by name and count, short
// transfers, the errors they map to, and what each routine costs in calls.
#include <errno.h>

#include <string>
#include <thread>

#include "host/host_fixture.h"

namespace quorvel::test {
namespace {

using OsCallsTest = HostTest;

TEST_F(OsCallsTest, FaultStrikesTheNthCallOnceOnAnyThread) {
  // Arming refuses an unknown call, a count of 0 (calls count from 1), an errno of 0, and a short
  // transfer for a call that transfers nothing. The clear then returns false, as no fault has
  // struck.
  EXPECT_FALSE(HostFaultArm("no-such-call", 1, EIO));
  EXPECT_FALSE(HostFaultArm("pread", 0, EIO));
  EXPECT_FALSE(HostFaultArm("pread", 1, 0));
  EXPECT_FALSE(HostFaultArmShort("open", 1, 1));
  EXPECT_FALSE(HostFaultClear());

  Make("file.txt", "0123456789");
  HostHandle file = Open("file.txt");
  char buffer[10];
  uint32_t done = 0;
  // The read below is the first pread and passes, the other thread's is the second and fails, and
  // the third passes because the fault is spent.
  ASSERT_TRUE(HostFaultArm("pread", 2, EIO));
  EXPECT_EQ(HostRead(file, buffer, 0, 10, &done), 0u);
  EXPECT_FALSE(HostFaultFired());
  std::thread other([&] {
    // Starts nonzero so that the 0 expected below must have been written by the failing read.
    uint32_t otherDone = 0xDEADBEEF;
    EXPECT_EQ(HostRead(file, buffer, 0, 10, &otherDone), ERROR_GEN_FAILURE);
    EXPECT_EQ(otherDone, 0u);
  });
  other.join();
  EXPECT_TRUE(HostFaultFired());
  EXPECT_EQ(HostRead(file, buffer, 0, 10, &done), 0u);
  EXPECT_TRUE(HostFaultClear());
  EXPECT_FALSE(HostFaultFired());

  // The last argument is how many bytes go missing: 10 asked less 3 gives 7, still reported as
  // success.
  ASSERT_TRUE(HostFaultArmShort("pread", 1, 3));
  EXPECT_EQ(HostRead(file, buffer, 0, 10, &done), 0u);
  EXPECT_EQ(done, 7u);
  // Taking 50 from a 3-byte write stops at 0 and does not wrap around.
  ASSERT_TRUE(HostFaultArmShort("pwrite", 1, 50));
  EXPECT_EQ(HostWrite(file, "abc", 0, 3, &done), 0u);
  EXPECT_EQ(done, 0u);
  EXPECT_TRUE(HostFaultClear());
  EXPECT_EQ(HostClose(file), 0u);
}

// An injected errno is mapped like a real one; the open fails whole.
TEST_F(OsCallsTest, InjectedErrorsMapToTheirNumbers) {
  Make("file.txt");
  struct Case {
    int error;
    uint32_t result;
  };
  for (Case c : {Case{EACCES, ERROR_ACCESS_DENIED}, Case{EMFILE, ERROR_TOO_MANY_OPEN_FILES},
                 Case{ENOMEM, ERROR_NOT_ENOUGH_MEMORY}, Case{EROFS, ERROR_WRITE_PROTECT},
                 Case{ENOSPC, ERROR_DISK_FULL}, Case{ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
                 Case{EXDEV, ERROR_NOT_SAME_DEVICE}, Case{EIO, ERROR_GEN_FAILURE}}) {
    // "*" counts calls of every name, so the open's first OS call fails, whichever it is.
    ASSERT_TRUE(HostFaultArm("*", 1, c.error));
    HostHandle handle = 0xDEADBEEF;
    uint32_t taken = 0xDEADBEEF;
    EXPECT_EQ(HostOpen(Host("file.txt").c_str(), 2, 0x01, 0, &handle, &taken), c.result)
        << c.error;
    EXPECT_TRUE(HostFaultClear());
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(taken, 0u);
  }
}

// Every call of a run of host routines is failed in turn: some routine
// must then say so, never all of them succeed.
TEST_F(OsCallsTest, NoFailureIsReportedAsSuccess) {
  // Each pass makes its own files and removes them, so that the same number strikes the same call
  // in each pass. Results are gathered in ok instead of being expected one by one, since a failure
  // is what most passes want.
  auto run = [this]() -> bool {
    Make("dir/file.txt", "content");
    bool ok = true;
    auto check = [&ok](uint32_t result) { ok = ok && result == 0; };
    HostHandle file = 0;
    uint32_t taken = 0;
    uint32_t done = 0;
    uint32_t size = 0;
    char buffer[8];
    check(HostOpen(Host("dir/file.txt").c_str(), 2, 0x01, 0, &file, &taken));
    check(HostLockExclusive(file));
    check(HostRead(file, buffer, 0, 7, &done));
    check(done == 7 ? 0 : 1);
    check(HostWrite(file, "C", 0, 1, &done));
    check(HostGetSize(file, &size));
    check(HostClose(file));
    uint32_t attributes = 0x23;
    // Sets the attributes, reads them back and compares, so a set that stores nothing but reports
    // success still counts as a failure.
    check(DosAttributes(Host("dir/file.txt").c_str(), 1, &attributes));
    check(DosAttributes(Host("dir/file.txt").c_str(), 0, &attributes));
    check(attributes == 0x23 ? 0 : 1);
    attributes = 0;
    check(DosAttributes(Host("dir/file.txt").c_str(), 1, &attributes));
    EntryInfo info;
    HostHandle find = 0;
    check(HostFindFirst(Host("dir/*").c_str(), 0x16, &info, &find));
    // The folder holds one file, so the end of the listing is the right answer here, and finding
    // another entry would be the failure.
    check(HostFindNext(find, &info) == ERROR_NO_MORE_FILES ? 0 : 1);
    check(HostFindClose(find));
    check(DosIsDirectory(Host("dir").c_str()));
    check(DosDelete(Host("dir/file.txt").c_str()));
    check(DosRemoveDirectory(Host("dir").c_str()));
    uint32_t total = 0;
    uint32_t free = 0;
    // The return value is not looked at; a failure is told by a total of 0.
    DosDiskFree(kDriveY, &total, &free);
    check(total != 0 ? 0 : 1);
    if (file != 0) HostClose(file);  // after a failed close
    // Clears what a failed delete left behind, or the next pass would start from a different
    // folder.
    std::filesystem::remove_all(Linux("dir"));
    return ok;
  };
  // A pass without faults must succeed first, or the failures expected below would prove nothing.
  ASSERT_TRUE(run());
  for (uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE("OS call #" + std::to_string(nth));
    ASSERT_TRUE(HostFaultArm("*", nth, EIO));
    bool ok = run();
    bool fired = HostFaultClear();
    // If a pass makes N calls, number N + 1 never strikes. That pass rightly succeeds, so the loop
    // ends before expecting a failure.
    if (!fired) break;
    EXPECT_FALSE(ok);
  }
}

// What the routines cost: the benchmark holds these counts to account.
TEST_F(OsCallsTest, RoutinesCostFewCalls) {
  Make("file.txt", "0123456789");
  for (int i = 0; i < 10; ++i) Make("list/f" + std::to_string(i));
  HostHandle file = Open("file.txt");
  char buffer[10];
  uint32_t done = 0;

  HostCallCountReset();
  EXPECT_EQ(HostRead(file, buffer, 0, 10, &done), 0u);
  EXPECT_EQ(HostWrite(file, buffer, 0, 10, &done), 0u);
  EXPECT_EQ(HostCallCount("pread"), 1u);
  EXPECT_EQ(HostCallCount("pwrite"), 1u);
  // The total of 2 shows that a read and a write make no other counted call.
  EXPECT_EQ(HostCallCount("*"), 2u);
  EXPECT_EQ(HostClose(file), 0u);

  HostCallCountReset();
  HostHandle reader = Open("file.txt", 0, 0x01);
  EXPECT_LE(HostCallCount("*"), 3u);
  EXPECT_EQ(HostClose(reader), 0u);

  HostCallCountReset();
  EXPECT_EQ(Attributes("file.txt"), 0u);
  EXPECT_EQ(HostCallCount("*"), 2u);

  HostCallCountReset();
  EntryInfo info;
  HostHandle find = 0;
  ASSERT_EQ(HostFindFirst(Host("list/*").c_str(), 0x16, &info, &find), 0u);
  // Starts at 1 because HostFindFirst has already delivered an entry.
  int entries = 1;
  while (HostFindNext(find, &info) == 0) ++entries;
  EXPECT_EQ(HostFindClose(find), 0u);
  EXPECT_EQ(entries, 10);
  // One call of each kind per entry delivered, so "." and ".." are passed over without being
  // examined.
  EXPECT_EQ(HostCallCount("statx"), 10u);
  EXPECT_EQ(HostCallCount("lgetxattr"), 10u);
  EXPECT_EQ(HostCallCount("readdir"), 10u + 2 + 1);  // with "." and "..", then the end

  // Counts belong to their thread.
  uint64_t before = HostCallCount("*");
  // An armed fault counts calls on any thread, but these counters do not: the other thread's calls
  // must leave this total as it was.
  std::thread other([this] { EXPECT_EQ(Attributes("file.txt"), 0u); });
  other.join();
  EXPECT_EQ(HostCallCount("*"), before);
}

}  // namespace
}  // namespace quorvel::test
