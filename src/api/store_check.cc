// The public store check and repair: the checker and the repair of
// src/store, with their reports in the API's own terms. The repair mounts the
// volume in this process, whose hold keeps every other writer out while it
// frees records.
#include "store/store_check.h"
#include "store/store_repair.h"

#include "quorvel/quorvel.hpp"

namespace quorvel::v1 {
namespace {

void Convert(uint32_t error, const StoreCheckReport& inner, StoreReport& report) {
  report = StoreReport{};
  report.status = static_cast<StoreStatus>(inner.status);
  report.error = toError(error != 0 ? error : inner.error);
  report.records = inner.records;
  report.treeRecords = inner.treeRecords;
  report.freeRecords = inner.freeRecords;
  report.unusedRecords = inner.unusedRecords;
  report.partialRecord = inner.partialRecord;
  report.findings.reserve(inner.findings.size());
  for (const quorvel::StoreFinding& f : inner.findings) {
    report.findings.push_back({f.record, f.warning, f.text});
  }
  report.text = StoreCheckText(inner);
}

}  // namespace

std::error_code checkStore(const std::string& hostFolder, StoreReport& report) {
  StoreCheckReport inner;
  const uint32_t error = StoreCheck(hostFolder.c_str(), &inner);
  Convert(error, inner, report);
  return toError(error);
}

std::error_code repairStore(const std::string& hostFolder, StoreReport& report) {
  StoreRepairReport repair;
  const uint32_t error = StoreRepairFolder(hostFolder.c_str(), &repair);
  Convert(error, repair.after, report);
  report.refused = repair.refused;
  for (const StoreFreedRecord& freed : repair.freed) {
    report.freed.push_back({freed.record, freed.name, freed.value});
  }
  report.text = StoreRepairText(repair) + report.text;
  return toError(error);
}

}  // namespace quorvel::v1
