// Host files: the open actions and what they report, positional transfers,
// sizes, handles that outlive their file, and the exclusive hold.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "host/host_fixture.h"

namespace quorvel::test {
namespace {

using HostFileTest = HostTest;

// One row of the action table: whether a file holding "old" is there first, and what the open must
// return, report and leave behind. The value taken is 3 when an existing file's content is
// replaced, 1 when a file is opened or created, and 0 when the open fails.
struct ActionCase {
  uint32_t action;
  bool exists;
  uint32_t result;
  uint32_t taken;
  const char* after;  // the content afterwards; null when there is no file
};

TEST_F(HostFileTest, ActionsOpenReplaceAndCreate) {
  // The low digit decides what happens to an existing file: 0 refuses it, 1 opens it, 2 empties
  // it. 0x10 lets a missing file be created. So 0x12 turns "old" into "" with taken 3, or makes an
  // empty file with taken 1. Other values, and 0x00, are refused with the file left as it was.
  const ActionCase cases[] = {
      {0x01, true, 0, 1, "old"},
      {0x01, false, ERROR_FILE_NOT_FOUND, 0, nullptr},
      {0x02, true, 0, 3, ""},
      {0x02, false, ERROR_FILE_NOT_FOUND, 0, nullptr},
      {0x10, true, ERROR_FILE_EXISTS, 0, "old"},
      {0x10, false, 0, 1, ""},
      {0x11, true, 0, 1, "old"},
      {0x11, false, 0, 1, ""},
      {0x12, true, 0, 3, ""},
      {0x12, false, 0, 1, ""},
      {0x00, true, ERROR_INVALID_PARAMETER, 0, "old"},
      {0x03, false, ERROR_INVALID_PARAMETER, 0, nullptr},
      {0x13, true, ERROR_INVALID_PARAMETER, 0, "old"},
      {0x20, false, ERROR_INVALID_PARAMETER, 0, nullptr},
  };
  int n = 0;
  for (const ActionCase& c : cases) {
    // Each row has its own file, f0.txt, f1.txt and so on, so what one row leaves behind cannot
    // decide the result of the next.
    std::string name = "f" + std::to_string(n++) + ".txt";
    SCOPED_TRACE(name + " action " + std::to_string(c.action) + (c.exists ? " existing" : ""));
    if (c.exists) Make(name, "old");
    // Both outputs start as junk, so an open that fails without setting them to 0 is caught.
    HostHandle handle = 0xDEADBEEF;
    uint32_t taken = 0xDEADBEEF;
    EXPECT_EQ(HostOpen(Host(name).c_str(), 2, c.action, 0, &handle, &taken), c.result);
    EXPECT_EQ(taken, c.taken);
    if (c.result == 0) {
      EXPECT_NE(handle, 0u);
      EXPECT_EQ(HostClose(handle), 0u);
    } else {
      EXPECT_EQ(handle, 0u);
    }
    // A refused open must not leave a new file behind, so the rows with null check that the name
    // is still absent.
    if (c.after == nullptr) {
      EXPECT_FALSE(Has(name));
    } else {
      EXPECT_EQ(ReadFile(Linux(name)), c.after);
    }
  }
}

// 2 is a missing file; 3 a missing or non-directory component on the way,
// and then nothing is created.
TEST_F(HostFileTest, MissingFileAndMissingPathDiffer) {
  Make("file.txt", "x");
  struct Case {
    const char* path;
    uint32_t action;
    uint32_t result;
  };
  for (Case c : {Case{"missing.txt", 0x01, ERROR_FILE_NOT_FOUND},
                 Case{"nodir/new.txt", 0x11, ERROR_PATH_NOT_FOUND},
                 Case{"nodir/deeper/new.txt", 0x12, ERROR_PATH_NOT_FOUND},
                 Case{"file.txt/new.txt", 0x11, ERROR_PATH_NOT_FOUND},
                 Case{"file.txt/x/new.txt", 0x01, ERROR_PATH_NOT_FOUND}}) {
    HostHandle handle = 0xDEADBEEF;
    uint32_t taken = 0xDEADBEEF;
    EXPECT_EQ(HostOpen(Host(c.path).c_str(), 2, c.action, 0, &handle, &taken), c.result) << c.path;
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(taken, 0u);
  }
  EXPECT_FALSE(Has("nodir"));
  // Only file.txt may be in the folder: the actions 0x11 and 0x12 may create a file, but not when
  // a component before it is missing or is itself a file.
  EXPECT_EQ(ListInOrder(dir_.linux_path()).size(), 1u);
}

TEST_F(HostFileTest, AccessBitsAndWhatCannotBeOpened) {
  Make("file.txt", "x");
  MakeDir("dir");
  struct Case {
    std::string path;
    uint32_t mode;
    uint32_t result;
  };
  // 3 and 7 in the low bits name no access, while 0x4042 ends in 2, which is read and write. The
  // action is 0x01 throughout, so no row can succeed by creating something. "Y:" names the drive's
  // own folder and is refused like any other directory.
  const Case cases[] = {
      {Host("file.txt"), 0x0003, ERROR_INVALID_ACCESS},
      {Host("file.txt"), 0x0007, ERROR_INVALID_ACCESS},
      {Host("file.txt"), 0x4042, 0},  // commit and sharing bits are accepted
      {Host("dir"), 0, ERROR_ACCESS_DENIED},
      {Host("dir"), 2, ERROR_ACCESS_DENIED},
      {"Y:", 0, ERROR_ACCESS_DENIED},
      {"Q:\\file.txt", 0, ERROR_PATH_NOT_FOUND},  // no such drive
      {"file.txt", 0, ERROR_PATH_NOT_FOUND},      // relative
  };
  for (const Case& c : cases) {
    HostHandle handle = 0xDEADBEEF;
    uint32_t taken = 0xDEADBEEF;
    EXPECT_EQ(HostOpen(c.path.c_str(), c.mode, 0x01, 0, &handle, &taken), c.result) << c.path;
    if (c.result == 0) {
      EXPECT_EQ(HostClose(handle), 0u);
    }
  }
}

// Opening a FIFO for reading would wait for a writer; only plain files open.
TEST_F(HostFileTest, OnlyPlainFilesOpen) {
  ASSERT_EQ(mkfifo(Linux("fifo").c_str(), 0666), 0);
  // Each access must end in some error and a zero handle, without waiting. The exact code is
  // checked below for read access only.
  for (uint32_t mode : {0u, 1u, 2u}) {
    HostHandle handle = 0xDEADBEEF;
    uint32_t taken = 0xDEADBEEF;
    EXPECT_NE(HostOpen(Host("fifo").c_str(), mode, 0x01, 0, &handle, &taken), 0u) << mode;
    EXPECT_EQ(handle, 0u);
  }
  HostHandle handle = 0;
  uint32_t taken = 0;
  EXPECT_EQ(HostOpen(Host("fifo").c_str(), 0, 0x01, 0, &handle, &taken), ERROR_ACCESS_DENIED);
}

TEST_F(HostFileTest, TransfersArePositionalAndShortAtTheEnd) {
  Make("data.bin", std::string(376, 'd'));
  HostHandle file = Open("data.bin");
  char buffer[276];
  uint32_t done = 0xDEADBEEF;
  struct Case {
    uint32_t position;
    uint32_t done;
  };
  // The file has 376 bytes and the buffer 276: a read at 0 fills it, one at 276 gets the 100 left,
  // and those at or past the end get 0 bytes. Result 0 each time shows that the end of the file is
  // no error.
  for (Case c : {Case{0, 276}, Case{276, 100}, Case{376, 0}, Case{5000, 0}}) {
    EXPECT_EQ(HostRead(file, buffer, c.position, sizeof(buffer), &done), 0u) << c.position;
    EXPECT_EQ(done, c.done) << c.position;
  }
  // A write beyond the end extends the file with zeros before it.
  EXPECT_EQ(HostWrite(file, "xyz", 400, 3, &done), 0u);
  EXPECT_EQ(done, 3u);
  uint32_t size = 0;
  EXPECT_EQ(HostGetSize(file, &size), 0u);
  EXPECT_EQ(size, 403u);
  // From 374 to the new end at 403 there are 29 bytes: two of the old 'd' bytes, 24 zeros for 376
  // to 399, then the three written at 400.
  EXPECT_EQ(HostRead(file, buffer, 374, 29, &done), 0u);
  EXPECT_EQ(std::string(buffer, done), std::string("dd") + std::string(24, '\0') + "xyz");
  EXPECT_EQ(HostClose(file), 0u);
}

TEST_F(HostFileTest, SizeIsTheLow32Bits) {
  Make("huge.bin");
  // The size is 2^32 + 10, of which the low 32 bits are 10. The call still succeeds, so a caller
  // cannot tell this file from one of 10 bytes by the size alone.
  ASSERT_EQ(truncate(Linux("huge.bin").c_str(), 4294967296LL + 10), 0);
  HostHandle file = Open("huge.bin", 0, 0x01);
  uint32_t size = 0;
  EXPECT_EQ(HostGetSize(file, &size), 0u);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(HostClose(file), 0u);
}

// Mode 0 only reads and mode 1 only writes. Both ways to transfer are tried: by handle, where the
// error is the return value, and by pin, where the call returns -1 and HostTransferError gives the
// reason. The three handles are open together, since an ordinary open holds nobody else off.
TEST_F(HostFileTest, HandleAllowsOnlyItsAccess) {
  Make("file.txt", "content");
  char buffer[8];
  uint32_t done = 0xDEADBEEF;
  HostHandle reader = Open("file.txt", 0, 0x01);
  EXPECT_EQ(HostWrite(reader, "x", 0, 1, &done), ERROR_ACCESS_DENIED);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(HostPwritePinned(HostPinFile(reader), "x", 0, 1), -1);
  EXPECT_EQ(HostTransferError(), ERROR_ACCESS_DENIED);
  HostHandle writer = Open("file.txt", 1, 0x01);
  EXPECT_EQ(HostRead(writer, buffer, 0, 1, &done), ERROR_ACCESS_DENIED);
  EXPECT_EQ(HostPreadPinned(HostPinFile(writer), buffer, 0, 1), -1);
  EXPECT_EQ(HostTransferError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(HostWrite(writer, "C", 0, 1, &done), 0u);
  // Replacing under read access truncates, and still allows no write.
  HostHandle replaced = Open("file.txt", 0, 0x12);
  EXPECT_EQ(HostWrite(replaced, "x", 0, 1, &done), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadFile(Linux("file.txt")), "");
  for (HostHandle handle : {reader, writer, replaced}) EXPECT_EQ(HostClose(handle), 0u);
}

// The OS hands the closed descriptor to the next file opened; the closed
// handle must still find nothing, nor a pin taken before the close.
TEST_F(HostFileTest, ClosedHandleNeverReachesAnotherFile) {
  Make("first.txt", "first");
  Make("second.txt", "second");
  HostHandle first = Open("first.txt", 2);
  // The pin outlives the close, but not the use of the file: its transfers below must fail just as
  // those by handle do.
  HostFilePin pinned = HostPinFile(first);
  ASSERT_NE(pinned, nullptr);
  // The close has to come before second.txt is opened. Linux gives out the lowest free descriptor,
  // so only this order lets the second file take over the first one's number, the case in which a
  // stale handle could reach it.
  ASSERT_EQ(HostClose(first), 0u);
  EXPECT_EQ(HostPinFile(first), nullptr);
  HostHandle second = Open("second.txt");
  char buffer[16];
  uint32_t done = 0xDEADBEEF;
  uint32_t size = 0xDEADBEEF;
  EXPECT_EQ(HostRead(first, buffer, 0, sizeof(buffer), &done), ERROR_INVALID_HANDLE);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(HostWrite(first, "x", 0, 1, &done), ERROR_INVALID_HANDLE);
  EXPECT_EQ(HostPreadPinned(pinned, buffer, 0, sizeof(buffer)), -1);
  EXPECT_EQ(HostTransferError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(HostPwritePinned(pinned, "x", 0, 1), -1);
  EXPECT_EQ(HostTransferError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(HostGetSize(first, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(HostLockExclusive(first), ERROR_INVALID_HANDLE);
  EXPECT_EQ(HostClose(first), ERROR_INVALID_HANDLE);
  EXPECT_EQ(HostClose(0), ERROR_INVALID_HANDLE);
  // Two writes of "x" at offset 0 were tried through the old handle and the old pin. Either one
  // landing here would have left "xecond".
  EXPECT_EQ(ReadFile(Linux("second.txt")), "second");
  EXPECT_EQ(HostRead(second, buffer, 0, sizeof(buffer), &done), 0u);
  EXPECT_EQ(std::string(buffer, done), "second");
  EXPECT_EQ(HostClose(second), 0u);
}

// A close that fails has still let the descriptor go: the handle stays, its
// transfers find no file, and closing it again succeeds.
TEST_F(HostFileTest, FailedCloseKeepsTheHandleUntilClosedAgain) {
  Make("file.txt", "x");
  HostHandle file = Open("file.txt");
  // The three closes of this handle give three results: ERROR_GEN_FAILURE from the failed call, 0
  // from the one that finishes it, then ERROR_INVALID_HANDLE because the handle is gone.
  ASSERT_TRUE(HostFaultArm("close", 1, EIO));
  EXPECT_EQ(HostClose(file), ERROR_GEN_FAILURE);
  EXPECT_TRUE(HostFaultClear());
  char buffer[1];
  uint32_t done = 0;
  EXPECT_EQ(HostRead(file, buffer, 0, 1, &done), ERROR_INVALID_HANDLE);
  EXPECT_EQ(HostClose(file), 0u);
  EXPECT_EQ(HostClose(file), ERROR_INVALID_HANDLE);
}

TEST_F(HostFileTest, HeldFileIsRefusedByEveryName) {
  Make("store.bin", "s");
  // A hard link is a second name for the same file, so the refusals of other.bin show that the
  // hold belongs to the file and not to the path it was opened by.
  ASSERT_EQ(link(Linux("store.bin").c_str(), Linux("other.bin").c_str()), 0);
  HostHandle store = Open("store.bin", 0x4002, 0x11);
  ASSERT_EQ(HostLockExclusive(store), 0u);
  // Asking again through the handle that already holds the file succeeds and changes nothing for
  // the caller.
  EXPECT_EQ(HostLockExclusive(store), 0u);

  HostHandle handle = 0xDEADBEEF;
  uint32_t taken = 0xDEADBEEF;
  for (const char* name : {"store.bin", "STORE.BIN", "other.bin"}) {
    EXPECT_EQ(HostOpen(Host(name).c_str(), 0, 0x01, 0, &handle, &taken), ERROR_SHARING_VIOLATION)
        << name;
    EXPECT_EQ(handle, 0u);
  }
  EXPECT_EQ(DosRename(Host("Store.Bin").c_str(), Host("moved.bin").c_str()),
            ERROR_SHARING_VIOLATION);
  EXPECT_EQ(DosDelete(Host("other.bin").c_str()), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(Has("store.bin") && Has("other.bin"));

  // Other processes meet the open-file-description lock; so does any other
  // description of the file, which is what this checks.
  int fd = open(Linux("store.bin").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Zeroing matters: start and length 0 cover the whole file, and the kernel rejects an
  // F_OFD_SETLK request whose l_pid is not 0.
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &lock), -1);

  EXPECT_EQ(HostClose(store), 0u);
  // The same request now succeeds, so closing the handle gave up the kernel lock too.
  EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
  // Now this description holds it, as another process would.
  store = Open("store.bin", 0x4002, 0x01);
  // The open just before succeeds although another description has the lock; the conflict shows
  // only when the handle asks for the hold.
  EXPECT_EQ(HostLockExclusive(store), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(HostClose(store), 0u);
  close(fd);
  EXPECT_EQ(DosDelete(Host("other.bin").c_str()), 0u);
}

}  // namespace
}  // namespace quorvel::test
