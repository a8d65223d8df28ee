// How the tool names volumes and the files in them.
//
// A FOLDER is a Linux path (relative or absolute), turned into a host path
// through the drive map, or a host path as written ("C:\VOLS\A", anything
// that begins with a letter and a colon). Paths inside a volume may use "/"
// or "\"; the operations get "\" only, without empty or "." components, so
// that one file always has one spelling (the attribute store keys on it).
#ifndef QUORVEL_CLI_VOLUME_PATHS_H
#define QUORVEL_CLI_VOLUME_PATHS_H

#include <cstdint>
#include <string>

#include "cli/commands.h"
#include "quorvel/client.hpp"

namespace quorvel::cli {

// The recycle folder, the first component of every volume path in it.
inline constexpr char kRecycleFolder[] = "DELETED";

// Declares FOLDER, the volume folder, the first argument of every command.
void DeclareFolder(CLI::App& sub, Args& args);

// The host path of a FOLDER argument, without a trailing separator ("Z:\"
// becomes "Z:"). 0, or the error of the drive map.
uint32_t HostFolder(const std::string& folder, std::string* host);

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

// The last component of a volume path.
std::string BaseName(const std::string& volumePath);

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

// One mount of a volume for the length of a command; unmounted on leaving.
class MountedVolume {
 public:
  explicit MountedVolume(Client& client) : client_(client) {}
  ~MountedVolume();
  MountedVolume(const MountedVolume&) = delete;
  MountedVolume& operator=(const MountedVolume&) = delete;

  // Mounts FOLDER, reporting a failure on the session (a volume that another
  // process holds gets a hint to use --device). Returns kExitOk or the exit
  // status to leave with.
  int Mount(Session& session, const std::string& folder);
  // Mounts a host path without reporting; 0 or the error of VolumeMount.
  uint32_t MountHost(const std::string& host);
  // Undoes the mount now (0 when nothing is mounted).
  uint32_t Unmount();

  uint32_t handle() const { return handle_; }
  const std::string& host() const { return host_; }

 private:
  Client& client_;
  uint32_t handle_ = 0;
  std::string host_;
};

// One open file, closed on leaving unless Close was called.
class OpenFile {
 public:
  explicit OpenFile(Client& client) : client_(client) {}
  ~OpenFile() { Close(); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  uint32_t Open(uint32_t volume, const std::string& path, uint32_t mode, uint32_t action,
                uint32_t attributes);
  // The result of FileClose; 0 when nothing is open.
  uint32_t Close();
  uint32_t handle() const { return handle_; }

 private:
  Client& client_;
  uint32_t handle_ = 0;
};

// Whether a volume path names an existing folder of the volume.
bool IsFolder(Client& client, uint32_t volume, const std::string& path);

// Whether a volume path names an existing file or folder, as written (a
// search pattern matching some other file does not count).
bool NameExists(Client& client, uint32_t volume, const std::string& path);

// Mount errors that mean "no such volume folder".
bool IsMissing(uint32_t error);

// The advice that goes with a failed mount of folder (empty when none).
std::string MountHint(const Client& client, uint32_t error, const std::string& folder);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_VOLUME_PATHS_H
