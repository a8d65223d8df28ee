// The recycle folder's exact size, from a walk of its listings.
#include "cli/recycle_space.h"

#include <vector>

#include "cli/folder_tree.h"
#include "cli/sizes.h"
#include "cli/volume_paths.h"

namespace quorvel::cli {

RecycleSpace MeasureRecycle(Volume& volume, uint32_t countedKb) {
  RecycleSpace space{.countedKb = countedKb};
  std::vector<WalkError> errors;  // a recycle folder not made yet holds nothing
  std::vector<Node> tree = ReadTree(volume, StoredPath(volume, kRecycleFolder), {}, &errors);
  std::vector<const Node*> files;
  CollectFiles(tree, &files);
  for (const Node* file : files) space.bytes += file->entry.size();
  space.files = static_cast<uint32_t>(files.size());
  return space;
}

std::string RecycleSpaceText(const RecycleSpace& space) {
  std::string text = std::to_string(space.bytes) + (space.bytes == 1 ? " byte" : " bytes");
  if (space.bytes >= 1024) text += " (" + HumanSize(space.bytes) + ")";
  text += " in " + std::to_string(space.files) + (space.files == 1 ? " file" : " files");
  return text + " (the volume counts " + std::to_string(space.countedKb) + " KiB)";
}

}  // namespace quorvel::cli
