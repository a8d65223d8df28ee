// Folders of a volume read through the one-level listing operation, so that
// every name is shown as the volume stores it (the library finds names
// without regard to case, and the spelling typed is not always the stored
// one), and walks of the tree below a folder.
#ifndef QUORVEL_CLI_FOLDER_TREE_H
#define QUORVEL_CLI_FOLDER_TREE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quorvel/quorvel.hpp"

namespace quorvel::cli {

// The volume path with each component spelt as stored ("Docs\Hello.TXT"
// for a typed "DOCS\HELLO.TXT"). Where one spelling matches exactly it
// wins; a component that no listing holds stays as given, and so does the
// rest of the path after it.
std::string StoredPath(Volume& volume, const std::string& path);

// Sorts entries as listings show them: by name as volumes compare names,
// then byte by byte, so the order does not depend on the folder's own.
void SortByName(std::vector<Entry>& entries);

// One file or folder of a tree: its entry (named by its last component, as
// stored), its volume path as stored, and, for a folder, what it holds.
struct Node {
  Entry entry;
  std::string path;
  std::vector<Node> children;

  bool isFolder() const { return entry.isDirectory(); }
};

// A folder that could not be listed on a walk, and why.
struct WalkError {
  std::string path;
  uint32_t error = 0;
};

// What a walk keeps and reads. keep sees each node before its children are
// read; a folder it drops is not entered.
struct WalkOptions {
  std::function<bool(const Node&)> keep = [](const Node&) { return true; };
  bool recursive = true;  // false: one level
  bool extraBit = false;  // read each name's extra bit into its attributes
};

// The tree below the folder at stored path folder ("" for the volume's top),
// each level sorted by name. A folder on the way that cannot be listed is
// left empty and named in errors; the walk goes on. An interrupt stops it.
std::vector<Node> ReadTree(Volume& volume, const std::string& folder, const WalkOptions& options,
                           std::vector<WalkError>* errors);

// Every file of a tree, folders left out, in the order of the tree.
void CollectFiles(const std::vector<Node>& tree, std::vector<const Node*>* files);

// Searches and queries leave the extra bit out unless the search filters on
// it, and listings always do, so the tool reads it from the name's
// attribute word; a failed read leaves the entry as it was.
void AddExtraBit(Volume& volume, const std::string& path, Entry& entry);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_FOLDER_TREE_H
