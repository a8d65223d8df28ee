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

  void Erase(Client& client, uint32_t volume, const std::string& path, const std::string& shown,
             bool vanishedIsFine) {
    uint32_t error = client.NameDelete(volume, path);
    if (error == 0) {
      ++erased;
    } else if (!(vanishedIsFine && error == ERROR_FILE_NOT_FOUND)) {
      failures.Add(shown, error, Hint(failures.session, error, {client, volume, folder, path, ""}));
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
  Client& client = *session.client;
  MountedVolume volume(client);
  if (int status = volume.Mount(session, args.folder)) return status;
  std::string path = VolumePath(args.path);
  std::string from = IntoRecycle(path);
  // A rename of a missing name would still make the folders of the new
  // path, so the recycled copy is looked for first.
  Refusal refusal{client, volume.handle(), args.folder, path, ""};
  uint32_t error = path.empty() || !NameExists(client, volume.handle(), from)
                       ? ERROR_FILE_NOT_FOUND
                       : client.NameRename(volume.handle(), from, path);
  if (error != 0) return ReportError(session, args.path, error, Hint(session, error, refusal));
  if (session.json) {
    PrintJson({{"path", path}, {"from", from}});
  } else {
    std::printf("restored %s\n", path.c_str());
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
  Client& client = *session.client;
  MountedVolume volume(client);
  if (int status = volume.Mount(session, args.folder)) return status;
  Purge purge{{session}, args.folder};

  std::vector<std::string> targets = args.paths;
  if (targets.empty()) targets.push_back("");
  for (const std::string& typed : targets) {
    std::string path = IntoRecycle(VolumePath(typed));
    if (!IsFolder(client, volume.handle(), path)) {
      purge.Erase(client, volume.handle(), path, typed, false);
      continue;
    }
    // Every file below the folder, erased as the search delivers it; the
    // search goes on past each erased entry.
    EntryInfo entry{};
    uint32_t find = 0;
    uint32_t error = client.FindFirst(volume.handle(), JoinPath(path, "*.*"),
                                      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, entry, find);
    while (error == 0 && !Interrupted()) {
      std::string name = entry.name;
      purge.Erase(client, volume.handle(), name, OutOfRecycle(name), true);
      error = client.FindNext(find, entry);
    }
    if (find != 0) client.FindClose(find);
    if (Interrupted()) return ReportInterrupted(session);
    if (error != ERROR_NO_MORE_FILES && !IsMissing(error)) purge.failures.Add(typed, error);
  }

  VolumeInfo info{};
  info.size = sizeof info;
  client.VolumeQueryInfo(volume.handle(), info);
  if (session.json) {
    PrintJson({{"purged", purge.erased}, {"errors", purge.failures.errors}, {"deletedKb", info.deletedKb}});
  } else {
    std::printf("purged %u file(s); the recycle folder holds %u KiB\n", purge.erased,
                info.deletedKb);
  }
  return purge.failures.failed ? kExitFailed : kExitOk;
}

}  // namespace quorvel::cli
