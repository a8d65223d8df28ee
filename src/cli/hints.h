// What a refused operation means and what to do about it. One table, keyed
// by command and error, holds every piece of advice that the commands give
// after an operation on a name inside a volume fails; each entry looks at
// the volume to see whether it applies (a recycled file in the way, a
// read-only file, a folder where a file was meant).
#ifndef QUORVEL_CLI_HINTS_H
#define QUORVEL_CLI_HINTS_H

#include <cstdint>
#include <string>

#include "cli/commands.h"
#include "cli/output.h"
#include "quorvel/quorvel.hpp"

namespace quorvel::cli {

// A refused operation: where, and on which names.
struct Refusal {
  Volume& volume;
  const std::string& folder;  // FOLDER as typed, for the commands suggested
  std::string path;           // the volume path the operation was given
  std::string target;         // the new path of a rename, when there is one
};

// The advice for error on the session's command, or empty when none fits.
Advice Hint(const Session& session, uint32_t error, const Refusal& refusal);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_HINTS_H
