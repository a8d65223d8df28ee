// Commands on the recycle folder DELETED\, where rm puts files: restore
// brings files back to their paths, purge erases them for good, all of
// them or those deleted longer ago than a given time. (ls --deleted lists
// them.)
#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/change_time.h"
#include "cli/commands.h"
#include "cli/folder_tree.h"
#include "cli/hints.h"
#include "cli/interrupt.h"
#include "cli/output.h"
#include "cli/recycle_space.h"
#include "cli/volume_paths.h"

namespace quorvel::cli {
namespace {

constexpr uint64_t kFiletimePerSecond = 10000000;

// The recycled files that a PATH argument names, by their stored paths in
// DELETED\: every file below it for a folder (hidden and system ones too),
// else the one file, else none.
std::vector<std::string> RecycledFiles(Volume& volume, const std::string& typed) {
  const std::string path = IntoRecycle(VolumePath(typed));
  std::vector<std::string> paths;
  if (IsFolder(volume, path)) {
    std::vector<WalkError> errors;  // a folder that cannot be listed holds nothing to act on
    std::vector<Node> tree = ReadTree(volume, StoredPath(volume, path), {}, &errors);
    std::vector<const Node*> files;
    CollectFiles(tree, &files);
    for (const Node* file : files) paths.push_back(file->path);
  } else if (NameExists(volume, path)) {
    paths.push_back(StoredPath(volume, path));
  }
  return paths;
}

// A DURATION: a whole number and a unit, s, m, h, d or w ("90m", "30d").
std::optional<uint64_t> DurationSeconds(const std::string& text) {
  static constexpr struct {
    char unit;
    uint64_t seconds;
  } kUnits[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 604800}};
  if (text.size() < 2 || text.size() > 12) return std::nullopt;
  uint64_t count = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    count = count * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  for (const auto& u : kUnits) {
    if (u.unit == text.back()) return count * u.seconds;
  }
  return std::nullopt;
}

}  // namespace

// ---- restore ----------------------------------------------------------------

void DeclareRestore(CLI::App& sub, Args& args) {
  DeclareFolder(sub, args);
  sub.add_option("PATH", args.paths,
                 "files or folders as ls --deleted shows them: each file comes back to the "
                 "path it had before rm (a folder: every file deleted below it); a path that "
                 "exists now is left alone")
      ->required();
}

int RunRestore(Session& session, const Args& args) {
  MountedVolume volume;
  if (int status = volume.Mount(session, args.folder)) return status;
  nlohmann::json restored = nlohmann::json::array();
  ErrorList failures{session};
  for (const std::string& typed : args.paths) {
    // A rename of a missing name would still make the folders of the new
    // path, so only recycled files that exist are renamed.
    std::vector<std::string> files = RecycledFiles(volume, typed);
    if (files.empty()) {
      const std::string path = VolumePath(typed);
      failures.Add(typed, ERROR_FILE_NOT_FOUND,
                   Hint(session, ERROR_FILE_NOT_FOUND, {volume, args.folder, path, ""}));
    }
    for (const std::string& from : files) {
      if (Interrupted()) return ReportInterrupted(session);
      const std::string path = OutOfRecycle(from);
      const uint32_t error = ErrorNumber(volume.rename(from, path));
      if (error != 0) {
        failures.Add(path, error, Hint(session, error, {volume, args.folder, path, ""}));
      } else if (session.json) {
        restored.push_back({{"path", path}, {"from", from}});
      } else {
        std::printf("restored %s\n", Printable(path).c_str());
      }
    }
  }
  if (session.json) PrintJson({{"restored", restored}, {"errors", failures.errors}});
  return failures.failed ? kExitFailed : kExitOk;
}

// ---- purge ------------------------------------------------------------------

void DeclarePurge(CLI::App& sub, Args& args) {
  DeclareFolder(sub, args);
  sub.add_option("PATH", args.paths,
                 "files or folders to erase from the recycle folder, as ls --deleted shows "
                 "them (default: everything in it)");
  sub.add_option("--older-than", args.olderThan,
                 "erase only files deleted longer ago than DURATION: a number and s, m, h, d "
                 "or w (90m, 12h, 30d); a file whose deletion time cannot be read stays")
      ->type_name("DURATION")
      ->check(CLI::Validator(
          [](std::string& text) {
            return DurationSeconds(text) ? std::string()
                                         : "a duration is a number and s, m, h, d or w (30d)";
          },
          "DURATION"));
}

int RunPurge(Session& session, const Args& args) {
  MountedVolume volume;
  if (int status = volume.Mount(session, args.folder)) return status;
  // Deleted before this moment (a FILETIME), or any time.
  const bool byAge = !args.olderThan.empty();
  const uint64_t age = byAge ? *DurationSeconds(args.olderThan) * kFiletimePerSecond : 0;
  const uint64_t now = FiletimeNow();
  const uint64_t before = age < now ? now - age : 0;

  ErrorList failures{session};
  uint32_t erased = 0;
  uint32_t kept = 0;     // deleted within the duration
  uint32_t undated = 0;  // a deletion time that cannot be read: kept too
  const std::vector<std::string> targets = args.paths.empty() ? std::vector<std::string>{""}
                                                              : args.paths;
  for (const std::string& typed : targets) {
    std::vector<std::string> files = RecycledFiles(volume, typed);
    // An empty recycle folder, or none, is nothing to purge; a named file
    // that is not there is an error.
    if (files.empty() && !typed.empty()) {
      const std::string path = IntoRecycle(VolumePath(typed));
      failures.Add(typed, ERROR_FILE_NOT_FOUND,
                   Hint(session, ERROR_FILE_NOT_FOUND, {volume, args.folder, path, ""}));
    }
    for (const std::string& path : files) {
      if (Interrupted()) return ReportInterrupted(session);
      if (byAge) {
        const uint64_t deleted = ChangeTime(volume.linuxPath(), path);
        if (deleted == 0 || deleted >= before) {
          ++(deleted == 0 ? undated : kept);
          continue;
        }
      }
      const uint32_t error = ErrorNumber(volume.remove(path));
      if (error == 0) {
        ++erased;
      } else if (error != ERROR_FILE_NOT_FOUND) {  // gone meanwhile is as good
        failures.Add(OutOfRecycle(path), error,
                     Hint(session, error, {volume, args.folder, path, ""}));
      }
    }
  }

  const RecycleSpace space = MeasureRecycle(volume, volume.figures().valueOr({}).deletedKb);
  if (session.json) {
    nlohmann::json document = {{"purged", erased},
                               {"errors", failures.errors},
                               {"deletedBytes", space.bytes},
                               {"deletedFiles", space.files},
                               {"deletedKb", space.countedKb}};
    if (byAge) {
      document["kept"] = kept;
      document["undated"] = undated;
    }
    PrintJson(document);
  } else {
    std::printf("purged %u file(s)", erased);
    if (byAge) std::printf(", kept %u deleted within %s", kept, args.olderThan.c_str());
    if (undated > 0) std::printf(" and %u whose deletion time cannot be read", undated);
    std::printf("; the recycle folder holds %s\n", RecycleSpaceText(space).c_str());
  }
  return failures.failed ? kExitFailed : kExitOk;
}

}  // namespace quorvel::cli
