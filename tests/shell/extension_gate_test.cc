// The extension gate, I/O-control code 3: the call gate's checks for the
// extension slots, and the operations reached through it on a real volume.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "quorvel/extension.h"
#include "shell/gate_fixture.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

// Sends I/O-control code 3 requests against a volume in a temporary folder and checks the outcome
// both in the caller memory block and on the host's file system. The fixture creates, mounts and
// unmounts that volume through code 2, so both gates work on the same volume handle. One test
// covers refusals, the other a run of folder, listing, size and time operations in which each step
// builds on the ones before. Handles come back as words in the block and are read out with WordAt
// before they are passed on.
constexpr int32_t kExtension = QUORVEL_IOCTL_EXTENSION_GATE;

class ExtensionGate : public GateTest {
 protected:
  void SetUp() override {
    folder_ = dir_.Host("vol");
    ASSERT_EQ(Send(SLOT_VOLUME_CREATE, {PlaceString(folder_), 0}), ERROR_SUCCESS);
    const uint32_t out = PlaceWord(0);
    // Mounting stores the volume handle at offset out, and later requests pass that value, not the
    // offset.
    ASSERT_EQ(Send(SLOT_VOLUME_MOUNT, {PlaceString(folder_), 0, out}), ERROR_SUCCESS);
    volume_ = WordAt(out);
  }
  void TearDown() override { EXPECT_EQ(Send(SLOT_VOLUME_UNMOUNT, {volume_}), ERROR_SUCCESS); }

  TempDir dir_;
  std::string folder_;
  uint32_t volume_ = 0;
};

TEST_F(ExtensionGate, RequestsAreCheckedAsTheCallGateChecksThem) {
  const uint32_t path = PlaceString("made");
  const uint32_t word = 0;
  struct Case {
    const char* what;
    uint32_t result;
    uint32_t expected;
  };
  // The requests are sent while this array is being initialised, in the order listed; the loop
  // below only compares the stored results.
  const Case cases[] = {
      {"no slot index", SendBytes(&word, 3, &memory_, kExtension), ERROR_BAD_LENGTH},
      {"a slot past the last", Send(EXTENSION_COUNT, {volume_, path}, kExtension),
       ERROR_INVALID_FUNCTION},
      {"a word short", Send(EXTENSION_FOLDER_CREATE, {volume_}, kExtension),
       ERROR_INVALID_PARAMETER},
      {"a path outside the memory", Send(EXTENSION_FOLDER_CREATE, {volume_, kSize}, kExtension),
       ERROR_NOACCESS},
      {"an EntryInfo past the end",
       Send(EXTENSION_FOLDER_LIST, {volume_, path, PlaceWord(0), kSize - 8}, kExtension),
       ERROR_NOACCESS},
      {"a forged volume", Send(EXTENSION_FOLDER_CREATE, {0x12345678, path}, kExtension),
       ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  // None of the refused requests may have created the folder that the valid path word named.
  EXPECT_FALSE(Exists(dir_.Linux("vol/made")));
}

TEST_F(ExtensionGate, FoldersListsAndTimesThroughTheGate) {
  // The volume is new, so this one request has to make both a and the b inside it.
  ASSERT_EQ(Send(EXTENSION_FOLDER_CREATE, {volume_, PlaceString("a\\b")}, kExtension), 0u);
  EXPECT_TRUE(Exists(dir_.Linux("vol/a/b")));

  const uint32_t cookie = PlaceWord(0);
  // Reserves room by hand because there are no bytes to copy in. next_ must move before the next
  // PlaceString, or the path would land on top of the entry.
  const uint32_t info = next_;
  next_ += sizeof(EntryInfo);
  ASSERT_EQ(Send(EXTENSION_FOLDER_LIST, {volume_, PlaceString("a"), cookie, info}, kExtension),
            0u);
  EntryInfo entry;
  std::memcpy(&entry, block_ + info, sizeof entry);
  EXPECT_STREQ(entry.name, "b");
  EXPECT_EQ(entry.attributes & 0x10, 0x10u);
  EXPECT_EQ(WordAt(cookie), 1u);
  // The same cookie word, now 1, continues the listing after b, the only entry in a.
  EXPECT_EQ(Send(EXTENSION_FOLDER_LIST, {volume_, PlaceString("a"), cookie, info}, kExtension),
            ERROR_NO_MORE_FILES);

  // The 64-bit times travel as low and high words.
  const uint32_t file = PlaceWord(0);
  const uint32_t taken = PlaceWord(0);
  ASSERT_EQ(Send(SLOT_FILE_OPEN, {volume_, PlaceString("t.txt"), 2, 0x10, 0, file, taken}), 0u);
  // Counted in 100 ns steps from 1601: 12622780800 seconds, less the 11644473600 between 1601 and
  // 1970, gives the 978307200 expected from stat below.
  constexpr uint64_t kWrite = 126227808000000000u;  // 2001-01-01 00:00:00 UTC
  EXPECT_EQ(Send(EXTENSION_FILE_SET_SIZE, {WordAt(file), 7}, kExtension), 0u);
  EXPECT_EQ(Send(EXTENSION_FILE_SET_TIMES,
                 {WordAt(file), static_cast<uint32_t>(kWrite), static_cast<uint32_t>(kWrite >> 32),
                  0, 0},
                 kExtension),
            0u);
  // The host file is examined only after the close, so the size and time checked are those that
  // outlast the handle.
  EXPECT_EQ(Send(SLOT_FILE_CLOSE, {WordAt(file)}), 0u);
  struct stat st;
  ASSERT_EQ(stat(dir_.Linux("vol/t.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 978307200);
  EXPECT_EQ(st.st_size, 7);

  // a still holds b, so it is refused until the inner folder is removed.
  EXPECT_EQ(Send(EXTENSION_FOLDER_REMOVE, {volume_, PlaceString("a")}, kExtension),
            ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(Send(EXTENSION_FOLDER_REMOVE, {volume_, PlaceString("a\\b")}, kExtension), 0u);
}

}  // namespace
}  // namespace quorvel::test
