// A folder tree as a test compares it before and after an operation that
// must leave it alone: every entry below the folder, links not followed,
// with its kind, size, contents, link target and DOS attributes as stored.
#ifndef QUORVEL_TESTS_SUPPORT_TREE_SNAPSHOT_H
#define QUORVEL_TESTS_SUPPORT_TREE_SNAPSHOT_H

#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/temp_dir.h"

namespace quorvel::test {

// Path below the folder -> a description of the entry.
using TreeSnapshot = std::map<std::string, std::string>;

inline TreeSnapshot SnapshotTree(const std::string& linuxDir) {
  namespace fs = std::filesystem;
  TreeSnapshot out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(linuxDir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    std::string& entry = out[path.substr(linuxDir.size())];
    char attributes[64] = {};
    lgetxattr(path.c_str(), "user.DOSATTRIB", attributes, sizeof attributes - 1);
    entry = std::to_string(st.st_mode) + " " + attributes + " ";
    if (S_ISLNK(st.st_mode)) {
      entry += "-> " + fs::read_symlink(it->path(), ec).string();
    } else if (S_ISREG(st.st_mode)) {
      entry += std::to_string(st.st_size) + " " + ReadFile(path);
    }
  }
  return out;
}

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_SUPPORT_TREE_SNAPSHOT_H
