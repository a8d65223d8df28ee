// The store repair. It goes by a check of the file made under the volume's
// hold, so no other writer can change what it found before it frees.
#include "store/store_repair.h"

#include "store/store_file.h"
#include "volume/registry.h"
#include "volume/volume.h"

namespace quorvel {
namespace {

bool OnlyOutOfUse(const StoreCheckReport& report) {
  for (const StoreFinding& finding : report.findings) {
    if (!finding.warning && !finding.outOfUse) return false;
  }
  return true;
}

// The name a record out of use holds, bounded by its field.
std::string HeldName(const StoreRecord& record) {
  size_t length = 0;
  while (length < sizeof record.name && record.name[length] != '\0') ++length;
  return std::string(record.name, length);
}

}  // namespace

uint32_t StoreRepair(Volume* volume, StoreRepairReport* report) {
  *report = StoreRepairReport{};
  uint32_t result = StoreCheckHandle(volume->store, &report->before);
  if (result != 0) return result;
  if (!OnlyOutOfUse(report->before)) {
    report->refused = true;
    return 0;
  }
  if (report->before.outOfUse.empty()) return 0;
  if (volume->readOnly) return ERROR_WRITE_PROTECT;
  // From the highest down, so that the list hands the lowest out first, as
  // a growth's list does.
  const std::vector<uint32_t>& unused = report->before.outOfUse;
  for (auto it = unused.rbegin(); it != unused.rend(); ++it) {
    StoreRecord record;
    result = StoreReadRecord(volume, *it, &record);
    if (result == 0) result = StoreFree(volume, *it);
    if (result != 0) return StoreFailed(volume, result);
    report->freed.push_back({*it, HeldName(record), record.value});
  }
  return 0;
}

namespace {

// Only a mount that is the volume's first has the store to itself.
uint32_t RepairMounted(uint32_t handle, StoreRepairReport* report) {
  VolumeHold volume(handle);
  if (!volume.Mounted()) return ERROR_INVALID_HANDLE;
  if (volume->refCount.load() != 1) return ERROR_SHARING_VIOLATION;
  uint32_t result = StoreRepair(volume.get(), report);
  if (report->freed.empty()) {
    report->after = report->before;
    return result;
  }
  const uint32_t checked = StoreCheckHandle(volume->store, &report->after);
  return result != 0 ? result : checked;
}

}  // namespace

uint32_t StoreRepairFolder(const char* hostFolder, StoreRepairReport* report) {
  *report = StoreRepairReport{};
  uint32_t result = StoreCheck(hostFolder, &report->before);
  if (result != 0) return result;
  if (report->before.records == 0) {
    report->refused = true;
    report->after = report->before;
    return 0;
  }
  uint32_t handle = 0;
  result = VolumeMount(hostFolder, 0, &handle);
  if (result != 0) return result;
  result = RepairMounted(handle, report);
  VolumeUnmount(handle);
  return result;
}

std::string StoreRepairText(const StoreRepairReport& report) {
  if (report.refused) {
    return "not repaired: the store has damage besides records out of use, which a repair "
           "does not mend; nothing was written\n";
  }
  std::string out;
  for (const StoreFreedRecord& freed : report.freed) {
    out += "freed: record " + std::to_string(freed.record);
    if (!freed.name.empty()) {
      out += ", cut off from the tree, held " + StoreNameText(freed.name.c_str()) +
             (freed.value != 0 ? " with its extra bit set, which is lost: set it again"
                               : " with its extra bit clear (nothing lost)");
    }
    out += "\n";
  }
  return out;
}

}  // namespace quorvel
