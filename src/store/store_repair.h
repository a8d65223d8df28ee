// The store repair: gives every whole record out of use (neither in the tree
// nor free, named or not) back to the free list, so that a store a stop cut
// short checks clean again and the records serve the next sets.
//
// What it changes is only which records are free: each record goes back
// through StoreFree, with its writes and their order (the record, then the
// header), so a stop between two writes leaves at worst a nameless record out
// of use, which the next repair gives back. A record in the tree is never
// written. A partial record at the end of the file stays: the file never
// shrinks. A store with any other damage (links, cycles, order, a missing
// header) is not repaired at all, since freeing records next to a broken
// tree could hand out one the tree still reaches.
#ifndef QUORVEL_STORE_STORE_REPAIR_H
#define QUORVEL_STORE_STORE_REPAIR_H

#include <cstdint>
#include <string>
#include <vector>

#include "store/store_check.h"

namespace quorvel {

struct Volume;

// A record given back, with the name and value it held ("" for none): a
// value set for that name was lost to lookups, and can be set again.
struct StoreFreedRecord {
  uint32_t record;
  std::string name;
  uint32_t value;
};

struct StoreRepairReport {
  StoreCheckReport before;              // the check the repair went by
  bool refused = false;                 // other damage: nothing written
  std::vector<StoreFreedRecord> freed;  // in the order given back
  StoreCheckReport after;               // the check at the end (before, when nothing was freed)
};

// Repairs the store of volume, mounted with its hold and writable; the
// caller holds the volume's lock. Returns 0 when the repair went through or
// was refused (report->refused), otherwise the error of the check's reading
// or of a write, with report->freed telling what was given back before it.
uint32_t StoreRepair(Volume* volume, StoreRepairReport* report);

// Mounts the volume folder hostFolder (a host path) in this process, which
// must be its only holder, repairs its store and checks it again (into
// report->after; the check before it when nothing was freed). A store without its header is
// refused before the mount, which would write one. Returns 0 when the repair
// went through or was refused; ERROR_SHARING_VIOLATION when the volume is
// mounted elsewhere, here or in another process; StoreCheck's errors, a
// mount's, or StoreRepair's.
uint32_t StoreRepairFolder(const char* hostFolder, StoreRepairReport* report);

// What the repair did, as lines of text (none when it had nothing to do).
std::string StoreRepairText(const StoreRepairReport& report);

}  // namespace quorvel

#endif  // QUORVEL_STORE_STORE_REPAIR_H
