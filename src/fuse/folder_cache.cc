// The kept listings.
#include "folder_cache.h"

#include "volume_names.h"

namespace quorvel::fuse {
namespace {

constexpr size_t kSweepAbove = 4096;  // folders kept before stale ones are let go

}  // namespace

bool FolderCache::Fresh(const Listing& listing) const {
  return Clock::now() - listing.read < keep_;
}

void FolderCache::KeepLocked(const std::string& key, const std::vector<EntryInfo>& entries) {
  if (folders_.size() > kSweepAbove) {
    for (auto it = folders_.begin(); it != folders_.end();) {
      it = Fresh(it->second) ? std::next(it) : folders_.erase(it);
    }
  }
  Listing& listing = folders_[key];
  listing.read = Clock::now();
  listing.entries.clear();
  for (const EntryInfo& entry : entries) listing.entries.emplace(Folded(entry.name), entry);
}

uint32_t FolderCache::Find(const std::string& folder, const std::string& name,
                           EntryInfo* entry) {
  const std::string key = Folded(folder);
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = folders_.find(key);
    if (it != folders_.end() && Fresh(it->second)) {
      auto found = it->second.entries.find(Folded(name));
      if (found == it->second.entries.end()) return ERROR_FILE_NOT_FOUND;
      *entry = found->second;
      return ERROR_SUCCESS;
    }
  }
  // Read outside the lock: other folders' lookups need not wait for it.
  std::vector<EntryInfo> entries;
  const uint32_t result = reader_(folder, &entries);
  if (result != ERROR_SUCCESS) return result;
  std::lock_guard<std::mutex> hold(lock_);
  KeepLocked(key, entries);
  const Listing& listing = folders_[key];
  auto found = listing.entries.find(Folded(name));
  if (found == listing.entries.end()) return ERROR_FILE_NOT_FOUND;
  *entry = found->second;
  return ERROR_SUCCESS;
}

void FolderCache::Keep(const std::string& folder, const std::vector<EntryInfo>& entries) {
  std::lock_guard<std::mutex> hold(lock_);
  KeepLocked(Folded(folder), entries);
}

void FolderCache::Put(const std::string& folder, const EntryInfo& entry) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = folders_.find(Folded(folder));
  if (it != folders_.end()) it->second.entries[Folded(entry.name)] = entry;
}

void FolderCache::Change(const std::string& folder, const std::string& name,
                         const std::function<void(EntryInfo*)>& change) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = folders_.find(Folded(folder));
  if (it == folders_.end()) return;
  auto found = it->second.entries.find(Folded(name));
  if (found != it->second.entries.end()) change(&found->second);
}

void FolderCache::Remove(const std::string& folder, const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = folders_.find(Folded(folder));
  if (it != folders_.end()) it->second.entries.erase(Folded(name));
}

void FolderCache::Drop(const std::string& folder) {
  std::lock_guard<std::mutex> hold(lock_);
  folders_.erase(Folded(folder));
}

void FolderCache::DropBelow(const std::string& folder) {
  const std::string key = Folded(folder);
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = folders_.begin(); it != folders_.end();) {
    const bool below = it->first == key || key.empty() ||
                       (it->first.size() > key.size() && it->first.compare(0, key.size(), key) == 0 &&
                        it->first[key.size()] == '\\');
    it = below ? folders_.erase(it) : std::next(it);
  }
}

}  // namespace quorvel::fuse
