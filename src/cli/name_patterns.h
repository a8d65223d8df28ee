// DOS wildcards on the command line (rm, attrib, get): a name whose last
// component holds "*" or "?" stands for the files it matches, as the
// volume's own search matches names ("*.TXT", "docs\*"), in that
// component's folder only.
#ifndef QUORVEL_CLI_NAME_PATTERNS_H
#define QUORVEL_CLI_NAME_PATTERNS_H

#include <cstdint>
#include <string>
#include <vector>

#include "cli/output.h"
#include "quorvel/quorvel.hpp"

namespace quorvel::cli {

// Whether a volume path holds a wildcard, "*" or "?".
bool HasWildcards(const std::string& path);

// The files that pattern (a volume path) matches in its own folder, hidden
// and system ones left out as a listing leaves them, with their stored
// names, into *paths. The search's matches in folders below are not the
// pattern's (they are what -r is for). 0; ERROR_FILE_NOT_FOUND when nothing
// matches; ERROR_INVALID_PARAMETER for a wildcard in a folder's component,
// which the search does not expand; or the search's error.
uint32_t MatchFiles(Volume& volume, const std::string& pattern, std::vector<std::string>* paths);

// The advice that goes with MatchFiles' errors of its own (empty for
// others).
Advice MatchHint(uint32_t error, const std::string& typed);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_NAME_PATTERNS_H
