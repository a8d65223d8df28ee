// The store checker: reads a whole attribute store file and tells whether
// its tree and free list are whole. It only reads; it repairs nothing.
//
// Errors (the store is damaged):
//  - a link (child, free-list next, header root or head) naming a record
//    outside the file's whole records;
//  - a record reached twice from the root, or twice along the free list
//    (a cycle, or two links to one record);
//  - a tree name out of order for the bounds of its path under StrICmp, or
//    equal to another tree name;
//  - a tree record whose parent field does not name its actual parent (the
//    root's parent is 0);
//  - a record both in the tree and on the free list;
//  - a tree record whose name has no NUL in its 260 bytes;
//  - a file too short to hold the header record;
//  - a record neither in the tree nor free that holds a name: cut off from
//    the tree, as a second writer's overwritten link leaves it (a lost set)
//    and as a stop between a new record's write and its link does.
// Warnings (the store is still clean): records neither in the tree nor free
// that hold no name, which a failed or cut-short growth, taking or giving
// back leaves out of use, and a partial record at the end of the file.
// Records out of use, named or not, are what a repair gives back to the free
// list (store_repair.h); the findings about them say so.
#ifndef QUORVEL_STORE_STORE_CHECK_H
#define QUORVEL_STORE_STORE_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"

namespace quorvel {

enum class StoreCheckStatus { kClean, kDamaged, kUnreadable };

struct StoreFinding {
  uint32_t record;  // the record the finding is about
  bool warning;     // false: an error, the store is damaged
  bool outOfUse;    // about whole records out of use (cut off or nameless)
  std::string text;
};

struct StoreCheckReport {
  StoreCheckStatus status = StoreCheckStatus::kUnreadable;
  uint32_t error = 0;          // the host error when unreadable
  uint32_t records = 0;        // whole records in the file, the header included
  uint32_t treeRecords = 0;    // distinct records reached from the root
  uint32_t freeRecords = 0;    // distinct records on the free list
  uint32_t unusedRecords = 0;  // neither in the tree nor free (header excluded), named or not
  bool partialRecord = false;  // the file ends inside a record
  std::vector<uint32_t> outOfUse;      // the unusedRecords, by index
  std::vector<StoreFinding> findings;  // in the order found
};

// Checks "$XATTR" of an unmounted volume folder (a host path), opening it
// for reading only. Returns 0 when the file was read through (report->status
// then says clean or damaged), otherwise the error that kept it from being
// read (also in report->error, with status kUnreadable): the open's error,
// ERROR_NOT_ENOUGH_MEMORY, ERROR_FILENAME_EXCED_RANGE for a folder path too
// long for its store's path.
uint32_t StoreCheck(const char* hostFolder, StoreCheckReport* report);

// The same check of a store file already open for reading, such as a mounted
// volume's store handle; the caller holds that volume's lock.
uint32_t StoreCheckHandle(HostHandle store, StoreCheckReport* report);

// A record's name for messages, quoted: printable ASCII as it is, other
// bytes as \xNN, at most the 260 bytes of the field.
std::string StoreNameText(const char* name);

// The report as lines of text: a summary line, then one line per finding.
std::string StoreCheckText(const StoreCheckReport& report);

}  // namespace quorvel

#endif  // QUORVEL_STORE_STORE_CHECK_H
