// The files the kernel has open through the daemon: each FUSE file handle
// is one open volume file with its own lock, since a transfer is a seek
// and a read or write that must not interleave with another on the same
// handle. Thread-safe.
#ifndef QUORVEL_FUSE_OPEN_FILES_H
#define QUORVEL_FUSE_OPEN_FILES_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::fuse {

struct OpenFile {
  uint32_t handle = 0;  // the volume's file handle
  bool append = false;  // O_APPEND: every write goes to the end
  std::string path;     // as opened, for the kept listing of its folder
  // The handle's position after the last transfer, so that a sequential
  // one needs no seek (on the device road, one request less).
  uint64_t position = 0;
  bool positionKnown = true;  // a file opens at 0
  std::mutex transfer;  // held from the seek to the end of the transfer
};

class OpenFiles {
 public:
  // Keeps a volume file; the number for the kernel's file handle.
  uint64_t Add(uint32_t handle, bool append, const std::string& path);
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
