// Stored spellings and walks of a volume's folders, over FolderList.
#include "cli/folder_tree.h"

#include <algorithm>
#include <set>

#include "cli/interrupt.h"
#include "cli/volume_paths.h"

namespace quorvel::cli {

std::string StoredPath(Volume& volume, const std::string& path) {
  std::string stored;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = std::min(path.find('\\', at), path.size());
    const std::string part = path.substr(at, end - at);
    // Kept by name: found points into it after the loop.
    const std::vector<Entry> entries = volume.listFolder(stored).valueOr({});
    const Entry* found = nullptr;
    for (const Entry& entry : entries) {
      if (entry.path() == part) {
        found = &entry;
        break;
      }
      if (found == nullptr && compareNames(entry.path(), part) == 0) found = &entry;
    }
    if (found == nullptr) return JoinPath(stored, path.substr(at));
    stored = JoinPath(stored, std::string(found->path()));
    at = end + 1;
  }
  return stored;
}

void SortByName(std::vector<Entry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const int folded = compareNames(a.path(), b.path());
    return folded != 0 ? folded < 0 : a.path() < b.path();
  });
}

void AddExtraBit(Volume& volume, const std::string& path, Entry& entry) {
  Result<Attributes> attributes = volume.attributes(path);
  if (attributes && any(*attributes & Attributes::extra)) {
    entry.info.attributes |= static_cast<uint32_t>(Attributes::extra);
  }
}

namespace {

// Stored paths compared as the volume compares names.
struct NameLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return compareNames(a, b) < 0;
  }
};
using NameSet = std::set<std::string, NameLess>;

// The marked files below folder, from one search of it filtered on the extra
// bit, which judges each name by the store alone: the tree is read once,
// where a query per name would look at each name and the store again (each a
// round trip on a network file system). False when the search fails; the
// caller then asks per name.
bool FindMarkedFiles(Volume& volume, const std::string& folder, NameSet* marked) {
  Search search = volume.find(JoinPath(folder, "*"),
                              Attributes::hidden | Attributes::system | Attributes::extra);
  for (const Entry& entry : search) {
    if (entry.is(Attributes::extra)) marked->emplace(entry.path());
  }
  search.close();
  return !search.error();
}

bool HoldsFolders(const std::vector<Entry>& entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [](const Entry& entry) { return entry.isDirectory(); });
}

// One level of a walk. marked: the marked files of this folder and all below
// it, once a search above has found them (else null).
std::vector<Node> ReadLevel(Volume& volume, const std::string& folder, const WalkOptions& options,
                            const NameSet* marked, std::vector<WalkError>* errors) {
  std::vector<Node> nodes;
  Result<std::vector<Entry>> listed = volume.listFolder(folder);
  if (!listed) {
    errors->push_back({folder, ErrorNumber(listed.error())});
    return nodes;
  }
  SortByName(*listed);
  // The search reads everything below, so it is made where the walk reads
  // all of that too, or where nothing lies below.
  NameSet found;
  if (options.extraBit && marked == nullptr &&
      (options.recursive || !HoldsFolders(*listed)) && FindMarkedFiles(volume, folder, &found)) {
    marked = &found;
  }
  for (const Entry& entry : *listed) {
    if (Interrupted()) break;
    Node node{entry, JoinPath(folder, std::string(entry.path())), {}};
    if (!options.keep(node)) continue;
    if (options.extraBit) {
      if (marked == nullptr || node.isFolder()) {
        AddExtraBit(volume, node.path, node.entry);  // a search delivers files only
      } else if (marked->count(node.path) != 0) {
        node.entry.info.attributes |= static_cast<uint32_t>(Attributes::extra);
      }
    }
    if (options.recursive && node.isFolder()) {
      // A search does not enter folders whose names begin with a dot.
      const bool searched = marked != nullptr && !entry.path().starts_with(".");
      node.children = ReadLevel(volume, node.path, options, searched ? marked : nullptr, errors);
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

}  // namespace

std::vector<Node> ReadTree(Volume& volume, const std::string& folder, const WalkOptions& options,
                           std::vector<WalkError>* errors) {
  return ReadLevel(volume, folder, options, nullptr, errors);
}

void CollectFiles(const std::vector<Node>& tree, std::vector<const Node*>* files) {
  for (const Node& node : tree) {
    if (node.isFolder()) {
      CollectFiles(node.children, files);
    } else {
      files->push_back(&node);
    }
  }
}

}  // namespace quorvel::cli
