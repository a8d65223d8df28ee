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

// The returned pointer leads into folders_, so it holds only while the caller keeps hold locked;
// once the lock is let go, a Drop or a sweep may erase the listing.
FolderCache::Listing* FolderCache::Get(std::unique_lock<std::mutex>& hold,
                                       const std::string& folder, const std::string& key,
                                       bool fresh, uint32_t* error) {
  // Waiting lets go of the lock, so the map is searched only afterwards. If the awaited reading
  // failed, the woken caller finds nothing kept and makes its own.
  read_.wait(hold, [&] { return reading_.count(key) == 0; });
  auto it = folders_.find(key);
  if (it != folders_.end() && (!fresh || Fresh(it->second))) return &it->second;
  // Read without the lock: other folders' lookups need not wait for it.
  reading_.insert(key);
  hold.unlock();
  std::vector<EntryInfo> entries;
  *error = reader_(folder, &entries);
  hold.lock();
  // The mark goes before the error is looked at; left behind by a failed reading, it would block
  // every later Get for this key.
  reading_.erase(key);
  read_.notify_all();
  if (*error != ERROR_SUCCESS) return nullptr;
  // Only stale listings go, so the map can grow past the limit while all are fresh. The sweep runs
  // before the new listing is stored and may erase this key's old one, which the next step then
  // makes anew.
  if (folders_.size() > kSweepAbove) {
    for (auto at = folders_.begin(); at != folders_.end();) {
      at = Fresh(at->second) ? std::next(at) : folders_.erase(at);
    }
  }
  Listing& listing = folders_[key];
  listing.read = Clock::now();
  listing.entries = std::move(entries);
  listing.place.clear();
  listing.place.reserve(listing.entries.size());
  for (size_t i = 0; i < listing.entries.size(); ++i) {
    // When two entries fold to the same name, emplace keeps the first one's place; the later one
    // is still visited but not found by name.
    listing.place.emplace(Folded(listing.entries[i].name), i);
  }
  return &listing;
}

EntryInfo* FolderCache::Entry(Listing& listing, const std::string& name) {
  auto found = listing.place.find(Folded(name));
  return found == listing.place.end() ? nullptr : &listing.entries[found->second];
}

uint32_t FolderCache::Find(const std::string& folder, const std::string& name,
                           EntryInfo* entry) {
  std::unique_lock<std::mutex> hold(lock_);
  uint32_t error = ERROR_SUCCESS;
  Listing* listing = Get(hold, folder, Folded(folder), /*fresh=*/true, &error);
  if (listing == nullptr) return error;
  const EntryInfo* found = Entry(*listing, name);
  if (found == nullptr) return ERROR_FILE_NOT_FOUND;
  *entry = *found;
  return ERROR_SUCCESS;
}

bool FolderCache::Peek(const std::string& folder, const std::string& name, EntryInfo* entry) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = folders_.find(Folded(folder));
  if (it == folders_.end()) return false;
  const EntryInfo* found = Entry(it->second, name);
  if (found == nullptr) return false;
  *entry = *found;
  return true;
}

// visit runs with lock_ held and the mutex is not recursive, so it must not call back into this
// cache.
uint32_t FolderCache::Visit(const std::string& folder, size_t place, const Visitor& visit) {
  std::unique_lock<std::mutex> hold(lock_);
  uint32_t error = ERROR_SUCCESS;
  // A resumed readdir accepts a stale listing because a new reading would renumber the places:
  // with entries a, b, c and b removed, c stays at place 2, but a new reading could put it at 1.
  Listing* listing = Get(hold, folder, Folded(folder), /*fresh=*/place == 0, &error);
  if (listing == nullptr) return error;
  for (size_t i = place; i < listing->entries.size(); ++i) {
    if (listing->entries[i].name[0] == '\0') continue;
    if (!visit(i, listing->entries[i])) break;
  }
  return ERROR_SUCCESS;
}

size_t FolderCache::Warm(const std::string& folder) {
  const std::string key = Folded(folder);
  std::unique_lock<std::mutex> hold(lock_);
  // Without this check Get would wait for the other reading to end.
  if (reading_.count(key) != 0) return 0;
  auto it = folders_.find(key);
  if (it != folders_.end() && Fresh(it->second)) return 0;
  uint32_t error = ERROR_SUCCESS;
  const Listing* listing = Get(hold, folder, key, /*fresh=*/true, &error);
  return listing == nullptr ? 0 : listing->entries.size();
}

void FolderCache::Put(const std::string& folder, const EntryInfo& entry) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = folders_.find(Folded(folder));
  // Nothing needs recording for a folder not kept, since its next lookup reads it whole.
  if (it == folders_.end()) return;
  Listing& listing = it->second;
  EntryInfo* known = Entry(listing, entry.name);
  if (known != nullptr) {
    *known = entry;
    return;
  }
  // A name removed earlier has lost its index row, so adding it again appends it at the end and
  // leaves its old gap empty.
  listing.place.emplace(Folded(entry.name), listing.entries.size());
  listing.entries.push_back(entry);
}

void FolderCache::Change(const std::string& folder, const std::string& name,
                         const std::function<void(EntryInfo*)>& change) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = folders_.find(Folded(folder));
  if (it == folders_.end()) return;
  EntryInfo* known = Entry(it->second, name);
  // change runs under lock_ and must leave the name alone, as the index is keyed by it.
  if (known != nullptr) change(known);
}

void FolderCache::Remove(const std::string& folder, const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = folders_.find(Folded(folder));
  if (it == folders_.end()) return;
  auto found = it->second.place.find(Folded(name));
  if (found == it->second.place.end()) return;
  // Erasing the element instead would shift all later entries away from their indexed places.
  it->second.entries[found->second].name[0] = '\0';
  it->second.place.erase(found);
}

void FolderCache::Drop(const std::string& folder) {
  std::lock_guard<std::mutex> hold(lock_);
  folders_.erase(Folded(folder));
}

void FolderCache::DropBelow(const std::string& folder) {
  const std::string key = Folded(folder);
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = folders_.begin(); it != folders_.end();) {
    // The backslash test keeps siblings out: for key "a\b", "a\b\c" goes but "a\bc" stays. An
    // empty key, the volume's top, drops everything.
    const bool below = it->first == key || key.empty() ||
                       (it->first.size() > key.size() && it->first.compare(0, key.size(), key) == 0 &&
                        it->first[key.size()] == '\\');
    it = below ? folders_.erase(it) : std::next(it);
  }
}

}  // namespace quorvel::fuse
