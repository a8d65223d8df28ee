// The reports of put and get, one file or many.
#include "cli/transfer_batch.h"

#include <cstdio>

#include "cli/output.h"

namespace quorvel::cli {

// Setting failed_ here makes Finish return kExitFailed even when other files were copied.
void Batch::Fail(const std::string& subject, uint32_t error, const Advice& advice) {
  failed_ = true;
  // The report goes out at once except for several files in JSON, where it waits in errors_ until
  // Finish.
  if (single_ || !session_.json) {
    ReportError(session_, subject, error, advice);
  } else {
    errors_.push_back(ErrorJson(session_, subject, error, advice));
  }
}

void Batch::FailNamed(const std::string& subject, const std::string& name,
                      const std::string& message) {
  failed_ = true;
  if (single_ || !session_.json) {
    ReportFailure(session_, subject, name, message);
  } else {
    errors_.push_back(FailureJson(session_, subject, name, message));
  }
}

// Callers supply both forms: text mode ignores document, and JSON mode ignores line.
void Batch::Copied(const nlohmann::json& document, const std::string& line) {
  if (!session_.json) {
    std::printf("%s\n", line.c_str());
  } else if (single_) {
    PrintJson(document);
  } else {
    files_.push_back(document);
  }
}

int Batch::Finish() {
  // With single_, Copied or a failure has already reported, so printing here would add a second
  // document. Otherwise both arrays appear, even when empty.
  if (session_.json && !single_) PrintJson({{"files", files_}, {"errors", errors_}});
  return failed_ ? kExitFailed : kExitOk;
}

void ReportCopy(Batch& batch, const Copy& copy, const std::string& path, const std::string& local,
                bool reading) {
  // The checks run in order, and whatever passes the first two is reported as a local failure with
  // copy.localError, so a finished copy must not be passed in.
  if (copy.error != 0) return batch.Fail(path, copy.error);
  if (copy.tooLarge) {
    return batch.FailNamed(
        reading ? path : local, "FILE_TOO_LARGE",
        reading ? path +
                      " is larger than 4 GiB - 1 bytes; its end lies beyond the 32-bit "
                      "positions"
                : local + " grew past 4294967295 bytes, the most a volume file holds");
  }
  batch.FailNamed(
      local, reading ? "LOCAL_WRITE_FAILED" : "LOCAL_READ_FAILED",
      (reading ? "cannot write " : "cannot read ") + local + ": " + LocalError(copy.localError));
}

std::string TooLargeText(const std::string& what, uint64_t bytes) {
  return what + " is " + std::to_string(bytes) +
         " bytes; a volume file holds at most 4294967295 bytes (4 GiB - 1), since its "
         "positions are 32-bit";
}

// Copied prints the line unchanged, so the names go through Printable here.
std::string CopiedLine(const std::string& from, const std::string& to, uint64_t bytes) {
  return "copied " + Printable(from) + " to " + Printable(to) + " (" + std::to_string(bytes) +
         " bytes)";
}

}  // namespace quorvel::cli
