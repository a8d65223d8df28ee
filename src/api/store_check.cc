// The public store check: the checker of src/store, with its report in the
// API's own terms.
#include "store/store_check.h"

#include "quorvel/quorvel.hpp"

namespace quorvel::v1 {

std::error_code checkStore(const std::string& hostFolder, StoreReport& report) {
  StoreCheckReport inner;
  const uint32_t error = StoreCheck(hostFolder.c_str(), &inner);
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
  return toError(error);
}

}  // namespace quorvel::v1
