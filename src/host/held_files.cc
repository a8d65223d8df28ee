// A short list under a mutex: a process holds one file per mounted volume.
#include "host/held_files.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace quorvel {
namespace {

struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId&) const = default;
};

std::mutex heldMutex;
std::atomic<size_t> heldCount{0};

// Guarded by heldMutex; never destroyed, since a handle may close at exit.
std::vector<FileId>& Held() {
  static auto* held = new std::vector<FileId>;
  return *held;
}

}  // namespace

bool HoldFile(dev_t device, ino_t inode) {
  std::lock_guard<std::mutex> guard(heldMutex);
  try {
    std::vector<FileId>& held = Held();
    held.push_back(FileId{device, inode});
    heldCount.store(held.size(), std::memory_order_release);
  } catch (...) {
    return false;
  }
  return true;
}

void LetGoFile(dev_t device, ino_t inode) {
  std::lock_guard<std::mutex> guard(heldMutex);
  std::vector<FileId>& held = Held();
  auto it = std::find(held.begin(), held.end(), FileId{device, inode});
  if (it != held.end()) held.erase(it);
  heldCount.store(held.size(), std::memory_order_release);
}

bool IsFileHeld(dev_t device, ino_t inode) {
  if (heldCount.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> guard(heldMutex);
  std::vector<FileId>& held = Held();
  return std::find(held.begin(), held.end(), FileId{device, inode}) != held.end();
}

}  // namespace quorvel
