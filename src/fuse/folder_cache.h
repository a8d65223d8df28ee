// The folders' listings as the daemon last read them, for finding names.
//
// A query by name is a search of the name's folder, so its cost grows with
// the folder; a listing costs the same per entry once. So a folder is read
// whole on the first lookup in it, and lookups and attribute requests are
// answered from that reading for as long as the kernel itself keeps names
// and attributes (the mount's cache time). Changes made through the mount
// are written into the kept listing as they are made; changes made by other
// programs show once the reading is older than the cache time. Thread-safe.
#ifndef QUORVEL_FUSE_FOLDER_CACHE_H
#define QUORVEL_FUSE_FOLDER_CACHE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorvel/quorvel.h"

namespace quorvel::fuse {

class FolderCache {
 public:
  using Clock = std::chrono::steady_clock;
  // Reads a folder's entries; 0 or the error of reading it.
  using Reader = std::function<uint32_t(const std::string& folder, std::vector<EntryInfo>*)>;

  FolderCache(Reader reader, double seconds) : reader_(std::move(reader)), keep_(seconds) {}

  // The entry named name (without case) in folder. ERROR_FILE_NOT_FOUND when
  // the folder's listing has no such name, or the error of reading it.
  uint32_t Find(const std::string& folder, const std::string& name, EntryInfo* entry);
  // A listing just read, to keep.
  void Keep(const std::string& folder, const std::vector<EntryInfo>& entries);
  // Changes made through the mount: an entry added or replaced, changed in
  // place (when known), or removed; every listing at or below a folder
  // dropped.
  void Put(const std::string& folder, const EntryInfo& entry);
  void Change(const std::string& folder, const std::string& name,
              const std::function<void(EntryInfo*)>& change);
  void Remove(const std::string& folder, const std::string& name);
  void DropBelow(const std::string& folder);
  void Drop(const std::string& folder);

 private:
  struct Listing {
    Clock::time_point read;
    std::unordered_map<std::string, EntryInfo> entries;  // folded name -> entry
  };

  bool Fresh(const Listing& listing) const;
  void KeepLocked(const std::string& key, const std::vector<EntryInfo>& entries);

  Reader reader_;
  std::chrono::duration<double> keep_;
  std::mutex lock_;
  std::unordered_map<std::string, Listing> folders_;  // folded folder path -> listing
};

}  // namespace quorvel::fuse

#endif  // QUORVEL_FUSE_FOLDER_CACHE_H
