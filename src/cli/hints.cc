// The advice table: each row names the commands and errors it answers, and
// a reading of the volume that tells whether it applies and what to say.
// The first row that has something to say wins.
#include "cli/hints.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "cli/volume_paths.h"

namespace quorvel::cli {
namespace {

// The attributes of an existing name; false when there is none.
bool AttributesOf(const Refusal& r, const std::string& path, Attributes* attributes) {
  Result<Attributes> read = r.volume.attributes(path);
  *attributes = read.valueOr(Attributes::none);
  return read.ok();
}

bool IsFile(const Refusal& r, const std::string& path) {
  Attributes attributes;
  return AttributesOf(r, path, &attributes) && !any(attributes & Attributes::directory);
}

// The first folder on the way to path, path itself included, that is a
// file instead; empty when there is none.
std::string FileInTheWay(const Refusal& r, const std::string& path) {
  for (size_t end = 0; end != std::string::npos;) {
    end = path.find('\\', end + 1);
    std::string prefix = path.substr(0, end);
    Attributes attributes;
    if (!AttributesOf(r, prefix, &attributes)) return "";  // nothing further exists
    if (!any(attributes & Attributes::directory)) return prefix;
  }
  return "";
}

std::string Quoted(const std::string& volumePath) { return "\"" + volumePath + "\""; }

Advice ReadOnlyVolume(const Refusal&) {
  return Problem("the volume is mounted read-only (its medium or its folder cannot be written)",
                 "nothing was changed");
}

// The type of the file system that holds path, as the kernel names it in
// the mount table (the mount point that is the longest prefix of path).
std::string FileSystemOf(const std::string& path) {
  std::error_code error;
  const std::string real = std::filesystem::canonical(path, error).string();
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, type, rest, best, bestType = "unknown";
  while (mounts >> device >> point >> type && std::getline(mounts, rest)) {
    const bool holds = real == point || point == "/" ||
                       (real.compare(0, point.size(), point) == 0 && real[point.size()] == '/');
    if (holds && point.size() >= best.size()) {
      best = point;
      bestType = type;
    }
  }
  return bestType;
}

Advice NoAttributeStore(const Refusal& r) {
  return Problem("the file system of " + r.folder + " (" + FileSystemOf(r.folder) +
                     ") cannot keep that attribute",
                 "hidden, system and archive need user extended attributes, read-only needs "
                 "the write permission bits; nothing was changed");
}

// The operations call a path whose host form would not fit in 259
// characters "not found"; the person's problem is its length, which
// ERROR_FILENAME_EXCED_RANGE names.
Advice NameTooLong(const Refusal& r) {
  Result<VolumeFigures> figures = r.volume.figures();
  if (!figures) return {};
  const size_t joined = figures->root.size() + 1 + std::max(r.path.size(), r.target.size());
  if (joined < 260) return {};
  return Problem("name too long",
                 "the folder's host path, a backslash and the path inside it may hold 259 "
                 "characters, and this holds " + std::to_string(joined),
                 ERROR_FILENAME_EXCED_RANGE);
}

Advice FolderNotFileToCopy(const Refusal& r) {
  if (!IsFolder(r.volume, r.path)) return {};
  return Problem("it is a folder", "only files are copied (get -r copies a folder)");
}

Advice RecycleFolderStays(const Refusal& r) {
  if (compareNames(r.path, "DELETED") != 0) return {};
  return Problem("the recycle folder itself stays", "empty it with: quorvel purge " + r.folder);
}

Advice FolderNotEmpty(const Refusal&) {
  return "rmdir removes empty folders only; rm or mv what is in it first";
}

Advice FolderNotFile(const Refusal& r) {
  if (!IsFolder(r.volume, r.path)) return {};
  return Problem("it is a folder", "rm -r deletes a folder and all it holds; rmdir removes an empty one");
}

Advice ReadOnlyFile(const Refusal& r) {
  Attributes attributes;
  if (!AttributesOf(r, r.path, &attributes) || any(attributes & Attributes::directory) ||
      !any(attributes & Attributes::readOnly)) {
    return {};
  }
  return Problem("it is read-only",
                 "clear that with: quorvel attrib " + r.folder + " " + SlashPath(r.path) + " -r");
}

// A file whose move into the recycle folder failed, because a recycled file
// sits where one of the folders of its recycle path would be.
Advice RecycledFileBlocks(const Refusal& r) {
  if (!IsFile(r, r.path)) return "";
  std::string blocker = FileInTheWay(r, IntoRecycle(ParentPath(r.path)));
  if (blocker.empty()) return "";
  if (!InRecycle(blocker)) {
    return Problem("the recycle folder DELETED is a file here, so nothing can be recycled",
                   "rename it with: quorvel mv " + r.folder + " DELETED OTHER-NAME");
  }
  return Problem("a recycled file " + Quoted(OutOfRecycle(blocker)) + " blocks " +
                     Quoted(r.path),
                 "purge it with: quorvel purge " + r.folder + " " +
                     SlashPath(OutOfRecycle(blocker)));
}

// A file whose move into the recycle folder failed, because what lies at
// its recycle path cannot make room: a folder, or a read-only copy.
Advice RecycledCopyInTheWay(const Refusal& r) {
  if (!IsFile(r, r.path)) return "";
  std::string recycled = IntoRecycle(r.path);
  Attributes attributes;
  if (!AttributesOf(r, recycled, &attributes)) return "";
  std::string shown = SlashPath(r.path);
  if (any(attributes & Attributes::directory)) {
    return Problem("the recycle folder holds a folder " + Quoted(r.path) +
                       " where this file would go",
                   "purge it with: quorvel purge " + r.folder + " " + shown);
  }
  if (any(attributes & Attributes::readOnly)) {
    return Problem("its earlier recycled copy is read-only",
                   "clear that with: quorvel attrib " + r.folder + " DELETED/" + shown + " -r");
  }
  return "";
}

Advice TargetExists(const Refusal& r) {
  if (!NameExists(r.volume, r.target)) return {};
  return Problem(Quoted(r.target) + " exists",
                 "mv never replaces; rm it first, or choose another name");
}

Advice FileBlocksTarget(const Refusal& r) {
  std::string blocker = FileInTheWay(r, ParentPath(r.target));
  if (blocker.empty()) return "";
  return Problem(Quoted(blocker) + " is a file, so it cannot be a folder of " +
                 Quoted(r.target));
}

Advice IntoItself(const Refusal& r) {
  std::string inside = r.path + "\\";
  if (r.target.size() <= inside.size() ||
      compareNames(std::string_view(r.target).substr(0, inside.size()), inside) != 0) {
    return "";
  }
  return Problem("a folder cannot move into itself");
}

Advice RestoreTargetExists(const Refusal& r) {
  if (!NameExists(r.volume, r.path)) return {};
  return Problem(Quoted(r.path) + " exists", "move it out of the way first");
}

Advice RestoreBlocked(const Refusal& r) {
  std::string blocker = FileInTheWay(r, ParentPath(r.path));
  if (blocker.empty()) return "";
  return Problem(Quoted(blocker) + " is a file, so " + Quoted(r.path) + " cannot come back there",
                 "move it out of the way first");
}

Advice NotRecycled(const Refusal& r) {
  return Problem("it is not in the recycle folder", "see: quorvel ls --deleted " + r.folder);
}

constexpr uint32_t kAnyError = 0xFFFFFFFFu;

struct HintRow {
  const char* commands;                   // space-separated; "" for every command
  uint32_t errors[4];                     // the errors answered (0 fills), or kAnyError
  Advice (*advice)(const Refusal&);       // empty when the row does not apply
};

// The failed moves into the recycle folder come back as the rename's error:
// 3 for a file on the way, 80 or 183 for a name in the way, 5 for a
// recycle folder that is no folder or a copy that cannot go.
constexpr HintRow kHints[] = {
    {"", {ERROR_WRITE_PROTECT}, ReadOnlyVolume},
    {"attrib", {ERROR_NOT_SUPPORTED}, NoAttributeStore},
    {"", {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND}, NameTooLong},
    {"rm", {kAnyError}, FolderNotFile},
    {"cat get", {ERROR_ACCESS_DENIED}, FolderNotFileToCopy},
    {"rmdir", {ERROR_ACCESS_DENIED}, RecycleFolderStays},
    {"rmdir", {ERROR_DIR_NOT_EMPTY}, FolderNotEmpty},
    {"rm put purge", {ERROR_ACCESS_DENIED}, ReadOnlyFile},
    {"rm put", {ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_FILE_EXISTS,
                ERROR_ALREADY_EXISTS},
     RecycledFileBlocks},
    {"rm put", {ERROR_ACCESS_DENIED, ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS},
     RecycledCopyInTheWay},
    {"mv", {ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS}, TargetExists},
    {"mv", {ERROR_PATH_NOT_FOUND, ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS}, FileBlocksTarget},
    {"mv", {ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER, ERROR_PATH_NOT_FOUND}, IntoItself},
    {"restore", {ERROR_ALREADY_EXISTS, ERROR_FILE_EXISTS}, RestoreTargetExists},
    {"restore", {ERROR_PATH_NOT_FOUND, ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS}, RestoreBlocked},
    {"restore", {ERROR_FILE_NOT_FOUND}, NotRecycled},
};

bool NamesCommand(const char* commands, const char* command) {
  if (*commands == '\0') return true;
  size_t length = std::strlen(command);
  for (const char* word = commands; *word != '\0';) {
    const char* end = std::strchr(word, ' ');
    size_t wordLength = end != nullptr ? static_cast<size_t>(end - word) : std::strlen(word);
    if (wordLength == length && std::strncmp(word, command, length) == 0) return true;
    word += wordLength;
    while (*word == ' ') ++word;
  }
  return false;
}

bool NamesError(const uint32_t (&errors)[4], uint32_t error) {
  for (uint32_t e : errors) {
    if (e == kAnyError || e == error) return true;
  }
  return false;
}

}  // namespace

Advice Hint(const Session& session, uint32_t error, const Refusal& refusal) {
  for (const HintRow& row : kHints) {
    if (!NamesCommand(row.commands, session.command) || !NamesError(row.errors, error)) continue;
    Advice advice = row.advice(refusal);
    if (!advice.empty()) return advice;
  }
  return {};
}

}  // namespace quorvel::cli
