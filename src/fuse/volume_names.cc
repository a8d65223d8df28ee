// Volume path helpers.
#include "volume_names.h"

namespace quorvel::fuse {

// Joins, splits, compares and classifies backslash-separated volume paths as plain strings,
// without touching a file system.
std::string ChildPath(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "\\" + name;
}

std::string LastName(const std::string& path) {
  const size_t cut = path.rfind('\\');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string ParentOf(const std::string& path) {
  // "A\B\c" gives "A\B"; a path without a separator gives the empty string, the volume's top.
  const size_t cut = path.rfind('\\');
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

std::string Folded(const std::string& path) {
  std::string key = path;
  for (char& c : key) {
    // Bytes outside a-z stay as they are, so the result does not depend on the locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

bool SameName(const std::string& a, const std::string& b) { return Folded(a) == Folded(b); }

bool Holdable(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('\\') == std::string::npos;
}

bool HasWildcard(const std::string& name) {
  return name.find_first_of("*?") != std::string::npos;
}

bool IsStoreName(const std::string& folder, const std::string& name) {
  return folder.empty() && SameName(name, "$XATTR");
}

bool InRecycleFolder(const std::string& path) {
  // Tests the first component alone: "deleted\a.txt" matches, "DELETED2\a.txt" does not. Without a
  // separator, find returns npos and substr takes the whole path.
  return SameName(path.substr(0, path.find('\\')), "DELETED");
}

}  // namespace quorvel::fuse
