// A folder of a volume with everything below it, read one level at a time
// (FolderList), for the commands that take a whole tree: get -r and rm -r.
#ifndef QUORVEL_CLI_FOLDER_WALK_H
#define QUORVEL_CLI_FOLDER_WALK_H

#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/quorvel.hpp"

namespace quorvel::cli {

// Volume paths, with names as stored, hidden and system files included.
struct FolderTree {
  std::vector<std::string> files;
  std::vector<std::string> folders;  // each after the folder that holds it
};

// Adds what lies below folder ("" for the volume's top, where the recycle
// folder is left out) to *tree. Each level is read whole before anything
// is done to it. 0, or the error of the first level that could not be read.
uint32_t WalkFolder(Volume& volume, const std::string& folder, FolderTree* tree);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_FOLDER_WALK_H
