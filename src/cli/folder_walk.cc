// Walks a volume's folders, depth first, with the extension's one-level
// listing.
#include "cli/folder_walk.h"

#include <algorithm>

#include "cli/commands.h"
#include "cli/volume_paths.h"

namespace quorvel::cli {

uint32_t WalkFolder(Volume& volume, const std::string& folder, FolderTree* tree) {
  Result<std::vector<Entry>> entries = volume.listFolder(folder);
  if (!entries) return ErrorNumber(entries.error());
  // In name order, whatever order the folder keeps: the same walk each time.
  std::sort(entries->begin(), entries->end(),
            [](const Entry& a, const Entry& b) { return compareNames(a.path(), b.path()) < 0; });
  for (const Entry& entry : *entries) {
    const std::string name(entry.path());
    if (name == "." || name == "..") continue;
    if (folder.empty() && compareNames(name, kRecycleFolder) == 0) continue;
    const std::string path = JoinPath(folder, name);
    if (!entry.isDirectory()) {
      tree->files.push_back(path);
      continue;
    }
    tree->folders.push_back(path);
    if (uint32_t error = WalkFolder(volume, path, tree)) return error;
  }
  return 0;
}

}  // namespace quorvel::cli
