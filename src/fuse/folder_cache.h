// The folders' listings as the daemon last read them, for finding names and
// for answering readdir.
//
// A query by name is a search of the name's folder, so its cost grows with
// the folder; a listing costs the same per entry once. So a folder is read
// whole on the first lookup or readdir in it, and lookups, attribute
// requests and readdirs are answered from that reading for the cache time.
// Changes made through the mount are written into the kept listing as they
// are made; changes made by other programs show once the reading is older
// than the cache time. A listing keeps its entries in the volume's order at
// fixed places (a removed one leaves a gap), so that a readdir resumed at a
// place goes on where it stopped while the folder changes under it.
// Thread-safe.
#ifndef QUORVEL_FUSE_FOLDER_CACHE_H
#define QUORVEL_FUSE_FOLDER_CACHE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quorvel/quorvel.h"

namespace quorvel::fuse {

class FolderCache {
 public:
  using Clock = std::chrono::steady_clock;
  // Reads a folder's entries; 0 or the error of reading it.
  using Reader = std::function<uint32_t(const std::string& folder, std::vector<EntryInfo>*)>;
  // Takes the entry at a place of a listing; false to stop.
  using Visitor = std::function<bool(size_t place, const EntryInfo& entry)>;

  FolderCache(Reader reader, double seconds) : reader_(std::move(reader)), keep_(seconds) {}

  // The entry named name (without case) in folder. ERROR_FILE_NOT_FOUND when
  // the folder's listing has no such name, or the error of reading it.
  uint32_t Find(const std::string& folder, const std::string& name, EntryInfo* entry);
  // The same from a kept listing only, however old, without reading the
  // folder; false when none is kept or it has no such name.
  bool Peek(const std::string& folder, const std::string& name, EntryInfo* entry);
  // Hands visit the folder's entries from place on, in order. A listing
  // from the start (place 0) is read again when older than the cache time;
  // one resumed further on goes on in the kept one. 0 or the error of
  // reading the folder.
  uint32_t Visit(const std::string& folder, size_t place, const Visitor& visit);
  // Reads the folder now unless its listing is fresh or being read, for a
  // lookup or readdir that is likely to come; how many entries it read.
  size_t Warm(const std::string& folder);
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
    std::vector<EntryInfo> entries;                 // a removed one has an empty name
    std::unordered_map<std::string, size_t> place;  // folded name -> its place
  };

  bool Fresh(const Listing& listing) const;
  // The kept listing of the folded key, read when missing or (if fresh is
  // asked) stale; null with *error set when it cannot be read. The lock is
  // let go while the folder is read, and a second caller for the same
  // folder waits for that reading instead of making its own.
  Listing* Get(std::unique_lock<std::mutex>& hold, const std::string& folder,
               const std::string& key, bool fresh, uint32_t* error);
  EntryInfo* Entry(Listing& listing, const std::string& name);

  Reader reader_;
  std::chrono::duration<double> keep_;
  std::mutex lock_;
  std::condition_variable read_;  // a reading has ended
  std::unordered_map<std::string, Listing> folders_;  // folded folder path -> listing
  std::unordered_set<std::string> reading_;           // folded paths being read
};

}  // namespace quorvel::fuse

#endif  // QUORVEL_FUSE_FOLDER_CACHE_H
