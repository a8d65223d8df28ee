// A Volume record over a temporary store file, without the registry: the
// record is built by hand with an open store handle and a lock, as a mount
// would leave it. Helpers look at the file straight through Linux, so that
// what the tests see is what is on disk.
#ifndef QUORVEL_TESTS_STORE_STORE_FIXTURE_H
#define QUORVEL_TESTS_STORE_STORE_FIXTURE_H

#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "host/faults.h"
#include "host/host.h"
#include "store/record_cache.h"
#include "store/store_check.h"
#include "store/store_file.h"
#include "store/store_tree.h"
#include "support/temp_dir.h"

namespace quorvel::test {

// A record image as the file holds it.
inline StoreRecord MakeRecord(uint32_t left, uint32_t right = 0, uint32_t parent = 0,
                              uint32_t value = 0, const char* name = "") {
  StoreRecord record{};
  record.left = left;
  record.right = right;
  record.parent = parent;
  record.value = value;
  std::strncpy(record.name, name, sizeof record.name);
  return record;
}

inline std::string Bytes(const StoreRecord& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// A file image of whole records.
inline std::string Image(std::initializer_list<StoreRecord> records) {
  std::string out;
  for (const StoreRecord& record : records) out += Bytes(record);
  return out;
}

// A new store right after its first growth: the list runs headLeft → ... →
// 16 → 0 (headLeft 1: nothing taken yet; 2: record 1 taken).
inline std::string GrownImage(uint32_t headLeft) {
  std::string out = Bytes(MakeRecord(headLeft));
  for (uint32_t i = 1; i <= 16; ++i) out += Bytes(MakeRecord(i == 16 ? 0 : i + 1));
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  // Starts from a new store: one header record of zeros.
  void SetUp() override { Open(std::string(kStoreRecordSize, '\0')); }

  void TearDown() override {
    HostFaultClear();
    RecordCacheIndexing(true);
    Close();
  }

  // Replaces the store with a file holding content and opens it.
  void Open(const std::string& content) {
    Close();
    WriteFile(path(), content);
    uint32_t taken = 0;
    ASSERT_EQ(HostOpen(dir_.Host("$XATTR").c_str(), 2, 0x01, 0x06, &store_, &taken), 0u);
    void* block = MemAlloc(sizeof(Volume) + 1);
    ASSERT_NE(block, nullptr);
    volume_ = new (block) Volume;
    volume_->signature = VOLUME_SIGNATURE;
    volume_->next = nullptr;
    volume_->refCount = 1;
    volume_->store = store_;
    volume_->lock = LockCreate();
    volume_->deletedKb = 0;
    volume_->handle = 0;
    volume_->root[0] = '\0';
  }

  void Close() {
    if (volume_ == nullptr) return;
    HostClose(store_);
    RecordCacheFree(volume_);
    LockDestroy(volume_->lock);
    volume_->~Volume();
    MemFree(volume_);
    volume_ = nullptr;
  }

  std::string path() const { return dir_.Linux("$XATTR"); }
  std::string File() const { return ReadFile(path()); }
  uint32_t Size() const { return static_cast<uint32_t>(File().size()); }

  // Record index as the file holds it (zeros past the end).
  StoreRecord At(uint32_t index) const {
    std::string file = File();
    StoreRecord record{};
    if ((index + 1) * size_t{kStoreRecordSize} <= file.size()) {
      std::memcpy(&record, file.data() + index * size_t{kStoreRecordSize}, sizeof record);
    }
    return record;
  }

  // Overwrites record index in place, behind the store's back.
  void Patch(uint32_t index, const StoreRecord& record) const {
    std::fstream out(path(), std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(index * std::streamoff{kStoreRecordSize});
    out.write(reinterpret_cast<const char*>(&record), sizeof record);
  }

  uint32_t Set(const char* name, uint32_t value) {
    return StoreLookupOrSet(volume_, name, 1, &value);
  }
  // The name's value, or 0xDEADBEEF when the get fails.
  uint32_t Get(const char* name) {
    uint32_t value = 0xDEADBEEF;
    return StoreLookupOrSet(volume_, name, 0, &value) == 0 ? value : 0xDEADBEEF;
  }

  // The tree as text, records by index: "1:M(2:F,3:T)"; "-" for no child.
  // Also checks on the way that each record's parent field is right.
  std::string Shape() const { return Shape(At(0).right, 0, 0); }

  StoreCheckReport Check() const {
    StoreCheckReport report;
    EXPECT_EQ(StoreCheckHandle(store_, &report), 0u);
    return report;
  }

  TempDir dir_;
  HostHandle store_ = 0;
  Volume* volume_ = nullptr;

 private:
  std::string Shape(uint32_t index, uint32_t parent, int depth) const {
    if (index == 0) return "-";
    if (depth > 64) return "...";
    StoreRecord record = At(index);
    EXPECT_EQ(record.parent, parent) << "record " << index;
    std::string out = std::to_string(index) + ":" + record.name;
    if (record.left == 0 && record.right == 0) return out;
    return out + "(" + Shape(record.left, index, depth + 1) + "," +
           Shape(record.right, index, depth + 1) + ")";
  }
};

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_STORE_STORE_FIXTURE_H
