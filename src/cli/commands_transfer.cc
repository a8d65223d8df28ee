// Copies between a volume and the local file system: cat, and put and get of one
// file, several, a folder tree (-r), a wildcard pattern (get), or stdin and
// stdout ("-"). The arguments go as with cp: SOURCE... DEST, DEST a folder
// when there are several sources; with one argument alone it is the source.
// Modification times always travel, holes too; -p adds the read-only bit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/copy_stream.h"
#include "cli/folder_walk.h"
#include "cli/hints.h"
#include "cli/interrupt.h"
#include "cli/name_patterns.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/put_temporary.h"
#include "cli/transfer_batch.h"
#include "cli/volume_paths.h"

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;

// stdin or stdout in place of a local file.
constexpr char kStdStream[] = "-";
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

// The sources and the destination of a command line: cp's form, where the
// last of two or more is the destination.
struct Endpoints {
  std::vector<std::string> sources;
  std::string dest;  // empty: the default
};

Endpoints SplitEndpoints(const std::vector<std::string>& items) {
  Endpoints ends{items, ""};
  if (ends.sources.size() > 1) {
    ends.dest = ends.sources.back();
    ends.sources.pop_back();
  }
  return ends;
}

// ---- put ----------------------------------------------------------------------

// The name that a local path gives its copy: its last component, or that of
// the directory it resolves to ("." and "dir/" give the directory's name).
std::string LocalName(const std::string& local) {
  fs::path path = fs::path(local).lexically_normal();
  if (path.filename().empty()) path = path.parent_path();
  if (path.filename() == "." || path.filename() == "..") {
    path = fs::absolute(path).lexically_normal();
    if (path.filename().empty()) path = path.parent_path();
  }
  return path.filename().string();
}

struct PutOptions {
  bool preserve = false;  // -p
};

// Opens a local source for put; -1 after reporting why not. A regular file
// of 4 GiB or more is refused here, before anything is made in the volume.
int OpenLocalSource(Batch& batch, const std::string& local, struct stat* status) {
  int in = local == kStdStream ? dup(STDIN_FILENO) : open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    batch.FailNamed(local, errno == ENOENT ? "LOCAL_FILE_NOT_FOUND" : "LOCAL_READ_FAILED",
                    "cannot read " + local + ": " + LocalError());
    return -1;
  }
  const char* refusal = nullptr;
  std::string text;
  if (fstat(in, status) != 0) {
    refusal = "LOCAL_READ_FAILED";
    text = "cannot read " + local + ": " + LocalError();
  } else if (S_ISDIR(status->st_mode)) {
    refusal = "LOCAL_FILE_IS_FOLDER";
    text = local + " is a directory; put -r copies a directory and what is in it";
  } else if (S_ISREG(status->st_mode) && static_cast<uint64_t>(status->st_size) > kMaxFileBytes) {
    refusal = "FILE_TOO_LARGE";
    text = TooLargeText(local, static_cast<uint64_t>(status->st_size));
  }
  if (refusal == nullptr) return in;
  close(in);
  batch.FailNamed(local, refusal, text);
  return -1;
}

// Copies one opened local file in as path, through a temporary; in is
// closed here. False when the command must stop (interrupted).
bool PutFile(Batch& batch, MountedVolume& volume, const std::string& folder, int in,
             const struct stat& local, const std::string& localName, const std::string& path,
             const PutOptions& options) {
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{in};
  Session& session = batch.session();
  PutTarget target{path};
  Refusal refusal{volume, folder, path, ""};
  // A read-only file is refused before anything is copied.
  Result<Attributes> old = volume.attributes(path);
  target.replacing = old.ok() && !any(*old & Attributes::directory);
  if (target.replacing) target.attributes = *old;
  if (target.replacing && any(*old & Attributes::readOnly)) {
    batch.Fail(path, ERROR_ACCESS_DENIED, Hint(session, ERROR_ACCESS_DENIED, refusal));
    return true;
  }
  if (options.preserve) {
    target.attributes = (local.st_mode & S_IWUSR) == 0
                            ? target.attributes | Attributes::readOnly
                            : target.attributes & ~Attributes::readOnly;
  }

  // The copy goes to a name of its own, and takes the file's place only
  // once it is whole.
  PutTemporary temporary(volume);
  File file;
  if (uint32_t error = temporary.Create(path, &file)) {
    batch.Fail(path, error, Hint(session, error, refusal));
    return true;
  }
  const bool regular = S_ISREG(local.st_mode);
  Copy copy;
  {
    Progress progress("put " + Printable(path), regular ? static_cast<uint64_t>(local.st_size) : 0);
    copy = CopyIn(in, file, &progress);
  }
  // The time of a file (a pipe has none worth keeping), set last: a write
  // after it would move it.
  if (copy.ok() && regular) copy.error = ErrorNumber(file.setTimes(FiletimeOf(local.st_mtim)));
  uint32_t error = ErrorNumber(file.close());
  if (copy.ok() && error != 0) copy.error = error;
  if (copy.interrupted) return false;
  if (!copy.ok()) {
    ReportCopy(batch, copy, path, localName, false);
    temporary.RemoveAfterFailure(batch);
    return true;
  }
  if (PlaceCopy(batch, temporary, target, refusal)) {
    batch.Copied({{"localFile", localName},
                  {"path", path},
                  {"bytes", copy.bytes},
                  {"replaced", target.replacing}},
                 CopiedLine(localName, path, copy.bytes));
  }
  return true;
}

// Makes folder in the volume unless it is one already; false after
// reporting a failure.
bool MakeFolder(Batch& batch, Volume& volume, const std::string& folder) {
  if (folder.empty()) return true;
  uint32_t error = ErrorNumber(volume.makeFolder(folder));
  if (error == ERROR_ALREADY_EXISTS && IsFolder(volume, folder)) error = 0;
  if (error != 0) batch.Fail(folder, error);
  return error == 0;
}

// Copies a local directory and everything below it into the volume folder
// path, made as needed. Only directories and regular files (or links to
// them) are copied; a link to a directory is not followed, so no loop of
// links can hold the copy. False when interrupted.
bool PutTree(Batch& batch, MountedVolume& volume, const std::string& folder,
             const std::string& localDir, const std::string& path, const PutOptions& options) {
  if (!MakeFolder(batch, volume, path)) return true;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(localDir, ec)) {
    entries.push_back(entry);
  }
  if (ec) {
    batch.FailNamed(localDir, "LOCAL_READ_FAILED", "cannot read " + localDir + ": " + ec.message());
    return true;
  }
  std::sort(entries.begin(), entries.end());
  for (const fs::directory_entry& entry : entries) {
    if (Interrupted()) return false;
    const std::string local = entry.path().string();
    const std::string target = JoinPath(path, entry.path().filename().string());
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
      if (!PutTree(batch, volume, folder, local, target, options)) return false;
    } else if (entry.is_regular_file(ec)) {
      struct stat status {};
      int in = OpenLocalSource(batch, local, &status);
      if (in >= 0 && !PutFile(batch, volume, folder, in, status, local, target, options)) {
        return false;
      }
    } else {
      batch.FailNamed(local, "LOCAL_NOT_COPIED",
                      local + " is not a regular file or a directory; it was left out");
    }
  }
  return true;
}

}  // namespace

void DeclarePut(CLI::App& sub, Args& args) {
  DeclareFolder(sub, args);
  sub.add_option("SOURCE", args.paths,
                 "local files to copy in (\"-\": stdin), and last, when there are two or more "
                 "arguments, where to store them: a file's path, or a folder (its name there; "
                 "made when missing); an existing file is replaced")
      ->required();
  sub.add_flag("-r,--recursive", args.recurse, "copy directories and everything in them");
  sub.add_flag("-p,--preserve", args.preserve,
               "also keep attributes: a file without write permission becomes read-only");
}

int RunPut(Session& session, const Args& args) {
  const Endpoints ends = SplitEndpoints(args.paths);
  const bool several = ends.sources.size() > 1;
  std::error_code ec;
  const bool single = !several && !(args.recurse && fs::is_directory(ends.sources[0], ec));
  Batch batch(session, single);
  const PutOptions options{args.preserve};

  // The local sources are opened, and a directory without -r or a file too
  // large refused, before anything is mounted.
  struct Source {
    std::string local;
    int fd = -1;  // -1 for a directory
    struct stat status {};
  };
  std::vector<Source> sources;
  for (const std::string& local : ends.sources) {
    Source source{local};
    if (local == kStdStream && (several || ends.dest.empty() || EndsWithSeparator(ends.dest))) {
      std::fprintf(stderr,
                   "quorvel: put: \"-\" (stdin) goes alone, with the PATH to store it as\n");
      return kExitUsage;
    }
    if (args.recurse && local != kStdStream && fs::is_directory(local, ec)) {
      sources.push_back(source);
      continue;
    }
    source.fd = OpenLocalSource(batch, local, &source.status);
    if (source.fd >= 0) sources.push_back(source);
  }
  if (sources.empty()) return batch.Finish();
  struct CloseAll {
    std::vector<Source>& sources;
    ~CloseAll() {
      for (Source& s : sources) {
        if (s.fd >= 0) close(s.fd);
      }
    }
  } closeAll{sources};

  MountedVolume volume;
  if (int mounted = volume.Mount(session, args.folder)) return mounted;
  const std::string dest = VolumePath(ends.dest);
  // Into DEST as a folder when there are several sources, or when it is
  // one; else DEST is the copy's own name.
  const bool intoFolder =
      several || ends.dest.empty() || EndsWithSeparator(ends.dest) || IsFolder(volume, dest);
  if (ends.sources[0] == kStdStream && intoFolder) {
    std::fprintf(stderr, "quorvel: put: %s is a folder; \"-\" (stdin) needs the PATH of a file\n",
                 Printable(ends.dest).c_str());
    return kExitUsage;
  }
  if (several && !dest.empty() && !IsFolder(volume, dest) && NameExists(volume, dest)) {
    batch.FailNamed(ends.dest, "NOT_A_FOLDER",
                    ends.dest + " is a file; several sources go into a folder");
    return batch.Finish();
  }
  for (Source& source : sources) {
    if (Interrupted()) return ReportInterrupted(session);
    const std::string path = intoFolder ? JoinPath(dest, LocalName(source.local)) : dest;
    bool going = source.fd < 0 ? PutTree(batch, volume, args.folder, source.local, path, options)
                               : PutFile(batch, volume, args.folder, std::exchange(source.fd, -1),
                                         source.status, source.local, path, options);
    if (!going) return ReportInterrupted(session);
  }
  return batch.Finish();
}

// ---- get ----------------------------------------------------------------------

namespace {

struct GetOptions {
  bool preserve = false;  // -p
};

// A name for a file written beside target and then renamed over it.
std::string TemporaryBeside(const std::string& target) {
  std::random_device random;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
  return target + ".quorvel-" + suffix;
}

// Copies the volume file path out to local ("-": stdout). A regular file
// is written beside its place and renamed over it at the end, so that a
// failed copy leaves the old one whole, with holes where the volume file
// holds zeros, and the volume file's time; anything else (a pipe, a
// device) is written as it is. False when the command must stop.
bool GetFile(Batch& batch, MountedVolume& volume, const std::string& folder,
             const std::string& typed, const std::string& path, const std::string& local,
             const GetOptions& options) {
  Session& session = batch.session();
  Result<File> file = volume.open(path, {.access = Access::read, .action = Action::openExisting});
  if (!file) {
    const uint32_t error = ErrorNumber(file.error());
    batch.Fail(typed, error, Hint(session, error, {volume, folder, path, ""}));
    return true;
  }
  const Entry entry = file->info().valueOr(Entry{});

  const bool toStdout = local == kStdStream;
  std::error_code ec;
  const bool replace = !toStdout && (!fs::exists(local, ec) || fs::is_regular_file(local, ec));
  const std::string written = replace ? TemporaryBeside(local) : local;
  int out = toStdout ? STDOUT_FILENO
                     : open(written.c_str(),
                            O_WRONLY | O_CLOEXEC | (replace ? O_CREAT | O_EXCL : O_TRUNC), 0666);
  if (out < 0) {
    batch.FailNamed(local, "LOCAL_WRITE_FAILED", "cannot write " + local + ": " + LocalError());
    return true;
  }
  Copy copy;
  if (toStdout) {
    // Ahead of what stdio holds, and without a progress line: the bytes
    // may be going to the same terminal.
    std::fflush(stdout);
    copy = CopyOut(*file, out, false, nullptr);
  } else {
    Progress progress("get " + Printable(path), entry.size());
    copy = CopyOut(*file, out, replace, &progress);
  }
  if (toStdout) {
    session.stdoutUsed = copy.bytes > 0;  // an error then goes to stderr
  } else {
    if (copy.ok() && replace) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, TimespecOf(entry.lastWriteTime())};
      struct stat status {};
      if (futimens(out, times) != 0 || fstat(out, &status) != 0) copy.LocalFailed();
      // The copy is new, so it has the write permission unless -p takes it.
      if (copy.ok() && options.preserve && entry.is(Attributes::readOnly) &&
          fchmod(out, status.st_mode & ~kWriteBits) != 0) {
        copy.LocalFailed();
      }
    }
    if (close(out) != 0 && copy.ok()) copy.LocalFailed();
    if (copy.ok() && replace && std::rename(written.c_str(), local.c_str()) != 0) {
      copy.LocalFailed();
    }
    if (!copy.ok() && replace) std::remove(written.c_str());
  }
  if (copy.interrupted) return false;
  if (!copy.ok()) {
    ReportCopy(batch, copy, typed, toStdout ? "stdout" : local, true);
    return true;
  }
  // The bytes on stdout are the whole output there.
  if (!toStdout) {
    batch.Copied({{"path", path}, {"localFile", local}, {"bytes", copy.bytes}},
                 CopiedLine(path, local, copy.bytes));
  }
  return true;
}

// Makes a local directory unless it is one; false after reporting why not.
bool MakeLocalDirectory(Batch& batch, const std::string& local) {
  std::error_code ec;
  if (fs::create_directory(local, ec) || fs::is_directory(local)) return true;
  batch.FailNamed(
      local, "LOCAL_WRITE_FAILED",
      "cannot make the directory " + local + ": " + (ec ? ec.message() : "a file stands there"));
  return false;
}

// Copies the volume folder path and everything below it to the local
// directory local, made as needed. False when interrupted.
bool GetTree(Batch& batch, MountedVolume& volume, const std::string& folder,
             const std::string& typed, const std::string& path, const std::string& local,
             const GetOptions& options) {
  FolderTree tree;
  if (uint32_t error = WalkFolder(volume, path, &tree)) {
    batch.Fail(typed, error);
    return true;
  }
  if (!MakeLocalDirectory(batch, local)) return true;
  // The part of a path below the folder, as a local relative path.
  auto below = [&](const std::string& inside) {
    std::string relative = inside.substr(path.empty() ? 0 : path.size() + 1);
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return (fs::path(local) / relative).string();
  };
  for (const std::string& sub : tree.folders) {
    if (Interrupted()) return false;
    MakeLocalDirectory(batch, below(sub));
  }
  for (const std::string& file : tree.files) {
    if (!GetFile(batch, volume, folder, file, file, below(file), options)) return false;
  }
  return true;
}

// A volume path's own name, or the volume folder's for its top.
std::string OwnName(const MountedVolume& volume, const std::string& path) {
  return path.empty() ? fs::path(volume.linuxPath()).filename().string() : BaseName(path);
}

}  // namespace

void DeclareCat(CLI::App& sub, Args& args) {
  DeclareFolder(sub, args);
  sub.add_option("PATH", args.path, "the file to write to stdout")->required();
}

int RunCat(Session& session, const Args& args) {
  MountedVolume volume;
  if (int status = volume.Mount(session, args.folder)) return status;
  Batch batch(session, true);
  if (!GetFile(batch, volume, args.folder, args.path, VolumePath(args.path), kStdStream, {})) {
    return ReportInterrupted(session);
  }
  return batch.Finish();
}

void DeclareGet(CLI::App& sub, Args& args) {
  DeclareFolder(sub, args);
  sub.add_option("PATH", args.paths,
                 "files to copy out (wildcards * and ? in the last component match files in "
                 "that folder), and last, when there are two or more arguments, where to write "
                 "them: a local file, \"-\" for stdout, or a directory (their names there; it "
                 "must exist for several)")
      ->required();
  sub.add_flag("-r,--recursive", args.recurse, "copy folders and everything in them");
  sub.add_flag("-p,--preserve", args.preserve,
               "also keep attributes: a read-only file loses its write permission");
}

int RunGet(Session& session, const Args& args) {
  const Endpoints ends = SplitEndpoints(args.paths);
  bool several = ends.sources.size() > 1;
  MountedVolume volume;
  if (int status = volume.Mount(session, args.folder)) return status;

  // What each source names: a file, the files of a pattern, or a folder.
  struct Source {
    std::string typed;
    std::string path;
    bool tree = false;
  };
  std::vector<Source> sources;
  std::vector<std::pair<std::string, uint32_t>> unmatched;
  for (const std::string& typed : ends.sources) {
    std::string path = VolumePath(typed);
    if (HasWildcards(path)) {
      several = true;
      std::vector<std::string> matches;
      if (uint32_t error = MatchFiles(volume, path, &matches)) unmatched.push_back({typed, error});
      for (std::string& match : matches) sources.push_back({match, match});
    } else {
      bool tree = args.recurse && IsFolder(volume, path);
      several = several || tree;
      sources.push_back({typed, path, tree});
    }
  }
  Batch batch(session, !several);
  for (const auto& [typed, error] : unmatched) batch.Fail(typed, error, MatchHint(error, typed));

  const bool toStdout = ends.dest == kStdStream;
  std::error_code ec;
  if (toStdout && (several || sources.size() != 1)) {
    std::fprintf(stderr, "quorvel: get: \"-\" (stdout) takes one file\n");
    return kExitUsage;
  }
  const std::string dest = ends.dest.empty() ? "." : ends.dest;
  const bool destIsDirectory = !toStdout && fs::is_directory(dest, ec);
  if (several && sources.size() + unmatched.size() > 1 && !destIsDirectory) {
    batch.FailNamed(dest, "LOCAL_NOT_A_DIRECTORY",
                    dest + " is not a directory; several files go into an existing one");
    return batch.Finish();
  }
  GetOptions options{args.preserve};
  for (const Source& source : sources) {
    if (Interrupted()) return ReportInterrupted(session);
    const std::string own = OwnName(volume, source.path);
    const std::string local = ends.dest.empty() ? own
                              : destIsDirectory ? (fs::path(dest) / own).string()
                                                : dest;
    bool going =
        source.tree
            ? GetTree(batch, volume, args.folder, source.typed, source.path, local, options)
            : GetFile(batch, volume, args.folder, source.typed, source.path, local, options);
    if (!going) return ReportInterrupted(session);
  }
  return batch.Finish();
}

}  // namespace quorvel::cli
