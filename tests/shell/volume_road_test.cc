// Requests through the gate against a real mounted volume: the translated
// pointers reach the operations, and their results come back in the caller's
// memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quorvel/quorvel.h"
#include "shell/gate_fixture.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

using VolumeRoad = GateTest;

TEST_F(VolumeRoad, OpenWriteFindAndQueryThroughTheGate) {
  TempDir dir;
  const std::string folder = dir.Host("vol");
  ASSERT_EQ(Send(SLOT_VOLUME_CREATE, {PlaceString(folder), 0xFFFFFFFF}), ERROR_SUCCESS);
  // The volume handle lands at an odd offset: the gate passes an aligned copy.
  const uint32_t volumeAt = next_ + 1;
  next_ += 8;
  ASSERT_EQ(Send(SLOT_VOLUME_MOUNT, {PlaceString(folder), 0xFFFFFFFF, volumeAt}),
            ERROR_SUCCESS);
  const uint32_t volume = WordAt(volumeAt);
  ASSERT_NE(volume, 0u);

  const uint32_t file = PlaceWord(0);
  const uint32_t taken = PlaceWord(0);
  ASSERT_EQ(Send(SLOT_FILE_OPEN, {volume, PlaceString("docs\\a.txt"), OPEN_ACCESS_READWRITE,
                                  ACTION_CREATENEW | ACTION_OPENEXISTING, 0, file, taken}),
            ERROR_SUCCESS);
  ASSERT_NE(WordAt(file), 0u);
  EXPECT_EQ(WordAt(taken), 1u);

  const uint32_t done = PlaceWord(0);
  EXPECT_EQ(Send(SLOT_FILE_WRITE, {WordAt(file), Place("hello", 5), 5, done}), ERROR_SUCCESS);
  EXPECT_EQ(WordAt(done), 5u);

  // Slot 23 only on the in-process road.
  const uint32_t size = PlaceWord(0xA5A5A5A5);
  EXPECT_EQ(Send(SLOT_FILE_GET_SIZE, {WordAt(file), size}), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(WordAt(size), 0xA5A5A5A5u);
  const FunctionTable* table = nullptr;
  QuorvelGetFunctionTable(&table);
  uint32_t direct = 0;
  EXPECT_EQ(table->FileGetSize(WordAt(file), &direct), ERROR_SUCCESS);
  EXPECT_EQ(direct, 5u);
  EXPECT_EQ(Send(SLOT_FILE_CLOSE, {WordAt(file)}), ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(dir.Linux("vol/docs/a.txt")), "hello");

  // The EntryInfo that a search fills lives in the caller's memory.
  const uint32_t info = next_;
  next_ += sizeof(EntryInfo);
  const uint32_t find = PlaceWord(0);
  ASSERT_EQ(Send(SLOT_FIND_FIRST, {volume, PlaceString("*"), 0, info, find}), ERROR_SUCCESS);
  EntryInfo found;
  std::memcpy(&found, block_ + info, sizeof found);
  EXPECT_STREQ(found.name, "docs\\a.txt");
  EXPECT_EQ(found.size, 5u);
  EXPECT_EQ(Send(SLOT_FIND_CLOSE, {WordAt(find)}), ERROR_SUCCESS);

  // A read replaces the whole in/out word: the DOS bits, no extra bit.
  const uint32_t attributes = PlaceWord(0xFFFFFFFF);
  EXPECT_EQ(Send(SLOT_NAME_ATTRIBUTES, {volume, PlaceString("docs\\a.txt"), 0, attributes}),
            ERROR_SUCCESS);
  EXPECT_EQ(WordAt(attributes) & ~0x7Fu, 0u);

  VolumeInfo request = {};
  request.size = sizeof(VolumeInfo);
  const uint32_t volumeInfo = Place(&request, sizeof request);
  EXPECT_EQ(Send(SLOT_VOLUME_QUERY_INFO, {volume, volumeInfo}), ERROR_SUCCESS);
  VolumeInfo answer;
  std::memcpy(&answer, block_ + volumeInfo, sizeof answer);
  EXPECT_EQ(answer.refCount, 1u);
  EXPECT_EQ(std::string(answer.root), folder);

  // A path longer than any host path still reaches the operation whole.
  EXPECT_EQ(Send(SLOT_PATH_NOOP, {volume, PlaceString(std::string(1500, 'n')), 0, 0}),
            ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(Send(SLOT_VOLUME_UNMOUNT, {volume}), ERROR_SUCCESS);
  EXPECT_EQ(Send(SLOT_VOLUME_DESTROY, {PlaceString(folder)}), ERROR_SUCCESS);
  EXPECT_FALSE(Exists(dir.Linux("vol")));
}

}  // namespace
}  // namespace quorvel::test
