// What put and get report for each file they copy, and for each failure:
// one file named plainly keeps the one-file form of the command (its own
// document, its error as the command's error); several files, a tree or a
// pattern give one document, {"files": [...], "errors": [...]}. As text each
// copy is one line on stdout and each failure one line on stderr, at once.
#ifndef QUORVEL_CLI_TRANSFER_BATCH_H
#define QUORVEL_CLI_TRANSFER_BATCH_H

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/commands.h"
#include "cli/copy_stream.h"
#include "cli/output.h"

namespace quorvel::cli {

class Batch {
 public:
  Batch(Session& session, bool single) : session_(session), single_(single) {}

  Session& session() { return session_; }

  // A failed operation on subject (as the user wrote it, or a volume path).
  void Fail(const std::string& subject, uint32_t error, const Advice& advice = {});
  // A failure without an error number: a local file's, or the tool's own
  // refusal; name is its fixed word for scripts.
  void FailNamed(const std::string& subject, const std::string& name, const std::string& message);
  // A file copied: its document, and its line as text.
  void Copied(const nlohmann::json& document, const std::string& line);
  // Prints the document of several files; the exit status.
  int Finish();

 private:
  Session& session_;
  bool single_;
  bool failed_ = false;
  nlohmann::json files_ = nlohmann::json::array();
  nlohmann::json errors_ = nlohmann::json::array();
};

inline std::string LocalError(int error = errno) { return std::strerror(error); }

// Reports a copy that did not finish: the operation's error, the local
// side's, or the size limit. reading: out of the volume.
void ReportCopy(Batch& batch, const Copy& copy, const std::string& path, const std::string& local,
                bool reading);

// The refusal of a local file too large for a volume file.
std::string TooLargeText(const std::string& what, uint64_t bytes);

// "copied a.txt to docs\a.txt (14 bytes)".
std::string CopiedLine(const std::string& from, const std::string& to, uint64_t bytes);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_TRANSFER_BATCH_H
