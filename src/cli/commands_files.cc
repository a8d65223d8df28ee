// Commands on the files of a volume: attrib, mv, rm. (ls, stat and tree
// are in commands_listing.cc; cat, get and put in commands_transfer.cc.)
#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/folder_tree.h"
#include "cli/folder_walk.h"
#include "cli/hints.h"
#include "cli/interrupt.h"
#include "cli/name_patterns.h"
#include "cli/output.h"
#include "cli/volume_paths.h"

namespace quorvel::cli {
namespace {

void DeclarePath(CLI::App& sub, Args& args, const char* what) {
  sub.add_option("PATH", args.path, what)->required();
}

}  // namespace

// ---- attrib -----------------------------------------------------------------

namespace {

// Sets and clears bits of path's attributes (when change), and reads back
// what it has then.
Result<Attributes> ChangeAttributes(Volume& volume, const std::string& path, Attributes set,
                                    Attributes clear, bool change) {
  Result<Attributes> word = volume.attributes(path);
  if (!word || !change) return word;
  if (std::error_code error = volume.setAttributes(path, (*word & ~clear) | set)) return error;
  return volume.attributes(path);
}

nlohmann::json AttributesJson(const std::string& path, Attributes word) {
  return {{"path", path},
          {"attributes", static_cast<uint32_t>(word)},
          {"attributeLetters", AttributeLetters(word)}};
}

}  // namespace

void DeclareAttrib(CLI::App& sub, Args& args) {
  DeclareFolder(sub, args);
  DeclarePath(sub, args,
              "the file or folder, or a pattern (* and ? in the last component) for the files "
              "it matches in that folder");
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
  if (!HasWildcards(path)) {
    Result<Attributes> word = ChangeAttributes(volume, path, set, clear, !args.changes.empty());
    if (!word) {
      const uint32_t error = ErrorNumber(word.error());
      return ReportError(session, args.path, error,
                         Hint(session, error, {volume, args.folder, path, ""}));
    }
    if (session.json) {
      PrintJson(AttributesJson(path, *word));
    } else {
      std::printf("%s  %s\n", AttributeLetters(*word).c_str(), Printable(path).c_str());
    }
    return kExitOk;
  }

  // A pattern: each file it matches, one line or object apiece.
  ErrorList failures{session};
  std::vector<std::string> matches;
  if (uint32_t error = MatchFiles(volume, path, &matches)) {
    failures.Add(args.path, error, MatchHint(error, args.path));
  }
  nlohmann::json files = nlohmann::json::array();
  for (const std::string& match : matches) {
    if (Interrupted()) return ReportInterrupted(session);
    Result<Attributes> word = ChangeAttributes(volume, match, set, clear, !args.changes.empty());
    if (!word) {
      const uint32_t error = ErrorNumber(word.error());
      failures.Add(match, error, Hint(session, error, {volume, args.folder, match, ""}));
    } else if (session.json) {
      files.push_back(AttributesJson(match, *word));
    } else {
      std::printf("%s  %s\n", AttributeLetters(*word).c_str(), Printable(match).c_str());
    }
  }
  if (session.json) PrintJson({{"files", files}, {"errors", failures.errors}});
  return failures.failed ? kExitFailed : kExitOk;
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
  if (session.json) {
    PrintJson({{"from", from}, {"to", to}});
  } else {
    std::printf("moved %s to %s\n", Printable(from).c_str(), Printable(to).c_str());
  }
  return kExitOk;
}

void DeclareRm(CLI::App& sub, Args& args) {
  DeclareFolder(sub, args);
  sub.add_option("PATH", args.paths,
                 "files to delete, or patterns (* and ? in the last component) for the files "
                 "they match in that folder: each goes into the recycle folder "
                 "(DELETED\\PATH), or is erased when it lies there already")
      ->required();
  sub.add_flag("-r,--recursive", args.recurse,
               "a folder: delete every file below it, then remove the emptied folders");
}

namespace {

// What rm did, and what it could not do.
struct Removal {
  Volume& volume;
  const std::string& folder;
  ErrorList failures;
  nlohmann::json deleted = nlohmann::json::array();
  nlohmann::json removedFolders = nlohmann::json::array();

  // Deletes one file; shown: the name to report it by.
  bool Delete(const std::string& path, const std::string& shown) {
    uint32_t error = ErrorNumber(volume.remove(path));
    if (error != 0) {
      failures.Add(shown, error, Hint(failures.session, error, {volume, folder, path, ""}));
      return false;
    }
    Session& session = failures.session;
    if (session.json) {
      deleted.push_back(path);
    } else {
      std::printf("%s %s\n", InRecycle(path) ? "erased" : "deleted", Printable(path).c_str());
    }
    return true;
  }

  // rm -r: every file below the folder path, then the folders themselves,
  // deepest first. The volume's top and the recycle folder itself are no
  // folders for it; a folder inside the recycle folder is erased.
  void DeleteTree(const std::string& path, const std::string& typed) {
    if (path.empty() || compareNames(path, kRecycleFolder) == 0) {
      failures.Add(typed, ERROR_ACCESS_DENIED,
                   path.empty() ? "rm -r takes a folder inside the volume, not its top"
                                : "the recycle folder itself stays; empty it with: quorvel "
                                  "purge " + folder);
      return;
    }
    FolderTree tree;
    if (uint32_t error = WalkFolder(volume, path, &tree)) {
      failures.Add(typed, error);
      return;
    }
    bool allDeleted = true;
    for (const std::string& file : tree.files) {
      if (Interrupted()) return;
      allDeleted = Delete(file, file) && allDeleted;
    }
    tree.folders.insert(tree.folders.begin(), path);
    for (auto sub = tree.folders.rbegin(); sub != tree.folders.rend(); ++sub) {
      uint32_t error = ErrorNumber(volume.removeFolder(*sub));
      if (error == 0) {
        if (failures.session.json) {
          removedFolders.push_back(*sub);
        } else {
          std::printf("removed folder %s\n", Printable(*sub).c_str());
        }
      } else if (allDeleted || error != ERROR_DIR_NOT_EMPTY) {
        // A folder that keeps a file that could not go was reported by it.
        failures.Add(*sub, error);
      }
    }
  }
};

// path with its folders, and its last component unless that is a pattern,
// spelt as the volume stores them.
std::string StoredSpelling(Volume& volume, const std::string& path) {
  if (!HasWildcards(path)) return StoredPath(volume, path);
  const size_t last = path.rfind('\\');
  if (last == std::string::npos) return path;
  return JoinPath(StoredPath(volume, path.substr(0, last)), path.substr(last + 1));
}

}  // namespace

int RunRm(Session& session, const Args& args) {
  MountedVolume volume;
  if (int status = volume.Mount(session, args.folder)) return status;
  Removal removal{volume, args.folder, ErrorList{session}};
  for (const std::string& typed : args.paths) {
    if (Interrupted()) break;
    // The recycle folder keeps a file under the path it is deleted by, and
    // restore brings it back there: so the stored spelling, not the typed.
    std::string path = StoredSpelling(volume, VolumePath(typed));
    if (HasWildcards(path)) {
      std::vector<std::string> matches;
      if (uint32_t error = MatchFiles(volume, path, &matches)) {
        removal.failures.Add(typed, error, MatchHint(error, typed));
      }
      for (const std::string& match : matches) {
        if (Interrupted()) break;
        removal.Delete(match, match);
      }
    } else if (args.recurse && IsFolder(volume, path)) {
      removal.DeleteTree(path, typed);
    } else {
      removal.Delete(path, typed);
    }
  }
  if (Interrupted()) return ReportInterrupted(session);
  if (session.json) {
    PrintJson({{"deleted", removal.deleted},
               {"removedFolders", removal.removedFolders},
               {"errors", removal.failures.errors}});
  }
  return removal.failures.failed ? kExitFailed : kExitOk;
}

}  // namespace quorvel::cli
