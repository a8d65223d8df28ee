// The in-process road: each call goes straight to the operation table or
// the extension table of the library linked into the daemon.
#include "road.h"

namespace quorvel::fuse {
namespace {

// Forwards file, folder and volume operations to functions in the same process, turning string
// arguments into C strings and returning each result code unchanged. The constructor fetches two
// tables: the FolderCreate, FolderRemove, FolderList, FileSetTimes and FileSetSize calls go
// through the extension table, the others through the function table. Nothing is copied or staged
// here, and the class takes no lock, so concurrent calls reach the tables concurrently.
class LocalRoad final : public Road {
 public:
  // Both tables are fetched before any operation can run, since the methods use the pointers
  // without checking them.
  LocalRoad() {
    QuorvelGetFunctionTable(&t_);
    QuorvelGetExtensionTable(&x_);
  }

  uint32_t VolumeMount(const std::string& folder, uint32_t* volume) override {
    // The middle argument is the same constant 0 that the device road sends in its mount request.
    return t_->VolumeMount(folder.c_str(), 0, volume);
  }
  uint32_t VolumeUnmount(uint32_t volume) override { return t_->VolumeUnmount(volume); }
  uint32_t VolumeQueryInfo(uint32_t volume, VolumeInfo* info) override {
    return t_->VolumeQueryInfo(volume, info);
  }
  uint32_t FileOpen(uint32_t volume, const std::string& path, uint32_t mode, uint32_t action,
                    uint32_t attributes, uint32_t* file) override {
    // The table function has a second out value that the Road interface does not carry; it lands
    // in this local and is dropped.
    uint32_t taken = 0;
    return t_->FileOpen(volume, path.c_str(), mode, action, attributes, file, &taken);
  }
  uint32_t FileClose(uint32_t file) override { return t_->FileClose(file); }
  uint32_t FileSeek(uint32_t file, int32_t offset, uint32_t method) override {
    return t_->FileSeek(file, offset, method);
  }
  uint32_t FileGetPosition(uint32_t file, uint32_t* position) override {
    return t_->FileGetPosition(file, position);
  }
  uint32_t FileRead(uint32_t file, void* buffer, uint32_t count, uint32_t* done) override {
    // The caller's buffer and done are passed on as they are, with no check of count against
    // MaxTransfer here.
    return t_->FileRead(file, buffer, count, done);
  }
  uint32_t FileWrite(uint32_t file, const void* buffer, uint32_t count,
                     uint32_t* done) override {
    return t_->FileWrite(file, buffer, count, done);
  }
  uint32_t NameRename(uint32_t volume, const std::string& from, const std::string& to) override {
    return t_->NameRename(volume, from.c_str(), to.c_str());
  }
  uint32_t NameDelete(uint32_t volume, const std::string& path) override {
    return t_->NameDelete(volume, path.c_str());
  }
  uint32_t NameQueryInfo(uint32_t volume, const std::string& path, EntryInfo* info) override {
    return t_->NameQueryInfo(volume, path.c_str(), info);
  }
  uint32_t NameAttributes(uint32_t volume, const std::string& path, uint32_t op,
                          uint32_t* attributes) override {
    return t_->NameAttributes(volume, path.c_str(), op, attributes);
  }
  uint32_t FolderCreate(uint32_t volume, const std::string& path) override {
    return x_->FolderCreate(volume, path.c_str());
  }
  uint32_t FolderRemove(uint32_t volume, const std::string& path) override {
    return x_->FolderRemove(volume, path.c_str());
  }
  uint32_t FolderList(uint32_t volume, const std::string& path, uint32_t* cookie,
                      EntryInfo* info) override {
    return x_->FolderList(volume, path.c_str(), cookie, info);
  }
  uint32_t FileSetTimes(uint32_t file, uint64_t lastWrite, uint64_t lastAccess) override {
    return x_->FileSetTimes(file, lastWrite, lastAccess);
  }
  uint32_t FileSetSize(uint32_t file, uint32_t size) override {
    return x_->FileSetSize(file, size);
  }
  // Data goes straight between the caller's buffer and the host file.
  uint32_t MaxTransfer() const override { return 1u << 30; }

 private:
  // Set once by the constructor and not owned: the class has no destructor that releases them.
  const FunctionTable* t_ = nullptr;
  const ExtensionTable* x_ = nullptr;
};

}  // namespace

// There is no error to report, unlike the device road: no connection is opened and no extension
// gate is probed.
std::unique_ptr<Road> OpenLocalRoad() { return std::make_unique<LocalRoad>(); }

}  // namespace quorvel::fuse
