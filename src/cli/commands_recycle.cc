// Commands on the recycle folder DELETED\, where rm puts files: restore
// brings one back to its path, purge erases them for good. (ls --deleted
// lists them.)
#include <CLI/CLI.hpp>
#include <string>

#include "cli/commands.h"
#include "cli/hints.h"
#include "cli/interrupt.h"
#include "cli/output.h"
#include "cli/volume_paths.h"

namespace quorvel::cli {
namespace {

// Counts what purge erased, and reports what it could not.
struct Purge {
  ErrorList failures;
  const std::string& folder;
  uint32_t erased = 0;

  void Erase(Volume& volume, const std::string& path, const std::string& shown,
             bool vanishedIsFine) {
    uint32_t error = ErrorNumber(volume.remove(path));
    if (error == 0) {
      ++erased;
    } else if (!(vanishedIsFine && error == ERROR_FILE_NOT_FOUND)) {
      failures.Add(shown, error, Hint(failures.session, error, {volume, folder, path, ""}));
    }
  }
};

}  // namespace

void DeclareRestore(CLI::App& sub, Args& args) {
  DeclareFolder(sub, args);
  sub.add_option("PATH", args.path,
                 "the path the file had before rm, as ls --deleted shows it; it must not "
                 "exist now")
      ->required();
}

int RunRestore(Session& session, const Args& args) {
  MountedVolume volume;
  if (int status = volume.Mount(session, args.folder)) return status;
  std::string path = VolumePath(args.path);
  std::string from = IntoRecycle(path);
  // A rename of a missing name would still make the folders of the new
  // path, so the recycled copy is looked for first.
  Refusal refusal{volume, args.folder, path, ""};
  uint32_t error = path.empty() || !NameExists(volume, from)
                       ? ERROR_FILE_NOT_FOUND
                       : ErrorNumber(volume.rename(from, path));
  if (error != 0) return ReportError(session, args.path, error, Hint(session, error, refusal));
  if (session.json) {
    PrintJson({{"path", path}, {"from", from}});
  } else {
    std::printf("restored %s\n", Printable(path).c_str());
  }
  return kExitOk;
}

void DeclarePurge(CLI::App& sub, Args& args) {
  DeclareFolder(sub, args);
  sub.add_option("PATH", args.paths,
                 "files or folders to erase from the recycle folder, as ls --deleted shows "
                 "them (default: everything in it)");
}

int RunPurge(Session& session, const Args& args) {
  MountedVolume volume;
  if (int status = volume.Mount(session, args.folder)) return status;
  Purge purge{{session}, args.folder};

  std::vector<std::string> targets = args.paths;
  if (targets.empty()) targets.push_back("");
  for (const std::string& typed : targets) {
    std::string path = IntoRecycle(VolumePath(typed));
    if (!IsFolder(volume, path)) {
      purge.Erase(volume, path, typed, false);
      continue;
    }
    // Every file below the folder, erased as the search delivers it; the
    // search goes on past each erased entry.
    Search search = volume.find(JoinPath(path, "*.*"), Attributes::hidden | Attributes::system);
    for (const Entry& entry : search) {
      if (Interrupted()) break;
      std::string name(entry.path());
      purge.Erase(volume, name, OutOfRecycle(name), true);
    }
    search.close();
    if (Interrupted()) return ReportInterrupted(session);
    uint32_t error = ErrorNumber(search.error());
    if (error != 0 && !IsMissing(error)) purge.failures.Add(typed, error);
  }

  const uint32_t deletedKb = volume.figures().valueOr({}).deletedKb;
  if (session.json) {
    PrintJson({{"purged", purge.erased},
               {"errors", purge.failures.errors},
               {"deletedKb", deletedKb}});
  } else {
    std::printf("purged %u file(s); the recycle folder holds %u KiB\n", purge.erased,
                deletedKb);
  }
  return purge.failures.failed ? kExitFailed : kExitOk;
}

}  // namespace quorvel::cli
