// The name cache: one inotify instance for the process, and one watch and
// one listing per kept directory, all under one mutex, found by inode and
// by watch through hash tables and dropped least recently used first when
// their names pass the memory budget. Events are read before every answer
// from a listing; a lookup in a directory that is not kept makes no OS call.
#include "host/name_cache.h"

#include <errno.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/statfs.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "host/os_calls.h"
#include "quorvel/quorvel.h"
#include "text/strings.h"

namespace quorvel {
namespace {

// What the listings may hold in all; a directory whose listing alone would
// pass it is read each time.
constexpr size_t kBudget = size_t{64} << 20;

// What one name costs a listing beside its text: the string, its inode,
// the hash node, the bucket and the allocator's header.
constexpr size_t kPerName = 80;

// A name's share of the budget: its text lives in the string up to 15
// bytes, and in an allocation of its own beyond.
size_t NameBytes(std::string_view name) {
  return kPerName + (name.size() > 15 ? name.size() + 17 : 0);
}

// No event that the kernel may report for the entries themselves (IN_ATTRIB
// among them): a directory watched for one of those has every read, write,
// open and close of a file in it call up to the watch, on a reference count
// of the directory that all of them share.
constexpr uint32_t kWatched = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Names compared as StrNICmp compares them: a-z folded, nothing else.
struct FoldedHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) h = (h ^ ToUpper(c)) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};

struct FoldedEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (ToUpper(static_cast<unsigned char>(a[i])) != ToUpper(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  }
};

// An entry's inode where the listing cannot tell it (the kernel's events
// name no inode).
constexpr ino_t kUnknownInode = 0;

// One kept directory: every name in it, once per spelling, with the inode
// its reading gave the name.
struct Listing {
  Listing(const struct stat& st, int watch, bool chains)
      : device(st.st_dev), inode(st.st_ino), mode(st.st_mode), owner(st.st_uid),
        group(st.st_gid), watch(watch), chains(chains) {}

  // Whether the directory st describes is this one, with the rights it was
  // read with.
  bool Describes(const struct stat& st) const {
    return st.st_mode == mode && st.st_uid == owner && st.st_gid == group;
  }

  dev_t device;
  ino_t inode;
  mode_t mode;
  uid_t owner;
  gid_t group;
  int watch;
  // Whether an entry's inode is the one its stat gives, so that the listing
  // of a folder below is found from it (not so where readdir's inode
  // numbers differ, as for overlays and subvolumes).
  bool chains;
  size_t bytes = 0;  // the names' share of the budget
  std::unordered_multimap<std::string, ino_t, FoldedHash, FoldedEqual> names;

  // Adds name; false when it was there already (listed twice, or moved
  // over an existing name).
  bool Add(std::string_view name, ino_t entry) {
    auto [first, last] = names.equal_range(name);
    for (auto it = first; it != last; ++it) {
      if (it->first == name) {
        if (it->second != entry) it->second = kUnknownInode;
        return false;
      }
    }
    names.emplace(name, entry);
    bytes += NameBytes(name);
    return true;
  }

  void Remove(std::string_view name) {
    auto [first, last] = names.equal_range(name);
    for (auto it = first; it != last; ++it) {
      if (it->first == name) {
        names.erase(it);
        bytes -= NameBytes(name);
        return;
      }
    }
  }
};

struct InodeKey {
  dev_t device;
  ino_t inode;
  bool operator==(const InodeKey&) const = default;
};

struct InodeHash {
  size_t operator()(const InodeKey& key) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(key.inode) * 0x9E3779B97F4A7C15ull ^
                                 static_cast<uint64_t>(key.device));
  }
};

using Listings = std::list<Listing>;

struct Cache {
  std::mutex mutex;
  int inotify = -1;  // opened at the first listing
  Listings listings;  // the most recently used first
  std::unordered_map<InodeKey, Listings::iterator, InodeHash> byInode;
  std::unordered_map<int, Listings::iterator> byWatch;
  size_t bytes = 0;  // the listings' share of the budget
  uint64_t applied = 0;  // events applied so far (NameCacheEpoch)
};

Cache& TheCache();

// A forked child shares the parent's inotify instance, whose events are the
// parent's to read: the child forgets it and keeps nothing. The descriptor
// stays open in the child (close-on-exec ends it), since closing it would
// go through the call table, whose armed fault and its lock the child
// inherits from a moment of the parent's.
void LockForFork() { TheCache().mutex.lock(); }
void UnlockInParent() { TheCache().mutex.unlock(); }
void ForgetInChild() {
  Cache& cache = TheCache();
  cache.inotify = -1;
  cache.byInode.clear();
  cache.byWatch.clear();
  cache.listings.clear();
  cache.mutex.unlock();
}

Cache& TheCache() {
  static Cache* cache = [] {
    Cache* fresh = new Cache;  // never destroyed: names may be looked up at exit
    os::AtFork(LockForFork, UnlockInParent, ForgetInChild);
    return fresh;
  }();
  return *cache;
}

// Drops one listing; its watch too unless the kernel has removed it.
void Drop(Cache& cache, Listings::iterator listing, bool removeWatch) {
  if (removeWatch) os::InotifyRmWatch(cache.inotify, listing->watch);
  cache.byInode.erase(InodeKey{listing->device, listing->inode});
  cache.byWatch.erase(listing->watch);
  cache.bytes -= listing->bytes;
  cache.listings.erase(listing);
}

void DropAll(Cache& cache) {
  while (!cache.listings.empty()) Drop(cache, std::prev(cache.listings.end()), true);
}

Listing* ByInode(Cache& cache, dev_t device, ino_t inode) {
  auto found = cache.byInode.find(InodeKey{device, inode});
  return found == cache.byInode.end() ? nullptr : &*found->second;
}

Listing* ByInode(Cache& cache, const struct stat& directory) {
  return ByInode(cache, directory.st_dev, directory.st_ino);
}

// Makes the listing of the directory the most recently used.
void Touch(Cache& cache, dev_t device, ino_t inode) {
  auto found = cache.byInode.find(InodeKey{device, inode});
  if (found != cache.byInode.end()) {
    cache.listings.splice(cache.listings.begin(), cache.listings, found->second);
  }
}

void Touch(Cache& cache, const struct stat& directory) {
  Touch(cache, directory.st_dev, directory.st_ino);
}

// Drops the listings used least lately until the rest fit the budget.
void FitBudget(Cache& cache) {
  while (cache.bytes > kBudget && !cache.listings.empty()) {
    Drop(cache, std::prev(cache.listings.end()), true);
  }
}

void Apply(Cache& cache, const struct inotify_event& event) {
  ++cache.applied;
  if (event.mask & IN_Q_OVERFLOW) {
    DropAll(cache);  // changes were lost: no listing can be trusted
    return;
  }
  auto found = cache.byWatch.find(event.wd);
  if (found == cache.byWatch.end()) return;
  const Listings::iterator at = found->second;
  Listing* listing = &*at;
  std::string_view name = event.len > 0 ? std::string_view(event.name) : std::string_view();
  if (event.mask & (IN_IGNORED | IN_UNMOUNT)) {
    Drop(cache, at, false);
  } else if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
    Drop(cache, at, true);
  } else if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
    cache.bytes -= listing->bytes;
    const bool added = listing->Add(name, kUnknownInode);
    cache.bytes += listing->bytes;
    // A move onto a name that is there replaced it, or exchanged the two
    // (whose events then move the other name away and back): the events
    // alone cannot tell which, a reading can.
    if (!added && (event.mask & IN_MOVED_TO)) Drop(cache, at, true);
  } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
    cache.bytes -= listing->bytes;
    listing->Remove(name);
    cache.bytes += listing->bytes;
  }
}

// Applies every event queued so far. When they cannot be read, nothing
// kept can be trusted any more.
void Drain(Cache& cache) {
  alignas(struct inotify_event) char buffer[16 * 1024];
  for (;;) {
    ssize_t n = os::Read(cache.inotify, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN) DropAll(cache);
      return;
    }
    for (ssize_t offset = 0; offset < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
      Apply(cache, *event);
      offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
    // A read takes every queued event that fits; with room left for the
    // largest one, the queue was empty.
    if (static_cast<size_t>(n) + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof buffer) return;
  }
}

// How far the listing of a directory of a file system can be trusted.
enum class Trust { kNone, kNames, kNamesAndInodes };

// kNone unless every change of the file system at fd passes through this
// kernel; kNamesAndInodes where readdir gives each entry its stat's inode.
Trust FileSystemTrust(int fd) {
  struct statfs fs;
  if (os::Fstatfs(fd, &fs) != 0) return Trust::kNone;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return Trust::kNamesAndInodes;
    case BTRFS_SUPER_MAGIC:  // a subvolume's entry gives its root's number
    case OVERLAYFS_SUPER_MAGIC:  // an entry may give its lower layer's
      return Trust::kNames;
    default:
      return Trust::kNone;
  }
}

bool MatchesFolded(const char* entry, const char* name, uint32_t length) {
  return StrNICmp(entry, name, length) == 0 && entry[length] == '\0';
}

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Sets a watch on the directory open at fd, the inode itself rather than
// what its path names by now. The watch number, or -1. When the kernel
// allows no more watches, the listings used least lately give theirs up.
int Watch(Cache& cache, int fd) {
  if (cache.inotify < 0) {
    cache.inotify = os::InotifyInit1(IN_NONBLOCK | IN_CLOEXEC);
    if (cache.inotify < 0) return -1;
  }
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  for (;;) {
    int watch = os::InotifyAddWatch(cache.inotify, self, kWatched);
    if (watch >= 0 || errno != ENOSPC || cache.listings.empty()) return watch;
    Drop(cache, std::prev(cache.listings.end()), true);
  }
}

}  // namespace

bool NameCacheWants(const struct stat& directory) { return S_ISDIR(directory.st_mode); }

bool NameCacheLookup(const struct stat& directory, char* name, uint32_t length,
                     NameMatches* matches) {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> guard(cache.mutex);
  // Events wait in their queue until a kept directory is asked about, so
  // lookups elsewhere make no OS call.
  if (ByInode(cache, directory) == nullptr) return false;
  try {
    Drain(cache);
    FitBudget(cache);
    if (Listing* listing = ByInode(cache, directory)) {
      // The directory's rights decide whether it can be read at all.
      if (!listing->Describes(directory)) {
        Drop(cache, cache.byInode.at(InodeKey{directory.st_dev, directory.st_ino}), true);
        return false;
      }
      Touch(cache, directory);
      const std::string_view key(name, length);
      auto [first, last] = listing->names.equal_range(key);
      *matches = NameMatches{};
      for (auto it = first; it != last; ++it) {
        ++matches->folded;
        if (it->first == key) matches->exact = true;
      }
      if (matches->folded == 1) std::memcpy(name, first->first.data(), length);
      return true;
    }
  } catch (...) {
    DropAll(cache);  // out of memory while applying changes
  }
  return false;
}

Respelled NameCacheRespell(dev_t device, ino_t inode, char* path, uint32_t length,
                           ino_t* folder) {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> guard(cache.mutex);
  char spelled[kLongestRespelled];
  if (length >= sizeof spelled || ByInode(cache, device, inode) == nullptr) {
    return Respelled::kUnknown;
  }
  try {
    Drain(cache);
    FitBudget(cache);
    std::memcpy(spelled, path, length);
    for (uint32_t begin = 0;;) {
      Listing* listing = ByInode(cache, device, inode);
      if (listing == nullptr) return Respelled::kUnknown;
      Touch(cache, device, inode);
      uint32_t stop = begin;
      while (stop < length && spelled[stop] != '/') ++stop;
      const bool last = stop == length;
      const std::string_view key(spelled + begin, stop - begin);
      auto [first, end] = listing->names.equal_range(key);
      const std::pair<const std::string, ino_t>* match = nullptr;
      uint32_t folded = 0;
      for (auto it = first; it != end; ++it) {
        ++folded;
        if (it->first == key) match = &*it;
      }
      if (match == nullptr && folded == 1) match = &*first;
      if (match == nullptr) {
        // Missing on the way is for the walk to explain; of several that
        // fold alike the first read wins, which only a reading tells.
        if (!last || folded != 0) return Respelled::kUnknown;
        std::memcpy(path, spelled, length);
        *folder = inode;
        return Respelled::kLastMissing;
      }
      std::memcpy(spelled + begin, match->first.data(), key.size());
      if (last) {
        std::memcpy(path, spelled, length);
        *folder = inode;
        return Respelled::kFound;
      }
      if (!listing->chains) return Respelled::kUnknown;
      if (match->second == kUnknownInode) return Respelled::kUnlearned;
      inode = match->second;
      begin = stop + 1;
    }
  } catch (...) {
    DropAll(cache);  // out of memory while applying changes
  }
  return Respelled::kUnknown;
}

Guess NameCacheGuess(dev_t device, ino_t inode, const char* path, uint32_t length,
                     uint32_t components) {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> guard(cache.mutex);
  for (uint32_t begin = 0; components > 0; --components) {
    const Listing* listing = ByInode(cache, device, inode);
    if (listing == nullptr) return Guess::kNone;
    uint32_t stop = begin;
    while (stop < length && path[stop] != '/') ++stop;
    const bool last = stop == length;
    const std::string_view key(path + begin, stop - begin);
    auto [first, end] = listing->names.equal_range(key);
    if (first == end) return last ? Guess::kLastMissing : Guess::kNone;
    const std::pair<const std::string, ino_t>* exact = nullptr;
    for (auto it = first; it != end && exact == nullptr; ++it) {
      if (it->first == key) exact = &*it;
    }
    if (exact == nullptr) return Guess::kSpelledOtherwise;
    if (last || !listing->chains || exact->second == kUnknownInode) return Guess::kNone;
    inode = exact->second;
    begin = stop + 1;
  }
  return Guess::kNone;
}

bool NameCacheKeeps(const struct stat& directory) {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> guard(cache.mutex);
  const Listing* listing = ByInode(cache, directory);
  return listing != nullptr && listing->Describes(directory);
}

uint64_t NameCacheEpoch() {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> guard(cache.mutex);
  return cache.applied;
}

bool NameCacheLearn(dev_t device, ino_t directory, const char* name, uint32_t length,
                    ino_t inode, uint64_t epoch) {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> guard(cache.mutex);
  // A change applied since the name was opened may have been this name's:
  // then the inode is no longer known to be its.
  if (cache.applied != epoch) return false;
  Listing* listing = ByInode(cache, device, directory);
  if (listing == nullptr || !listing->chains) return true;
  const std::string_view key(name, length);
  auto [first, last] = listing->names.equal_range(key);
  for (auto it = first; it != last; ++it) {
    if (it->first == key) it->second = inode;
  }
  return true;
}

bool NameCacheFill(DIR* dir, char* name, uint32_t length, uint32_t* result) {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> guard(cache.mutex);
  const int fd = os::DirFd(dir);
  struct stat st;
  if (os::Fstat(fd, &st) != 0) return false;
  const Trust trust = FileSystemTrust(fd);
  if (trust == Trust::kNone) return false;
  const int watch = Watch(cache, fd);
  if (watch < 0) return false;
  // The inode was watched already, under a listing that is out of date.
  if (auto old = cache.byWatch.find(watch); old != cache.byWatch.end()) {
    Drop(cache, old->second, false);
  }

  std::unique_ptr<Listing> listing;
  try {
    listing = std::make_unique<Listing>(st, watch, trust == Trust::kNamesAndInodes);
  } catch (...) {
  }
  bool found = false;
  int error = 0;
  for (;;) {
    struct dirent* entry = os::ReadDir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    if (IsDotOrDotDot(entry->d_name)) continue;
    if (!found && MatchesFolded(entry->d_name, name, length)) {
      std::memcpy(name, entry->d_name, length);
      found = true;
    }
    if (listing) {
      try {
        if (listing->bytes >= kBudget) throw std::bad_alloc();
        // Once per spelling, even if a move makes the reading list it twice.
        listing->Add(entry->d_name, entry->d_ino);
      } catch (...) {
        listing.reset();
      }
    }
    if (!listing && found) break;  // a plain search stops here too
  }
  *result = found ? 0 : error != 0 ? Win32Error(error) : ERROR_FILE_NOT_FOUND;

  // A listing stands in for looking names up in the folder, which takes the
  // right to search it as well as to read it.
  struct stat self;
  const bool searchable = os::FstatAt(fd, ".", &self, AT_SYMLINK_NOFOLLOW) == 0;
  if (!listing || error != 0 || !searchable) {
    os::InotifyRmWatch(cache.inotify, watch);
    return true;
  }
  try {
    cache.listings.push_front(std::move(*listing));
    cache.bytes += cache.listings.front().bytes;
    cache.byInode[InodeKey{st.st_dev, st.st_ino}] = cache.listings.begin();
    cache.byWatch[watch] = cache.listings.begin();
    // What changed while the directory was read is applied now; a name it
    // already had is kept once.
    Drain(cache);
    FitBudget(cache);
  } catch (...) {
    DropAll(cache);
  }
  return true;
}

}  // namespace quorvel
