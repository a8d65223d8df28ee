// Both roads of the daemon, over the library's typed client
// (quorvel/client.hpp): in process, each call goes straight to the
// operation and extension tables; through a device server, each is one
// request, I/O-control code 2 for the 24 operations and code 3 for the
// extension ones, with the client laying out its shared region.
#include <utility>
#include <vector>

#include "quorvel/client.hpp"
#include "road.h"

namespace quorvel::fuse {
namespace {

class ClientRoad final : public Road {
 public:
  explicit ClientRoad(std::unique_ptr<Client> client) : c_(std::move(client)) {}

  // A server that does not serve the extension gate answers it with
  // ERROR_INVALID_FUNCTION; every other answer (a volume handle of 0 is
  // refused as invalid) shows the gate is there.
  uint32_t ProbeExtensionGate() {
    EntryInfo info{};
    uint32_t cookie = 0;
    const uint32_t result = c_->FolderList(0, "", cookie, info);
    return result == ERROR_INVALID_FUNCTION ? result : ERROR_SUCCESS;
  }

  uint32_t VolumeMount(const std::string& folder, uint32_t* volume) override {
    return c_->VolumeMount(folder, *volume);
  }
  uint32_t VolumeUnmount(uint32_t volume) override { return c_->VolumeUnmount(volume); }
  uint32_t VolumeQueryInfo(uint32_t volume, VolumeInfo* info) override {
    return c_->VolumeQueryInfo(volume, *info);
  }
  uint32_t FileOpen(uint32_t volume, const std::string& path, uint32_t mode, uint32_t action,
                    uint32_t attributes, uint32_t* file) override {
    uint32_t taken = 0;
    return c_->FileOpen(volume, path, mode, action, attributes, *file, taken);
  }
  uint32_t FileClose(uint32_t file) override { return c_->FileClose(file); }
  uint32_t FileSeek(uint32_t file, int32_t offset, uint32_t method) override {
    return c_->FileSeek(file, offset, method);
  }
  uint32_t FileQueryInfo(uint32_t file, EntryInfo* info) override {
    return c_->FileQueryInfo(file, *info);
  }
  uint32_t FileGetPosition(uint32_t file, uint32_t* position) override {
    return c_->FileGetPosition(file, *position);
  }
  uint32_t FileRead(uint32_t file, void* buffer, uint32_t count, uint32_t* done) override {
    return c_->FileRead(file, buffer, count, *done);
  }
  uint32_t FileWrite(uint32_t file, const void* buffer, uint32_t count,
                     uint32_t* done) override {
    return c_->FileWrite(file, buffer, count, *done);
  }
  uint32_t NameRename(uint32_t volume, const std::string& from, const std::string& to) override {
    return c_->NameRename(volume, from, to);
  }
  uint32_t NameDelete(uint32_t volume, const std::string& path) override {
    return c_->NameDelete(volume, path);
  }
  uint32_t NameQueryInfo(uint32_t volume, const std::string& path, EntryInfo* info) override {
    return c_->NameQueryInfo(volume, path, *info);
  }
  uint32_t NameAttributes(uint32_t volume, const std::string& path, uint32_t op,
                          uint32_t* attributes) override {
    return c_->NameAttributes(volume, path, op, *attributes);
  }
  uint32_t FolderCreate(uint32_t volume, const std::string& path) override {
    return c_->FolderCreate(volume, path);
  }
  uint32_t FolderRemove(uint32_t volume, const std::string& path) override {
    return c_->FolderRemove(volume, path);
  }
  uint32_t FolderList(uint32_t volume, const std::string& path, uint32_t* cookie,
                      EntryInfo* info) override {
    return c_->FolderList(volume, path, *cookie, *info);
  }
  uint32_t FileSetTimes(uint32_t file, uint64_t lastWrite, uint64_t lastAccess) override {
    return c_->FileSetTimes(file, lastWrite, lastAccess);
  }
  uint32_t FileSetSize(uint32_t file, uint32_t size) override {
    return c_->FileSetSize(file, size);
  }
  uint32_t MaxTransfer() const override { return c_->MaxTransfer(); }

  Road& ReadRoad(size_t i) override {
    return readers_.empty() ? *this : *readers_[i % readers_.size()];
  }
  void AddReadRoad(std::unique_ptr<Road> road) { readers_.push_back(std::move(road)); }

 private:
  std::unique_ptr<Client> c_;
  std::vector<std::unique_ptr<Road>> readers_;
};

// The connections for the extra read handles (see fs_files.cc).
constexpr int kReadConnections = 3;

}  // namespace

std::unique_ptr<Road> OpenLocalRoad() {
  return std::make_unique<ClientRoad>(Client::OpenInProcess());
}

std::unique_ptr<Road> OpenDeviceRoad(const std::string& socketPath, uint32_t* error) {
  std::unique_ptr<Client> client =
      Client::OpenDevice(socketPath.empty() ? nullptr : socketPath.c_str(), 0, error);
  if (!client) return nullptr;
  auto road = std::make_unique<ClientRoad>(std::move(client));
  *error = road->ProbeExtensionGate();
  if (*error != ERROR_SUCCESS) return nullptr;
  // Without one of them the reads share the connections there are.
  for (int i = 0; i < kReadConnections; ++i) {
    uint32_t ignored = 0;
    std::unique_ptr<Client> reader =
        Client::OpenDevice(socketPath.empty() ? nullptr : socketPath.c_str(), 0, &ignored);
    if (!reader) break;
    road->AddReadRoad(std::make_unique<ClientRoad>(std::move(reader)));
  }
  return road;
}

}  // namespace quorvel::fuse
