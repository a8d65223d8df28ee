// The typed client on the device road: each method places its paths, out
// values, records and data in the connection's shared region and sends one
// I/O-control code 2 request, whose bytes are those an in-process caller
// would send, address words being offsets into the region.
//
// The region's layout:
//
//   offset   size              use
//        0   64                unused (offset 0 is the null pointer)
//       64   16                out words of the current request
//      128   292               the EntryInfo or VolumeInfo of the current
//                              request
//      512   kSearches x 292   one EntryInfo per open search, written by
//                              the server on every FindNext until FindClose
//   kTransferAt  the rest      the data of FileRead and FileWrite, or the
//                              paths of the current request
//
// Out values and records are copied in before a request and back after it,
// so the caller sees exactly what an operation writing into its own memory
// would leave there.
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorvel/client.hpp"
#include "quorvel/device.h"

namespace quorvel {
namespace {

constexpr uint32_t kWordsAt = 64;
constexpr uint32_t kRecordAt = 128;
constexpr uint32_t kSearchesAt = 512;
constexpr uint32_t kSearches = 1024;
constexpr uint32_t kEntryBytes = sizeof(EntryInfo);
constexpr uint32_t kPage = 4096;
constexpr uint32_t kTransferAt =
    (kSearchesAt + kSearches * kEntryBytes + kPage - 1) / kPage * kPage;
constexpr uint32_t kDefaultMemory = kTransferAt + (1u << 20);

static_assert(sizeof(VolumeInfo) <= kSearchesAt - kRecordAt);

class DeviceClient final : public Client {
 public:
  DeviceClient(QuorvelDevice* device) : device_(device) {
    base_ = static_cast<unsigned char*>(QuorvelDeviceMemory(device, &size_));
    searchInUse_.assign(kSearches, false);
  }
  ~DeviceClient() override { QuorvelDeviceClose(device_); }

  uint32_t VolumeMount(const std::string& folder, uint32_t& volume) override {
    std::lock_guard<std::mutex> hold(lock_);
    uint32_t at;
    if (!PlacePaths(folder, nullptr, &at, nullptr)) return ERROR_FILENAME_EXCED_RANGE;
    return GateWithWord(SLOT_VOLUME_MOUNT, {at, 0, Word(0)}, volume);
  }
  uint32_t VolumeUnmount(uint32_t volume) override {
    std::lock_guard<std::mutex> hold(lock_);
    return Gate(SLOT_VOLUME_UNMOUNT, {volume});
  }
  uint32_t FileOpen(uint32_t volume, const std::string& path, uint32_t mode, uint32_t action,
                    uint32_t attributes, uint32_t& file, uint32_t& actionTaken) override {
    std::lock_guard<std::mutex> hold(lock_);
    uint32_t at;
    if (!PlacePaths(path, nullptr, &at, nullptr)) return ERROR_FILENAME_EXCED_RANGE;
    SetWord(0, file);
    SetWord(1, actionTaken);
    const uint32_t result =
        Gate(SLOT_FILE_OPEN, {volume, at, mode, action, attributes, Word(0), Word(1)});
    file = GetWord(0);
    actionTaken = GetWord(1);
    return result;
  }
  uint32_t FileClose(uint32_t file) override {
    std::lock_guard<std::mutex> hold(lock_);
    return Gate(SLOT_FILE_CLOSE, {file});
  }
  uint32_t FileSeek(uint32_t file, int32_t offset, uint32_t method) override {
    std::lock_guard<std::mutex> hold(lock_);
    return Gate(SLOT_FILE_SEEK, {file, static_cast<uint32_t>(offset), method});
  }
  uint32_t FileGetPosition(uint32_t file, uint32_t& position) override {
    std::lock_guard<std::mutex> hold(lock_);
    return GateWithWord(SLOT_FILE_GET_POSITION, {file, Word(0)}, position);
  }
  uint32_t FileRead(uint32_t file, void* buffer, uint32_t count, uint32_t& done) override {
    if (count > MaxTransfer()) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(lock_);
    const uint32_t result =
        GateWithWord(SLOT_FILE_READ, {file, kTransferAt, count, Word(0)}, done);
    const uint32_t filled = done < count ? done : count;
    if (filled > 0) std::memcpy(buffer, base_ + kTransferAt, filled);
    return result;
  }
  uint32_t FileWrite(uint32_t file, const void* buffer, uint32_t count,
                     uint32_t& done) override {
    if (count > MaxTransfer()) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(lock_);
    if (count > 0) std::memcpy(base_ + kTransferAt, buffer, count);
    return GateWithWord(SLOT_FILE_WRITE, {file, kTransferAt, count, Word(0)}, done);
  }
  uint32_t NameRename(uint32_t volume, const std::string& oldPath,
                      const std::string& newPath) override {
    std::lock_guard<std::mutex> hold(lock_);
    uint32_t from, to;
    if (!PlacePaths(oldPath, &newPath, &from, &to)) return ERROR_FILENAME_EXCED_RANGE;
    return Gate(SLOT_NAME_RENAME, {volume, from, to});
  }
  uint32_t NameDelete(uint32_t volume, const std::string& path) override {
    std::lock_guard<std::mutex> hold(lock_);
    uint32_t at;
    if (!PlacePaths(path, nullptr, &at, nullptr)) return ERROR_FILENAME_EXCED_RANGE;
    return Gate(SLOT_NAME_DELETE, {volume, at});
  }

  // find is 0 after a failure that left no search.
  uint32_t FindFirst(uint32_t volume, const std::string& pattern, uint32_t attributes,
                     EntryInfo& info, uint32_t& find) override {
    std::lock_guard<std::mutex> hold(lock_);
    uint32_t at;
    if (!PlacePaths(pattern, nullptr, &at, nullptr)) return ERROR_FILENAME_EXCED_RANGE;
    uint32_t slot;
    if (!FreeSearch(&slot)) return ERROR_TOO_MANY_OPEN_FILES;
    SetWord(0, 0);
    const uint32_t result =
        Gate(SLOT_FIND_FIRST, {volume, at, attributes, SearchAt(slot), Word(0)});
    find = GetWord(0);
    // A live handle writes into the slot on every FindNext, so the slot is
    // taken for as long as the handle lives, whatever FindFirst returned.
    if (find != 0 && !TakeSearch(find, slot)) {
      Gate(SLOT_FIND_CLOSE, {find});
      find = 0;
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (result == ERROR_SUCCESS) std::memcpy(&info, base_ + SearchAt(slot), kEntryBytes);
    return result;
  }
  // A search begun through another connection writes into that connection's
  // region; info is then left as it is.
  uint32_t FindNext(uint32_t find, EntryInfo& info) override {
    std::lock_guard<std::mutex> hold(lock_);
    const uint32_t result = Gate(SLOT_FIND_NEXT, {find});
    auto it = searches_.find(find);
    if (result == ERROR_SUCCESS && it != searches_.end()) {
      std::memcpy(&info, base_ + SearchAt(it->second), kEntryBytes);
    }
    return result;
  }
  uint32_t FindClose(uint32_t find) override {
    std::lock_guard<std::mutex> hold(lock_);
    const uint32_t result = Gate(SLOT_FIND_CLOSE, {find});
    // An unknown handle (closed through another connection, say) writes
    // nowhere any more either.
    if (result == ERROR_SUCCESS || result == ERROR_INVALID_HANDLE) ReleaseSearch(find);
    return result;
  }

  uint32_t NameQueryInfo(uint32_t volume, const std::string& path, EntryInfo& info) override {
    std::lock_guard<std::mutex> hold(lock_);
    uint32_t at;
    if (!PlacePaths(path, nullptr, &at, nullptr)) return ERROR_FILENAME_EXCED_RANGE;
    return GateWithRecord(SLOT_NAME_QUERY_INFO, {volume, at, kRecordAt}, info);
  }
  uint32_t FileQueryInfo(uint32_t file, EntryInfo& info) override {
    std::lock_guard<std::mutex> hold(lock_);
    return GateWithRecord(SLOT_FILE_QUERY_INFO, {file, kRecordAt}, info);
  }
  uint32_t NameAttributes(uint32_t volume, const std::string& path, uint32_t op,
                          uint32_t& attributes) override {
    std::lock_guard<std::mutex> hold(lock_);
    uint32_t at;
    if (!PlacePaths(path, nullptr, &at, nullptr)) return ERROR_FILENAME_EXCED_RANGE;
    return GateWithWord(SLOT_NAME_ATTRIBUTES, {volume, at, op, Word(0)}, attributes);
  }
  uint32_t PathNoop(uint32_t volume, const std::string& path) override {
    std::lock_guard<std::mutex> hold(lock_);
    uint32_t at;
    if (!PlacePaths(path, nullptr, &at, nullptr)) return ERROR_FILENAME_EXCED_RANGE;
    return Gate(SLOT_PATH_NOOP, {volume, at, 0, 0});
  }
  uint32_t VolumeQueryInfo(uint32_t volume, VolumeInfo& info) override {
    std::lock_guard<std::mutex> hold(lock_);
    return GateWithRecord(SLOT_VOLUME_QUERY_INFO, {volume, kRecordAt}, info);
  }
  uint32_t VolumeCreate(const std::string& folder) override {
    std::lock_guard<std::mutex> hold(lock_);
    uint32_t at;
    if (!PlacePaths(folder, nullptr, &at, nullptr)) return ERROR_FILENAME_EXCED_RANGE;
    return Gate(SLOT_VOLUME_CREATE, {at, 0});
  }
  uint32_t VolumeDestroy(const std::string& folder) override {
    std::lock_guard<std::mutex> hold(lock_);
    uint32_t at;
    if (!PlacePaths(folder, nullptr, &at, nullptr)) return ERROR_FILENAME_EXCED_RANGE;
    return Gate(SLOT_VOLUME_DESTROY, {at});
  }
  // The gate refuses slot 23; the request is sent all the same, so that the
  // answer is the device's own.
  uint32_t FileGetSize(uint32_t file, uint32_t& size) override {
    std::lock_guard<std::mutex> hold(lock_);
    return GateWithWord(SLOT_FILE_GET_SIZE, {file, Word(0)}, size);
  }

  uint32_t FolderCreate(uint32_t volume, const std::string& path) override {
    return ExtensionOnPath(EXTENSION_FOLDER_CREATE, volume, path);
  }
  uint32_t FolderRemove(uint32_t volume, const std::string& path) override {
    return ExtensionOnPath(EXTENSION_FOLDER_REMOVE, volume, path);
  }
  uint32_t FolderList(uint32_t volume, const std::string& path, uint32_t& cookie,
                      EntryInfo& info) override {
    std::lock_guard<std::mutex> hold(lock_);
    uint32_t at;
    if (!PlacePaths(path, nullptr, &at, nullptr)) return ERROR_FILENAME_EXCED_RANGE;
    SetWord(0, cookie);
    std::memcpy(base_ + kRecordAt, &info, sizeof info);
    const uint32_t result = Gate(EXTENSION_FOLDER_LIST, {volume, at, Word(0), kRecordAt},
                                 QUORVEL_IOCTL_EXTENSION_GATE);
    cookie = GetWord(0);
    std::memcpy(&info, base_ + kRecordAt, sizeof info);
    return result;
  }
  uint32_t FileSetTimes(uint32_t file, uint64_t lastWrite, uint64_t lastAccess) override {
    std::lock_guard<std::mutex> hold(lock_);
    return Gate(EXTENSION_FILE_SET_TIMES,
                {file, static_cast<uint32_t>(lastWrite), static_cast<uint32_t>(lastWrite >> 32),
                 static_cast<uint32_t>(lastAccess), static_cast<uint32_t>(lastAccess >> 32)},
                QUORVEL_IOCTL_EXTENSION_GATE);
  }
  uint32_t FileSetSize(uint32_t file, uint32_t size) override {
    std::lock_guard<std::mutex> hold(lock_);
    return Gate(EXTENSION_FILE_SET_SIZE, {file, size}, QUORVEL_IOCTL_EXTENSION_GATE);
  }

  uint32_t MaxTransfer() const override { return size_ - kTransferAt; }
  bool IsDevice() const override { return true; }

 private:
  static uint32_t Word(int i) { return kWordsAt + 4 * i; }
  static uint32_t SearchAt(uint32_t slot) { return kSearchesAt + slot * kEntryBytes; }

  void SetWord(int i, uint32_t value) { std::memcpy(base_ + Word(i), &value, 4); }
  uint32_t GetWord(int i) const {
    uint32_t value;
    std::memcpy(&value, base_ + Word(i), 4);
    return value;
  }

  // Copies one or two NUL-terminated paths into the transfer area.
  bool PlacePaths(const std::string& first, const std::string* second, uint32_t* firstAt,
                  uint32_t* secondAt) {
    const uint64_t need = first.size() + 1 + (second != nullptr ? second->size() + 1 : 0);
    if (need > MaxTransfer()) return false;
    *firstAt = kTransferAt;
    std::memcpy(base_ + *firstAt, first.c_str(), first.size() + 1);
    if (second != nullptr) {
      *secondAt = *firstAt + static_cast<uint32_t>(first.size()) + 1;
      std::memcpy(base_ + *secondAt, second->c_str(), second->size() + 1);
    }
    return true;
  }

  // One request to the call gate (code 2), or to the extension gate.
  uint32_t Gate(uint32_t slot, std::initializer_list<uint32_t> words, int32_t code = 2) {
    uint32_t request[8];
    request[0] = slot;
    uint32_t n = 1;
    for (uint32_t word : words) request[n++] = word;
    DiocParams params = {};
    params.ioControlCode = code;
    params.inBuffer = request;
    params.inBytes = 4 * n;
    return QuorvelDeviceIoControl(device_, &params);
  }

  // A request whose one out value is word 0: the caller's value goes in
  // first, and what the operation left there comes back.
  uint32_t GateWithWord(uint32_t slot, std::initializer_list<uint32_t> words, uint32_t& value) {
    SetWord(0, value);
    const uint32_t result = Gate(slot, words);
    value = GetWord(0);
    return result;
  }

  // The same for a request that fills the record at kRecordAt.
  template <class Record>
  uint32_t GateWithRecord(uint32_t slot, std::initializer_list<uint32_t> words, Record& record) {
    std::memcpy(base_ + kRecordAt, &record, sizeof record);
    const uint32_t result = Gate(slot, words);
    std::memcpy(&record, base_ + kRecordAt, sizeof record);
    return result;
  }

  uint32_t ExtensionOnPath(uint32_t slot, uint32_t volume, const std::string& path) {
    std::lock_guard<std::mutex> hold(lock_);
    uint32_t at;
    if (!PlacePaths(path, nullptr, &at, nullptr)) return ERROR_FILENAME_EXCED_RANGE;
    return Gate(slot, {volume, at}, QUORVEL_IOCTL_EXTENSION_GATE);
  }

  bool FreeSearch(uint32_t* slot) {
    for (uint32_t i = 0; i < kSearches; ++i) {
      const uint32_t s = (nextSearch_ + i) % kSearches;
      if (!searchInUse_[s]) {
        *slot = s;
        return true;
      }
    }
    return false;
  }
  bool TakeSearch(uint32_t find, uint32_t slot) {
    try {
      searches_[find] = slot;
    } catch (const std::bad_alloc&) {
      return false;
    }
    searchInUse_[slot] = true;
    nextSearch_ = (slot + 1) % kSearches;
    return true;
  }
  void ReleaseSearch(uint32_t find) {
    auto it = searches_.find(find);
    if (it == searches_.end()) return;
    searchInUse_[it->second] = false;
    searches_.erase(it);
  }

  QuorvelDevice* device_;
  unsigned char* base_ = nullptr;
  uint32_t size_ = 0;
  std::mutex lock_;
  std::unordered_map<uint32_t, uint32_t> searches_;  // find handle -> slot
  std::vector<bool> searchInUse_;
  uint32_t nextSearch_ = 0;
};

}  // namespace

std::unique_ptr<Client> Client::OpenDevice(const char* socketPath, uint32_t memoryBytes,
                                           uint32_t* error) {
  uint32_t ignored;
  if (error == nullptr) error = &ignored;
  if (memoryBytes == 0) memoryBytes = kDefaultMemory;
  if (memoryBytes <= kTransferAt) {
    *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  QuorvelDevice* device = QuorvelDeviceOpen(socketPath, memoryBytes, error);
  if (device == nullptr) return nullptr;
  try {
    return std::make_unique<DeviceClient>(device);
  } catch (const std::bad_alloc&) {
    QuorvelDeviceClose(device);
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
}

}  // namespace quorvel
