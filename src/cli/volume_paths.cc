// FOLDER arguments, paths inside a volume, and the mount and open that a
// command holds while it runs.
#include "cli/volume_paths.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "cli/output.h"
#include "cli/road.h"

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool LooksLikeHostPath(const std::string& folder) {
  return folder.size() >= 2 && std::isalpha(static_cast<unsigned char>(folder[0])) &&
         folder[1] == ':';
}

void DropTrailingSeparators(std::string* path, size_t keep) {
  while (path->size() > keep && IsSeparator(path->back())) path->pop_back();
}

// The errors of resolving a folder, as the operations would name them.
uint32_t ResolveError(const std::error_code& ec) {
  switch (ec.value()) {
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    default:
      return ERROR_PATH_NOT_FOUND;  // ENOENT, ENOTDIR, ELOOP: no such folder
  }
}

// The Linux path a FOLDER argument names, as typed (a host path through the
// drive map, which names no file and matches nothing).
uint32_t TypedLinuxPath(const std::string& typed, std::string* linuxPath) {
  if (typed.empty()) return ERROR_PATH_NOT_FOUND;
  if (!LooksLikeHostPath(typed)) {
    *linuxPath = typed;
    return 0;
  }
  Result<std::string> path = quorvel::linuxPath(typed);
  if (!path) return ErrorNumber(path.error());
  *linuxPath = *std::move(path);
  return 0;
}

// The host path of a resolved Linux path, from the drive map.
uint32_t HostOf(Folder* folder) {
  Result<std::string> host = hostPath(folder->linuxPath);
  if (!host) return ErrorNumber(host.error());
  folder->host = *std::move(host);
  DropTrailingSeparators(&folder->host, 2);
  return 0;
}

// An existing directory resolved by the kernel: every link followed, every
// name matched exactly.
uint32_t Canonical(const std::string& path, std::string* resolved) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return ResolveError(ec);
  if (!fs::is_directory(real, ec)) return ERROR_PATH_NOT_FOUND;
  *resolved = real.string();
  return 0;
}

std::string ChildPath(const std::string& folder, const std::string& name) {
  return folder == "/" ? folder + name : folder + "/" + name;
}

// The advice for a folder that did not resolve: a folder the drive map
// leaves out, a name that is no folder, or no such folder at all.
Advice ResolveHint(uint32_t error, const Folder& folder, const std::string& typed) {
  if (error != ERROR_PATH_NOT_FOUND) return {};
  if (!folder.linuxPath.empty()) {
    return Problem("no drive letter maps this folder", "see QUORVEL_DRIVES");
  }
  std::error_code ec;
  if (!LooksLikeHostPath(typed) && fs::exists(typed, ec)) return Problem("it is not a folder");
  return NoSuchVolumeFolder(typed);
}

}  // namespace

void DeclareFolder(CLI::App& sub, Args& args) {
  sub.add_option("FOLDER", args.folder, "the volume folder, as spelled (a Linux path, or a host path C:\\...)")
      ->required();
}

uint32_t ResolveFolder(const std::string& typed, Folder* folder) {
  std::string linuxPath;
  uint32_t error = TypedLinuxPath(typed, &linuxPath);
  if (error == 0) error = Canonical(linuxPath, &folder->linuxPath);
  return error != 0 ? error : HostOf(folder);
}

uint32_t PlanNewFolder(const std::string& typed, Folder* folder,
                       std::vector<std::string>* missing) {
  std::string linuxPath;
  uint32_t error = TypedLinuxPath(typed, &linuxPath);
  if (error != 0) return error;
  std::error_code ec;
  fs::path absolute = fs::absolute(linuxPath, ec);
  if (ec) return ResolveError(ec);

  // The components from the root, each still as typed.
  std::vector<std::string> components;
  for (const fs::path& part : absolute.relative_path()) {
    if (!part.empty() && part != ".") components.push_back(part.string());
  }
  // The longest leading part that exists, tried from the whole path down.
  size_t existing = components.size();
  std::string base;
  for (;; --existing) {
    std::string prefix = "/";
    for (size_t i = 0; i < existing; ++i) prefix = ChildPath(prefix, components[i]);
    if (fs::exists(fs::symlink_status(prefix, ec)) || existing == 0) {
      error = Canonical(prefix, &base);
      if (error != 0) return error;
      break;
    }
  }
  missing->assign(components.begin() + static_cast<std::ptrdiff_t>(existing), components.end());
  folder->linuxPath = base;
  for (const std::string& name : *missing) {
    if (name == "..") return ERROR_PATH_NOT_FOUND;
    folder->linuxPath = ChildPath(folder->linuxPath, name);
  }
  return HostOf(folder);
}

uint32_t MakeMissingFolders(const Folder& folder, const std::vector<std::string>& missing) {
  // The folder's path ends with the missing names; each is made in turn.
  std::string path = folder.linuxPath;
  for (const std::string& name : missing) path.resize(path.size() - name.size() - 1);
  if (path.empty()) path = "/";
  for (const std::string& name : missing) {
    path = ChildPath(path, name);
    std::error_code ec;
    // A folder made by someone else meanwhile is as good; anything else
    // that took the name (a file, a link) refuses.
    if (!fs::create_directory(path, ec) && !ec) {
      if (fs::is_symlink(fs::symlink_status(path, ec)) || !fs::is_directory(path, ec)) {
        return ERROR_ALREADY_EXISTS;
      }
    }
    if (ec) return ec.value() == EEXIST ? ERROR_ALREADY_EXISTS : ResolveError(ec);
  }
  return 0;
}

uint32_t FindStoreFile(const std::string& linuxFolder, std::string* name) {
  std::error_code ec;
  // The name as the library writes it, else any spelling of it.
  std::string found = "$xattr";
  if (fs::is_regular_file(fs::symlink_status(ChildPath(linuxFolder, found), ec))) {
    if (name != nullptr) *name = found;
    return 0;
  }
  for (fs::directory_iterator entry(linuxFolder, ec); !ec && entry != fs::directory_iterator();
       entry.increment(ec)) {
    found = entry->path().filename().native();
    if (compareNames(found, "$XATTR") == 0 && fs::is_regular_file(entry->symlink_status(ec))) {
      if (name != nullptr) *name = found;
      return 0;
    }
  }
  return ec ? ResolveError(ec) : ERROR_FILE_NOT_FOUND;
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

std::string ParentPath(const std::string& volumePath) {
  size_t slash = volumePath.rfind('\\');
  return slash == std::string::npos ? "" : volumePath.substr(0, slash);
}

// The library's own rules, so that the tool and the operations agree on
// which names are the recycle folder's and which is the store.
bool InRecycle(const std::string& volumePath) { return inRecycle(volumePath); }

std::string OutOfRecycle(const std::string& volumePath) {
  // The folder's name and the separator after it.
  return InRecycle(volumePath) ? volumePath.substr(sizeof kRecycleFolder) : volumePath;
}

std::string IntoRecycle(const std::string& volumePath) {
  return JoinPath(kRecycleFolder, volumePath);
}

bool IsStoreFile(const std::string& volumePath) {
  return compareNames(volumePath, "$XATTR") == 0;
}

bool IsMissing(uint32_t error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

int MountedVolume::Mount(Session& session, const std::string& typed) {
  folder_ = Folder{};
  uint32_t error = ResolveFolder(typed, &folder_);
  if (error != 0) return ReportError(session, typed, error, ResolveHint(error, folder_, typed));
  // A mount of a folder without a store would make one, and so a volume of
  // any folder: only create may do that.
  std::string storeName;
  error = FindStoreFile(folder_.linuxPath, &storeName);
  if (error == ERROR_FILE_NOT_FOUND) return ReportNotAVolume(session, typed);
  if (error != 0) return ReportError(session, typed, error);
  const bool served = session.device.isDevice();
  Result<Volume> mounted = session.device.mount(folder_.host);
  if (!mounted) {
    error = ErrorNumber(mounted.error());
    // The volume is there, for this process: a server that finds none
    // looks elsewhere.
    if (served && IsMissing(error)) return ReportOtherFolder(session, typed);
    return ReportError(session, typed, error, MountHint(session.device, error, typed));
  }
  Volume::operator=(*std::move(mounted));
  if (served && !SameFolder(*this, folder_.linuxPath, storeName)) {
    close();
    return ReportOtherFolder(session, typed);
  }
  return kExitOk;
}

Advice NoSuchVolumeFolder(const std::string& folder) {
  return Problem("no such volume folder", "make one with: quorvel create " + folder);
}

Advice MountHint(const Device& device, uint32_t error, const std::string& folder) {
  if (error == ERROR_SHARING_VIOLATION) {
    // Through a server only a program with a mount of its own can hold it;
    // in process, that or the server itself.
    return device.isDevice()
               ? "a program outside the device server has it mounted in its own process "
                 "(quorvel --local, or a program of the library); try again once it is done"
               : "another process has it mounted: the device server, or a program with a "
                 "mount of its own; without --local the tool shares it through the server";
  }
  if (IsMissing(error)) return NoSuchVolumeFolder(folder);
  return {};
}

nlohmann::json NotAVolumeJson(const Session& session, const std::string& folder) {
  return FailureJson(session, folder, kNotAVolume, "not a volume: it holds no $XATTR store file",
                     "make it one with: quorvel create " + folder);
}

int ReportNotAVolume(Session& session, const std::string& folder, int status) {
  const nlohmann::json failure = NotAVolumeJson(session, folder);
  ReportFailure(session, folder, kNotAVolume, failure["message"], failure["hint"]);
  return status;
}

bool IsFolder(Volume& volume, const std::string& path) {
  if (path.empty()) return true;
  Result<Attributes> attributes = volume.attributes(path);
  return attributes && any(*attributes & Attributes::directory);
}

bool NameExists(Volume& volume, const std::string& path) {
  Result<Entry> entry = volume.query(path);
  if (entry && compareNames(entry->path(), path) == 0) return true;
  return IsFolder(volume, path);
}

}  // namespace quorvel::cli
