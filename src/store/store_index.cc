// The tree index: the names in one block of text, an entry per tree record,
// and the entries' numbers in the tree's order. The order is a sorted array:
// names set in ascending order, as programs make files, append to it, and
// an insertion elsewhere moves 4 bytes per later name, far below the cost of
// the insertion's writes.
#include "store/store_index.h"

#include <cstring>
#include <new>
#include <vector>

#include "text/strings.h"

namespace quorvel {
namespace {

constexpr uint8_t kHasLeft = 1;
constexpr uint8_t kHasRight = 2;

struct Entry {
  uint32_t name;  // offset of the spelling in names
  uint32_t record;
  uint32_t value;
  uint8_t children;  // kHasLeft | kHasRight
};

// A record as read, while the index is built.
struct Taken {
  uint32_t left;
  uint32_t right;
  uint32_t value;
  uint32_t name;
};

}  // namespace

struct StoreIndex {
  std::vector<char> names;      // every spelling, NUL-ended
  std::vector<Entry> entries;   // one per tree record
  std::vector<uint32_t> order;  // entry numbers in the tree's order
  std::vector<Taken> taken;     // while building: every record of the file
  uint32_t root = 0;
};

namespace {

const char* NameOf(const StoreIndex* index, uint32_t entry) {
  return index->names.data() + index->entries[entry].name;
}

bool WithinBound(const StoreIndex* index) { return StoreIndexSize(index) <= kStoreIndexBytes; }

// Appends a spelling of at most max bytes (a damaged record may hold no NUL).
uint32_t AddName(StoreIndex* index, const char* name, size_t max) {
  const size_t length = strnlen(name, max);
  const uint32_t at = static_cast<uint32_t>(index->names.size());
  index->names.insert(index->names.end(), name, name + length);
  index->names.push_back('\0');
  return at;
}

// Walks the taken records in order from the root, making an entry for each
// and checking that the tree is whole.
bool BuildOrder(StoreIndex* index) {
  const uint32_t count = static_cast<uint32_t>(index->taken.size());
  std::vector<uint8_t> seen(count, 0);
  std::vector<uint32_t> path;
  const char* previous = nullptr;
  uint32_t current = index->root;
  while (current != 0 || !path.empty()) {
    while (current != 0) {
      if (current >= count || seen[current]) return false;  // outside the file, or a cycle
      seen[current] = 1;
      path.push_back(current);
      current = index->taken[current].left;
    }
    current = path.back();
    path.pop_back();
    const Taken& record = index->taken[current];
    const char* name = index->names.data() + record.name;
    if (previous != nullptr && StrICmp(previous, name) >= 0) return false;  // out of order
    previous = name;
    const uint8_t children =
        (record.left != 0 ? kHasLeft : 0) | (record.right != 0 ? kHasRight : 0);
    index->order.push_back(static_cast<uint32_t>(index->entries.size()));
    index->entries.push_back(Entry{record.name, current, record.value, children});
    current = record.right;
  }
  return true;
}

}  // namespace

StoreIndex* StoreIndexStart(uint32_t count) {
  try {
    StoreIndex* index = new StoreIndex;
    index->taken.reserve(count);
    return index;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool StoreIndexTake(StoreIndex* index, uint32_t record, const StoreRecord& content) {
  if (record == 0) {
    index->root = content.right;
    index->taken.push_back(Taken{0, 0, 0, 0});
    return true;
  }
  try {
    const uint32_t name = AddName(index, content.name, sizeof content.name);
    index->taken.push_back(Taken{content.left, content.right, content.value, name});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return index->names.size() <= kStoreIndexBytes;
}

bool StoreIndexFinish(StoreIndex* index) {
  try {
    if (!BuildOrder(index)) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::vector<Taken>().swap(index->taken);
  return WithinBound(index);
}

void StoreIndexFree(StoreIndex* index) { delete index; }

uint32_t StoreIndexFind(const StoreIndex* index, const char* name, StoreIndexHit* hit) {
  // The first place whose name is not below the caller's.
  uint32_t low = 0;
  uint32_t high = static_cast<uint32_t>(index->order.size());
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    if (StrICmp(NameOf(index, index->order[middle]), name) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  *hit = StoreIndexHit{0, 1, 0, 0, low};
  const bool hasAbove = low < index->order.size();
  if (hasAbove) {
    const uint32_t entry = index->order[low];
    if (StrICmp(name, NameOf(index, entry)) == 0) {
      *hit = StoreIndexHit{index->entries[entry].record, 0, index->entries[entry].value, entry,
                           low};
      return 0;
    }
  }
  // The parent: the name just below when its right side is free, else the
  // one just above, whose left side then is.
  if (low > 0 && !(index->entries[index->order[low - 1]].children & kHasRight)) {
    hit->entry = index->order[low - 1];
  } else if (hasAbove) {
    hit->entry = index->order[low];
  } else {
    return ERROR_FILE_NOT_FOUND;  // an empty tree: the header's right
  }
  hit->record = index->entries[hit->entry].record;
  hit->comparison = StrICmp(name, NameOf(index, hit->entry));
  return ERROR_FILE_NOT_FOUND;
}

void StoreIndexSetValue(StoreIndex* index, const StoreIndexHit& hit, uint32_t value) {
  index->entries[hit.entry].value = value;
}

bool StoreIndexLink(StoreIndex* index, const StoreIndexHit& hit, const char* name,
                    uint32_t record, uint32_t value) {
  try {
    const uint32_t entry = static_cast<uint32_t>(index->entries.size());
    index->entries.push_back(Entry{AddName(index, name, std::strlen(name)), record, value, 0});
    index->order.insert(index->order.begin() + hit.place, entry);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (hit.record != 0) {
    index->entries[hit.entry].children |= hit.comparison < 0 ? kHasLeft : kHasRight;
  }
  return WithinBound(index);
}

size_t StoreIndexSize(const StoreIndex* index) {
  return sizeof *index + index->names.capacity() + index->entries.capacity() * sizeof(Entry) +
         index->order.capacity() * sizeof(uint32_t) + index->taken.capacity() * sizeof(Taken);
}

uint32_t StoreIndexNames(const StoreIndex* index) {
  return static_cast<uint32_t>(index->order.size());
}

}  // namespace quorvel
