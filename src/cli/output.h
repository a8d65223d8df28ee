// What the tool prints: attribute letters, times, the text columns of a
// listing, JSON documents, and the one-line error reports.
//
// In text mode results go to stdout and each error is one line on stderr,
// the person's problem first, then the error's name and number, then what
// to do:
//   quorvel: rm docs\a.txt: the file does not exist (ERROR_FILE_NOT_FOUND, 2)
//   quorvel: rm docs: it is a folder (ERROR_ACCESS_DENIED, 5); rm deletes files only
// A refusal of the tool's own has a name and no number:
//   quorvel: ls /home/me: not a volume ... (NOT_A_VOLUME); make it one with: ...
// With --json stdout carries exactly one JSON document per command, and an
// error is the document {"error": {...}} instead of the result (on stderr
// when the command's own output has already begun on stdout), with the same
// fields: command, path, number (null for the tool's own), name, message
// and, when there is advice, hint.
#ifndef QUORVEL_CLI_OUTPUT_H
#define QUORVEL_CLI_OUTPUT_H

#include <cstdint>
#include <string>
#include <vector>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "quorvel/quorvel.hpp"

namespace quorvel::cli {

// "RHSAX": one letter per set bit (read-only, hidden, system, archive, the
// extra bit), "-" where clear.
// A name as a terminal may show it: control characters (below 0x20, and
// 0x7F) as a backslash and three octal digits, as `ls -b` shows them, so
// that no name can move the cursor or change the terminal. A volume's names
// never hold "\", so the escape cannot be mistaken for part of a name.
std::string Printable(std::string_view name);

std::string AttributeLetters(Attributes attributes);

// A FILETIME as ISO 8601: in local time with its offset
// ("2024-05-01T12:34:56+02:00"), or in UTC ("2024-05-01T10:34:56Z").
std::string LocalTime(uint64_t filetime);
std::string UtcTime(uint64_t filetime);

// Every field of an Entry; times in UTC, attributes as number and letters.
nlohmann::json EntryJson(const Entry& entry);

// One line of a listing: letters, size, local last write time, the name shown.
void PrintEntryLine(const Entry& entry, const std::string& shownName);

// Writes a document to stdout, one line, bytes that are not UTF-8 replaced.
void PrintJson(const nlohmann::json& document);

// A listing printed as it arrives, never held: text lines, or one JSON array
// whose elements are written one by one.
class Listing {
 public:
  explicit Listing(Session& session) : session_(session) {}
  // extra: fields added to the entry's JSON object (may be null).
  void Add(const Entry& entry, const std::string& shownName,
           const nlohmann::json& extra = nullptr);
  // Prints what was added, sorted by name (an empty array when nothing was,
  // with --json).
  void Finish();

 private:
  struct Row {
    Entry entry;
    std::string shownName;
    nlohmann::json extra;
  };
  Session& session_;
  std::vector<Row> rows_;
};

// What the tool adds to an operation's error: the person's problem, where
// the error's own message would not tell it (a folder where a file was
// meant; a name too long, which the operations call missing), with the
// error that names it best; and what to do. A plain text is advice only.
struct Advice {
  std::string problem;  // said instead of the error's message, when not empty
  std::string todo;     // what to do; it ends the line
  uint32_t error = 0;   // reported instead of the operation's error, when not 0

  Advice() = default;
  Advice(std::string text) : todo(std::move(text)) {}
  Advice(const char* text) : todo(text) {}
  bool empty() const { return problem.empty() && todo.empty(); }
  // As one text, for code that keeps advice as a string.
  operator std::string() const {
    return problem.empty() ? todo : todo.empty() ? problem : problem + "; " + todo;
  }
};

// Advice that states the problem: what is wrong, what to do, and the error
// that names it when the operation's does not.
inline Advice Problem(std::string problem, std::string todo = {}, uint32_t error = 0) {
  Advice advice;
  advice.problem = std::move(problem);
  advice.todo = std::move(todo);
  advice.error = error;
  return advice;
}

// The error object of a failed operation: command, path, number, name,
// message and, when there is advice, a hint.
nlohmann::json ErrorJson(const Session& session, const std::string& subject, uint32_t error,
                         const Advice& advice = {});

// The error object of a refusal of the tool's own (number null).
nlohmann::json FailureJson(const Session& session, const std::string& subject,
                           const std::string& name, const std::string& message,
                           const std::string& todo = {});

// Reports a failed operation on subject (a path or folder as the user wrote
// it, or empty). Returns kExitFailed.
int ReportError(Session& session, const std::string& subject, uint32_t error,
                const Advice& advice = {});

// The failures of a command on several paths (rm, purge): each reported at
// once in text mode, or kept for the command's one document with --json.
struct ErrorList {
  Session& session;
  bool failed = false;
  nlohmann::json errors = nlohmann::json::array();  // with --json

  void Add(const std::string& subject, uint32_t error, const Advice& advice = {});
};

// Reports a failure that has no error number (a local file, a refusal of the
// tool's own): name is a fixed word for scripts ("LOCAL_FILE_TOO_LARGE"),
// message the problem, todo what to do. Returns kExitFailed.
int ReportFailure(Session& session, const std::string& subject, const std::string& name,
                  const std::string& message, const std::string& todo = {});

// Reports a command stopped by a signal. Returns kExitInterrupted.
int ReportInterrupted(Session& session);

// Writes an error document where --json wants it: stdout while the command
// has printed nothing there, stderr otherwise.
void PrintErrorDocument(Session& session, const nlohmann::json& document);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_OUTPUT_H
