// Stored spellings and walks of a volume's folders, over FolderList.
#include "cli/folder_tree.h"

#include <algorithm>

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

std::vector<Node> ReadTree(Volume& volume, const std::string& folder, const WalkOptions& options,
                           std::vector<WalkError>* errors) {
  std::vector<Node> nodes;
  Result<std::vector<Entry>> listed = volume.listFolder(folder);
  if (!listed) {
    errors->push_back({folder, ErrorNumber(listed.error())});
    return nodes;
  }
  SortByName(*listed);
  for (const Entry& entry : *listed) {
    if (Interrupted()) break;
    Node node{entry, JoinPath(folder, std::string(entry.path())), {}};
    if (!options.keep(node)) continue;
    if (options.extraBit) AddExtraBit(volume, node.path, node.entry);
    if (options.recursive && node.isFolder()) {
      node.children = ReadTree(volume, node.path, options, errors);
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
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
