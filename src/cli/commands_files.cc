// Commands on the files of a volume: attrib, cat, get, put, mv, rm.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/hints.h"
#include "cli/interrupt.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/volume_paths.h"

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;

// Positions are 32-bit, so a volume file ends at 4 GiB - 1 bytes.
constexpr uint64_t kMaxFileBytes = 0xFFFFFFFFu;
constexpr uint32_t kBlockBytes = 1u << 20;
// How cat and get open a file.
constexpr OpenOptions kReadExisting = {.access = Access::read, .action = Action::openExisting};

void DeclarePath(CLI::App& sub, Args& args, const char* what) {
  sub.add_option("PATH", args.path, what)->required();
}

// A block that one operation carries on the file's road.
uint32_t BlockBytes(const File& file) {
  return std::min(kBlockBytes, file.client().MaxTransfer());
}

std::string LocalError(int error = errno) { return std::strerror(error); }

// What went wrong in a copy between a volume file and a local stream.
struct Copy {
  uint32_t error = 0;     // the operation's error
  int localError = 0;     // the errno of the local stream's failure
  bool tooLarge = false;  // the data passes 4 GiB - 1 bytes
  bool interrupted = false;
  uint64_t bytes = 0;
  bool ok() const { return error == 0 && localError == 0 && !tooLarge && !interrupted; }
  void LocalFailed() { localError = errno != 0 ? errno : EIO; }
};

// Reads an open volume file from its position to its end into out.
Copy CopyOut(File& file, FILE* out, Progress* progress) {
  Copy copy;
  std::vector<std::byte> buffer(BlockBytes(file));
  while (!(copy.interrupted = Interrupted())) {
    uint32_t want = static_cast<uint32_t>(
        std::min<uint64_t>(buffer.size(), kMaxFileBytes - copy.bytes));
    // At the last 32-bit position, one more byte tells a whole file from one
    // that the positions cannot reach the end of.
    if (want == 0) want = 1;
    Result<size_t> read = file.read(std::span(buffer).first(want));
    copy.error = ErrorNumber(read.error());
    const size_t done = read.valueOr(0);
    if (copy.error != 0 || done == 0) break;
    if (copy.bytes == kMaxFileBytes) {
      copy.tooLarge = true;
      break;
    }
    if (std::fwrite(buffer.data(), 1, done, out) != done) {
      copy.LocalFailed();
      break;
    }
    copy.bytes += done;
    if (progress != nullptr) progress->Advance(done);
  }
  return copy;
}

// Writes all of in to an open volume file.
Copy CopyIn(FILE* in, File& file, Progress* progress) {
  Copy copy;
  std::vector<std::byte> buffer(BlockBytes(file));
  while (!(copy.interrupted = Interrupted())) {
    size_t got = std::fread(buffer.data(), 1, buffer.size(), in);
    if (got == 0) {
      if (std::ferror(in)) copy.LocalFailed();
      // A signal during the read that found the end (a pipe waits there)
      // stops the copy as one at any other read does.
      copy.interrupted = Interrupted();
      break;
    }
    if (copy.bytes + got > kMaxFileBytes) {
      copy.tooLarge = true;
      break;
    }
    for (size_t sent = 0; sent < got && copy.error == 0;) {
      Result<size_t> written = file.write(std::span(buffer).subspan(sent, got - sent));
      copy.error = ErrorNumber(written.error());
      const size_t done = written.valueOr(0);
      // A write that moves nothing without an error is a full disk.
      if (copy.error == 0 && done == 0) copy.error = ERROR_DISK_FULL;
      sent += done;
      copy.bytes += done;
      if (progress != nullptr) progress->Advance(done);
    }
    if (copy.error != 0) break;
  }
  return copy;
}

std::string TooLargeText(const std::string& what, uint64_t bytes) {
  return what + " is " + std::to_string(bytes) +
         " bytes; a volume file holds at most 4294967295 bytes (4 GiB - 1), since its "
         "positions are 32-bit";
}

// Reports a copy that did not finish: the operation's error, or the local
// side's, or the size limit.
int ReportCopy(Session& session, const Copy& copy, const std::string& path,
               const std::string& local, bool reading) {
  if (copy.interrupted) return ReportInterrupted(session);
  if (copy.error != 0) return ReportError(session, path, copy.error);
  if (copy.tooLarge) {
    return ReportFailure(session, reading ? path : local, "FILE_TOO_LARGE",
                         reading ? path + " is larger than 4 GiB - 1 bytes; its end lies beyond "
                                          "the 32-bit positions"
                                 : local + " grew past 4294967295 bytes, the most a volume file "
                                           "holds; " + path + " holds its first " +
                                       std::to_string(copy.bytes) + " bytes");
  }
  return ReportFailure(session, local, reading ? "LOCAL_WRITE_FAILED" : "LOCAL_READ_FAILED",
                       (reading ? "cannot write " : "cannot read ") + local + ": " +
                           LocalError(copy.localError));
}

// A name for a file written beside target and then renamed over it.
std::string TemporaryBeside(const std::string& target) {
  std::random_device random;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
  return target + ".quorvel-" + suffix;
}

// The copy that put writes before it takes its target's place: in the
// target's folder, so that the last step is a rename within it, under a name
// of fixed length, so that it fits wherever the target does. Unless it was
// put in place, it is removed on leaving, by the only way the operations
// erase a file outside the recycle folder: moved there, then erased from
// there, which leaves the recycle space as it was.
class PutTemporary {
 public:
  explicit PutTemporary(Volume& volume) : volume_(volume) {}
  ~PutTemporary() { Remove(); }
  PutTemporary(const PutTemporary&) = delete;
  PutTemporary& operator=(const PutTemporary&) = delete;

  // Creates a new file beside target, open for writing in file. Beside a
  // target in the recycle folder it would be erased as a recycled file, and
  // taken off a recycle space that never counted it, so it goes to the
  // volume's top then.
  uint32_t Create(const std::string& target, File* file) {
    std::string folder = InRecycle(target) ? "" : ParentPath(target);
    std::random_device random;
    uint32_t error = ERROR_FILE_EXISTS;
    // Another put's temporary may hold a name; a fresh one is drawn then.
    for (int attempt = 0; attempt < 4 && error == ERROR_FILE_EXISTS; ++attempt) {
      char name[32];
      std::snprintf(name, sizeof name, "quorvel-put-%08x.tmp", static_cast<unsigned>(random()));
      path_ = JoinPath(folder, name);
      Result<File> opened = volume_.open(path_, {.access = Access::write,
                                                 .action = Action::createNew,
                                                 .attributes = Attributes::archive});
      error = ErrorNumber(opened.error());
      if (opened) *file = *std::move(opened);
    }
    if (error != 0) path_.clear();
    return error;
  }

  // Removes the temporary (closed by then) after a failure that status
  // reports; one that stays is reported too. Returns status.
  int RemoveAfter(Session& session, int status) {
    uint32_t error = Remove();
    if (error != 0) {
      ReportError(session, path_, error,
                  "the unfinished copy stays in the volume; remove it with quorvel rm, then "
                  "quorvel purge");
    }
    path_.clear();
    return status;
  }

  // The temporary took the target's place: it stays.
  void Placed() { path_.clear(); }
  const std::string& path() const { return path_; }

 private:
  // 0 once the temporary is gone; else its error, and path_ where it stays.
  uint32_t Remove() {
    if (path_.empty()) return 0;
    uint32_t error = Erase(path_);
    // What blocks the recycle path of its folder (a recycled file where a
    // folder would be) may have failed the put too; from the volume's top
    // the recycle path is another.
    std::string top = BaseName(path_);
    if (error != 0 && top != path_ && !volume_.rename(path_, top)) {
      path_ = top;
      error = Erase(path_);
    }
    if (error == 0) path_.clear();
    return error;
  }

  uint32_t Erase(const std::string& path) {
    uint32_t error = ErrorNumber(volume_.remove(path));
    if (error != 0) return error;
    // Moved into the recycle folder, or erased at once where it could not go.
    std::string recycled = IntoRecycle(path);
    error = ErrorNumber(volume_.remove(recycled));
    if (error == ERROR_FILE_NOT_FOUND) return 0;
    if (error != 0) path_ = recycled;
    return error;
  }

  Volume& volume_;
  std::string path_;
};

// The file that put writes, and what it replaces.
struct PutTarget {
  std::string path;
  bool replacing = false;                      // a file is there now
  Attributes oldAttributes = Attributes::none;  // its, which the new contents keep
};

// Puts the whole copy in the temporary at the target's place: the old file
// goes to the recycle folder, where it can be restored, and the temporary
// takes its name and its attributes (the extra bit stays with the name). A
// refusal on the way leaves the old file at its place.
int PlaceCopy(Session& session, PutTemporary& temporary, const PutTarget& target,
              const Refusal& refusal) {
  Volume& volume = refusal.volume;
  uint32_t error = 0;
  if (target.replacing && (error = ErrorNumber(volume.remove(target.path))) != 0) {
    return temporary.RemoveAfter(
        session, ReportError(session, target.path, error, Hint(session, error, refusal)));
  }
  error = ErrorNumber(volume.rename(temporary.path(), target.path));
  if (error != 0) {
    bool back = !target.replacing || !volume.rename(IntoRecycle(target.path), target.path);
    return temporary.RemoveAfter(
        session, ReportError(session, target.path, error,
                             back ? "" : "the old file is in the recycle folder; bring it back "
                                         "with: quorvel restore " + refusal.folder + " " +
                                         SlashPath(target.path)));
  }
  temporary.Placed();
  if (target.replacing &&
      (error = ErrorNumber(volume.setAttributes(target.path, target.oldAttributes))) != 0) {
    return ReportError(session, target.path, error,
                       "the new contents are in place, without the old file's attributes");
  }
  return kExitOk;
}

}  // namespace

// ---- attrib -----------------------------------------------------------------

void DeclareAttrib(CLI::App& sub, Args& args) {
  DeclareFolder(sub, args);
  DeclarePath(sub, args, "the file or folder");
  // The changes look like options (-r, -h), so everything after PATH is
  // taken as written; -h is a change here, and help is --help only.
  sub.prefix_command();
  sub.fallthrough(false);
  sub.set_help_flag("--help", "Print this help message and exit");
  sub.footer(
      "Changes, after PATH: +r -r (read-only), +h -h (hidden), +s -s (system), "
      "+a -a (archive), +x -x (the extra bit).");
}

int RunAttrib(Session& session, const Args& args) {
  Attributes set = Attributes::none;
  Attributes clear = Attributes::none;
  for (const std::string& change : args.changes) {
    static constexpr struct {
      char letter;
      Attributes bit;
    } kBits[] = {{'r', Attributes::readOnly}, {'h', Attributes::hidden},
                 {'s', Attributes::system},   {'a', Attributes::archive},
                 {'x', Attributes::extra}};
    Attributes bit = Attributes::none;
    if (change.size() == 2 && (change[0] == '+' || change[0] == '-')) {
      for (const auto& b : kBits) {
        if (b.letter == std::tolower(static_cast<unsigned char>(change[1]))) bit = b.bit;
      }
    }
    if (!any(bit)) {
      std::fprintf(stderr,
                   "quorvel: attrib: '%s' is not an attribute change (use +r -r +h -h +s -s "
                   "+a -a +x -x; options go before the command)\n",
                   change.c_str());
      return kExitUsage;
    }
    (change[0] == '+' ? set : clear) |= bit;
    (change[0] == '+' ? clear : set) &= ~bit;
  }

  MountedVolume volume;
  if (int status = volume.Mount(session, args.folder)) return status;
  std::string path = VolumePath(args.path);
  Result<Attributes> word = volume.attributes(path);
  uint32_t error = ErrorNumber(word.error());
  if (error == 0 && !args.changes.empty()) {
    error = ErrorNumber(volume.setAttributes(path, (*word & ~clear) | set));
    if (error == 0) {
      word = volume.attributes(path);
      error = ErrorNumber(word.error());
    }
  }
  if (error != 0) {
    return ReportError(session, args.path, error,
                       Hint(session, error, {volume, args.folder, path, ""}));
  }
  if (session.json) {
    PrintJson({{"path", path},
               {"attributes", static_cast<uint32_t>(*word)},
               {"attributeLetters", AttributeLetters(*word)}});
  } else {
    std::printf("%s  %s\n", AttributeLetters(*word).c_str(), Printable(path).c_str());
  }
  return kExitOk;
}

// ---- cat, get, put ----------------------------------------------------------

void DeclareCat(CLI::App& sub, Args& args) {
  DeclareFolder(sub, args);
  DeclarePath(sub, args, "the file to write to stdout");
}

int RunCat(Session& session, const Args& args) {
  MountedVolume volume;
  if (int status = volume.Mount(session, args.folder)) return status;
  std::string path = VolumePath(args.path);
  Result<File> file = volume.open(path, kReadExisting);
  if (!file) {
    const uint32_t error = ErrorNumber(file.error());
    return ReportError(session, args.path, error,
                       Hint(session, error, {volume, args.folder, path, ""}));
  }
  Copy copy = CopyOut(*file, stdout, nullptr);
  if (std::fflush(stdout) != 0 && copy.ok()) copy.LocalFailed();
  session.stdoutUsed = copy.bytes > 0;  // an error then goes to stderr
  if (!copy.ok()) return ReportCopy(session, copy, args.path, "stdout", true);
  return kExitOk;
}

void DeclareGet(CLI::App& sub, Args& args) {
  DeclareFolder(sub, args);
  DeclarePath(sub, args, "the file to copy out of the volume");
  sub.add_option("LOCALFILE", args.local,
                 "where to write it (default: its name, in the current directory; a "
                 "directory: its name there)");
}

int RunGet(Session& session, const Args& args) {
  MountedVolume volume;
  if (int status = volume.Mount(session, args.folder)) return status;
  std::string path = VolumePath(args.path);
  Result<File> file = volume.open(path, kReadExisting);
  if (!file) {
    const uint32_t error = ErrorNumber(file.error());
    return ReportError(session, args.path, error,
                       Hint(session, error, {volume, args.folder, path, ""}));
  }
  const uint32_t size = file->info().valueOr(Entry{}).size();  // only for the progress line

  std::string local = args.local.empty() ? BaseName(path) : args.local;
  std::error_code ec;
  if (fs::is_directory(local, ec)) local = (fs::path(local) / BaseName(path)).string();

  // A regular file is written beside its place and renamed over it at the
  // end, so that a failed copy leaves the old one whole; anything else (a
  // pipe, a device) is written as it is.
  bool replace = !fs::exists(local, ec) || fs::is_regular_file(local, ec);
  std::string written = replace ? TemporaryBeside(local) : local;
  FILE* out = std::fopen(written.c_str(), "wb");
  if (out == nullptr) {
    return ReportFailure(session, local, "LOCAL_WRITE_FAILED",
                         "cannot write " + local + ": " + LocalError());
  }
  Copy copy;
  {
    Progress progress("get " + path, size);
    copy = CopyOut(*file, out, &progress);
  }
  if (std::fclose(out) != 0 && copy.ok()) copy.LocalFailed();
  if (copy.ok() && replace && std::rename(written.c_str(), local.c_str()) != 0) {
    copy.LocalFailed();
  }
  if (!copy.ok()) {
    if (replace) std::remove(written.c_str());
    return ReportCopy(session, copy, args.path, local, true);
  }
  if (session.json) {
    PrintJson({{"path", path}, {"localFile", local}, {"bytes", copy.bytes}});
  }
  return kExitOk;
}

void DeclarePut(CLI::App& sub, Args& args) {
  DeclareFolder(sub, args);
  sub.add_option("LOCALFILE", args.local, "the file to copy into the volume")->required();
  sub.add_option("PATH", args.target,
                 "where to store it (default: its name, at the volume's top; a folder: its "
                 "name there); an existing file is replaced");
}

int RunPut(Session& session, const Args& args) {
  // The size is checked before anything is opened or created.
  std::error_code ec;
  fs::file_status status = fs::status(args.local, ec);
  if (ec || !fs::exists(status)) {
    return ReportFailure(session, args.local, "LOCAL_FILE_NOT_FOUND",
                         "cannot read " + args.local + ": " +
                             (ec ? ec.message() : "no such file"));
  }
  if (fs::is_directory(status)) {
    return ReportFailure(session, args.local, "LOCAL_FILE_IS_FOLDER",
                         args.local + " is a directory; put copies one file");
  }
  uint64_t size = fs::is_regular_file(status) ? fs::file_size(args.local, ec) : 0;
  if (size > kMaxFileBytes) {
    return ReportFailure(session, args.local, "FILE_TOO_LARGE", TooLargeText(args.local, size));
  }
  FILE* in = std::fopen(args.local.c_str(), "rb");
  if (in == nullptr) {
    return ReportFailure(session, args.local, "LOCAL_READ_FAILED",
                         "cannot read " + args.local + ": " + LocalError());
  }
  std::unique_ptr<FILE, int (*)(FILE*)> closeIn(in, std::fclose);

  MountedVolume volume;
  if (int mounted = volume.Mount(session, args.folder)) return mounted;
  std::string name = fs::path(args.local).filename().string();
  std::string path = VolumePath(args.target);
  if (args.target.empty() || EndsWithSeparator(args.target) || IsFolder(volume, path)) {
    path = JoinPath(path, name);
  }
  PutTarget target{path};
  Refusal refusal{volume, args.folder, path, ""};
  // A read-only file is refused before anything is copied.
  Result<Attributes> old = volume.attributes(path);
  target.replacing = old.ok();
  target.oldAttributes = old.valueOr(Attributes::none);
  if (target.replacing && any(target.oldAttributes & Attributes::readOnly)) {
    return ReportError(session, path, ERROR_ACCESS_DENIED,
                       Hint(session, ERROR_ACCESS_DENIED, refusal));
  }

  // The copy goes to a name of its own, and takes the file's place only
  // once it is whole.
  PutTemporary temporary(volume);
  File file;
  uint32_t error = temporary.Create(path, &file);
  if (error != 0) return ReportError(session, path, error, Hint(session, error, refusal));
  Copy copy;
  {
    Progress progress("put " + path, size);
    copy = CopyIn(in, file, &progress);
  }
  error = ErrorNumber(file.close());
  if (copy.ok() && error != 0) copy.error = error;
  if (!copy.ok()) {
    return temporary.RemoveAfter(session, ReportCopy(session, copy, path, args.local, false));
  }
  if (int status = PlaceCopy(session, temporary, target, refusal)) return status;
  if (session.json) {
    PrintJson({{"localFile", args.local},
               {"path", path},
               {"bytes", copy.bytes},
               {"replaced", target.replacing}});
  }
  return kExitOk;
}

// ---- mv, rm -----------------------------------------------------------------

void DeclareMv(CLI::App& sub, Args& args) {
  DeclareFolder(sub, args);
  sub.add_option("OLD", args.path, "the file or folder to rename")->required();
  sub.add_option("NEW", args.target,
                 "its new path; missing folders are made; an existing folder: into it")
      ->required();
}

int RunMv(Session& session, const Args& args) {
  MountedVolume volume;
  if (int status = volume.Mount(session, args.folder)) return status;
  std::string from = VolumePath(args.path);
  std::string to = VolumePath(args.target);
  // Into a folder, unless the folder is the old name itself in other letters.
  if (EndsWithSeparator(args.target) ||
      (compareNames(from, to) != 0 && IsFolder(volume, to))) {
    to = JoinPath(to, BaseName(from));
  }
  // A rename of a missing name would still make the folders of the new path.
  if (from.empty() || !NameExists(volume, from)) {
    return ReportError(session, args.path, ERROR_FILE_NOT_FOUND);
  }
  uint32_t error = ErrorNumber(volume.rename(from, to));
  if (error != 0) {
    return ReportError(session, args.path, error,
                       Hint(session, error, {volume, args.folder, from, to}));
  }
  if (session.json) PrintJson({{"from", from}, {"to", to}});
  return kExitOk;
}

void DeclareRm(CLI::App& sub, Args& args) {
  DeclareFolder(sub, args);
  sub.add_option("PATH", args.paths,
                 "files to delete: each goes into the recycle folder (DELETED\\PATH), or is "
                 "erased when it lies there already")
      ->required();
}

int RunRm(Session& session, const Args& args) {
  MountedVolume volume;
  if (int status = volume.Mount(session, args.folder)) return status;
  nlohmann::json deleted = nlohmann::json::array();
  ErrorList failures{session};
  for (const std::string& typed : args.paths) {
    if (Interrupted()) return ReportInterrupted(session);
    std::string path = VolumePath(typed);
    uint32_t error = ErrorNumber(volume.remove(path));
    if (error == 0) {
      deleted.push_back(path);
      continue;
    }
    failures.Add(typed, error, Hint(session, error, {volume, args.folder, path, ""}));
  }
  if (session.json) PrintJson({{"deleted", deleted}, {"errors", failures.errors}});
  return failures.failed ? kExitFailed : kExitOk;
}

}  // namespace quorvel::cli
