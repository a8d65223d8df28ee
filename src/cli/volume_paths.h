// How the tool names volumes and the files in them.
//
// A FOLDER is a Linux path (relative or absolute), or a host path ("C:\VOLS\A",
// anything that begins with a letter and a colon) that the drive map turns
// into one. Either is taken literally: the folder is resolved as the kernel
// resolves it, so every component must exist with exactly the letters typed
// (~/documents is not ~/Documents), and only then turned into the host path
// that the operations take. Inside a volume names are found without regard to
// case. Paths inside a volume may use "/" or "\"; the operations get "\"
// only, without empty or "." components, so that one file always has one
// spelling (the attribute store keys on it).
#ifndef QUORVEL_CLI_VOLUME_PATHS_H
#define QUORVEL_CLI_VOLUME_PATHS_H

#include <cstdint>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/output.h"
#include "quorvel/quorvel.hpp"

namespace quorvel::cli {

// The recycle folder, the first component of every volume path in it.
inline constexpr char kRecycleFolder[] = "DELETED";

// Declares FOLDER, the volume folder, the first argument of every command.
void DeclareFolder(CLI::App& sub, Args& args);

// A volume folder named on the command line: its Linux path as the kernel
// resolves it, and its host path, without a trailing separator ("Z:\"
// becomes "Z:").
struct Folder {
  std::string linuxPath;
  std::string host;
};

// An existing folder, exactly as spelled. 0; ERROR_PATH_NOT_FOUND (3) when
// it, or a folder on the way, does not exist as spelled or is not a folder;
// ERROR_ACCESS_DENIED (5) when it cannot be searched; or the error of the
// drive map.
uint32_t ResolveFolder(const std::string& typed, Folder* folder);

// The folder that create makes: the longest part of the path that exists,
// resolved as the kernel does, and below it the missing components as
// typed, which *missing receives (none when the folder exists). A ".." among
// the missing components gives ERROR_PATH_NOT_FOUND, as the kernel would.
uint32_t PlanNewFolder(const std::string& typed, Folder* folder,
                       std::vector<std::string>* missing);

// Makes the missing folders that PlanNewFolder found, each with exactly its
// typed name; 0 or the error of the first that could not be made.
uint32_t MakeMissingFolders(const Folder& folder, const std::vector<std::string>& missing);

// Whether a folder is a volume: it holds the attribute store "$XATTR", in any
// letter case and of any length. 0 when it does, and its name as spelt
// there goes to *name (when not null); ERROR_FILE_NOT_FOUND (2) when it
// does not, or the error of reading the folder.
uint32_t FindStoreFile(const std::string& linuxFolder, std::string* name = nullptr);

// The volume-relative form of a typed path: "/" becomes "\", leading,
// trailing, doubled and "." components go. ".." stays, for the operations
// to refuse.
std::string VolumePath(const std::string& typed);

// True when a typed path ends with a separator ("docs/"): it names a folder.
bool EndsWithSeparator(const std::string& typed);

// folder, "\" and name; either alone when the other is empty.
std::string JoinPath(const std::string& folder, const std::string& name);

// A volume path with "/" separators, for a command line to suggest (a
// shell would take the backslashes away).
std::string SlashPath(const std::string& volumePath);

// The last component of a volume path, and the path of the folder that
// holds it (empty at the volume's top).
std::string BaseName(const std::string& volumePath);
std::string ParentPath(const std::string& volumePath);

// Whether a volume path lies in the recycle folder (letter case ignored),
// the path without that first component, and the recycle folder's path for
// a volume path (the folder itself for an empty one).
bool InRecycle(const std::string& volumePath);
std::string OutOfRecycle(const std::string& volumePath);
std::string IntoRecycle(const std::string& volumePath);

// Whether volumePath is the volume's own attribute store, "$XATTR" at its
// root, which listings leave out: it is the volume's bookkeeping, not a file
// of its user.
bool IsStoreFile(const std::string& volumePath);

// A volume mounted for the length of a command (unmounted on leaving), with
// the folder it was named by.
class MountedVolume : public Volume {
 public:
  // Mounts FOLDER, an existing volume folder exactly as typed, on the
  // session's road, reporting a failure on the session: a folder that is not
  // a volume is refused before the mount could make it one, a volume that
  // another process holds gets a hint, and a server that finds another
  // folder there is refused (see road.h). Returns kExitOk or the exit status
  // to leave with.
  int Mount(Session& session, const std::string& typed);

  const std::string& host() const { return folder_.host; }
  const std::string& linuxPath() const { return folder_.linuxPath; }

 private:
  Folder folder_;
};

// Whether a volume path names an existing folder of the volume.
bool IsFolder(Volume& volume, const std::string& path);

// Whether a volume path names an existing file or folder, as written (a
// search pattern matching some other file does not count).
bool NameExists(Volume& volume, const std::string& path);

// Mount errors that mean "no such volume folder".
bool IsMissing(uint32_t error);

// The advice that goes with a failed mount of folder (empty when none), and
// that of a folder that does not exist.
Advice MountHint(const Device& device, uint32_t error, const std::string& folder);
Advice NoSuchVolumeFolder(const std::string& folder);

// A folder that holds no attribute store: it is not a volume, and
// `quorvel create` makes it one. The refusal's name for scripts, its error
// object, and its report, which returns status.
inline constexpr char kNotAVolume[] = "NOT_A_VOLUME";
nlohmann::json NotAVolumeJson(const Session& session, const std::string& folder);
int ReportNotAVolume(Session& session, const std::string& folder, int status = kExitFailed);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_VOLUME_PATHS_H
