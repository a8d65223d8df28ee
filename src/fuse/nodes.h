// The daemon's inodes: one node per name of the volume that the kernel
// knows, keyed by its path folded (every spelling of a name reaches the
// same node), with the kernel's lookup count. A node's number is a hash of
// that key, so a path keeps its inode number for as long as it is known and
// gets the same one when it is known again. Thread-safe.
#ifndef QUORVEL_FUSE_NODES_H
#define QUORVEL_FUSE_NODES_H

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "quorvel/quorvel.h"

namespace quorvel::fuse {

constexpr uint64_t kRootNode = 1;

struct NodeView {
  std::string path;  // volume-relative, "" for the volume's top
  bool folder = false;
  EntryInfo entry{};  // as last listed or looked up (a folder's times)
};

class Nodes {
 public:
  Nodes();

  // The node's path and kind; false for a number the table does not hold.
  bool Get(uint64_t node, NodeView* view) const;
  // The node of path, made when new, with one more lookup; its number.
  uint64_t Acquire(const std::string& path, bool folder, const EntryInfo& entry);
  // The number a listing shows for path: its node's, or the one it would get.
  uint64_t NumberFor(const std::string& path) const;
  // The kernel has dropped count lookups of the node.
  void Forget(uint64_t node, uint64_t count);
  // The name is gone: a later lookup of the path makes a new node, while
  // the old one lives on until the kernel forgets it.
  void Detach(const std::string& path);
  // A rename: the node of from, and every node below it, now lives at to.
  void Move(const std::string& from, const std::string& to);

 private:
  struct Node {
    std::string path;
    bool folder = false;
    bool attached = true;
    uint64_t lookups = 0;
    EntryInfo entry{};
  };

  void DetachLocked(const std::string& key);

  mutable std::mutex lock_;
  std::unordered_map<uint64_t, Node> byNumber_;
  std::unordered_map<std::string, uint64_t> byKey_;  // folded path -> number
};

}  // namespace quorvel::fuse

#endif  // QUORVEL_FUSE_NODES_H
