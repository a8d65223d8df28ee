// Wildcards resolved by the volume's search, kept to the pattern's folder.
#include "cli/name_patterns.h"

#include <algorithm>

#include "cli/commands.h"
#include "cli/volume_paths.h"

namespace quorvel::cli {
namespace {

// Counts separators: "a.txt" has depth 0, "docs\a.txt" depth 1.
size_t Depth(std::string_view path) { return std::count(path.begin(), path.end(), '\\'); }

}  // namespace

bool HasWildcards(const std::string& path) { return path.find_first_of("*?") != std::string::npos; }

uint32_t MatchFiles(Volume& volume, const std::string& pattern, std::vector<std::string>* paths) {
  const size_t last = pattern.rfind('\\');
  if (last != std::string::npos && HasWildcards(pattern.substr(0, last))) {
    return ERROR_INVALID_PARAMETER;
  }
  Search search = volume.find(pattern);
  for (const Entry& entry : search) {
    std::string path(entry.path());
    // The search also returns matches from folders below. For "docs\*.txt", depth 1, a match
    // "docs\old\a.txt" has depth 2 and is dropped.
    if (Depth(path) == Depth(pattern) && !IsStoreFile(path)) paths->push_back(std::move(path));
  }
  search.close();
  // A failed search ends the loop just as an exhausted one does, so its error is read before an
  // empty result may count as "not found". On an error *paths may already hold some matches.
  if (uint32_t error = ErrorNumber(search.error())) return error;
  return paths->empty() ? ERROR_FILE_NOT_FOUND : 0;
}

Advice MatchHint(uint32_t error, const std::string& typed) {
  if (error == ERROR_FILE_NOT_FOUND) return Problem("no file matches " + typed);
  if (error == ERROR_INVALID_PARAMETER) {
    return Problem("wildcards match names in the last component only, not folders on the way");
  }
  return "";
}

}  // namespace quorvel::cli
