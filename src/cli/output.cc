// Text columns, times, JSON documents and error reports of the tool.
#include "cli/output.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "cli/json_names.h"

namespace quorvel::cli {
namespace {

// FILETIME counts 100 ns units from 1601-01-01; Unix time starts 11644473600
// seconds later.
constexpr int64_t kFiletimePerSecond = 10000000;
constexpr int64_t kUnixEpochSeconds = 11644473600;

// The division drops the fraction of a second. 116444736000000000 gives 0, the Unix epoch; earlier
// times come out negative, down to -11644473600 for a FILETIME of 0, so the subtraction must be
// signed.
std::time_t UnixSeconds(uint64_t filetime) {
  return static_cast<std::time_t>(static_cast<int64_t>(filetime / kFiletimePerSecond) -
                                  kUnixEpochSeconds);
}

// A result that does not fit in the 64 bytes makes strftime return 0, and the text is then empty.
std::string Format(const std::tm& tm, const char* pattern) {
  char text[64];
  size_t n = std::strftime(text, sizeof text, pattern, &tm);
  return std::string(text, n);
}

// Either name may be empty: "quorvel: rm a.txt: WHAT" with both, "quorvel: rm: WHAT" without a
// subject, "quorvel: a.txt: WHAT" without a command. The subject goes through Printable, so a
// newline in a name cannot split the line.
std::string ErrorLine(const Session& session, const std::string& subject,
                      const std::string& what) {
  std::string line = "quorvel";
  if (*session.command != '\0') line += std::string(": ") + session.command;
  if (!subject.empty()) line += (*session.command != '\0' ? " " : ": ") + Printable(subject);
  return line + ": " + what + "\n";
}

// One line of JSON; bytes that are not UTF-8 (names are bytes, not text)
// are replaced rather than thrown on.
std::string JsonText(const nlohmann::json& document) {
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void PrintLine(FILE* stream, const std::string& text) {
  std::fflush(stdout);  // what the command printed comes before its error
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

// Control bytes become three octal digits, a newline "\012" for instance, while bytes from 0x80 up
// pass through so that UTF-8 names stay readable. A backslash is not escaped, so the result is for
// reading and cannot be turned back into the exact name.
std::string Printable(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    // A backslash, three octal digits and the terminating NUL.
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\%03o", c);
    out += escaped;
  }
  return out;
}

// Each attribute keeps its own column, with "-" where it is not set: a read-only file with the
// archive bit gives "R--A-".
std::string AttributeLetters(Attributes attributes) {
  static constexpr struct {
    Attributes bit;
    char letter;
  } kLetters[] = {{Attributes::readOnly, 'R'},
                  {Attributes::hidden, 'H'},
                  {Attributes::system, 'S'},
                  {Attributes::archive, 'A'},
                  {Attributes::extra, 'X'}};
  std::string letters;
  for (const auto& l : kLetters) letters += any(attributes & l.bit) ? l.letter : '-';
  return letters;
}

// A time that gmtime cannot express gives an empty string. A FILETIME of 0 is not special and
// shows as 1601-01-01T00:00:00Z.
std::string UtcTime(uint64_t filetime) {
  std::time_t t = UnixSeconds(filetime);
  const std::tm* tm = std::gmtime(&t);
  if (tm == nullptr) return "";
  return Format(*tm, "%Y-%m-%dT%H:%M:%SZ");
}

std::string LocalTime(uint64_t filetime) {
  // The time zone is read once: localtime() would look at it again for
  // every time a listing shows, and localtime_r() does not.
  static const bool zoneRead = (tzset(), true);
  (void)zoneRead;
  std::time_t t = UnixSeconds(filetime);
  std::tm tm;
  // A time without a local form is shown in UTC, so its text ends in "Z" instead of an offset.
  if (localtime_r(&t, &tm) == nullptr) return UtcTime(filetime);
  std::string text = Format(tm, "%Y-%m-%dT%H:%M:%S%z");
  // strftime gives the offset as +0200; ISO 8601's extended form is +02:00.
  if (text.size() >= 5) text.insert(text.size() - 2, ":");
  return text;
}

// The name is the entry's own path, not the shortened or changed name a listing may show. PutName
// adds the exact bytes when that path is not UTF-8.
nlohmann::json EntryJson(const Entry& entry) {
  nlohmann::json object = {{"size", entry.size()},
                           {"attributes", static_cast<uint32_t>(entry.attributes())},
                           {"attributeLetters", AttributeLetters(entry.attributes())},
                           {"lastWriteTime", UtcTime(entry.lastWriteTime())},
                           {"lastAccessTime", UtcTime(entry.lastAccessTime())},
                           {"creationTime", UtcTime(entry.creationTime())}};
  PutName(object, "name", entry.path());
  return object;
}

void PrintEntryLine(const Entry& entry, const std::string& shownName) {
  // Ten columns hold the largest 32-bit size, 4294967295, so the columns after it stay aligned.
  std::printf("%s %10" PRIu32 "  %s  %s\n", AttributeLetters(entry.attributes()).c_str(),
              entry.size(), LocalTime(entry.lastWriteTime()).c_str(),
              Printable(shownName).c_str());
}

void PrintJson(const nlohmann::json& document) {
  PrintLine(stdout, JsonText(document) + "\n");
}

// Nothing is printed here: rows wait for Finish, which needs them all to sort.
void Listing::Add(const Entry& entry, const std::string& shownName,
                  const nlohmann::json& extra) {
  rows_.push_back({entry, shownName, extra});
}

void Listing::Finish() {
  // By name as volumes compare names, then byte by byte: the same order
  // whatever order the folders keep their entries in.
  std::sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) {
    // Names that compareNames holds equal fall back to their bytes, so only identical names tie.
    const int folded = compareNames(a.shownName, b.shownName);
    return folded != 0 ? folded < 0 : a.shownName < b.shownName;
  });
  if (session_.json) {
    // The array is written by hand, one object per line, so that a long listing is never built as
    // a single document. No rows give "[]"; otherwise the last row closes the bracket that this
    // line opens.
    std::fputs(rows_.empty() ? "[]\n" : "[\n", stdout);
    for (size_t i = 0; i < rows_.size(); ++i) {
      nlohmann::json object = EntryJson(rows_[i].entry);
      // A key in extra replaces the entry's field of the same name; an extra that is not an
      // object, such as null, adds nothing.
      if (rows_[i].extra.is_object()) object.update(rows_[i].extra);
      const std::string text = JsonText(object);
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fputs(i + 1 < rows_.size() ? ",\n" : "\n]\n", stdout);
    }
  } else {
    for (const Row& row : rows_) PrintEntryLine(row.entry, row.shownName);
  }
  // From here on PrintErrorDocument writes to stderr, which keeps an error document from following
  // the listing on stdout.
  session_.stdoutUsed = true;
  std::fflush(stdout);
}

namespace {

// "problem (NAME, number); todo", or without the number.
std::string ErrorText(const std::string& problem, const std::string& name,
                      const nlohmann::json& number, const std::string& todo) {
  std::string text = problem + " (" + name;
  // FailureJson sets the number to null, and then only the name stands in the parentheses.
  if (number.is_number()) text += ", " + std::to_string(number.get<uint32_t>());
  text += ")";
  if (!todo.empty()) text += "; " + todo;
  return text;
}

// Both kinds of report end here, and the text form is read back from the JSON object. The object
// must therefore hold path, message, name and number, as ErrorJson and FailureJson make it; only
// hint may be absent.
void ReportObject(Session& session, const nlohmann::json& object) {
  if (session.json) {
    PrintErrorDocument(session, {{"error", object}});
    return;
  }
  const std::string todo = object.contains("hint") ? object["hint"].get<std::string>() : "";
  PrintLine(stderr, ErrorLine(session, object["path"],
                              ErrorText(object["message"], object["name"], object["number"],
                                        todo)));
}

}  // namespace

nlohmann::json ErrorJson(const Session& session, const std::string& subject, uint32_t error,
                         const Advice& advice) {
  // This comes before the name and message are looked up, so that all three agree. Advice for a
  // name that is too long turns "not found" into ERROR_FILENAME_EXCED_RANGE this way.
  if (advice.error != 0) error = advice.error;
  nlohmann::json object = {
      {"command", session.command},
      {"path", subject},
      {"number", error},
      {"name", QuorvelErrorName(error)},
      {"message", advice.problem.empty() ? QuorvelErrorMessage(error) : advice.problem}};
  if (!advice.todo.empty()) object["hint"] = advice.todo;
  return object;
}

nlohmann::json FailureJson(const Session& session, const std::string& subject,
                           const std::string& name, const std::string& message,
                           const std::string& todo) {
  // For failures that have no system error number: the field is still there, as null, so both
  // kinds of error object have the same keys.
  nlohmann::json object = {{"command", session.command},
                           {"path", subject},
                           {"number", nullptr},
                           {"name", name},
                           {"message", message}};
  if (!todo.empty()) object["hint"] = todo;
  return object;
}

void PrintErrorDocument(Session& session, const nlohmann::json& document) {
  // The first document takes stdout; once anything has been written there, further ones go to
  // stderr, so a reader of stdout can parse it as one document.
  PrintLine(session.stdoutUsed ? stderr : stdout, JsonText(document) + "\n");
  session.stdoutUsed = true;
}

int ReportError(Session& session, const std::string& subject, uint32_t error,
                const Advice& advice) {
  ReportObject(session, ErrorJson(session, subject, error, advice));
  return kExitFailed;
}

void ErrorList::Add(const std::string& subject, uint32_t error, const Advice& advice) {
  // Set in both modes, because errors stays empty in text mode and cannot tell whether something
  // failed.
  failed = true;
  if (session.json) {
    errors.push_back(ErrorJson(session, subject, error, advice));
  } else {
    // Text errors appear at once, in step with the work; JSON ones are only gathered above, to go
    // into one document.
    ReportError(session, subject, error, advice);
  }
}

int ReportFailure(Session& session, const std::string& subject, const std::string& name,
                  const std::string& message, const std::string& todo) {
  ReportObject(session, FailureJson(session, subject, name, message, todo));
  return kExitFailed;
}

int ReportInterrupted(Session& session) {
  // The status ReportFailure returns is dropped, so that an interrupt has an exit status of its
  // own.
  ReportFailure(session, "", "INTERRUPTED", "interrupted", "open files were closed");
  return kExitInterrupted;
}

}  // namespace quorvel::cli
