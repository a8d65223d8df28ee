// File handles: opening with and without creating directories, positions
// and their wrap, transfers, invalid handles, and handles that outlive their
// volume.
#include "files/file_handle.h"

#include <errno.h>

#include <cstring>
#include <string>

#include "files/names.h"
#include "files/files_fixture.h"
#include "host/faults.h"

namespace quorvel::test {
namespace {

using FileHandleTest = VolumeTest;

struct OpenCase {
  const char* path;
  uint32_t action;
  uint32_t result;
  const char* madeDirectory;  // expected to exist afterwards, or null
};

TEST_F(FileHandleTest, OpenCreatesMissingDirectoriesOnlyWhenItMayCreate) {
  Make("x", "a file where a directory would go");
  const OpenCase cases[] = {
      {"docs\\a.txt", 0x01, ERROR_PATH_NOT_FOUND, nullptr},
      {"docs\\a.txt", 0x11, 0, "docs"},
      {"one\\two\\b.txt", 0x12, 0, "one/two"},
      {"x\\c.txt", 0x11, ERROR_ALREADY_EXISTS, nullptr},  // the directory cannot be made
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.path);
    uint32_t file = 0xDEADBEEF;
    uint32_t taken = 0xDEADBEEF;
    EXPECT_EQ(FileOpen(volume_, c.path, 2, c.action, 0, &file, &taken), c.result);
    if (c.result == 0) {
      EXPECT_NE(file, 0u);
      EXPECT_EQ(taken, 1u);
      EXPECT_TRUE(Has(c.path));
      EXPECT_EQ(FileClose(file), 0u);
    } else {
      EXPECT_EQ(file, 0u);
      EXPECT_EQ(taken, 0u);
      EXPECT_FALSE(Has(c.path));
    }
    if (c.madeDirectory != nullptr) {
      EXPECT_TRUE(Has(c.madeDirectory));
    }
  }
  EXPECT_FALSE(Has("x/c.txt"));
}

TEST_F(FileHandleTest, FailuresBeforeTheRecordWriteNoOutValues) {
  uint32_t file = 0xDEADBEEF;
  uint32_t taken = 0xDEADBEEF;
  std::string tooLong(300, 'a');
  EXPECT_EQ(FileOpen(volume_, tooLong.c_str(), 2, 0x11, 0, &file, &taken), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FileOpen(0, "a.txt", 2, 0x11, 0, &file, &taken), ERROR_INVALID_HANDLE);
  TempDir other;
  uint32_t stale = 0;
  ASSERT_EQ(VolumeMount(other.host_path().c_str(), 0, &stale), 0u);
  ASSERT_EQ(VolumeUnmount(stale), 0u);
  EXPECT_EQ(FileOpen(stale, "a.txt", 2, 0x11, 0, &file, &taken), ERROR_INVALID_HANDLE);
  EXPECT_EQ(file, 0xDEADBEEFu);
  EXPECT_EQ(taken, 0xDEADBEEFu);
  EXPECT_FALSE(Has("a.txt"));
}

TEST_F(FileHandleTest, RecordThatCannotBeAllocatedGivesTooManyOpenFiles) {
  uint32_t file = 0xDEADBEEF;
  uint32_t taken = 0;
  ASSERT_TRUE(HostFaultArm("malloc", 1, ENOMEM));
  EXPECT_EQ(FileOpen(volume_, "a.txt", 2, 0x11, 0, &file, &taken), ERROR_TOO_MANY_OPEN_FILES);
  EXPECT_TRUE(HostFaultClear());
  EXPECT_EQ(file, 0u);
  EXPECT_FALSE(Has("a.txt"));
}

TEST_F(FileHandleTest, CreatedFileGetsOnlyTheHostAttributes) {
  uint32_t file = 0;
  uint32_t taken = 0;
  ASSERT_EQ(FileOpen(volume_, "new.txt", 2, 0x11, 0xA0, &file, &taken), 0u);
  EXPECT_EQ(FileClose(file), 0u);
  uint32_t word = 0xFFFFFFFF;
  ASSERT_EQ(NameAttributes(volume_, "new.txt", 0, &word), 0u);
  EXPECT_EQ(word, 0x20u);
}

struct SeekCase {
  uint32_t start;
  int32_t offset;
  uint32_t method;
  uint32_t result;
  uint32_t position;
};

TEST_F(FileHandleTest, SeekMovesThePositionWithoutRangeChecks) {
  Make("hundred.bin", std::string(100, 'h'));
  uint32_t file = Open("hundred.bin", 0x01);
  const SeekCase cases[] = {
      {50, 7, 0, 0, 7},
      {50, -1, 0, 0, 0xFFFFFFFF},
      {50, 5, 1, 0, 55},
      {4, -10, 1, 0, 0xFFFFFFFA},  // wraps modulo 2^32
      {50, 10, 2, 0, 110},
      {50, -100, 2, 0, 0},
      {50, 5, 3, ERROR_INVALID_FUNCTION, 50},
      {50, 5, 0xFFFFFFFF, ERROR_INVALID_FUNCTION, 50},
  };
  for (const SeekCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " from method " << c.method);
    ASSERT_EQ(FileSeek(file, static_cast<int32_t>(c.start), 0), 0u);
    EXPECT_EQ(FileSeek(file, c.offset, c.method), c.result);
    uint32_t position = 0;
    EXPECT_EQ(FileGetPosition(file, &position), 0u);
    EXPECT_EQ(position, c.position);
  }
  EXPECT_EQ(FileClose(file), 0u);
}

TEST_F(FileHandleTest, SeekFromTheEndWhoseSizeFailsLandsAtTheOffset) {
  Make("hundred.bin", std::string(100, 'h'));
  uint32_t file = Open("hundred.bin", 0x01);
  ASSERT_TRUE(HostFaultArm("*", 1, EIO));
  EXPECT_NE(FileSeek(file, 10, 2), 0u);
  EXPECT_TRUE(HostFaultClear());
  uint32_t position = 0;
  EXPECT_EQ(FileGetPosition(file, &position), 0u);
  EXPECT_EQ(position, 10u);
  EXPECT_EQ(FileClose(file), 0u);
}

TEST_F(FileHandleTest, ReadsAreShortAtTheEndAndMoveByTheCountRead) {
  std::string content;
  for (int i = 0; i < 150; ++i) content += static_cast<char>('a' + i % 26);
  Make("data.bin", content);
  uint32_t file = Open("data.bin", 0x01, 0);
  char buffer[100];
  uint32_t done = 0xDEADBEEF;
  ASSERT_EQ(FileRead(file, buffer, 100, &done), 0u);
  EXPECT_EQ(done, 100u);
  EXPECT_EQ(std::string(buffer, 100), content.substr(0, 100));
  ASSERT_EQ(FileRead(file, buffer, 100, &done), 0u);
  EXPECT_EQ(done, 50u);
  EXPECT_EQ(std::string(buffer, 50), content.substr(100));
  ASSERT_EQ(FileRead(file, buffer, 100, &done), 0u);
  EXPECT_EQ(done, 0u);
  uint32_t position = 0;
  EXPECT_EQ(FileGetPosition(file, &position), 0u);
  EXPECT_EQ(position, 150u);

  // Beyond the end: still no error, nothing read.
  EXPECT_EQ(FileSeek(file, 10, 2), 0u);
  done = 0xDEADBEEF;
  EXPECT_EQ(FileRead(file, buffer, 100, &done), 0u);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(FileClose(file), 0u);
}

TEST_F(FileHandleTest, PositionFollowsWritesAndSeeks) {
  Make("data.bin", std::string(150, 'x'));
  uint32_t file = Open("data.bin", 0x01);
  uint32_t position = 0xDEADBEEF;
  EXPECT_EQ(FileGetPosition(file, &position), 0u);
  EXPECT_EQ(position, 0u);
  std::string hundred(100, 'w');
  uint32_t done = 0;
  ASSERT_EQ(FileWrite(file, hundred.data(), 100, &done), 0u);
  EXPECT_EQ(done, 100u);
  EXPECT_EQ(FileGetPosition(file, &position), 0u);
  EXPECT_EQ(position, 100u);
  EXPECT_EQ(FileSeek(file, 0, 2), 0u);
  EXPECT_EQ(FileGetPosition(file, &position), 0u);
  EXPECT_EQ(position, 150u);

  // A write beyond the end extends the file.
  EXPECT_EQ(FileSeek(file, 50, 2), 0u);
  ASSERT_EQ(FileWrite(file, "end", 3, &done), 0u);
  uint32_t size = 0;
  EXPECT_EQ(FileGetSize(file, &size), 0u);
  EXPECT_EQ(size, 203u);
  EXPECT_EQ(FileClose(file), 0u);
  std::string expected = hundred + std::string(50, 'x') + std::string(50, '\0') + "end";
  EXPECT_EQ(ReadFile(Linux("data.bin")), expected);
}

TEST_F(FileHandleTest, FailedOrShortWriteMovesOnlyByWhatWasWritten) {
  uint32_t file = Open("out.bin");
  uint32_t done = 0xDEADBEEF;
  ASSERT_TRUE(HostFaultArm("pwrite", 1, ENOSPC));
  EXPECT_EQ(FileWrite(file, "abcdef", 6, &done), ERROR_DISK_FULL);
  EXPECT_TRUE(HostFaultClear());
  EXPECT_EQ(done, 0u);
  uint32_t position = 0xDEADBEEF;
  EXPECT_EQ(FileGetPosition(file, &position), 0u);
  EXPECT_EQ(position, 0u);

  ASSERT_TRUE(HostFaultArmShort("pwrite", 1, 2));
  EXPECT_EQ(FileWrite(file, "abcdef", 6, &done), 0u);
  EXPECT_TRUE(HostFaultClear());
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(FileGetPosition(file, &position), 0u);
  EXPECT_EQ(position, 4u);
  EXPECT_EQ(FileClose(file), 0u);
  EXPECT_EQ(ReadFile(Linux("out.bin")), "abcd");
}

// A transfer is one positional OS call and nothing else: no size query,
// no seek, no allocation.
TEST_F(FileHandleTest, TransferIsOneOsCall) {
  uint32_t file = Open("a.txt");
  char buffer[64] = {};
  uint32_t done = 0;
  HostCallCountReset();
  ASSERT_EQ(FileWrite(file, buffer, sizeof buffer, &done), 0u);
  EXPECT_EQ(HostCallCount("*"), 1u);
  EXPECT_EQ(HostCallCount("pwrite"), 1u);
  ASSERT_EQ(FileSeek(file, 0, 0), 0u);
  HostCallCountReset();
  ASSERT_EQ(FileRead(file, buffer, sizeof buffer, &done), 0u);
  EXPECT_EQ(HostCallCount("*"), 1u);
  EXPECT_EQ(HostCallCount("pread"), 1u);
  EXPECT_EQ(FileClose(file), 0u);
}

// Opening an existing file by its exact name, even deep below the volume's
// folder and for writing, costs at most three OS calls: the open beneath the
// folder, its fstat, and the read of its read-only attribute. (The record's
// memory is a call of the table too, but no system call.)
TEST_F(FileHandleTest, OpenByExactNameIsAtMostThreeOsCalls) {
  Make("a/b/c/d.txt", "d");
  for (uint32_t mode : {0u, 2u}) {
    HostCallCountReset();
    uint32_t file = Open("a\\b\\c\\d.txt", 0x01, mode);
    EXPECT_LE(HostCallCount("*") - HostCallCount("malloc"), 3u) << "mode " << mode;
    EXPECT_EQ(FileClose(file), 0u);
  }
}

// Every file operation but the close refuses handle, writing nothing
// through its out word or into its record.
void ExpectRefusedButClose(uint32_t handle) {
  uint32_t out = 0xDEADBEEF;
  char buffer[4] = {};
  EntryInfo info;
  std::memset(&info, 0xAB, sizeof info);
  EXPECT_EQ(FileSeek(handle, 0, 0), ERROR_INVALID_HANDLE);
  EXPECT_EQ(FileGetPosition(handle, &out), ERROR_INVALID_HANDLE);
  EXPECT_EQ(FileRead(handle, buffer, 4, &out), ERROR_INVALID_HANDLE);
  EXPECT_EQ(FileWrite(handle, buffer, 4, &out), ERROR_INVALID_HANDLE);
  EXPECT_EQ(FileGetSize(handle, &out), ERROR_INVALID_HANDLE);
  EXPECT_EQ(FileQueryInfo(handle, &info), ERROR_INVALID_HANDLE);
  EXPECT_EQ(out, 0xDEADBEEFu);
  EXPECT_EQ(static_cast<unsigned char>(info.name[0]), 0xABu);
}

TEST_F(FileHandleTest, EveryOperationRefusesWhatIsNotAnOpenFile) {
  uint32_t closed = Open("a.txt");
  ASSERT_EQ(FileClose(closed), 0u);
  const uint32_t handles[] = {0, volume_, closed, 0x7FFFFFFF};
  for (uint32_t handle : handles) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(FileClose(handle), ERROR_INVALID_HANDLE);
    ExpectRefusedButClose(handle);
  }
}

// A thread finds the handle it transferred through last without the table,
// by the lock word the handle's record had, and a later open takes that word
// over once the record is gone. The closed value must still find nothing,
// and the new handle keep its own file and position.
TEST_F(FileHandleTest, ClosedHandleFindsNothingOnceAnotherOpenTakesItsLockWord) {
  uint32_t first = Open("a.txt");
  uint32_t done = 0;
  ASSERT_EQ(FileWrite(first, "first", 5, &done), 0u);
  const HandleLatch* latch = FileFind(first)->latch;
  ASSERT_EQ(FileClose(first), 0u);
  uint32_t second = Open("b.txt");
  ASSERT_EQ(FileFind(second)->latch, latch);  // the case this test is about

  ExpectRefusedButClose(first);
  EXPECT_EQ(FileClose(first), ERROR_INVALID_HANDLE);
  ASSERT_EQ(FileWrite(second, "xy", 2, &done), 0u);
  uint32_t position = 0;
  EXPECT_EQ(FileGetPosition(second, &position), 0u);
  EXPECT_EQ(position, 2u);
  EXPECT_EQ(FileClose(second), 0u);
  EXPECT_EQ(ReadFile(Linux("a.txt")), "first");
  EXPECT_EQ(ReadFile(Linux("b.txt")), "xy");
}

// A handle left open across its volume's last unmount: every operation but
// the close refuses it, also after the folder is mounted again, and the close
// still gives back its host file.
TEST_F(FileHandleTest, HandleOutlivingItsVolumeOnlyCloses) {
  uint32_t file = Open("a.txt");
  uint32_t done = 0;
  ASSERT_EQ(FileWrite(file, "abc", 3, &done), 0u);
  HostHandle host = FileFind(file)->host;

  // An unmount that is not the last changes nothing.
  uint32_t again = 0;
  ASSERT_EQ(VolumeMount(dir_.host_path().c_str(), 0, &again), 0u);
  ASSERT_EQ(VolumeUnmount(again), 0u);
  uint32_t size = 0;
  EXPECT_EQ(FileGetSize(file, &size), 0u);
  EXPECT_EQ(size, 3u);

  ASSERT_EQ(VolumeUnmount(volume_), 0u);
  ASSERT_EQ(VolumeMount(dir_.host_path().c_str(), 0, &volume_), 0u);

  ExpectRefusedButClose(file);

  EXPECT_EQ(FileClose(file), 0u);
  EXPECT_EQ(HostGetSize(host, &size), ERROR_INVALID_HANDLE);  // the host file is closed
  EXPECT_EQ(FileClose(file), ERROR_INVALID_HANDLE);
  EXPECT_EQ(ReadFile(Linux("a.txt")), "abc");
}

}  // namespace
}  // namespace quorvel::test
