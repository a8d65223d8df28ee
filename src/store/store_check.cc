// The store checker. It reads the whole file into memory in large chunks,
// then walks the tree from the root and the free list from the header with
// its own bookkeeping, so that no damage can make it loop, recurse deeply or
// read outside what it loaded.
#include "store/store_check.h"

#include <cstdio>
#include <new>

#include "store/store_file.h"
#include "text/strings.h"
#include "volume/folders.h"

namespace quorvel {
namespace {

constexpr uint32_t kChunkRecords = 256;

// The state of one check: the file's records and what the walks found.
struct Check {
  std::vector<StoreRecord> records;
  std::vector<uint8_t> inTree;
  std::vector<uint8_t> onFree;
  std::vector<uint8_t> unterminated;
  StoreCheckReport* report;

  uint32_t count() const { return static_cast<uint32_t>(records.size()); }
  bool Inside(uint32_t index) const { return index < count(); }

  void Error(uint32_t record, std::string text, bool outOfUse = false) {
    report->findings.push_back({record, false, outOfUse, std::move(text)});
  }
  void Warning(uint32_t record, std::string text, bool outOfUse = false) {
    report->findings.push_back({record, true, outOfUse, std::move(text)});
  }
  std::string Outside(uint32_t index) const {
    return "record " + std::to_string(index) + ", outside the file's " +
           std::to_string(count()) + " whole records";
  }
};

uint32_t Load(HostHandle store, Check* check) {
  uint32_t size = 0;
  uint32_t result = HostGetSize(store, &size);
  if (result != 0) return result;
  uint32_t count = size / kStoreRecordSize;
  check->report->partialRecord = size % kStoreRecordSize != 0;
  check->records.resize(count);
  for (uint32_t first = 0; first < count; first += kChunkRecords) {
    uint32_t bytes = (count - first < kChunkRecords ? count - first : kChunkRecords) *
                     kStoreRecordSize;
    uint32_t done = 0;
    result = HostRead(store, &check->records[first], first * kStoreRecordSize, bytes, &done);
    if (result != 0) return result;
    if (done != bytes) return ERROR_HANDLE_EOF;  // the file shrank while being read
  }
  check->inTree.assign(count, 0);
  check->onFree.assign(count, 0);
  return 0;
}

// Gives every record a NUL inside its name field (on the checker's copy), so
// that names can be compared, and remembers which ones lacked it.
void TerminateNames(Check* check) {
  check->unterminated.assign(check->count(), 0);
  for (uint32_t i = 1; i < check->count(); ++i) {
    StoreRecord& record = check->records[i];
    bool terminated = false;
    for (char c : record.name) terminated = terminated || c == '\0';
    check->unterminated[i] = !terminated;
    record.name[sizeof record.name - 1] = '\0';
  }
}

// A tree record still to visit, with the records whose names bound it
// (0: no bound on that side).
struct Visit {
  uint32_t index;
  uint32_t parent;
  uint32_t lower;
  uint32_t upper;
};

void CheckVisit(Check* check, const Visit& visit, std::vector<Visit>* pending) {
  const uint32_t i = visit.index;
  const std::string where = "record " + std::to_string(i) + ": ";
  if (check->inTree[i]) {
    check->Error(i, where + "reached again from record " + std::to_string(visit.parent) +
                        " (a cycle or a shared link)");
    return;
  }
  check->inTree[i] = 1;
  ++check->report->treeRecords;
  const StoreRecord& record = check->records[i];
  if (record.parent != visit.parent) {
    check->Error(i, where + "parent field is " + std::to_string(record.parent) +
                        ", but it hangs from record " + std::to_string(visit.parent));
  }
  if (check->unterminated[i]) check->Error(i, where + "name has no end in its 260 bytes");
  const auto name = [check](uint32_t index) { return check->records[index].name; };
  if (visit.lower != 0 && StrICmp(record.name, name(visit.lower)) <= 0) {
    check->Error(i, where + StoreNameText(record.name) + " does not sort after " +
                        StoreNameText(name(visit.lower)) + " of record " + std::to_string(visit.lower) +
                        ", whose right subtree holds it");
  }
  if (visit.upper != 0 && StrICmp(record.name, name(visit.upper)) >= 0) {
    check->Error(i, where + StoreNameText(record.name) + " does not sort before " +
                        StoreNameText(name(visit.upper)) + " of record " + std::to_string(visit.upper) +
                        ", whose left subtree holds it");
  }
  // The right child is pushed first, so that the left subtree is visited first.
  const auto follow = [&](uint32_t child, Visit next) {
    if (child == 0) return;
    if (!check->Inside(child)) {
      check->Error(i, where + "child link names " + check->Outside(child));
      return;
    }
    pending->push_back(next);
  };
  follow(record.right, {record.right, i, i, visit.upper});
  follow(record.left, {record.left, i, visit.lower, i});
}

void CheckTree(Check* check) {
  const uint32_t root = check->records[0].right;
  if (root == 0) return;
  if (!check->Inside(root)) {
    check->Error(0, "header: tree root names " + check->Outside(root));
    return;
  }
  std::vector<Visit> pending{{root, 0, 0, 0}};
  while (!pending.empty()) {
    Visit visit = pending.back();
    pending.pop_back();
    CheckVisit(check, visit, &pending);
  }
}

void CheckFreeList(Check* check) {
  uint32_t from = 0;
  for (uint32_t i = check->records[0].left; i != 0; i = check->records[i].left) {
    const std::string link = "free-list link of record " + std::to_string(from);
    if (!check->Inside(i)) {
      check->Error(from, link + " names " + check->Outside(i));
      return;
    }
    if (check->onFree[i]) {
      check->Error(i, "record " + std::to_string(i) + ": free list comes back to it from record " +
                          std::to_string(from) + " (a cycle)");
      return;
    }
    if (check->inTree[i]) {
      check->Error(i, "record " + std::to_string(i) + ": both in the tree and on the free list");
      return;
    }
    check->onFree[i] = 1;
    ++check->report->freeRecords;
    from = i;
  }
}

bool OutOfUse(const Check& check, uint32_t i) { return !check.inTree[i] && !check.onFree[i]; }

// Records out of use. One that holds a name is cut off from the tree: what a
// second writer leaves when it overwrote the link to a record the first had
// just set (that set is lost), and also what a stop between a new record's
// write and its parent's link leaves; the file cannot tell which, so it is
// damage. One without a name holds nothing anyone set (a growth, a taking
// or a giving back cut short): a warning, reported as runs.
void CheckUnused(Check* check) {
  const uint32_t count = check->count();
  const auto named = [check](uint32_t i) { return check->records[i].name[0] != '\0'; };
  for (uint32_t i = 1; i < count;) {
    if (!OutOfUse(*check, i)) {
      ++i;
      continue;
    }
    ++check->report->unusedRecords;
    check->report->outOfUse.push_back(i);
    if (named(i)) {
      check->Error(i,
                   "record " + std::to_string(i) + ": " + StoreNameText(check->records[i].name) +
                       " is cut off from the tree (out of use, its value lost to lookups)",
                   true);
      ++i;
      continue;
    }
    uint32_t end = i;
    while (end + 1 < count && OutOfUse(*check, end + 1) && !named(end + 1)) {
      ++end;
      ++check->report->unusedRecords;
      check->report->outOfUse.push_back(end);
    }
    std::string which = end == i ? "record " + std::to_string(i) + " is"
                                 : "records " + std::to_string(i) + " to " +
                                       std::to_string(end) + " are";
    check->Warning(i, which + " neither in the tree nor free, with no name (out of use)", true);
    i = end + 1;
  }
}

uint32_t Run(HostHandle store, StoreCheckReport* report) {
  Check check;
  check.report = report;
  uint32_t result = Load(store, &check);
  if (result != 0) return result;
  report->records = check.count();
  if (check.count() == 0) {
    check.Error(0, "the file is too short to hold the header record");
  } else {
    TerminateNames(&check);
    CheckTree(&check);
    CheckFreeList(&check);
    CheckUnused(&check);
  }
  if (report->partialRecord) {
    check.Warning(check.count(), "the file ends inside record " + std::to_string(check.count()) +
                                     " (a partial record, out of use)");
  }
  return 0;
}

}  // namespace

std::string StoreNameText(const char* name) {
  std::string out = "\"";
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(name);
  for (size_t i = 0; i < sizeof StoreRecord::name && bytes[i] != 0; ++i) {
    if (bytes[i] >= 0x20 && bytes[i] < 0x7F && bytes[i] != '"') {
      out += static_cast<char>(bytes[i]);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", bytes[i]);
      out += escaped;
    }
  }
  return out + "\"";
}

uint32_t StoreCheckHandle(HostHandle store, StoreCheckReport* report) {
  *report = StoreCheckReport{};
  uint32_t result;
  try {
    result = Run(store, report);
  } catch (const std::bad_alloc&) {
    result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result != 0) {
    *report = StoreCheckReport{};
    report->error = result;
    return result;
  }
  bool damaged = false;
  for (const StoreFinding& finding : report->findings) damaged = damaged || !finding.warning;
  report->status = damaged ? StoreCheckStatus::kDamaged : StoreCheckStatus::kClean;
  return 0;
}

uint32_t StoreCheck(const char* hostFolder, StoreCheckReport* report) {
  *report = StoreCheckReport{};
  char path[kPathBufferSize];
  uint32_t result = PathJoin(hostFolder, "$XATTR", path);
  // Found beneath the folder, as a mount finds it: a store that is a link
  // is not read through.
  HostRoot root = 0;
  if (result == 0) result = HostRootOpen(hostFolder, &root);
  HostHandle store = 0;
  uint32_t actionTaken = 0;
  if (result == 0) {
    result = HostOpenIn(root, "$XATTR", OPEN_ACCESS_READONLY, ACTION_OPENEXISTING, 0, &store,
                        &actionTaken);
    HostRootClose(root);
  }
  if (result != 0) {
    report->error = result;
    return result;
  }
  result = StoreCheckHandle(store, report);
  HostClose(store);
  return result;
}

std::string StoreCheckText(const StoreCheckReport& report) {
  static const char* const kStatus[] = {"clean", "damaged", "unreadable"};
  std::string out = kStatus[static_cast<int>(report.status)];
  if (report.status == StoreCheckStatus::kUnreadable) {
    return out + ": " + QuorvelErrorName(report.error) + " (" + std::to_string(report.error) +
           ")\n";
  }
  out += " (records " + std::to_string(report.records) + ", tree " +
         std::to_string(report.treeRecords) + ", free " + std::to_string(report.freeRecords) +
         ", out of use " + std::to_string(report.unusedRecords) +
         (report.partialRecord ? ", partial record at the end" : "") + ")\n";
  for (const StoreFinding& finding : report.findings) {
    out += std::string(finding.warning ? "warning" : "error") + ": " + finding.text + "\n";
  }
  return out;
}

}  // namespace quorvel
