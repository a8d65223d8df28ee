// The node table.
#include "nodes.h"

#include <vector>

#include "volume_names.h"

namespace quorvel::fuse {
namespace {

// FNV-1a of the folded path, kept clear of 0 (no node) and the top's 1.
uint64_t PreferredNumber(const std::string& key) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // The numbers 0 and 1 are lifted to 2 and 3, so a hash can never name the root node.
  return h < 2 ? h + 2 : h;
}

}  // namespace

// The top is entered in both maps under the empty path. Acquire, Forget and DetachLocked each make
// an exception for its number, so it keeps this entry and stays in the table for good.
Nodes::Nodes() {
  Node root;
  root.folder = true;
  root.lookups = 1;  // the kernel never forgets the top
  root.entry.attributes = FILE_ATTRIBUTE_DIRECTORY;
  byNumber_.emplace(kRootNode, root);
  byKey_.emplace("", kRootNode);
}

bool Nodes::Get(uint64_t node, NodeView* view) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = byNumber_.find(node);
  if (it == byNumber_.end()) return false;
  view->path = it->second.path;
  view->folder = it->second.folder;
  view->entry = it->second.entry;
  return true;
}

uint64_t Nodes::Acquire(const std::string& path, bool folder, const EntryInfo& entry) {
  const std::string key = Folded(path);
  std::lock_guard<std::mutex> hold(lock_);
  auto known = byKey_.find(key);
  if (known != byKey_.end()) {
    // Indexing is enough here: a number in byKey_ is in byNumber_ too, since Forget drops the key
    // of an attached node along with the node.
    Node& node = byNumber_[known->second];
    if (known->second != kRootNode) {
      ++node.lookups;
      node.folder = folder;
      node.entry = entry;
    }
    return known->second;
  }
  // The preferred number may still belong to a detached node: a file deleted and made again while
  // the kernel remembers the old one gets the next free number, not the old node's.
  uint64_t number = PreferredNumber(key);
  while (number < 2 || byNumber_.count(number) != 0) ++number;  // a collision: the next free
  Node node;
  node.path = path;
  node.folder = folder;
  node.lookups = 1;
  node.entry = entry;
  byNumber_.emplace(number, node);
  byKey_.emplace(key, number);
  return number;
}

// Adds no lookup and makes no node, so a listing leaves the kernel nothing to forget.
uint64_t Nodes::NumberFor(const std::string& path) const {
  const std::string key = Folded(path);
  std::lock_guard<std::mutex> hold(lock_);
  auto known = byKey_.find(key);
  return known != byKey_.end() ? known->second : PreferredNumber(key);
}

void Nodes::Forget(uint64_t number, uint64_t count) {
  if (number == kRootNode) return;
  std::lock_guard<std::mutex> hold(lock_);
  auto it = byNumber_.find(number);
  if (it == byNumber_.end()) return;
  Node& node = it->second;
  // Stops at 0, as the unsigned count would wrap: 2 lookups less 3 gives 0.
  node.lookups = count >= node.lookups ? 0 : node.lookups - count;
  if (node.lookups > 0) return;
  // A detached node's path may by now be the key of a newer node, which must stay.
  if (node.attached) {
    auto keyed = byKey_.find(Folded(node.path));
    if (keyed != byKey_.end() && keyed->second == number) byKey_.erase(keyed);
  }
  byNumber_.erase(it);
}

// The caller holds lock_, which is not recursive.
void Nodes::DetachLocked(const std::string& key) {
  auto keyed = byKey_.find(key);
  if (keyed == byKey_.end() || keyed->second == kRootNode) return;
  byNumber_[keyed->second].attached = false;
  byKey_.erase(keyed);
}

void Nodes::Detach(const std::string& path) {
  std::lock_guard<std::mutex> hold(lock_);
  DetachLocked(Folded(path));
}

void Nodes::Move(const std::string& from, const std::string& to) {
  const std::string fromKey = Folded(from);
  const std::string toKey = Folded(to);
  std::lock_guard<std::mutex> hold(lock_);
  // When only the case changes, both keys are equal, and detaching would cut off the very node
  // being renamed.
  if (fromKey != toKey) DetachLocked(toKey);
  // The node itself and those below it; folding keeps lengths, so every
  // path below from starts with from's length of characters.
  std::vector<std::pair<std::string, uint64_t>> moved;
  for (const auto& [key, number] : byKey_) {
    // The backslash test keeps siblings out: moving A\B takes A\B\C but not A\BC.
    if (key == fromKey || (key.size() > fromKey.size() && key.compare(0, fromKey.size(), fromKey) == 0 &&
                           key[fromKey.size()] == '\\')) {
      moved.emplace_back(key, number);
    }
  }
  // The keys change only after the scan, since inserting into the map while walking it could
  // invalidate the iterator.
  for (const auto& [key, number] : moved) {
    byKey_.erase(key);
    Node& node = byNumber_[number];
    node.path = to + node.path.substr(from.size());
    byKey_[Folded(node.path)] = number;
  }
}

}  // namespace quorvel::fuse
