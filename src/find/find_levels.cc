// The directory levels of a search and the loop over them.
//
// find->path always ends with the last component of the caller's pattern;
// what comes before it is the volume-relative directory the top level lists.
// Every level searches with that same last component, so a subdirectory is
// entered only when its own name matches it.
#include "find/find_levels.h"

#include <cstring>
#include <new>
#include <string_view>

#include "host/host_search.h"
#include "store/record_cache.h"
#include "store/store_tree.h"
#include "text/strings.h"

namespace quorvel {
namespace {

// The part of p before its last backslash; empty without one.
std::string_view Dir(std::string_view p) {
  size_t at = p.rfind('\\');
  return at == std::string_view::npos ? std::string_view() : p.substr(0, at);
}

// The part of p after its last backslash; all of p without one.
std::string_view Last(std::string_view p) {
  size_t at = p.rfind('\\');
  return at == std::string_view::npos ? p : p.substr(at + 1);
}

// Writes d, a backslash (none after an empty d or one ending in "\") and x
// into out. False, out untouched, when that needs more than 259 bytes. d and
// x may point into out.
bool Join(std::string_view d, std::string_view x, char* out) {
  size_t separator = (!d.empty() && d.back() != '\\') ? 1 : 0;
  size_t length = d.size() + separator + x.size();
  if (length >= kPathBufferSize) return false;
  // An empty view may have no data at all, which memcpy must not be given.
  char joined[kPathBufferSize];
  if (!d.empty()) std::memcpy(joined, d.data(), d.size());
  if (separator) joined[d.size()] = '\\';
  if (!x.empty()) std::memcpy(joined + d.size() + separator, x.data(), x.size());
  joined[length] = '\0';
  std::memcpy(out, joined, length + 1);
  return true;
}

// A string of at most max bytes before its NUL; empty-handed (false) when
// there is no NUL within them.
bool Bounded(const char* s, size_t max, std::string_view* out) {
  size_t n = 0;
  while (n < max && s[n] != '\0') ++n;
  if (n == max) return false;
  *out = std::string_view(s, n);
  return true;
}

// One FindFirst or FindNext of a search on volume. Its lookups of the extra
// bit share one store call, begun by the first, so that the store file is
// checked for changes made behind the volume once per call, however many
// files the call judges (on a network file system each check is a round
// trip), and not at all by a call that looks nothing up. A search for
// marked files also lets the host pass over unmarked files by name, before
// it describes them: their statx and attribute read would be thrown away.
class Step {
 public:
  Step(FindHandle* find, Volume* volume)
      : find(find), volume(volume), pass_{PassUnmarked, this} {}
  ~Step() {
    if (begun_) RecordCacheEnd(cache_);
  }
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

  // Whether name's stored value has the extra bit: false for no record and
  // for a store that cannot be read.
  bool Marked(const char* name) {
    if (!begun_) {
      cache_ = RecordCacheBegin(volume);
      begun_ = true;
    }
    uint32_t value = 0;
    return StoreLookupOrSet(volume, name, 0, &value) == 0 && (value & 1);
  }

  // What the host searches of this call are given.
  const HostFindPass* pass() const {
    return (find->attributes & QUORVEL_ATTRIBUTE_EXTRA) ? &pass_ : nullptr;
  }

  FindHandle* const find;
  Volume* const volume;

 private:
  // An entry of the level being listed that TakeEntry would skip as a
  // file: a name too long to deliver, or one not marked.
  static bool PassUnmarked(void* context, const char* name) {
    Step* step = static_cast<Step*>(context);
    char path[kPathBufferSize];
    return !Join(Dir(step->find->path), name, path) || !step->Marked(path);
  }

  HostFindPass pass_;
  RecordCache* cache_ = nullptr;  // the outer store call's, once begun_
  bool begun_ = false;
};

// Puts a new level for pattern on the stack and starts its host search into
// found. See StartSearch for the results.
uint32_t OpenLevel(Step* step, const char* pattern, HostFound* found) {
  FindHandle* find = step->find;
  Volume* volume = step->volume;
  void* block = MemAlloc(sizeof(FindLevel));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  find->stack = new (block) FindLevel{find->stack, nullptr};
  StrCopy(find->path, pattern);
  char hostPath[kPathBufferSize];
  uint32_t r = ResolvePath(volume, find->path, hostPath, kPathBufferSize);
  if (r != 0) return r;
  uint32_t hostAttributes = (find->attributes & kHostAttributes) | FILE_ATTRIBUTE_DIRECTORY;
  return HostSearchStartIn(volume->hostRoot, find->path, hostAttributes, found,
                           &find->stack->search, step->pass());
}

// Enters subdirectory name of the top level.
uint32_t PushLevel(Step* step, std::string_view name, HostFound* found) {
  std::string_view path = step->find->path;
  char pattern[kPathBufferSize];
  if (!Join(Dir(path), name, pattern) || !Join(pattern, Last(path), pattern)) {
    return ERROR_FILE_NOT_FOUND;
  }
  return OpenLevel(step, pattern, found);
}

enum class Taken { kDelivered, kSkipped, kEntered };

// Judges the host entry just found: enters a directory (its search result
// in *r, its first entry in *found), skips what is not to be delivered, or
// writes a file under its volume-relative path into the caller's record.
Taken TakeEntry(Step* step, HostFound* found, uint32_t* r) {
  FindHandle* find = step->find;
  const std::string_view hostName(found->name, found->length);
  if (found->attributes & FILE_ATTRIBUTE_DIRECTORY) {
    // ".", ".." and every other dot directory stay unvisited.
    if (hostName.empty() || hostName[0] == '.') return Taken::kSkipped;
    *r = PushLevel(step, hostName, found);
    return Taken::kEntered;
  }
  // A relative name too long for EntryInfo cannot be delivered or used.
  char path[kPathBufferSize];
  if (!Join(Dir(find->path), hostName, path)) return Taken::kSkipped;
  uint32_t attributes = found->attributes & ~QUORVEL_ATTRIBUTE_EXTRA;
  if (find->attributes & QUORVEL_ATTRIBUTE_EXTRA) {
    if (!step->Marked(path)) return Taken::kSkipped;
    attributes |= QUORVEL_ATTRIBUTE_EXTRA;
  }
  HostFound delivered = *found;
  delivered.attributes = attributes;
  delivered.name = path;
  delivered.length = static_cast<uint32_t>(std::strlen(path));
  HostFoundToEntry(delivered, find->info);
  return Taken::kDelivered;
}

// The search loop, given r, the result of the host search call just made
// into found. Skipped entries and exhausted levels loop here rather than
// nest, so any number of them cost no stack.
uint32_t RunSearch(Step* step, HostFound* found, uint32_t r) {
  FindHandle* find = step->find;
  for (;;) {
    if (r == 0) {
      switch (TakeEntry(step, found, &r)) {
        case Taken::kDelivered:
          return 0;
        case Taken::kEntered:
          continue;  // judge the new level's first result
        case Taken::kSkipped:
          break;
      }
    } else if (r == ERROR_NO_MORE_FILES) {
      // The parent level goes on after the entry that led into this one.
      PopLevel(find);
      if (find->stack == nullptr) return ERROR_NO_MORE_FILES;
    } else {
      return r;
    }
    r = HostSearchNext(find->stack->search, found, step->pass());
  }
}

}  // namespace

uint32_t StartSearch(FindHandle* find, Volume* volume, const char* pattern) {
  std::string_view caller;
  if (!Bounded(pattern, kPathBufferSize, &caller)) return ERROR_FILE_NOT_FOUND;
  // Drops a backslash before the last component that leads the pattern or
  // follows another one, so "\*.txt" searches the volume folder as "*.txt".
  char first[kPathBufferSize];
  Join(Dir(caller), Last(caller), first);
  Step step(find, volume);
  HostFound found;
  uint32_t r = OpenLevel(&step, first, &found);
  return RunSearch(&step, &found, r);
}

uint32_t AdvanceSearch(FindHandle* find, Volume* volume) {
  if (find->stack == nullptr) return ERROR_NO_MORE_FILES;
  if (find->stack->search == nullptr) return ERROR_INVALID_HANDLE;
  Step step(find, volume);
  HostFound found;
  uint32_t r = HostSearchNext(find->stack->search, &found, step.pass());
  return RunSearch(&step, &found, r);
}

void PopLevel(FindHandle* find) {
  FindLevel* level = find->stack;
  if (level->search != nullptr) HostSearchEnd(level->search);
  find->stack = level->next;
  level->~FindLevel();
  MemFree(level);
  std::string_view path = find->path;
  Join(Dir(Dir(path)), Last(path), find->path);
}

}  // namespace quorvel
