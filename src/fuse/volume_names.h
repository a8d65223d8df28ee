// Names inside a volume as the daemon builds them: volume-relative paths
// with "\" between components, the volume's own letter folding (a-z only),
// and the names a volume cannot hold.
#ifndef QUORVEL_FUSE_VOLUME_NAMES_H
#define QUORVEL_FUSE_VOLUME_NAMES_H

#include <string>

namespace quorvel::fuse {

// folder "\" name, or name alone at the volume's top ("").
std::string ChildPath(const std::string& folder, const std::string& name);

// The last component of a volume path, and the folder that holds it.
std::string LastName(const std::string& path);
std::string ParentOf(const std::string& path);

// The path with a-z folded to A-Z: one key for every spelling of a name.
std::string Folded(const std::string& path);
bool SameName(const std::string& a, const std::string& b);

// A name that a volume can hold and the daemon can hand to an operation:
// not empty, not "." or "..", without "\" (the volume's separator).
bool Holdable(const std::string& name);

// Wildcards, which the query operations take as a pattern.
bool HasWildcard(const std::string& name);

// The attribute store at the volume's top, which is bookkeeping and never
// shown or reachable.
bool IsStoreName(const std::string& folder, const std::string& name);

// DELETED at the volume's top, or a name below it: the recycle folder,
// whose names the deletions make.
bool InRecycleFolder(const std::string& path);

}  // namespace quorvel::fuse

#endif  // QUORVEL_FUSE_VOLUME_NAMES_H
