// The device road: every operation is one request to a device server,
// I/O-control code 2 for the 24 operations and code 3 for the extension
// operations, with the request bytes an in-process caller would send and
// address words being offsets into the connection's shared region.
//
// The region's layout:
//
//   offset   size    use
//        0     64    unused (offset 0 is the null pointer)
//       64     64    out words of the current request
//      128    384    the EntryInfo or VolumeInfo of the current request
//      512   7680    the paths of the current request
//     8192   rest    the data of FileRead and FileWrite
//
// One connection answers one request at a time, so calls are serialised
// here; out values and records are copied in before a request and out
// after it.
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "road.h"
#include "quorvel/device.h"

namespace quorvel::fuse {
namespace {

// Packs file, folder and volume operations into short word arrays, sends them to a server over one
// open device and brings the results back. A public method takes lock_, places its paths or data
// in the shared region, calls Gate directly or through WithWord or WithRecord, and copies results
// out before the lock drops. The region has no per-call part, so nothing in it may be relied on
// once the lock is released. OpenDeviceRoad opens the device, gives it to a DeviceRoad and hands
// the road out once the extension probe has passed.
constexpr int32_t kCallGate = 2;
constexpr int32_t kExtensionGate = QUORVEL_IOCTL_EXTENSION_GATE;
constexpr uint32_t kWordsAt = 64;
constexpr uint32_t kRecordAt = 128;
constexpr uint32_t kPathsAt = 512;
constexpr uint32_t kTransferAt = 8192;

// The record area is 512 - 128 = 384 bytes; a larger VolumeInfo would run into the paths.
static_assert(sizeof(VolumeInfo) <= kPathsAt - kRecordAt);

class DeviceRoad final : public Road {
 public:
  explicit DeviceRoad(QuorvelDevice* device) : device_(device) {
    // Assigned in the body because size_ is declared after base_: in an initialiser list, the
    // later size_ = 0 would wipe the size just stored.
    base_ = static_cast<unsigned char*>(QuorvelDeviceMemory(device, &size_));
  }
  // The road owns the device from construction on, so base_ is good for as long as the road lives.
  ~DeviceRoad() override { QuorvelDeviceClose(device_); }

  // Whether the server serves code 3: an extension call on no volume is
  // refused as a bad handle by a server that has the gate, and as an
  // unknown code by one that has not.
  uint32_t ProbeExtensionGate() {
    EntryInfo info{};
    uint32_t cookie = 0;
    // FolderList takes lock_ itself and the mutex is not recursive, so the probe must run without
    // holding it.
    const uint32_t result = FolderList(0, "", &cookie, &info);
    return result == ERROR_INVALID_FUNCTION ? result : ERROR_SUCCESS;
  }

  uint32_t VolumeMount(const std::string& folder, uint32_t* volume) override {
    std::lock_guard<std::mutex> hold(lock_);
    uint32_t at;
    if (!PlacePath(folder, kPathsAt, &at)) return ERROR_FILENAME_EXCED_RANGE;
    // WithWord sends the caller's *volume as the starting value of word 0, so it must be
    // initialised before the call.
    return WithWord(kCallGate, SLOT_VOLUME_MOUNT, {at, 0, Word(0)}, volume);
  }
  uint32_t VolumeUnmount(uint32_t volume) override {
    std::lock_guard<std::mutex> hold(lock_);
    return Gate(kCallGate, SLOT_VOLUME_UNMOUNT, {volume});
  }
  uint32_t VolumeQueryInfo(uint32_t volume, VolumeInfo* info) override {
    std::lock_guard<std::mutex> hold(lock_);
    return WithRecord(kCallGate, SLOT_VOLUME_QUERY_INFO, {volume, kRecordAt}, info);
  }
  uint32_t FileOpen(uint32_t volume, const std::string& path, uint32_t mode, uint32_t action,
                    uint32_t attributes, uint32_t* file) override {
    std::lock_guard<std::mutex> hold(lock_);
    uint32_t at;
    if (!PlacePath(path, kPathsAt, &at)) return ERROR_FILENAME_EXCED_RANGE;
    // The operation has a second out word. It starts at 0 in word 1, clear of the file handle in
    // word 0, and is not read back.
    SetWord(1, 0);
    return WithWord(kCallGate, SLOT_FILE_OPEN,
                    {volume, at, mode, action, attributes, Word(0), Word(1)}, file);
  }
  uint32_t FileClose(uint32_t file) override {
    std::lock_guard<std::mutex> hold(lock_);
    return Gate(kCallGate, SLOT_FILE_CLOSE, {file});
  }
  uint32_t FileSeek(uint32_t file, int32_t offset, uint32_t method) override {
    std::lock_guard<std::mutex> hold(lock_);
    // The signed offset travels as its two's complement bits: -1 is sent as 0xFFFFFFFF.
    return Gate(kCallGate, SLOT_FILE_SEEK, {file, static_cast<uint32_t>(offset), method});
  }
  uint32_t FileGetPosition(uint32_t file, uint32_t* position) override {
    std::lock_guard<std::mutex> hold(lock_);
    return WithWord(kCallGate, SLOT_FILE_GET_POSITION, {file, Word(0)}, position);
  }
  uint32_t FileRead(uint32_t file, void* buffer, uint32_t count, uint32_t* done) override {
    // Checked before locking, since size_ does not change after construction. A refused call
    // leaves *done untouched.
    if (count > MaxTransfer()) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(lock_);
    *done = 0;
    const uint32_t result =
        WithWord(kCallGate, SLOT_FILE_READ, {file, kTransferAt, count, Word(0)}, done);
    // The count comes from the server, so it is capped before it sizes the copy: 600 reported for
    // a 512-byte request becomes 512, which keeps the copy inside buffer.
    if (*done > count) *done = count;
    // Runs whatever the result, so bytes reported along with an error still reach the caller.
    if (*done > 0) std::memcpy(buffer, base_ + kTransferAt, *done);
    return result;
  }
  uint32_t FileWrite(uint32_t file, const void* buffer, uint32_t count,
                     uint32_t* done) override {
    if (count > MaxTransfer()) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(lock_);
    // The data must be in the region before the request goes out, and under the lock, or another
    // call could overwrite it.
    if (count > 0) std::memcpy(base_ + kTransferAt, buffer, count);
    *done = 0;
    return WithWord(kCallGate, SLOT_FILE_WRITE, {file, kTransferAt, count, Word(0)}, done);
  }
  uint32_t NameRename(uint32_t volume, const std::string& from, const std::string& to) override {
    std::lock_guard<std::mutex> hold(lock_);
    uint32_t fromAt, toAt;
    // Both paths share one area, the second right after the first one's NUL: a 3-character from at
    // 512 puts to at 516. The order matters, as fromAt is set by the first PlacePath.
    if (!PlacePath(from, kPathsAt, &fromAt) ||
        !PlacePath(to, fromAt + static_cast<uint32_t>(from.size()) + 1, &toAt)) {
      return ERROR_FILENAME_EXCED_RANGE;
    }
    return Gate(kCallGate, SLOT_NAME_RENAME, {volume, fromAt, toAt});
  }
  uint32_t NameDelete(uint32_t volume, const std::string& path) override {
    std::lock_guard<std::mutex> hold(lock_);
    uint32_t at;
    if (!PlacePath(path, kPathsAt, &at)) return ERROR_FILENAME_EXCED_RANGE;
    return Gate(kCallGate, SLOT_NAME_DELETE, {volume, at});
  }
  uint32_t NameQueryInfo(uint32_t volume, const std::string& path, EntryInfo* info) override {
    std::lock_guard<std::mutex> hold(lock_);
    uint32_t at;
    if (!PlacePath(path, kPathsAt, &at)) return ERROR_FILENAME_EXCED_RANGE;
    return WithRecord(kCallGate, SLOT_NAME_QUERY_INFO, {volume, at, kRecordAt}, info);
  }
  uint32_t NameAttributes(uint32_t volume, const std::string& path, uint32_t op,
                          uint32_t* attributes) override {
    std::lock_guard<std::mutex> hold(lock_);
    uint32_t at;
    if (!PlacePath(path, kPathsAt, &at)) return ERROR_FILENAME_EXCED_RANGE;
    return WithWord(kCallGate, SLOT_NAME_ATTRIBUTES, {volume, at, op, Word(0)}, attributes);
  }

  uint32_t FolderCreate(uint32_t volume, const std::string& path) override {
    std::lock_guard<std::mutex> hold(lock_);
    uint32_t at;
    if (!PlacePath(path, kPathsAt, &at)) return ERROR_FILENAME_EXCED_RANGE;
    return Gate(kExtensionGate, EXTENSION_FOLDER_CREATE, {volume, at});
  }
  uint32_t FolderRemove(uint32_t volume, const std::string& path) override {
    std::lock_guard<std::mutex> hold(lock_);
    uint32_t at;
    if (!PlacePath(path, kPathsAt, &at)) return ERROR_FILENAME_EXCED_RANGE;
    return Gate(kExtensionGate, EXTENSION_FOLDER_REMOVE, {volume, at});
  }
  uint32_t FolderList(uint32_t volume, const std::string& path, uint32_t* cookie,
                      EntryInfo* info) override {
    std::lock_guard<std::mutex> hold(lock_);
    uint32_t at;
    if (!PlacePath(path, kPathsAt, &at)) return ERROR_FILENAME_EXCED_RANGE;
    // This call has two results, the cookie in word 0 and the record, so the record is copied by
    // hand around WithWord.
    std::memcpy(base_ + kRecordAt, info, sizeof *info);
    const uint32_t result = WithWord(kExtensionGate, EXTENSION_FOLDER_LIST,
                                     {volume, at, Word(0), kRecordAt}, cookie);
    std::memcpy(info, base_ + kRecordAt, sizeof *info);
    return result;
  }
  uint32_t FileSetTimes(uint32_t file, uint64_t lastWrite, uint64_t lastAccess) override {
    std::lock_guard<std::mutex> hold(lock_);
    // Each 64-bit time takes two words, low half first: 0x100000002 is sent as 2, then 1.
    return Gate(kExtensionGate, EXTENSION_FILE_SET_TIMES,
                {file, Low(lastWrite), High(lastWrite), Low(lastAccess), High(lastAccess)});
  }
  uint32_t FileSetSize(uint32_t file, uint32_t size) override {
    std::lock_guard<std::mutex> hold(lock_);
    return Gate(kExtensionGate, EXTENSION_FILE_SET_SIZE, {file, size});
  }

  // What remains of the region after the fixed areas; FileRead and FileWrite refuse a larger
  // count.
  uint32_t MaxTransfer() const override { return size_ - kTransferAt; }

 private:
  // Gives a region offset, not a pointer: Word(0) is 64 and Word(1) is 68. The area holds 16
  // words.
  static uint32_t Word(int i) { return kWordsAt + 4 * i; }
  static uint32_t Low(uint64_t v) { return static_cast<uint32_t>(v); }
  static uint32_t High(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

  void SetWord(int i, uint32_t value) { std::memcpy(base_ + Word(i), &value, 4); }
  uint32_t GetWord(int i) const {
    uint32_t value;
    std::memcpy(&value, base_ + Word(i), 4);
    return value;
  }

  // Copies a NUL-terminated path to offset at, inside the paths area.
  bool PlacePath(const std::string& path, uint32_t at, uint32_t* placed) {
    // The NUL counts too: at offset 512 a path of 7679 characters ends exactly at 8192 and fits,
    // while 7680 is refused. On refusal neither the region nor *placed changes.
    if (at + path.size() + 1 > kTransferAt) return false;
    std::memcpy(base_ + at, path.c_str(), path.size() + 1);
    *placed = at;
    return true;
  }

  uint32_t Gate(int32_t code, uint32_t slot, std::initializer_list<uint32_t> words) {
    // Room for the slot and seven argument words, which FileOpen fills completely (32 bytes). An
    // operation with more words needs a larger array. Callers hold lock_.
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

  // A request whose one out value is word 0.
  uint32_t WithWord(int32_t code, uint32_t slot, std::initializer_list<uint32_t> words,
                    uint32_t* value) {
    // The value goes in first and comes back even when the request fails, so a server that leaves
    // word 0 alone leaves the caller's value as it was.
    SetWord(0, *value);
    const uint32_t result = Gate(code, slot, words);
    *value = GetWord(0);
    return result;
  }

  // Copies the record as raw bytes both ways, so Record must be trivially copyable. The words
  // passed must name kRecordAt, because the copies use that offset whatever the request says.
  template <class Record>
  uint32_t WithRecord(int32_t code, uint32_t slot, std::initializer_list<uint32_t> words,
                      Record* record) {
    std::memcpy(base_ + kRecordAt, record, sizeof *record);
    const uint32_t result = Gate(code, slot, words);
    std::memcpy(record, base_ + kRecordAt, sizeof *record);
    return result;
  }

  QuorvelDevice* device_;
  unsigned char* base_ = nullptr;
  uint32_t size_ = 0;
  // Guards the shared region as well as the device, from the first byte placed to the last result
  // copied out.
  std::mutex lock_;
};

}  // namespace

std::unique_ptr<Road> OpenDeviceRoad(const std::string& socketPath, uint32_t transferBytes,
                                     uint32_t* error) {
  // The fixed areas come on top of the requested transfer size: 65536 transfer bytes ask for a
  // region of 73728.
  QuorvelDevice* device = QuorvelDeviceOpen(socketPath.empty() ? nullptr : socketPath.c_str(),
                                            kTransferAt + transferBytes, error);
  if (device == nullptr) return nullptr;
  // From here the road closes the device, so the early return after a failed probe needs no
  // cleanup.
  auto road = std::make_unique<DeviceRoad>(device);
  *error = road->ProbeExtensionGate();
  if (*error != ERROR_SUCCESS) return nullptr;
  return road;
}

}  // namespace quorvel::fuse
