// The open file table.
#include "open_files.h"

namespace quorvel::fuse {

uint64_t OpenFiles::Add(Road* road, uint32_t handle, bool append, const std::string& path,
                        const std::vector<std::pair<Road*, uint32_t>>& readers) {
  auto file = std::make_shared<OpenFile>();
  file->primary.road = road;
  file->primary.handle = handle;
  // Each Channel holds a mutex and cannot be moved, so the vector keeps pointers to them.
  for (const auto& [readRoad, readHandle] : readers) {
    file->readers.push_back(std::make_unique<Channel>());
    file->readers.back()->road = readRoad;
    file->readers.back()->handle = readHandle;
  }
  file->append = append;
  file->path = path;
  // The file is complete before it enters the table. Numbers count up from 1 and are not reused,
  // so a stale one does not reach a newer file.
  std::lock_guard<std::mutex> hold(lock_);
  const uint64_t number = next_++;
  files_.emplace(number, std::move(file));
  return number;
}

// The shared pointer keeps the file alive for its user even if Take removes it meanwhile.
std::shared_ptr<OpenFile> OpenFiles::Find(uint64_t number) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = files_.find(number);
  return it == files_.end() ? nullptr : it->second;
}

// Only the first Take of a number gets the file, a second gets null; the volume handles are still
// open and left to the caller.
std::shared_ptr<OpenFile> OpenFiles::Take(uint64_t number) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = files_.find(number);
  if (it == files_.end()) return nullptr;
  std::shared_ptr<OpenFile> file = std::move(it->second);
  files_.erase(it);
  return file;
}

std::vector<std::shared_ptr<OpenFile>> OpenFiles::TakeAll() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::shared_ptr<OpenFile>> all;
  for (auto& [number, file] : files_) all.push_back(std::move(file));
  files_.clear();
  return all;
}

}  // namespace quorvel::fuse
