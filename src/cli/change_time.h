// When a file of a volume last changed as Linux counts it (its status change
// time, ctime), which is when a recycled file was moved into DELETED\: a
// rename sets it, while the times that the operations report (last write,
// last access, creation) stay as they were. The operations carry no change
// time, so the tool reads it from the volume's folder itself, metadata only.
#ifndef QUORVEL_CLI_CHANGE_TIME_H
#define QUORVEL_CLI_CHANGE_TIME_H

#include <cstdint>
#include <string>

namespace quorvel::cli {

// The change time (FILETIME) of the regular file at the stored volume path
// in the volume folder linuxFolder, or 0 when it cannot be read. The path is
// followed one component at a time and no link is followed on the way, so
// the lookup stays inside the folder as the operations do.
uint64_t ChangeTime(const std::string& linuxFolder, const std::string& volumePath);

// Now, as a FILETIME.
uint64_t FiletimeNow();

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_CHANGE_TIME_H
