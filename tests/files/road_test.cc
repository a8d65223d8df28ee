// The road of one request, end to end: an application makes a volume,
// creates docs\a.txt in it although it has no docs folder, writes and reads it back, deletes it and
// finds it again in the recycle folder. The same scenario runs once through
// I/O-control code 2, with every path, buffer and out value in one caller
// memory block and the address words as offsets into it, and once through
// the operation table.
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quorvel/quorvel.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

// The operations the road uses, as one kind of caller reaches them.
class Road {
 public:
  virtual ~Road() = default;
  virtual uint32_t Create(const std::string& folder) = 0;
  virtual uint32_t Mount(const std::string& folder, uint32_t* volume) = 0;
  virtual uint32_t Unmount(uint32_t volume) = 0;
  virtual uint32_t Open(uint32_t volume, const char* path, uint32_t action, uint32_t* file,
                        uint32_t* taken) = 0;
  virtual uint32_t Write(uint32_t file, const std::string& data, uint32_t* done) = 0;
  virtual uint32_t Position(uint32_t file, uint32_t* position) = 0;
  virtual uint32_t Seek(uint32_t file, int32_t offset, uint32_t method) = 0;
  virtual uint32_t Read(uint32_t file, uint32_t count, std::string* data) = 0;
  virtual uint32_t Close(uint32_t file) = 0;
  virtual uint32_t Delete(uint32_t volume, const char* path) = 0;
  virtual uint32_t DeletedKb(uint32_t volume, uint32_t* kb) = 0;
  // A search's results are read from the EntryInfo that FindFirst named.
  virtual uint32_t FindFirst(uint32_t volume, const char* pattern, uint32_t* find) = 0;
  virtual uint32_t FindNext(uint32_t find) = 0;
  virtual uint32_t FindClose(uint32_t find) = 0;
  virtual std::string FoundName() = 0;
};

class TableRoad : public Road {
 public:
  TableRoad() { EXPECT_EQ(QuorvelGetFunctionTable(&t_), QUORVEL_INTERFACE_VERSION); }

  uint32_t Create(const std::string& folder) override {
    return t_->VolumeCreate(folder.c_str(), 0);
  }
  uint32_t Mount(const std::string& folder, uint32_t* volume) override {
    return t_->VolumeMount(folder.c_str(), 0, volume);
  }
  uint32_t Unmount(uint32_t volume) override { return t_->VolumeUnmount(volume); }
  uint32_t Open(uint32_t volume, const char* path, uint32_t action, uint32_t* file,
                uint32_t* taken) override {
    return t_->FileOpen(volume, path, OPEN_ACCESS_READWRITE, action, FILE_ATTRIBUTE_ARCHIVE, file,
                        taken);
  }
  uint32_t Write(uint32_t file, const std::string& data, uint32_t* done) override {
    return t_->FileWrite(file, data.data(), static_cast<uint32_t>(data.size()), done);
  }
  uint32_t Position(uint32_t file, uint32_t* position) override {
    return t_->FileGetPosition(file, position);
  }
  uint32_t Seek(uint32_t file, int32_t offset, uint32_t method) override {
    return t_->FileSeek(file, offset, method);
  }
  uint32_t Read(uint32_t file, uint32_t count, std::string* data) override {
    data->assign(count, '\0');
    uint32_t done = 0;
    uint32_t result = t_->FileRead(file, data->data(), count, &done);
    data->resize(done);
    return result;
  }
  uint32_t Close(uint32_t file) override { return t_->FileClose(file); }
  uint32_t Delete(uint32_t volume, const char* path) override {
    return t_->NameDelete(volume, path);
  }
  uint32_t DeletedKb(uint32_t volume, uint32_t* kb) override {
    VolumeInfo info = {};
    info.size = sizeof info;
    uint32_t result = t_->VolumeQueryInfo(volume, &info);
    *kb = info.deletedKb;
    return result;
  }
  uint32_t FindFirst(uint32_t volume, const char* pattern, uint32_t* find) override {
    return t_->FindFirst(volume, pattern, 0, &entry_, find);
  }
  uint32_t FindNext(uint32_t find) override { return t_->FindNext(find); }
  uint32_t FindClose(uint32_t find) override { return t_->FindClose(find); }
  std::string FoundName() override { return entry_.name; }

 private:
  const FunctionTable* t_ = nullptr;
  EntryInfo entry_;
};

class GateRoad : public Road {
 public:
  uint32_t Create(const std::string& folder) override {
    return Send(SLOT_VOLUME_CREATE, {String(folder), 0});
  }
  uint32_t Mount(const std::string& folder, uint32_t* volume) override {
    uint32_t out = Word(0);
    uint32_t result = Send(SLOT_VOLUME_MOUNT, {String(folder), 0, out});
    *volume = WordAt(out);
    return result;
  }
  uint32_t Unmount(uint32_t volume) override { return Send(SLOT_VOLUME_UNMOUNT, {volume}); }
  uint32_t Open(uint32_t volume, const char* path, uint32_t action, uint32_t* file,
                uint32_t* taken) override {
    uint32_t fileOut = Word(0xDEADBEEF);
    uint32_t takenOut = Word(0xDEADBEEF);
    uint32_t result = Send(SLOT_FILE_OPEN, {volume, String(path), OPEN_ACCESS_READWRITE, action,
                                            FILE_ATTRIBUTE_ARCHIVE, fileOut, takenOut});
    *file = WordAt(fileOut);
    *taken = WordAt(takenOut);
    return result;
  }
  uint32_t Write(uint32_t file, const std::string& data, uint32_t* done) override {
    uint32_t buffer = Place(data.data(), static_cast<uint32_t>(data.size()));
    uint32_t doneOut = Word(0xDEADBEEF);
    uint32_t count = static_cast<uint32_t>(data.size());
    uint32_t result = Send(SLOT_FILE_WRITE, {file, buffer, count, doneOut});
    *done = WordAt(doneOut);
    return result;
  }
  uint32_t Position(uint32_t file, uint32_t* position) override {
    uint32_t out = Word(0xDEADBEEF);
    uint32_t result = Send(SLOT_FILE_GET_POSITION, {file, out});
    *position = WordAt(out);
    return result;
  }
  uint32_t Seek(uint32_t file, int32_t offset, uint32_t method) override {
    return Send(SLOT_FILE_SEEK, {file, static_cast<uint32_t>(offset), method});
  }
  uint32_t Read(uint32_t file, uint32_t count, std::string* data) override {
    uint32_t buffer = Place(nullptr, count);
    uint32_t doneOut = Word(0xDEADBEEF);
    uint32_t result = Send(SLOT_FILE_READ, {file, buffer, count, doneOut});
    data->assign(reinterpret_cast<const char*>(block_.get() + buffer), WordAt(doneOut));
    return result;
  }
  uint32_t Close(uint32_t file) override { return Send(SLOT_FILE_CLOSE, {file}); }
  uint32_t Delete(uint32_t volume, const char* path) override {
    return Send(SLOT_NAME_DELETE, {volume, String(path)});
  }
  uint32_t DeletedKb(uint32_t volume, uint32_t* kb) override {
    VolumeInfo info = {};
    info.size = sizeof info;
    uint32_t at = Place(&info, sizeof info);
    uint32_t result = Send(SLOT_VOLUME_QUERY_INFO, {volume, at});
    std::memcpy(&info, block_.get() + at, sizeof info);
    *kb = info.deletedKb;
    return result;
  }
  uint32_t FindFirst(uint32_t volume, const char* pattern, uint32_t* find) override {
    entry_ = Place(nullptr, sizeof(EntryInfo));
    uint32_t out = Word(0xDEADBEEF);
    uint32_t result = Send(SLOT_FIND_FIRST, {volume, String(pattern), 0, entry_, out});
    *find = WordAt(out);
    return result;
  }
  uint32_t FindNext(uint32_t find) override { return Send(SLOT_FIND_NEXT, {find}); }
  uint32_t FindClose(uint32_t find) override { return Send(SLOT_FIND_CLOSE, {find}); }
  std::string FoundName() override {
    return reinterpret_cast<const char*>(block_.get() + entry_ + offsetof(EntryInfo, name));
  }

 private:
  static constexpr uint32_t kSize = 1 << 16;

  // Copies bytes (zeros without data) to the next free offset of the block,
  // never 0, the null word; the road needs less than the block holds.
  uint32_t Place(const void* data, uint32_t bytes) {
    const uint32_t at = next_;
    EXPECT_LE(uint64_t{at} + bytes, kSize);
    if (data != nullptr) std::memcpy(block_.get() + at, data, bytes);
    next_ += (bytes + 7) & ~7u;
    return at;
  }
  uint32_t String(const std::string& s) {
    return Place(s.c_str(), static_cast<uint32_t>(s.size() + 1));
  }
  uint32_t Word(uint32_t value) { return Place(&value, 4); }
  uint32_t WordAt(uint32_t offset) const {
    uint32_t value;
    std::memcpy(&value, block_.get() + offset, 4);
    return value;
  }

  uint32_t Send(uint32_t index, std::initializer_list<uint32_t> args) {
    uint32_t request[8] = {index};
    uint32_t words = 1;
    for (uint32_t arg : args) request[words++] = arg;
    DiocParams params = {};
    params.ioControlCode = 2;
    params.inBuffer = request;
    params.inBytes = words * 4;
    params.callerMemory = &memory_;
    return QuorvelIoControl(&params);
  }

  std::unique_ptr<unsigned char[]> block_{new unsigned char[kSize]()};
  CallerMemory memory_{block_.get(), kSize};
  uint32_t next_ = 16;
  uint32_t entry_ = 0;
};

class RoadTest : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<Road> road_ = GetParam() ? std::unique_ptr<Road>(new GateRoad)
                                           : std::unique_ptr<Road>(new TableRoad);
  TempDir dir_;
};

TEST_P(RoadTest, CreateWriteReadDeleteAndFindInTheRecycleFolder) {
  Road& road = *road_;
  ASSERT_EQ(road.Create(dir_.host_path()), 0u);
  uint32_t volume = 0;
  ASSERT_EQ(road.Mount(dir_.host_path(), &volume), 0u);

  uint32_t file = 0;
  uint32_t taken = 0;
  ASSERT_EQ(road.Open(volume, "docs\\a.txt", 0x11, &file, &taken), 0u);
  EXPECT_NE(file, 0u);
  EXPECT_EQ(taken, 1u);
  EXPECT_TRUE(Exists(dir_.Linux("docs/a.txt")));

  std::string payload;
  for (int i = 0; i < 2048; ++i) payload += static_cast<char>('a' + i % 23);
  uint32_t done = 0;
  ASSERT_EQ(road.Write(file, payload, &done), 0u);
  EXPECT_EQ(done, 2048u);
  uint32_t position = 0;
  ASSERT_EQ(road.Position(file, &position), 0u);
  EXPECT_EQ(position, 2048u);

  ASSERT_EQ(road.Seek(file, 0, FILE_BEGIN), 0u);
  std::string back;
  ASSERT_EQ(road.Read(file, 4096, &back), 0u);
  EXPECT_EQ(back, payload);
  ASSERT_EQ(road.Close(file), 0u);
  EXPECT_EQ(road.Close(file), ERROR_INVALID_HANDLE);

  ASSERT_EQ(road.Delete(volume, "docs\\a.txt"), 0u);
  EXPECT_FALSE(Exists(dir_.Linux("docs/a.txt")));
  EXPECT_EQ(ReadFile(dir_.Linux("DELETED/docs/a.txt")), payload);
  uint32_t kb = 0;
  ASSERT_EQ(road.DeletedKb(volume, &kb), 0u);
  EXPECT_EQ(kb, 2u);

  uint32_t find = 0;
  ASSERT_EQ(road.FindFirst(volume, "*.*", &find), 0u);
  EXPECT_EQ(road.FoundName(), "DELETED\\docs\\a.txt");
  EXPECT_EQ(road.FindNext(find), ERROR_NO_MORE_FILES);
  EXPECT_EQ(road.FindClose(find), 0u);

  EXPECT_EQ(road.Unmount(volume), 0u);
  EXPECT_EQ(road.Unmount(volume), ERROR_INVALID_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(BothDoors, RoadTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "CallGate" : "Table"; });

}  // namespace
}  // namespace quorvel::test
