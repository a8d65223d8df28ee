// The copy loops of cat, get and put. Both directions skip writing the
// all-zero blocks of 4 KiB (aligned in the file) and set the size at the
// end, so holes survive the trip; a 2 GiB file with one block of data costs
// one block on either side.
#include "cli/copy_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "cli/commands.h"
#include "cli/interrupt.h"

namespace quorvel::cli {
namespace {

constexpr uint32_t kBlockBytes = 1u << 20;
// The unit of holes: what file systems allocate, and so the run of zeros
// worth a seek.
constexpr uint64_t kHoleBytes = 4096;

using Bytes = std::span<const std::byte>;

// 1970-01-01 as a FILETIME, and its units in a second.
constexpr int64_t kUnixEpoch = 116444736000000000;
constexpr int64_t kFiletimePerSecond = 10000000;

// A block that one operation carries on the file's road.
uint32_t BlockBytes(const File& file) { return std::min(kBlockBytes, file.client().MaxTransfer()); }

bool AllZero(Bytes data) {
  return data.empty() || (data[0] == std::byte{0} &&
                          std::memcmp(data.data(), data.data() + 1, data.size() - 1) == 0);
}

// Calls write(offset, piece) for each run of data at offset that holds a
// byte other than zero, taken in whole aligned blocks; stops at a false.
template <class Write>
bool ForEachDataRun(uint64_t offset, Bytes data, Write write) {
  size_t run = 0;
  bool inRun = false;
  for (size_t at = 0; at < data.size();) {
    size_t end = std::min(data.size(), at + (kHoleBytes - (offset + at) % kHoleBytes));
    bool zero = AllZero(data.subspan(at, end - at));
    if (!zero && !inRun) run = at;
    if (zero && inRun && !write(offset + run, data.subspan(run, at - run))) return false;
    inRun = !zero;
    at = end;
  }
  return !inRun || write(offset + run, data.subspan(run));
}

// Writes all of data to a local descriptor, at offset when it is given
// (a sparse copy), else at the descriptor's position.
bool WriteLocal(int out, Bytes data, const off_t* offset) {
  for (size_t sent = 0; sent < data.size();) {
    ssize_t done = offset != nullptr
                       ? pwrite(out, data.data() + sent, data.size() - sent, *offset + sent)
                       : write(out, data.data() + sent, data.size() - sent);
    if (done < 0 && errno == EINTR && !Interrupted()) continue;
    if (done <= 0) return false;
    sent += static_cast<size_t>(done);
  }
  return true;
}

// Writes runs of a volume file wherever they go, seeking only where a hole
// lies between them.
struct VolumeWriter {
  File& file;
  uint64_t position = 0;

  uint32_t WriteAt(uint64_t offset, Bytes data) {
    if (offset != position) {
      // The operation takes a signed offset and wraps it in 32 bits, so
      // any position up to 4 GiB - 1 is reached from the start.
      uint32_t error =
          ErrorNumber(file.seek(static_cast<int32_t>(static_cast<uint32_t>(offset)), Seek::begin));
      if (error != 0) return error;
      position = offset;
    }
    while (!data.empty()) {
      Result<size_t> written = file.write(data);
      uint32_t error = ErrorNumber(written.error());
      const size_t done = written.valueOr(0);
      position += done;
      if (error != 0) return error;
      // A write that moves nothing without an error is a full disk.
      if (done == 0) return ERROR_DISK_FULL;
      data = data.subspan(done);
    }
    return 0;
  }
};

}  // namespace

void Copy::LocalFailed() { localError = errno != 0 ? errno : EIO; }

Copy CopyOut(File& file, int out, bool sparse, Progress* progress) {
  Copy copy;
  std::vector<std::byte> buffer(BlockBytes(file));
  while (!(copy.interrupted = Interrupted())) {
    uint32_t want =
        static_cast<uint32_t>(std::min<uint64_t>(buffer.size(), kMaxFileBytes - copy.bytes));
    // At the last 32-bit position, one more byte tells a whole file from one
    // that the positions cannot reach the end of.
    if (want == 0) want = 1;
    Result<size_t> read = file.read(std::span(buffer).first(want));
    copy.error = ErrorNumber(read.error());
    const size_t done = read.valueOr(0);
    if (copy.error != 0 || done == 0) break;
    if (copy.bytes == kMaxFileBytes) {
      copy.tooLarge = true;
      break;
    }
    Bytes data = std::span(buffer).first(done);
    bool written = sparse ? ForEachDataRun(copy.bytes, data,
                                           [&](uint64_t at, Bytes run) {
                                             const off_t offset = static_cast<off_t>(at);
                                             return WriteLocal(out, run, &offset);
                                           })
                          : WriteLocal(out, data, nullptr);
    if (!written) {
      if (Interrupted())
        copy.interrupted = true;
      else
        copy.LocalFailed();
      break;
    }
    copy.bytes += done;
    if (progress != nullptr) progress->Advance(done);
  }
  if (copy.ok() && sparse && ftruncate(out, static_cast<off_t>(copy.bytes)) != 0) {
    copy.LocalFailed();
  }
  return copy;
}

Copy CopyIn(int in, File& file, Progress* progress) {
  Copy copy;
  std::vector<std::byte> buffer(BlockBytes(file));
  VolumeWriter writer{file};
  struct stat status {};
  // A regular file is read by offset, its holes skipped; a pipe in order.
  bool regular = fstat(in, &status) == 0 && S_ISREG(status.st_mode);
  bool holes = regular;  // until the file system says it cannot tell them
  while (!(copy.interrupted = Interrupted())) {
    if (holes) {
      off_t data = lseek(in, static_cast<off_t>(copy.bytes), SEEK_DATA);
      if (data < 0 && errno == ENXIO) {  // only a hole is left
        uint64_t end = std::max<uint64_t>(copy.bytes, static_cast<uint64_t>(status.st_size));
        if (progress != nullptr) progress->Advance(end - copy.bytes);
        copy.bytes = end;
        break;
      }
      if (data < 0) {
        holes = false;
      } else if (static_cast<uint64_t>(data) > copy.bytes) {
        if (progress != nullptr) progress->Advance(data - copy.bytes);
        copy.bytes = static_cast<uint64_t>(data);
      }
    }
    ssize_t got = regular ? pread(in, buffer.data(), buffer.size(), static_cast<off_t>(copy.bytes))
                          : read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) copy.LocalFailed();
    // A signal during the read that found the end (a pipe waits there)
    // stops the copy as one at any other read does.
    if (got <= 0) {
      copy.interrupted = Interrupted();
      break;
    }
    if (copy.bytes + static_cast<uint64_t>(got) > kMaxFileBytes) {
      copy.tooLarge = true;
      break;
    }
    ForEachDataRun(copy.bytes, std::span(buffer).first(static_cast<size_t>(got)),
                   [&](uint64_t at, Bytes run) {
                     copy.error = writer.WriteAt(at, run);
                     return copy.error == 0;
                   });
    if (copy.error != 0) break;
    copy.bytes += static_cast<uint64_t>(got);
    if (progress != nullptr) progress->Advance(static_cast<uint64_t>(got));
  }
  // Zeros at the end were not written: the size makes them the file's.
  if (copy.ok() && writer.position < copy.bytes) {
    copy.error = ErrorNumber(file.setSize(static_cast<uint32_t>(copy.bytes)));
  }
  return copy;
}

uint64_t FiletimeOf(const struct timespec& time) {
  int64_t filetime =
      kUnixEpoch + static_cast<int64_t>(time.tv_sec) * kFiletimePerSecond + time.tv_nsec / 100;
  return filetime > 0 ? static_cast<uint64_t>(filetime) : 0;
}

struct timespec TimespecOf(uint64_t filetime) {
  int64_t since = static_cast<int64_t>(filetime) - kUnixEpoch;
  int64_t seconds = since / kFiletimePerSecond - (since % kFiletimePerSecond < 0 ? 1 : 0);
  struct timespec time {};
  time.tv_sec = static_cast<time_t>(seconds);
  time.tv_nsec = static_cast<long>((since - seconds * kFiletimePerSecond) * 100);
  return time;
}

}  // namespace quorvel::cli
