// Folders as names of their own: mkdir and rmdir, through the extension
// operations on either road.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "cli/hints.h"
#include "cli/output.h"
#include "cli/volume_paths.h"

namespace quorvel::cli {
namespace {

// FOLDER is declared before PATH because CLI11 fills positionals in the order of their
// declaration.
void DeclareFolderPath(CLI::App& sub, Args& args, const char* what) {
  DeclareFolder(sub, args);
  sub.add_option("PATH", args.path, what)->required();
}

// Runs change on PATH of the volume and says what was done.
template <class Change>
int ChangeFolder(Session& session, const Args& args, const char* done, Change change) {
  MountedVolume volume;
  if (int status = volume.Mount(session, args.folder)) return status;
  const std::string path = VolumePath(args.path);
  const uint32_t error = ErrorNumber(change(volume, path));
  if (error != 0) {
    // The error names the path as the user typed it, while the hint and the success output use the
    // converted one.
    return ReportError(session, args.path, error,
                       Hint(session, error, {volume, args.folder, path, ""}));
  }
  // JSON output carries the path alone; the wording in done appears only in the plain text.
  if (session.json) {
    PrintJson({{"path", path}});
  } else {
    std::printf("%s %s\n", done, Printable(path).c_str());
  }
  return kExitOk;
}

}  // namespace

void DeclareMkdir(CLI::App& sub, Args& args) {
  DeclareFolderPath(sub, args, "the folder to make, with any missing folders on the way");
}

int RunMkdir(Session& session, const Args& args) {
  return ChangeFolder(session, args, "made folder", [](MountedVolume& volume, const std::string& p) {
    return volume.makeFolder(p);
  });
}

void DeclareRmdir(CLI::App& sub, Args& args) {
  DeclareFolderPath(sub, args, "the empty folder to remove (not DELETED itself)");
}

// Makes a single removeFolder call on the named folder, without the walk that rm -r does to delete
// the files below first.
int RunRmdir(Session& session, const Args& args) {
  return ChangeFolder(session, args, "removed folder",
                      [](MountedVolume& volume, const std::string& p) {
                        return volume.removeFolder(p);
                      });
}

}  // namespace quorvel::cli
