// FOLDER arguments, paths inside a volume, and the mount and open that a
// command holds while it runs.
#include "cli/volume_paths.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "cli/output.h"
#include "files/deletion.h"
#include "text/strings.h"

namespace quorvel::cli {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool LooksLikeHostPath(const std::string& folder) {
  return folder.size() >= 2 && std::isalpha(static_cast<unsigned char>(folder[0])) &&
         folder[1] == ':';
}

void DropTrailingSeparators(std::string* path, size_t keep) {
  while (path->size() > keep && IsSeparator(path->back())) path->pop_back();
}

// The Linux folder made absolute and lexically clean, so that the host path
// does not depend on this process's current directory (a device server has
// its own) and names one folder one way.
std::string AbsoluteLinuxPath(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  if (ec) return folder;
  std::string clean = absolute.lexically_normal().string();
  DropTrailingSeparators(&clean, 1);
  return clean;
}

}  // namespace

void DeclareFolder(CLI::App& sub, Args& args) {
  sub.add_option("FOLDER", args.folder, "the volume folder (a Linux path, or a host path C:\\...)")
      ->required();
}

uint32_t HostFolder(const std::string& folder, std::string* host) {
  if (folder.empty()) return ERROR_PATH_NOT_FOUND;
  if (LooksLikeHostPath(folder)) {
    *host = folder;
  } else {
    char buffer[260];
    uint32_t error =
        QuorvelHostPathFromLinux(AbsoluteLinuxPath(folder).c_str(), buffer, sizeof buffer);
    if (error != 0) return error;
    *host = buffer;
  }
  DropTrailingSeparators(host, 2);
  return 0;
}

std::string VolumePath(const std::string& typed) {
  std::string out;
  size_t start = 0;
  while (start <= typed.size()) {
    size_t end = start;
    while (end < typed.size() && !IsSeparator(typed[end])) ++end;
    std::string component = typed.substr(start, end - start);
    if (!component.empty() && component != ".") {
      if (!out.empty()) out += '\\';
      out += component;
    }
    start = end + 1;
  }
  return out;
}

bool EndsWithSeparator(const std::string& typed) {
  return !typed.empty() && IsSeparator(typed.back());
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty() || name.empty()) return folder + name;
  return folder + "\\" + name;
}

std::string SlashPath(const std::string& volumePath) {
  std::string out = volumePath;
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string BaseName(const std::string& volumePath) {
  size_t slash = volumePath.rfind('\\');
  return slash == std::string::npos ? volumePath : volumePath.substr(slash + 1);
}

// The library's own rules, so that the tool and the operations agree on
// which names are the recycle folder's and which is the store.
bool InRecycle(const std::string& volumePath) { return IsInDeleted(volumePath.c_str()) != 0; }

std::string OutOfRecycle(const std::string& volumePath) {
  // The folder's name and the separator after it.
  return InRecycle(volumePath) ? volumePath.substr(sizeof kRecycleFolder) : volumePath;
}

std::string IntoRecycle(const std::string& volumePath) {
  return JoinPath(kRecycleFolder, volumePath);
}

bool IsStoreFile(const std::string& volumePath) {
  return StrICmp(volumePath.c_str(), "$XATTR") == 0;
}

bool IsMissing(uint32_t error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

MountedVolume::~MountedVolume() { Unmount(); }

int MountedVolume::Mount(Session& session, const std::string& folder) {
  uint32_t error = HostFolder(folder, &host_);
  if (error != 0) {
    return ReportError(session, folder, error,
                       error == ERROR_PATH_NOT_FOUND
                           ? "no drive letter maps this folder (see QUORVEL_DRIVES)"
                           : "");
  }
  error = MountHost(host_);
  if (error != 0) return ReportError(session, folder, error, MountHint(client_, error, folder));
  return kExitOk;
}

uint32_t MountedVolume::MountHost(const std::string& host) {
  Unmount();
  host_ = host;
  uint32_t error = client_.VolumeMount(host_, handle_);
  if (error != 0) handle_ = 0;
  return error;
}

std::string MountHint(const Client& client, uint32_t error, const std::string& folder) {
  if (error == ERROR_SHARING_VIOLATION) {
    return client.IsDevice() ? "another process holds this volume outside the device server"
                             : "another process has this volume mounted; reach it through "
                               "that process's device server with --device";
  }
  if (IsMissing(error)) return "no such volume folder (make one with: quorvel create " + folder + ")";
  return "";
}

uint32_t MountedVolume::Unmount() {
  if (handle_ == 0) return 0;
  uint32_t error = client_.VolumeUnmount(handle_);
  handle_ = 0;
  return error;
}

uint32_t OpenFile::Open(uint32_t volume, const std::string& path, uint32_t mode,
                        uint32_t action, uint32_t attributes) {
  uint32_t actionTaken = 0;
  uint32_t error = client_.FileOpen(volume, path, mode, action, attributes, handle_, actionTaken);
  if (error != 0) handle_ = 0;
  return error;
}

uint32_t OpenFile::Close() {
  if (handle_ == 0) return 0;
  uint32_t error = client_.FileClose(handle_);
  handle_ = 0;
  return error;
}

bool IsFolder(Client& client, uint32_t volume, const std::string& path) {
  if (path.empty()) return true;
  uint32_t attributes = 0;
  return client.NameAttributes(volume, path, 0, attributes) == 0 &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool NameExists(Client& client, uint32_t volume, const std::string& path) {
  EntryInfo entry{};
  if (client.NameQueryInfo(volume, path, entry) == 0 && StrICmp(entry.name, path.c_str()) == 0) {
    return true;
  }
  return IsFolder(client, volume, path);
}

}  // namespace quorvel::cli
