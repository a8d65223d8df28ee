// The ledger of who issued what: one table for the whole server, under one
// mutex, touched once per request that makes or ends a record.
#include "device/server/owners.h"

#include <mutex>
#include <new>

#include "quorvel/quorvel.h"

namespace quorvel {
namespace {

enum class Kind { kMount, kFile, kFind };

// The requests that make or end a record, and which argument word holds its
// handle: the out word of a make (the gate's copy of it), the first word of
// an end.
struct Tracked {
  uint32_t slot;
  Kind kind;
  bool makes;
  uint32_t word;  // argument index, 0 for the word after the slot
};

constexpr Tracked kTracked[] = {
    {SLOT_VOLUME_MOUNT, Kind::kMount, true, 2},
    {SLOT_VOLUME_UNMOUNT, Kind::kMount, false, 0},
    {SLOT_FILE_OPEN, Kind::kFile, true, 5},
    {SLOT_FILE_CLOSE, Kind::kFile, false, 0},
    {SLOT_FIND_FIRST, Kind::kFind, true, 4},
    {SLOT_FIND_CLOSE, Kind::kFind, false, 0},
};

struct Ledger {
  std::mutex lock;
  OwnerId next = 1;
  std::unordered_map<OwnerId, Holdings> owners;
  std::unordered_map<uint32_t, OwnerId> ownerOf;  // files and searches
};

Ledger& TheLedger() {
  static Ledger* ledger = new Ledger;  // outlives every connection thread
  return *ledger;
}

const Tracked* TrackedOf(const uint32_t* words, uint32_t count) {
  if (count == 0) return nullptr;
  for (const Tracked& t : kTracked) {
    if (t.slot == words[0]) return count > t.word + 1 ? &t : nullptr;
  }
  return nullptr;
}

std::unordered_set<uint32_t>& SetOf(Holdings& owned, Kind kind) {
  return kind == Kind::kFile ? owned.files : owned.finds;
}

// Takes one mount of volume off owner, or off another owner when owner has
// none; ledger locked.
void CountUnmount(Ledger& ledger, OwnerId owner, uint32_t volume) {
  auto take = [volume](Holdings& owned) {
    auto it = owned.mounts.find(volume);
    if (it == owned.mounts.end()) return false;
    if (--it->second == 0) owned.mounts.erase(it);
    return true;
  };
  auto own = ledger.owners.find(owner);
  if (own != ledger.owners.end() && take(own->second)) return;
  for (auto& [id, owned] : ledger.owners) {
    if (take(owned)) return;
  }
}

uint32_t HandleOf(const Tracked& t, const uint32_t* words, const GateOutWords& out) {
  return t.makes ? out.word[t.word] : words[t.word + 1];
}

}  // namespace

OwnerId OwnerJoin() {
  Ledger& ledger = TheLedger();
  std::lock_guard<std::mutex> hold(ledger.lock);
  return ledger.next++;
}

bool OwnerNote(OwnerId owner, const uint32_t* words, uint32_t count, uint32_t result,
               const GateOutWords& out) {
  const Tracked* t = TrackedOf(words, count);
  if (t == nullptr || result != ERROR_SUCCESS) return true;
  const uint32_t handle = HandleOf(*t, words, out);
  if (handle == 0) return true;
  Ledger& ledger = TheLedger();
  std::lock_guard<std::mutex> hold(ledger.lock);
  if (!t->makes) {
    if (t->kind == Kind::kMount) {
      CountUnmount(ledger, owner, handle);
      return true;
    }
    auto it = ledger.ownerOf.find(handle);
    if (it == ledger.ownerOf.end()) return true;
    auto o = ledger.owners.find(it->second);
    if (o != ledger.owners.end()) SetOf(o->second, t->kind).erase(handle);
    ledger.ownerOf.erase(it);
    return true;
  }
  try {
    Holdings& owned = ledger.owners[owner];
    if (t->kind == Kind::kMount) {
      ++owned.mounts[handle];
      return true;
    }
    ledger.ownerOf[handle] = owner;
    try {
      SetOf(owned, t->kind).insert(handle);
    } catch (const std::bad_alloc&) {
      ledger.ownerOf.erase(handle);
      throw;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void UndoRequest(const uint32_t* words, uint32_t count, const GateOutWords& out) {
  const Tracked* t = TrackedOf(words, count);
  if (t == nullptr || !t->makes) return;
  const uint32_t handle = HandleOf(*t, words, out);
  const FunctionTable* table = nullptr;
  QuorvelGetFunctionTable(&table);
  switch (t->kind) {
    case Kind::kMount: table->VolumeUnmount(handle); break;
    case Kind::kFile: table->FileClose(handle); break;
    case Kind::kFind: table->FindClose(handle); break;
  }
}

Holdings OwnerLeave(OwnerId owner) {
  Holdings holdings;
  Ledger& ledger = TheLedger();
  std::lock_guard<std::mutex> hold(ledger.lock);
  auto it = ledger.owners.find(owner);
  if (it == ledger.owners.end()) return holdings;
  holdings = std::move(it->second);
  ledger.owners.erase(it);
  for (uint32_t handle : holdings.files) ledger.ownerOf.erase(handle);
  for (uint32_t handle : holdings.finds) ledger.ownerOf.erase(handle);
  return holdings;
}

void ReleaseHoldings(const Holdings& holdings) {
  const FunctionTable* table = nullptr;
  QuorvelGetFunctionTable(&table);
  for (uint32_t find : holdings.finds) table->FindClose(find);
  for (uint32_t file : holdings.files) {
    // A close the host refuses leaves the handle open; it may go the
    // second time.
    if (table->FileClose(file) != ERROR_SUCCESS) table->FileClose(file);
  }
  for (const auto& [volume, times] : holdings.mounts) {
    for (uint32_t i = 0; i < times; ++i) table->VolumeUnmount(volume);
  }
}

}  // namespace quorvel
