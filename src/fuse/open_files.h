// The files the kernel has open through the daemon: each FUSE file handle
// is one open volume file with its own lock, since a transfer is a seek
// and a read or write that must not interleave with another on the same
// handle. A large file opened only for reading also has a few more volume
// handles of the same file, so that the kernel's parallel read-ahead
// requests are served side by side instead of queueing on one position.
// Thread-safe.
#ifndef QUORVEL_FUSE_OPEN_FILES_H
#define QUORVEL_FUSE_OPEN_FILES_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::fuse {

// One volume handle of an open file.
class Road;

struct Channel {
  Road* road = nullptr;  // the road the handle was opened on
  uint32_t handle = 0;
  // The handle's position after the last transfer, so that a sequential
  // one needs no seek (on the device road, one request less).
  uint64_t position = 0;
  bool positionKnown = true;  // a file opens at 0
  std::mutex transfer;  // held from the seek to the end of the transfer
};

struct OpenFile {
  Channel primary;      // the kernel's open: every write and change
  bool append = false;  // O_APPEND: every write goes to the end
  std::string path;     // as opened, for the kept listing of its folder
  // More read-only handles of the file, opened with it; reads only.
  std::vector<std::unique_ptr<Channel>> readers;
};

class OpenFiles {
 public:
  // Keeps a volume file opened on road, with its extra read handles (each
  // on its own road); the number for the kernel's file handle.
  uint64_t Add(Road* road, uint32_t handle, bool append, const std::string& path,
               const std::vector<std::pair<Road*, uint32_t>>& readers);
  std::shared_ptr<OpenFile> Find(uint64_t number) const;
  // Removes one, or all (at the end), for closing.
  std::shared_ptr<OpenFile> Take(uint64_t number);
  std::vector<std::shared_ptr<OpenFile>> TakeAll();

 private:
  mutable std::mutex lock_;
  uint64_t next_ = 1;
  std::unordered_map<uint64_t, std::shared_ptr<OpenFile>> files_;
};

}  // namespace quorvel::fuse

#endif  // QUORVEL_FUSE_OPEN_FILES_H
