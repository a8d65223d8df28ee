// Commands on the files of a volume: ls, stat, attrib, mv, rm. (cat, get and
// put are in commands_transfer.cc.)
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

void DeclarePath(CLI::App& sub, Args& args, const char* what) {
  sub.add_option("PATH", args.path, what)->required();
}

// Searches and queries leave the extra bit out unless the search filters on
// it, so the tool reads it from the name's attribute word; a failed read
// leaves the entry as it was.
void AddExtraBit(Volume& volume, Entry& entry) {
  Result<Attributes> attributes = volume.attributes(std::string(entry.path()));
  if (attributes && any(*attributes & Attributes::extra)) {
    entry.info.attributes |= static_cast<uint32_t>(Attributes::extra);
  }
}

// A search as Volume::find starts one, except that the first step's
// ERROR_FILE_NOT_FOUND stays the error it is here (a pattern too long, or a
// folder too deep to name on the way to the first file) rather than being
// taken for "nothing matches", which that step tells as ERROR_NO_MORE_FILES.
Search StartSearch(Volume& volume, const std::string& pattern, Attributes attributes) {
  Entry first;
  uint32_t find = 0;
  uint32_t error = volume.client().FindFirst(volume.handle(), pattern,
                                             static_cast<uint32_t>(attributes), first.info, find);
  if (error == ERROR_NO_MORE_FILES) error = 0;
  return Search(volume.road(), find, first, toError(error));
}

}  // namespace

// ---- ls ---------------------------------------------------------------------

void DeclareLs(CLI::App& sub, Args& args) {
  DeclareFolder(sub, args);
  sub.add_option("PATTERN", args.path,
                 "what to list: a folder (all files below it), a name, or wildcards * and ? "
                 "(a folder below is searched too when its own name matches)");
  sub.add_flag("-a,--all", args.all, "include hidden and system files");
  sub.add_flag("--marked", args.marked, "only files with the extra bit (the X column)");
  sub.add_flag("--deleted", args.deleted,
               "list the recycle folder, under the paths that restore takes");
}

int RunLs(Session& session, const Args& args) {
  MountedVolume volume;
  if (int status = volume.Mount(session, args.folder)) return status;

  std::string typed = VolumePath(args.path);
  std::string pattern = args.deleted ? IntoRecycle(typed) : typed;
  if (typed.empty() || EndsWithSeparator(args.path) || IsFolder(volume, pattern)) {
    pattern = JoinPath(pattern, "*.*");
  }
  // A plain listing leaves the recycle folder out, unless asked for it.
  bool hideRecycle = !args.deleted && !InRecycle(pattern);
  Attributes attributes = (args.all ? Attributes::hidden | Attributes::system : Attributes::none) |
                          (args.marked ? Attributes::extra : Attributes::none);

  Listing listing(session);
  Search search = StartSearch(volume, pattern, attributes);
  for (const Entry& found : search) {
    if (Interrupted()) break;
    std::string name(found.path());
    if (IsStoreFile(name)) continue;
    Entry entry = found;
    if (!args.marked) AddExtraBit(volume, entry);
    if (args.deleted) {
      std::string original = OutOfRecycle(name);
      listing.Add(entry, original, {{"restorePath", original}});
    } else if (!hideRecycle || !InRecycle(name)) {
      listing.Add(entry, name);
    }
  }
  search.close();
  listing.Finish();

  if (Interrupted()) return ReportInterrupted(session);
  // No match is an empty listing; so is a recycle folder not made yet.
  uint32_t error = ErrorNumber(search.error());
  if (error == 0 || (args.deleted && IsMissing(error))) return kExitOk;
  return ReportError(session, args.path, error);
}

// ---- stat -------------------------------------------------------------------

void DeclareStat(CLI::App& sub, Args& args) {
  DeclareFolder(sub, args);
  DeclarePath(sub, args, "the file to describe");
}

int RunStat(Session& session, const Args& args) {
  MountedVolume volume;
  if (int status = volume.Mount(session, args.folder)) return status;
  std::string path = VolumePath(args.path);
  // The query is a search, and by the raw road its own error stays apart
  // from finding nothing (ERROR_NO_MORE_FILES): only then is there no such
  // file, which may be a folder.
  Entry entry;
  uint32_t error = volume.client().NameQueryInfo(volume.handle(), path, entry.info);
  if (error == ERROR_NO_MORE_FILES) {
    return ReportError(session, args.path, ERROR_FILE_NOT_FOUND,
                       IsFolder(volume, path) ? "it is a folder; stat describes files" : "");
  }
  if (error != 0) {
    return ReportError(session, args.path, error,
                       Hint(session, error, {volume, args.folder, path, ""}));
  }
  AddExtraBit(volume, entry);
  if (session.json) {
    PrintJson(EntryJson(entry));
    return kExitOk;
  }
  std::printf("name         %s\n", Printable(entry.path()).c_str());
  std::printf("size         %u\n", entry.size());
  std::printf("attributes   0x%02X %s\n", static_cast<uint32_t>(entry.attributes()),
              AttributeLetters(entry.attributes()).c_str());
  std::printf("last write   %s\n", LocalTime(entry.lastWriteTime()).c_str());
  std::printf("last access  %s\n", LocalTime(entry.lastAccessTime()).c_str());
  std::printf("created      %s\n", LocalTime(entry.creationTime()).c_str());
  return kExitOk;
}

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
