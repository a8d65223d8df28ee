// Moving a file's bytes between a volume and a local descriptor (cat, get,
// put), holes kept: blocks of zeros are seeked past instead of written, so
// that the side written holds them as holes, and a local file's holes are
// never even read (SEEK_DATA and SEEK_HOLE).
#ifndef QUORVEL_CLI_COPY_STREAM_H
#define QUORVEL_CLI_COPY_STREAM_H

#include <cstdint>
#include <ctime>
#include <string>

#include "cli/progress.h"
#include "quorvel/quorvel.hpp"

namespace quorvel::cli {

// Positions are 32-bit, so a volume file ends at 4 GiB - 1 bytes.
inline constexpr uint64_t kMaxFileBytes = 0xFFFFFFFFu;

// How a copy between a volume file and a local descriptor ended.
struct Copy {
  uint32_t error = 0;     // the operation's error
  int localError = 0;     // the errno of the local side's failure
  bool tooLarge = false;  // the data passes 4 GiB - 1 bytes
  bool interrupted = false;
  uint64_t bytes = 0;  // the size of the copy, holes included
  bool ok() const { return error == 0 && localError == 0 && !tooLarge && !interrupted; }
  void LocalFailed();  // from errno (EIO when it holds none)
};

// Reads an open volume file from its position to its end into out. sparse:
// out is a regular file made for the copy, so all-zero blocks become holes
// and its size is set at the end; otherwise (a pipe, a terminal) every byte
// is written in order.
Copy CopyOut(File& file, int out, bool sparse, Progress* progress);

// Writes all of in, from its start when it is a regular file, to a new,
// empty volume file: only the data of a regular file is read, all-zero
// blocks are not written, and the size is set at the end.
Copy CopyIn(int in, File& file, Progress* progress);

// A FILETIME (100 ns units since 1601) and the Unix time of a timespec.
uint64_t FiletimeOf(const struct timespec& time);
struct timespec TimespecOf(uint64_t filetime);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_COPY_STREAM_H
