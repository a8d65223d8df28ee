// The typed client on the in-process road: each method is one direct call of
// the operation table, with the caller's own memory.
//
// A search writes each result into the EntryInfo that its FindFirst named,
// on every later FindNext, so that record must outlive the FindFirst call:
// each search gets one on the heap, kept in a process-wide map until its
// FindClose succeeds. The map is process-wide because handles are: a search
// begun through one Client may be continued or closed through another.
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "quorvel/client.hpp"

namespace quorvel {
namespace {

class SearchRecords {
 public:
  bool Keep(uint32_t find, std::shared_ptr<EntryInfo> entry) {
    std::lock_guard<std::mutex> hold(lock_);
    try {
      entries_[find] = std::move(entry);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  // Null for a search this process did not begin through a Client. A holder
  // keeps the record alive across a FindClose on another thread.
  std::shared_ptr<EntryInfo> Find(uint32_t find) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = entries_.find(find);
    return it == entries_.end() ? nullptr : it->second;
  }
  void Forget(uint32_t find) {
    std::lock_guard<std::mutex> hold(lock_);
    entries_.erase(find);
  }

 private:
  std::mutex lock_;
  std::map<uint32_t, std::shared_ptr<EntryInfo>> entries_;
};

SearchRecords& Searches() {
  static SearchRecords* searches = new SearchRecords;  // lives as long as the handles
  return *searches;
}

class InProcessClient final : public Client {
 public:
  InProcessClient() {
    QuorvelGetFunctionTable(&t_);
    QuorvelGetExtensionTable(&x_);
  }

  uint32_t VolumeMount(const std::string& folder, uint32_t& volume) override {
    return t_->VolumeMount(folder.c_str(), 0, &volume);
  }
  uint32_t VolumeUnmount(uint32_t volume) override { return t_->VolumeUnmount(volume); }
  uint32_t FileOpen(uint32_t volume, const std::string& path, uint32_t mode, uint32_t action,
                    uint32_t attributes, uint32_t& file, uint32_t& actionTaken) override {
    return t_->FileOpen(volume, path.c_str(), mode, action, attributes, &file, &actionTaken);
  }
  uint32_t FileClose(uint32_t file) override { return t_->FileClose(file); }
  uint32_t FileSeek(uint32_t file, int32_t offset, uint32_t method) override {
    return t_->FileSeek(file, offset, method);
  }
  uint32_t FileGetPosition(uint32_t file, uint32_t& position) override {
    return t_->FileGetPosition(file, &position);
  }
  uint32_t FileRead(uint32_t file, void* buffer, uint32_t count, uint32_t& done) override {
    return t_->FileRead(file, buffer, count, &done);
  }
  uint32_t FileWrite(uint32_t file, const void* buffer, uint32_t count,
                     uint32_t& done) override {
    return t_->FileWrite(file, buffer, count, &done);
  }
  uint32_t NameRename(uint32_t volume, const std::string& oldPath,
                      const std::string& newPath) override {
    return t_->NameRename(volume, oldPath.c_str(), newPath.c_str());
  }
  uint32_t NameDelete(uint32_t volume, const std::string& path) override {
    return t_->NameDelete(volume, path.c_str());
  }

  // find is 0 after a failure that left no search.
  uint32_t FindFirst(uint32_t volume, const std::string& pattern, uint32_t attributes,
                     EntryInfo& info, uint32_t& find) override {
    std::shared_ptr<EntryInfo> entry;
    try {
      entry = std::make_shared<EntryInfo>();
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    uint32_t handle = 0;
    const uint32_t result = t_->FindFirst(volume, pattern.c_str(), attributes, entry.get(), &handle);
    // A live handle writes into entry on every FindNext, so entry must stay
    // for as long as the handle does; a search that cannot keep it is ended.
    if (handle != 0 && !Searches().Keep(handle, entry)) {
      t_->FindClose(handle);
      find = 0;
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    find = handle;
    if (result == ERROR_SUCCESS) info = *entry;
    return result;
  }
  uint32_t FindNext(uint32_t find, EntryInfo& info) override {
    const std::shared_ptr<EntryInfo> entry = Searches().Find(find);
    const uint32_t result = t_->FindNext(find);
    if (result == ERROR_SUCCESS && entry != nullptr) info = *entry;
    return result;
  }
  uint32_t FindClose(uint32_t find) override {
    const uint32_t result = t_->FindClose(find);
    if (result == ERROR_SUCCESS || result == ERROR_INVALID_HANDLE) Searches().Forget(find);
    return result;
  }

  uint32_t NameQueryInfo(uint32_t volume, const std::string& path, EntryInfo& info) override {
    return t_->NameQueryInfo(volume, path.c_str(), &info);
  }
  uint32_t FileQueryInfo(uint32_t file, EntryInfo& info) override {
    return t_->FileQueryInfo(file, &info);
  }
  uint32_t NameAttributes(uint32_t volume, const std::string& path, uint32_t op,
                          uint32_t& attributes) override {
    return t_->NameAttributes(volume, path.c_str(), op, &attributes);
  }
  uint32_t PathNoop(uint32_t volume, const std::string& path) override {
    return t_->PathNoop(volume, path.c_str(), 0, 0);
  }
  uint32_t VolumeQueryInfo(uint32_t volume, VolumeInfo& info) override {
    return t_->VolumeQueryInfo(volume, &info);
  }
  uint32_t VolumeCreate(const std::string& folder) override {
    return t_->VolumeCreate(folder.c_str(), 0);
  }
  uint32_t VolumeDestroy(const std::string& folder) override {
    return t_->VolumeDestroy(folder.c_str());
  }
  uint32_t FileGetSize(uint32_t file, uint32_t& size) override {
    return t_->FileGetSize(file, &size);
  }
  uint32_t FolderCreate(uint32_t volume, const std::string& path) override {
    return x_->FolderCreate(volume, path.c_str());
  }
  uint32_t FolderRemove(uint32_t volume, const std::string& path) override {
    return x_->FolderRemove(volume, path.c_str());
  }
  uint32_t FolderList(uint32_t volume, const std::string& path, uint32_t& cookie,
                      EntryInfo& info) override {
    return x_->FolderList(volume, path.c_str(), &cookie, &info);
  }
  uint32_t FileSetTimes(uint32_t file, uint64_t lastWrite, uint64_t lastAccess) override {
    return x_->FileSetTimes(file, lastWrite, lastAccess);
  }
  uint32_t FileSetSize(uint32_t file, uint32_t size) override {
    return x_->FileSetSize(file, size);
  }

  // The operations take the caller's buffer as it is: no limit but the
  // 32-bit count.
  uint32_t MaxTransfer() const override { return UINT32_MAX; }
  bool IsDevice() const override { return false; }

 private:
  const FunctionTable* t_ = nullptr;
  const ExtensionTable* x_ = nullptr;
};

}  // namespace

std::unique_ptr<Client> Client::OpenInProcess() {
  return std::unique_ptr<Client>(new (std::nothrow) InProcessClient);
}

}  // namespace quorvel
