// Listings of a volume: ls (one folder, a walk of every folder below with
// -R, or a search for a pattern), ls --deleted (the recycle folder), stat
// and tree. Every name is shown as the volume stores it.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/change_time.h"
#include "cli/commands.h"
#include "cli/folder_tree.h"
#include "cli/hints.h"
#include "cli/interrupt.h"
#include "cli/json_names.h"
#include "cli/output.h"
#include "cli/sizes.h"
#include "cli/volume_paths.h"

namespace quorvel::cli {
namespace {

// How the rows of a listing are printed.
struct Style {
  bool longForm = false;  // attributes, size, time, name
  bool human = false;     // sizes as 1.5 KiB
};

// One line of a listing: the entry, its volume path as stored, the name
// shown, the time shown (0: unknown) and what its JSON object adds.
struct Row {
  Entry entry;
  std::string path;
  std::string shown;
  uint64_t time = 0;
  nlohmann::json extra = nullptr;
};

Row RowOf(const Node& node, std::string shown) {
  return {node.entry, node.path, std::move(shown), node.entry.lastWriteTime()};
}

bool HasWildcard(const std::string& path) {
  return BaseName(path).find_first_of("*?") != std::string::npos;
}

bool Marked(const Entry& entry) { return entry.is(Attributes::extra); }

// A folder's name ends with "\", in every form of listing.
std::string Shown(const Row& row) {
  return Printable(row.shown) + (row.entry.isDirectory() ? "\\" : "");
}

void PrintRow(const Row& row, const Style& style) {
  if (!style.longForm) {
    std::printf("%s\n", Shown(row).c_str());
    return;
  }
  const std::string size = row.entry.isDirectory() ? "<DIR>"
                           : style.human           ? HumanSize(row.entry.size())
                                                   : std::to_string(row.entry.size());
  // A time that cannot be read is a dash as wide as a time.
  const std::string time = row.time != 0 ? LocalTime(row.time) : std::string(24, ' ') + "-";
  std::printf("%s %10s  %s  %s\n", AttributeLetters(row.entry.attributes()).c_str(), size.c_str(),
              time.c_str(), Shown(row).c_str());
}

// Every field of the entry, under its volume path as stored.
nlohmann::json RowJson(const Row& row) {
  nlohmann::json object = EntryJson(row.entry);
  object.erase("nameBase64");
  PutName(object, "name", row.path);
  object["folder"] = row.entry.isDirectory();
  if (row.extra.is_object()) object.update(row.extra);
  return object;
}

// The rows as one JSON array, an element a line.
void PrintJsonArray(const std::vector<Row>& rows) {
  std::fputs(rows.empty() ? "[]\n" : "[\n", stdout);
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string text =
        RowJson(rows[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputs(i + 1 < rows.size() ? ",\n" : "\n]\n", stdout);
  }
}

void PrintRows(Session& session, const std::vector<Row>& rows, const Style& style) {
  session.stdoutUsed = true;
  if (session.json) return PrintJsonArray(rows);
  for (const Row& row : rows) PrintRow(row, style);
}

// What a listing leaves out: hidden and system names unless -a, and the
// recycle folder at the volume's top (ls --deleted lists it).
WalkOptions Shows(const Args& args, bool recursive, bool extraBit) {
  const bool all = args.all;
  return {.keep =
              [all](const Node& node) {
                if (!all && node.entry.is(Attributes::hidden | Attributes::system)) return false;
                return compareNames(node.path, kRecycleFolder) != 0;
              },
          .recursive = recursive,
          .extraBit = extraBit};
}

// Reads the tree below the folder at stored path folder. kExitOk, or the
// status of what was reported: an interrupt, or the folder itself could not
// be listed (the one error of the command then).
int ReadListed(Session& session, const Args& args, Volume& volume, const std::string& folder,
               const WalkOptions& options, std::vector<Node>* tree,
               std::vector<WalkError>* errors) {
  *tree = ReadTree(volume, folder, options, errors);
  if (Interrupted()) return ReportInterrupted(session);
  if (errors->empty() || (*errors)[0].path != folder) return kExitOk;
  const uint32_t error = (*errors)[0].error;
  if (!folder.empty() && !IsFolder(volume, folder) && NameExists(volume, folder)) {
    return ReportFailure(session, args.path, "NOT_A_FOLDER",
                         "it is a file, not a folder (ls -l describes a file)");
  }
  return ReportError(session, args.path, error,
                     Hint(session, error, {volume, args.folder, folder, ""}));
}

// Reports the folders that a walk could not list; kExitOk when none.
int ReportWalkErrors(Session& session, const Args& args, const std::vector<WalkError>& errors) {
  for (const WalkError& e : errors) {
    ReportError(session, e.path.empty() ? args.folder : SlashPath(e.path), e.error);
  }
  return errors.empty() ? kExitOk : kExitFailed;
}

// ls -R: each folder's rows under its path, then the folders below it, as
// ls -R groups them; the top is "\".
void PrintGroups(const std::string& folder, const std::vector<Node>& nodes, const Args& args,
                 const Style& style, bool first) {
  if (!first) std::printf("\n");
  std::printf("%s:\n", Printable(folder.empty() ? "\\" : folder).c_str());
  for (const Node& node : nodes) {
    if (!args.marked || Marked(node.entry)) PrintRow(RowOf(node, std::string(node.entry.path())), style);
  }
  for (const Node& node : nodes) {
    if (node.isFolder()) PrintGroups(node.path, node.children, args, style, false);
  }
}

// Every node of a tree, each folder before what it holds.
void Flatten(const std::vector<Node>& nodes, const Args& args, std::vector<Row>* rows) {
  for (const Node& node : nodes) {
    if (!args.marked || Marked(node.entry)) rows->push_back(RowOf(node, node.path));
    Flatten(node.children, args, rows);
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

// What a listing found, and the folders it could not read on the way,
// which are reported after the rows.
struct Listed {
  std::vector<Row> rows;
  std::vector<WalkError> errors;
};

// A pattern: the files that the volume's own search matches, in the
// pattern's folder and every folder below whose name matches too. The
// search names them with the pattern's folder part as typed, the rest as
// stored; that folder part is spelt as stored here. A search that fails
// before it finds anything is the command's one error.
int ListPattern(Session& session, const Args& args, MountedVolume& volume,
                const std::string& pattern, Listed* listed) {
  std::vector<Row>* rows = &listed->rows;
  const std::string typedFolder = ParentPath(pattern);
  const std::string storedFolder = StoredPath(volume, typedFolder);
  const bool hideRecycle = !args.deleted && !InRecycle(pattern);
  Attributes attributes = (args.all ? Attributes::hidden | Attributes::system : Attributes::none) |
                          (args.marked ? Attributes::extra : Attributes::none);
  Search search = StartSearch(volume, pattern, attributes);
  for (const Entry& found : search) {
    if (Interrupted()) break;
    std::string name(found.path());
    if (IsStoreFile(name) || (hideRecycle && InRecycle(name))) continue;
    if (!typedFolder.empty() && compareNames(name.substr(0, typedFolder.size()), typedFolder) == 0) {
      name = storedFolder + name.substr(typedFolder.size());
    }
    Row row{found, name, name, found.lastWriteTime()};
    if (!args.marked) AddExtraBit(volume, name, row.entry);
    rows->push_back(std::move(row));
  }
  search.close();
  if (Interrupted()) return ReportInterrupted(session);
  // In name order, as every listing, whatever order the folders keep.
  std::sort(rows->begin(), rows->end(), [](const Row& a, const Row& b) {
    const int folded = compareNames(a.path, b.path);
    return folded != 0 ? folded < 0 : a.path < b.path;
  });
  const uint32_t error = ErrorNumber(search.error());
  // No match is an empty listing; so is a recycle folder not made yet.
  if (error == 0 || (args.deleted && IsMissing(error))) return kExitOk;
  if (rows->empty()) return ReportError(session, args.path, error);
  listed->errors.push_back({pattern, error});
  return kExitOk;
}

// ls --deleted: every recycled file below the path, shown under the path
// that restore takes, with the time it was deleted.
int ListDeleted(Session& session, const Args& args, MountedVolume& volume, Listed* listed) {
  std::vector<Row>* rows = &listed->rows;
  const std::string typed = IntoRecycle(VolumePath(args.path));
  if (HasWildcard(typed)) {
    if (int status = ListPattern(session, args, volume, typed, listed)) return status;
  } else if (IsFolder(volume, typed)) {
    std::vector<Node> tree =
        ReadTree(volume, StoredPath(volume, typed), Shows(args, true, true), &listed->errors);
    if (Interrupted()) return ReportInterrupted(session);
    std::vector<const Node*> files;
    CollectFiles(tree, &files);
    for (const Node* file : files) {
      if (!args.marked || Marked(file->entry)) rows->push_back(RowOf(*file, file->path));
    }
  } else if (Result<Entry> entry = volume.query(typed)) {
    const std::string path = StoredPath(volume, typed);
    Row row{*entry, path, path, 0};
    AddExtraBit(volume, path, row.entry);
    rows->push_back(std::move(row));
  }
  for (Row& row : *rows) {
    row.shown = OutOfRecycle(row.path);
    row.time = ChangeTime(volume.linuxPath(), row.path);
    row.extra = {{"deletedTime", row.time != 0 ? nlohmann::json(UtcTime(row.time)) : nullptr}};
    PutName(row.extra, "restorePath", row.shown);
  }
  return kExitOk;
}

}  // namespace

// ---- ls ---------------------------------------------------------------------

void DeclareLs(CLI::App& sub, Args& args) {
  DeclareFolder(sub, args);
  sub.add_option("PATH", args.path,
                 "a folder (what it holds), a file, or a pattern with * and ? (the files that "
                 "match, in its folder and every folder below whose name matches too)");
  // -h is human sizes here, as for ls; help is --help.
  sub.set_help_flag("--help", "Print this help message and exit");
  sub.add_flag("-l", args.longForm, "the long form: attributes, size, last write time, name");
  sub.add_flag("-h,--human-readable", args.human, "sizes of the long form as 1.5 KiB, 20 MiB");
  sub.add_flag("-R,--recursive", args.recursive, "every folder below too, each under its path");
  sub.add_flag("-a,--all", args.all, "include hidden and system files");
  sub.add_flag("--marked", args.marked, "only names with the extra bit (the X column)");
  sub.add_flag("--deleted", args.deleted,
               "every file in the recycle folder below PATH, in the long form with the time "
               "it was deleted, under the path that restore takes");
}

int RunLs(Session& session, const Args& args) {
  MountedVolume volume;
  if (int status = volume.Mount(session, args.folder)) return status;
  const Style style{args.longForm || args.deleted, args.human};
  // The extra bit is read per name, only where it is shown or asked for.
  const bool extraBit = style.longForm || session.json || args.marked;
  const std::string path = VolumePath(args.path);

  Listed listed;
  std::vector<Row>& rows = listed.rows;
  if (args.deleted) {
    if (int status = ListDeleted(session, args, volume, &listed)) return status;
  } else if (HasWildcard(path)) {
    if (int status = ListPattern(session, args, volume, path, &listed)) return status;
  } else if (path.empty() || EndsWithSeparator(args.path) || IsFolder(volume, path)) {
    const std::string folder = StoredPath(volume, path);
    std::vector<Node> tree;
    if (int status = ReadListed(session, args, volume, folder,
                                Shows(args, args.recursive, extraBit), &tree, &listed.errors)) {
      return status;
    }
    if (args.recursive && !session.json) {
      session.stdoutUsed = true;
      PrintGroups(folder, tree, args, style, true);
      return ReportWalkErrors(session, args, listed.errors);
    }
    if (args.recursive) {
      Flatten(tree, args, &rows);
    } else {
      for (const Node& node : tree) {
        if (!args.marked || Marked(node.entry)) {
          rows.push_back(RowOf(node, std::string(node.entry.path())));
        }
      }
    }
  } else {
    Result<Entry> entry = volume.query(path);
    if (!entry) {
      const uint32_t error = ErrorNumber(entry.error());
      return ReportError(session, args.path, error,
                         Hint(session, error, {volume, args.folder, path, ""}));
    }
    const std::string stored = StoredPath(volume, path);
    Row row{*entry, stored, stored, entry->lastWriteTime()};
    if (extraBit) AddExtraBit(volume, stored, row.entry);
    if (!args.marked || Marked(row.entry)) rows.push_back(std::move(row));
  }
  PrintRows(session, rows, style);
  return ReportWalkErrors(session, args, listed.errors);
}

// ---- stat -------------------------------------------------------------------

void DeclareStat(CLI::App& sub, Args& args) {
  DeclareFolder(sub, args);
  sub.add_option("PATH", args.path, "the file or folder to describe")->required();
}

int RunStat(Session& session, const Args& args) {
  MountedVolume volume;
  if (int status = volume.Mount(session, args.folder)) return status;
  const std::string path = VolumePath(args.path);
  if (path.empty()) {
    return ReportFailure(session, args.path, "NOT_A_NAME",
                         "the volume's top folder has no entry of its own (quorvel info "
                         "describes the volume)");
  }
  // The query is a search, and by the raw road its own error stays apart
  // from finding nothing (ERROR_NO_MORE_FILES): only then is there no such
  // file, and a folder is described from its parent's listing.
  Entry entry;
  uint32_t error = volume.client().NameQueryInfo(volume.handle(), path, entry.info);
  if (error == ERROR_NO_MORE_FILES) {
    error = ERROR_FILE_NOT_FOUND;
    if (IsFolder(volume, path)) {
      for (const Entry& listed : volume.listFolder(ParentPath(path)).valueOr({})) {
        if (listed.isDirectory() && compareNames(listed.path(), BaseName(path)) == 0) {
          entry = listed;
          error = 0;
        }
      }
    }
  }
  if (error != 0) {
    return ReportError(session, args.path, error,
                       Hint(session, error, {volume, args.folder, path, ""}));
  }
  const std::string stored = StoredPath(volume, path);
  AddExtraBit(volume, stored, entry);
  const Row row{entry, stored, stored, entry.lastWriteTime()};
  if (session.json) {
    PrintJson(RowJson(row));
    return kExitOk;
  }
  std::printf("name         %s\n", Shown(row).c_str());
  if (entry.isDirectory()) {
    std::printf("size         <DIR>\n");
  } else {
    std::printf("size         %u (%s)\n", entry.size(), HumanSize(entry.size()).c_str());
  }
  std::printf("attributes   0x%02X %s\n", static_cast<uint32_t>(entry.attributes()),
              AttributeLetters(entry.attributes()).c_str());
  std::printf("last write   %s\n", LocalTime(entry.lastWriteTime()).c_str());
  std::printf("last access  %s\n", LocalTime(entry.lastAccessTime()).c_str());
  std::printf("created      %s\n", LocalTime(entry.creationTime()).c_str());
  return kExitOk;
}

// ---- tree -------------------------------------------------------------------

namespace {

struct TreeCounts {
  uint32_t folders = 0;
  uint32_t files = 0;
};

// The box-drawing lines of tree(1): each name under its folder, the last
// of a folder with a corner.
void DrawTree(const std::vector<Node>& nodes, const std::string& indent, TreeCounts& counts) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Node& node = nodes[i];
    const bool last = i + 1 == nodes.size();
    const Row row = RowOf(node, std::string(node.entry.path()));
    std::printf("%s%s%s\n", indent.c_str(), last ? "└── " : "├── ", Shown(row).c_str());
    if (node.isFolder()) {
      ++counts.folders;
      DrawTree(node.children, indent + (last ? "    " : "│   "), counts);
    } else {
      ++counts.files;
    }
  }
}

nlohmann::json TreeJson(const std::vector<Node>& nodes) {
  nlohmann::json array = nlohmann::json::array();
  for (const Node& node : nodes) {
    nlohmann::json object = RowJson(RowOf(node, node.path));
    if (node.isFolder()) object["children"] = TreeJson(node.children);
    array.push_back(std::move(object));
  }
  return array;
}

std::string Counted(uint32_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

void DeclareTree(CLI::App& sub, Args& args) {
  DeclareFolder(sub, args);
  sub.add_option("PATH", args.path, "the folder to draw (default: the volume's top)");
  sub.add_flag("-a,--all", args.all, "include hidden and system files");
}

int RunTree(Session& session, const Args& args) {
  MountedVolume volume;
  if (int status = volume.Mount(session, args.folder)) return status;
  const std::string folder = StoredPath(volume, VolumePath(args.path));
  std::vector<Node> tree;
  std::vector<WalkError> errors;
  if (int status = ReadListed(session, args, volume, folder, Shows(args, true, session.json),
                              &tree, &errors)) {
    return status;
  }
  session.stdoutUsed = true;
  if (session.json) {
    PrintJson(TreeJson(tree));
  } else {
    // The top as it was named: the volume folder as typed, or the path in it.
    std::printf("%s\n", Printable(folder.empty() ? args.folder : folder + "\\").c_str());
    TreeCounts counts;
    DrawTree(tree, "", counts);
    std::printf("\n%s, %s\n", Counted(counts.folders, "folder", "folders").c_str(),
                Counted(counts.files, "file", "files").c_str());
  }
  return ReportWalkErrors(session, args, errors);
}

}  // namespace quorvel::cli
