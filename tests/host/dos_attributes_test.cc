// DOS attributes: both stored forms of user.DOSATTRIB, what is written, the
// owner write bit, file systems without user extended attributes, and the
// enforcement of read-only.
#include "host/dos_attributes.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "host/host_fixture.h"

namespace quorvel::test {
namespace {

using namespace std::string_literals;

// What servers write today: an empty text, version 5 twice, flags 0x11, the
// attributes, then an 8-byte creation time.
std::string BinaryValue(uint32_t attributes) {
  std::string value = "\0\0\x05\0\x05\0\0\0\x11\0\0\0"s;
  for (int i = 0; i < 4; ++i) value += static_cast<char>(attributes >> (8 * i));
  return value + "\x11\x12\x13\x14\x15\x16\x17\x18"s;
}

struct DecodeCase {
  std::string value;
  bool decoded;
  uint32_t attributes;
  int field;
};

TEST(DosAttrib, TheBinaryFormsCreationTimeIsRead) {
  const std::string v5 = BinaryValue(0x20);
  // Version 4: another time before the creation time.
  const std::string v4 = "\0\0\x04\0\x04\0\0\0\x11\0\0\0\x20\0\0\0"s + std::string(8, '\x01') +
                         "\x11\x12\x13\x14\x15\x16\x17\x18"s;
  std::string noTime = v5;
  noTime[8] = '\x01';  // the valid flags without 0x10
  struct Case {
    std::string value;
    uint64_t created;
  };
  const Case cases[] = {
      {v5, 0x1817161514131211u}, {v4, 0x1817161514131211u}, {noTime, 0}, {"0x20", 0},
      {v5.substr(0, 20), 0},  // cut short
  };
  for (const Case& c : cases) {
    uint32_t attributes = 0;
    int field = 0;
    uint64_t created = 99;
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.value.data());
    EXPECT_TRUE(DecodeDosAttrib(bytes, c.value.size(), &attributes, &field, &created));
    EXPECT_EQ(created, c.created) << c.value.size();
  }
}

TEST(DosAttrib, DecodesBothForms) {
  const DecodeCase cases[] = {
      {"0x27", true, 0x27, -1},
      {"0X2", true, 0x2, -1},
      {"21", true, 0x21, -1},
      {"0x20\0"s, true, 0x20, -1},  // a NUL that ends the value is still text
      {"0x1zz", true, 0x1, -1},
      {" 0x22", true, 0x22, -1},  // leading blanks, as servers read them
      {"\t 22", true, 0x22, -1},
      {"0x1022", true, 0x1022, -1},  // bits beyond ours are read whole
      {"", false, 0, -1},
      {"0x", false, 0, -1},
      {"zz", false, 0, -1},
      {BinaryValue(0x23), true, 0x23, 12},
      // An older server's text before the binary part: version at 6, flags at 12.
      {"0x20\0\0\x04\0\x04\0\0\0\x01\0\0\0\x22\0\0\0"s, true, 0x22, 16},
      // Binary parts that do not decode fall back on the text, if any.
      {"0x2\0\x02\0\x02\0\x01\0\0\0\x22\0\0\0"s, true, 0x2, -1},  // version 2
      {"\0\0\x05\0\x05\0\0\0\x10\0\0\0\x23\0\0\0"s, false, 0, -1},  // flag 0x1 clear
      {"\0\0\x05\0\x05\0"s, false, 0, -1},                          // too short
  };
  for (const DecodeCase& c : cases) {
    uint32_t attributes = 0xDEAD;
    int field = 99;
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.value.data());
    EXPECT_EQ(DecodeDosAttrib(bytes, c.value.size(), &attributes, &field), c.decoded) << c.value;
    if (c.decoded) {
      EXPECT_EQ(attributes, c.attributes) << c.value;
      EXPECT_EQ(field, c.field) << c.value;
    }
  }
}

using DosAttributesTest = HostTest;

// What other programs keep stays: the text form's bits beyond ours, and
// the creation time a server stored, which searches report.
TEST_F(DosAttributesTest, WhatOtherProgramsStoredIsKeptAndReported) {
  Make("offline.txt");
  SetRawDosAttrib(Linux("offline.txt"), " 0x1022");
  EXPECT_EQ(Attributes("offline.txt"), 0x22u);
  SetAttributes("offline.txt", 0x20);
  EXPECT_EQ(RawDosAttrib(Linux("offline.txt")), "0x1020");

  Make("made.txt");
  SetRawDosAttrib(Linux("made.txt"), BinaryValue(0x20));
  EntryInfo info{};
  HostHandle search = 0;
  ASSERT_EQ(HostFindFirst(Host("made.txt").c_str(), 0, &info, &search), 0u);
  const uint64_t created = info.creationTime;  // a packed field: no reference to it
  EXPECT_EQ(created, 0x1817161514131211u);
  EXPECT_EQ(HostFindClose(search), 0u);
}

// Read-only takes a file's write bits away, all of them, and clearing it
// gives the owner's back; a folder keeps its bits.
TEST_F(DosAttributesTest, ReadOnlyIsTheModesWriteBitsOnFiles) {
  Make("file.txt");
  MakeDir("dir");
  ASSERT_EQ(chmod(Linux("file.txt").c_str(), 0666), 0);
  SetAttributes("file.txt", 0x01);
  SetAttributes("dir", 0x01);
  struct stat st;
  ASSERT_EQ(stat(Linux("file.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  ASSERT_EQ(stat(Linux("dir").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IWUSR);
  EXPECT_EQ(Attributes("dir"), 0x11u);
  SetAttributes("file.txt", 0);
  ASSERT_EQ(stat(Linux("file.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A read-only file's owner, who is no longer a writer of it, still changes
// its attributes: the kernel lets only writers change user attributes, so
// the write bit is lent for the change. Needs root, to become another user.
TEST_F(DosAttributesTest, AnOwnerWhoIsNoWriterStillChangesAttributes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  constexpr uid_t kNobody = 65534;
  Make("mine.txt");
  ASSERT_EQ(chmod(dir_.linux_path().c_str(), 0777), 0);
  ASSERT_EQ(chown(Linux("mine.txt").c_str(), kNobody, kNobody), 0);
  pid_t child = fork();
  if (child == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
    const std::string file = Host("mine.txt");
    int step = 0;
    for (uint32_t value : {0x01u, 0x03u, 0x02u, 0x00u}) {
      ++step;
      uint32_t word = value;
      if (DosAttributes(file.c_str(), 1, &word) != 0) _exit(step);
      word = 0;
      if (DosAttributes(file.c_str(), 0, &word) != 0 || (word & 0x27) != value) _exit(10 + step);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1-4: a set failed, 11-14: a read differed";
}

TEST_F(DosAttributesTest, SetWritesLowerCaseTextOfTheFourBits) {
  Make("file.txt");
  MakeDir("dir");
  SetAttributes("file.txt", 0xFFFF);  // 0x10 and the rest are not stored
  EXPECT_EQ(RawDosAttrib(Linux("file.txt")), "0x27");
  EXPECT_EQ(Attributes("file.txt"), 0x27u);
  SetAttributes("dir", 0x12);
  EXPECT_EQ(RawDosAttrib(Linux("dir")), "0x2");
  EXPECT_EQ(Attributes("dir"), 0x12u);

  // The upper half of the caller's word stays as it was.
  uint32_t word = 0xABCD0000;
  EXPECT_EQ(DosAttributes(Host("file.txt").c_str(), 0, &word), 0u);
  EXPECT_EQ(word, 0xABCD0027u);
  SetAttributes("file.txt", 0);
  EXPECT_EQ(Attributes("file.txt"), 0u);
  EXPECT_EQ(DosAttributes(Host("file.txt").c_str(), 2, &word), ERROR_INVALID_FUNCTION);
}

TEST_F(DosAttributesTest, BinaryValueKeepsAllButItsAttributeBits) {
  Make("file.txt");
  SetRawDosAttrib(Linux("file.txt"), BinaryValue(0x820));  // 0x800 is not ours
  EXPECT_EQ(Attributes("file.txt"), 0x20u);
  SetAttributes("file.txt", 0x03);
  EXPECT_EQ(RawDosAttrib(Linux("file.txt")), BinaryValue(0x803));
  EXPECT_EQ(Attributes("file.txt"), 0x03u);
}

TEST_F(DosAttributesTest, OwnerWriteBitOffReadsAsReadOnly) {
  Make("file.txt");
  ASSERT_EQ(chmod(Linux("file.txt").c_str(), 0444), 0);
  EXPECT_EQ(Attributes("file.txt"), 0x01u);
  SetAttributes("file.txt", 0x20);  // clearing read-only gives the bit back
  struct stat st;
  ASSERT_EQ(stat(Linux("file.txt").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IWUSR);
  EXPECT_EQ(Attributes("file.txt"), 0x20u);
}

// Where the file system keeps no user extended attributes, read-only lives
// in the owner write bit and the other bits read as 0.
TEST_F(DosAttributesTest, WithoutExtendedAttributesOnlyReadOnlyIsKept) {
  Make("file.txt");
  SetRawDosAttrib(Linux("file.txt"), "0x6");
  ASSERT_TRUE(HostFaultArm("lgetxattr", 1, ENOTSUP));
  EXPECT_EQ(Attributes("file.txt"), 0u);

  // Hidden, system or archive cannot be kept there: refused, nothing changed.
  struct stat before;
  ASSERT_EQ(stat(Linux("file.txt").c_str(), &before), 0);
  for (uint32_t value : {0x03u, 0x02u, 0x04u, 0x20u}) {
    ASSERT_TRUE(HostFaultArm("lgetxattr", 1, ENOTSUP));
    EXPECT_EQ(DosAttributes(Host("file.txt").c_str(), 1, &value), ERROR_NOT_SUPPORTED) << value;
  }
  struct stat st;
  ASSERT_EQ(stat(Linux("file.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, before.st_mode);

  ASSERT_TRUE(HostFaultArm("lgetxattr", 1, ENOTSUP));
  SetAttributes("file.txt", 0x01);
  ASSERT_EQ(stat(Linux("file.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(RawDosAttrib(Linux("file.txt")), "0x6");  // untouched

  ASSERT_TRUE(HostFaultArm("lgetxattr", 1, ENOTSUP));
  EXPECT_EQ(Attributes("file.txt"), 0x01u);
  ASSERT_TRUE(HostFaultArm("lgetxattr", 1, ENOTSUP));
  SetAttributes("file.txt", 0);
  ASSERT_EQ(stat(Linux("file.txt").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IWUSR);

  // A file created read-only there is still written through its handle.
  ASSERT_TRUE(HostFaultArm("fgetxattr", 1, ENOTSUP));
  HostHandle file = Open("new.txt", 2, 0x11, 0x01);
  EXPECT_TRUE(HostFaultClear());
  uint32_t done = 0;
  EXPECT_EQ(HostWrite(file, "w", 0, 1, &done), 0u);
  EXPECT_EQ(HostClose(file), 0u);
  EXPECT_EQ(Attributes("new.txt"), 0x01u);
  EXPECT_FALSE(RawDosAttrib(Linux("new.txt")).has_value());
}

TEST_F(DosAttributesTest, CreatedFileGetsExactlyTheAttributesAsked) {
  EXPECT_EQ(HostClose(Open("plain.txt", 2, 0x10, 0)), 0u);
  EXPECT_EQ(HostClose(Open("all.txt", 2, 0x10, 0xFF)), 0u);
  EXPECT_EQ(Attributes("plain.txt"), 0u);
  EXPECT_FALSE(RawDosAttrib(Linux("plain.txt")).has_value());
  EXPECT_EQ(Attributes("all.txt"), 0x27u);
  EXPECT_EQ(RawDosAttrib(Linux("all.txt")), "0x27");
}

TEST_F(DosAttributesTest, ReadOnlyIsEnforced) {
  Make("ro.txt", "keep");
  SetAttributes("ro.txt", 0x01);
  struct Case {
    uint32_t mode;
    uint32_t action;
    uint32_t result;
  };
  for (Case c : {Case{0, 0x01, 0}, Case{0, 0x11, 0}, Case{1, 0x01, ERROR_ACCESS_DENIED},
                 Case{2, 0x11, ERROR_ACCESS_DENIED}, Case{0, 0x02, ERROR_ACCESS_DENIED},
                 Case{0, 0x12, ERROR_ACCESS_DENIED}}) {
    HostHandle handle = 0;
    uint32_t taken = 0;
    EXPECT_EQ(HostOpen(Host("ro.txt").c_str(), c.mode, c.action, 0, &handle, &taken), c.result)
        << c.mode << " " << c.action;
    if (handle != 0) {
      EXPECT_EQ(HostClose(handle), 0u);
    }
  }
  EXPECT_EQ(DosDelete(Host("ro.txt").c_str()), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadFile(Linux("ro.txt")), "keep");
  EXPECT_EQ(DosRename(Host("ro.txt").c_str(), Host("moved.txt").c_str()), 0u);
  EXPECT_EQ(Attributes("moved.txt"), 0x01u);

  // A read-only directory takes new files but is not removed.
  MakeDir("rodir");
  SetAttributes("rodir", 0x01);
  EXPECT_EQ(HostClose(Open("rodir/inside.txt", 2, 0x10)), 0u);
  EXPECT_EQ(DosDelete(Host("rodir/inside.txt").c_str()), 0u);
  EXPECT_EQ(DosRemoveDirectory(Host("rodir").c_str()), ERROR_ACCESS_DENIED);
  SetAttributes("rodir", 0);
  EXPECT_EQ(DosRemoveDirectory(Host("rodir").c_str()), 0u);
}

TEST_F(DosAttributesTest, FileCreatedReadOnlyIsWrittenThroughItsHandle) {
  HostHandle file = Open("new.txt", 2, 0x11, 0x21);
  uint32_t done = 0;
  EXPECT_EQ(HostWrite(file, "data", 0, 4, &done), 0u);
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(HostClose(file), 0u);
  EXPECT_EQ(ReadFile(Linux("new.txt")), "data");
  EXPECT_EQ(Attributes("new.txt"), 0x21u);
  HostHandle again = 0xDEADBEEF;
  uint32_t taken = 0;
  EXPECT_EQ(HostOpen(Host("new.txt").c_str(), 2, 0x01, 0, &again, &taken), ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace quorvel::test
