// Roots and the walk beneath them (beneath.h).
#include "host/beneath.h"

#include <errno.h>
#include <linux/openat2.h>

#include <atomic>
#include <cstring>

#include "host/drives.h"
#include "host/handles.h"
#include "host/name_cache.h"
#include "host/names.h"
#include "host/os_calls.h"

namespace quorvel {
namespace {

constexpr uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// Cleared at the first ENOSYS: the kernel has no openat2, and every path is
// walked a component at a time.
std::atomic<bool> haveOpenAt2{true};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Ends path's text at end for as long as it lives ("." for the empty prefix).
class Prefix {
 public:
  Prefix(RelativePath* path, uint32_t end) : path_(path), end_(end), saved_(path->text[end]) {
    path->text[end] = '\0';
  }
  ~Prefix() { path_->text[end_] = saved_; }
  Prefix(const Prefix&) = delete;
  Prefix& operator=(const Prefix&) = delete;
  const char* c_str() const { return end_ == 0 ? "." : path_->text; }

 private:
  RelativePath* path_;
  uint32_t end_;
  char saved_;
};

// Opens the component text[begin, end) of path in dir, respelling it when
// only a name that folds like it exists. -1 with *error set.
int OpenComponent(int dir, RelativePath* path, uint32_t begin, uint32_t end, int flags,
                  uint32_t* error) {
  Prefix component(path, end);
  const char* name = path->text + begin;
  int fd = os::OpenAt(dir, name, flags);
  if (fd < 0 && errno == ENOENT) {
    uint32_t found = FindFoldedAt(dir, path->text + begin, end - begin);
    if (found != 0) {
      *error = found == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : found;
      return -1;
    }
    fd = os::OpenAt(dir, name, flags);
  }
  if (fd < 0) {
    // Missing, a link, or not a directory: no way through here.
    bool noWay = errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    *error = noWay ? ERROR_PATH_NOT_FOUND : Win32Error(errno);
  }
  return fd;
}

// OpenRespelled of the folders before end, for OpenDirectoryBeneath: -1
// when the listings cannot tell or a folder is missing (the walk says
// which), *unlearned when they could once the walk has told them the
// inodes on the way.
int OpenRespelledFolder(const RootRecord& root, RelativePath* path, uint32_t end, int flags,
                        bool* unlearned) {
  return OpenRespelled(root, path, end, flags | O_DIRECTORY | O_NOFOLLOW, nullptr, unlearned);
}

std::shared_ptr<KeptFolder> FindKept(const RootRecord& root, ino_t inode) {
  std::lock_guard<std::mutex> guard(root.keptMutex);
  for (const std::shared_ptr<KeptFolder>& kept : root.kept) {
    if (kept && kept->inode == inode) return kept;
  }
  return nullptr;
}

void Keep(const RootRecord& root, std::shared_ptr<KeptFolder> folder) {
  std::lock_guard<std::mutex> guard(root.keptMutex);
  root.kept[root.nextKept++ % RootRecord::kKeptFolders] = std::move(folder);
}

// Whether the folder that path[0, end) names by the listings, whose inode
// they give as folder, is what the path reaches and has now the rights its
// listing was read with: shown by opening the path (beneath the root, no
// mount crossed). With creating, a kept descriptor of the folder is enough
// to show its rights, and the folder opened is kept. Where the folder is,
// the listings just brought up to date say: each folder on the way is
// watched, so one moved, removed or replaced before then is not where
// they lead. The caller then makes the name by its whole path beneath the
// root, never through the descriptor, so a folder moved after that cannot
// take the create out of the volume; one swapped in at that very moment
// takes it as it would take a walk's, the race any lookup by name has
// with a rename.
bool FolderVouches(const RootRecord& root, RelativePath* path, uint32_t end, ino_t folder,
                   bool creating) {
  std::shared_ptr<KeptFolder> kept = creating ? FindKept(root, folder) : nullptr;
  const bool fresh = !kept;
  if (fresh) {
    int fd;
    {
      Prefix opened(path, end);
      fd = OpenWhole(root.fd, opened.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0,
                     RESOLVE_NO_XDEV);
    }
    if (fd < 0) return false;
    try {
      kept = std::make_shared<KeptFolder>();
    } catch (...) {
      os::Close(fd);
      return false;
    }
    kept->fd = fd;
    kept->inode = folder;
  }
  struct stat st;
  if (os::Fstat(kept->fd, &st) != 0 || st.st_dev != root.device || st.st_ino != folder ||
      !NameCacheKeeps(st)) {
    return false;
  }
  if (fresh && creating) Keep(root, std::move(kept));
  return true;
}

// What a walk tells the listings of the folders it passes: the inode of
// each folder it opens, as long as no change comes in meanwhile.
struct Learning {
  bool on = false;
  uint64_t epoch = 0;
  dev_t device = 0;
  ino_t directory = 0;  // the folder the next component is in

  // Tells the listing of directory that name[0, length), open at fd, is
  // its entry, and goes down into it. A failed fstat only ends the lesson.
  void Learn(int fd, const char* name, uint32_t length) {
    struct stat st;
    on = os::Fstat(fd, &st) == 0 && st.st_dev == device &&
         NameCacheLearn(device, directory, name, length, st.st_ino, epoch);
    if (on) directory = st.st_ino;
  }
};

// The component walk of OpenDirectoryBeneath, telling the listings what it
// finds when learn is set.
uint32_t WalkDirectories(const RootRecord& rootRecord, RelativePath* path, uint32_t end,
                         int flags, bool learn, DirectoryFd* out) {
  const int root = rootRecord.fd;
  Learning learning;
  if (learn) learning = Learning{true, NameCacheEpoch(), rootRecord.device, rootRecord.inode};
  DirectoryFd current;
  current.Borrow(root);
  uint32_t begin = 0;
  while (begin < end) {
    uint32_t stop = begin;
    while (stop < end && path->text[stop] != '/') ++stop;
    bool last = stop == end;
    uint32_t error = 0;
    int fd = OpenComponent(current.get(), path, begin, stop,
                           (last ? flags : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, &error);
    if (fd < 0) return error;
    current.Own(fd);
    if (learning.on) learning.Learn(fd, path->text + begin, stop - begin);
    begin = stop + 1;
  }
  out->Own(current.Release());
  return 0;
}

}  // namespace

uint32_t ParseRelative(const char* relative, RelativePath* out) {
  *out = RelativePath{};
  const char* p = relative;
  for (;;) {
    while (IsSeparator(*p)) ++p;
    if (*p == '\0') break;
    const char* begin = p;
    while (*p != '\0' && !IsSeparator(*p)) {
      if (*p == ':') return ERROR_ACCESS_DENIED;
      ++p;
    }
    const size_t length = static_cast<size_t>(p - begin);
    if (length == 1 && begin[0] == '.') continue;
    if (length == 2 && begin[0] == '.' && begin[1] == '.') return ERROR_ACCESS_DENIED;
    const size_t at = out->length + (out->components != 0 ? 1 : 0);
    if (at + length >= sizeof(out->text)) return ERROR_FILENAME_EXCED_RANGE;
    if (out->components != 0) out->text[out->length] = '/';
    std::memcpy(out->text + at, begin, length);
    out->last = static_cast<uint32_t>(at);
    out->length = static_cast<uint32_t>(at + length);
    ++out->components;
  }
  out->text[out->length] = '\0';
  if (out->components == 0) out->last = 0;
  return 0;
}

DirectoryFd::~DirectoryFd() {
  if (owned_) os::Close(fd_);
}

void DirectoryFd::Borrow(int fd) {
  if (owned_) os::Close(fd_);
  fd_ = fd;
  owned_ = false;
}

void DirectoryFd::Own(int fd) {
  if (owned_) os::Close(fd_);
  fd_ = fd;
  owned_ = true;
}

int DirectoryFd::Release() {
  int fd = owned_ ? fd_ : os::OpenAt(fd_, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  fd_ = -1;
  owned_ = false;
  return fd;
}

KeptFolder::~KeptFolder() {
  if (fd >= 0) os::Close(fd);
}

RootRecord::~RootRecord() {
  if (fd >= 0) os::Close(fd);
}

std::shared_ptr<RootRecord> FindRoot(HostRoot root) { return HandleGet<RootRecord>(root); }

int OpenWhole(int root, const char* relative, int flags, mode_t mode, uint64_t resolve) {
  if (!haveOpenAt2.load(std::memory_order_relaxed)) return errno = ENOSYS, -1;
  int fd = os::OpenAt2(root, relative[0] == '\0' ? "." : relative, flags | O_CLOEXEC,
                       kBeneath | resolve, mode);
  if (fd < 0 && errno == ENOSYS) haveOpenAt2.store(false, std::memory_order_relaxed);
  return fd;
}

int OpenRespelled(const RootRecord& root, RelativePath* path, uint32_t end, int flags,
                  bool* lastMissing, bool* unlearned, bool creating) {
  if (lastMissing != nullptr) *lastMissing = false;
  char before[sizeof path->text];
  std::memcpy(before, path->text, end);
  ino_t lastFolder = 0;
  const Respelled said = NameCacheRespell(root.device, root.inode, path->text, end, &lastFolder);
  if (unlearned != nullptr) *unlearned = said == Respelled::kUnlearned;
  if (said == Respelled::kUnknown || said == Respelled::kUnlearned) return -1;
  int fd = -1;
  if (said == Respelled::kFound) {
    Prefix opened(path, end);
    fd = OpenWhole(root.fd, opened.c_str(), flags, 0, RESOLVE_NO_XDEV);
  } else if (lastMissing != nullptr) {
    // A missing name is the listing's word alone, good only for the folder
    // it was about (not one renamed into its place since) while that has
    // the rights it was read with.
    uint32_t folderEnd = end;
    while (folderEnd > 0 && path->text[folderEnd - 1] != '/') --folderEnd;
    folderEnd = folderEnd > 0 ? folderEnd - 1 : 0;
    if (FolderVouches(root, path, folderEnd, lastFolder, creating)) {
      *lastMissing = true;
      return -1;
    }
  }
  if (fd < 0) std::memcpy(path->text, before, end);
  return fd;
}

uint32_t OpenDirectoryBeneath(const RootRecord& rootRecord, RelativePath* path, uint32_t end,
                              int flags, DirectoryFd* out, bool learn) {
  const int root = rootRecord.fd;
  if (learn && end != 0) return WalkDirectories(rootRecord, path, end, flags, true, out);
  if (end == 0 && flags == O_PATH) {
    out->Borrow(root);
    return 0;
  }
  if (end == 0) {
    int fd = os::OpenAt(root, ".", flags | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Win32Error(errno);
    out->Own(fd);
    return 0;
  }
  int fd;
  {
    Prefix whole(path, end);
    fd = OpenWhole(root, whole.c_str(), flags | O_DIRECTORY | O_NOFOLLOW);
  }
  if (fd >= 0) {
    out->Own(fd);
    return 0;
  }
  // A missing name may be there in other letter case; a link or a file on
  // the way is told apart by the walk.
  if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP && errno != EXDEV && errno != ENOSYS) {
    return Win32Error(errno);
  }
  bool unlearned = false;
  if (errno == ENOENT) {
    fd = OpenRespelledFolder(rootRecord, path, end, flags, &unlearned);
    if (fd >= 0) {
      out->Own(fd);
      return 0;
    }
  }
  return WalkDirectories(rootRecord, path, end, flags, unlearned, out);
}

uint32_t FindLastEntry(int dir, RelativePath* path, struct stat* st, bool* exists) {
  *exists = false;
  char* name = path->text + path->last;
  if (path->components == 0) {
    if (os::Fstat(dir, st) != 0) return Win32Error(errno);
    *exists = true;
    return 0;
  }
  if (os::FstatAt(dir, name, st, AT_SYMLINK_NOFOLLOW) == 0) {
    *exists = true;
    return 0;
  }
  if (errno != ENOENT) return Win32Error(errno);
  uint32_t error = FindFoldedAt(dir, name, path->length - path->last);
  if (error == ERROR_FILE_NOT_FOUND) return 0;
  if (error != 0) return error;
  if (os::FstatAt(dir, name, st, AT_SYMLINK_NOFOLLOW) == 0) {
    *exists = true;
    return 0;
  }
  return errno == ENOENT ? 0 : Win32Error(errno);
}

uint32_t HostRootOpen(const char* folder, HostRoot* rootOut) {
  *rootOut = 0;
  LinuxPath path;
  uint32_t error = LinuxPathOf(folder, &path);
  if (error != 0) return error;
  int fd = os::Open(path.text, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    error = ResolveNames(&path);
    if (error != 0) return error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error;
    fd = os::Open(path.text, O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) {
    return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32Error(errno);
  }
  std::shared_ptr<RootRecord> record;
  try {
    record = std::make_shared<RootRecord>();
  } catch (...) {
    os::Close(fd);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  record->fd = fd;
  struct stat st;
  if (os::Fstat(fd, &st) != 0) return Win32Error(errno);
  record->device = st.st_dev;
  record->inode = st.st_ino;
  *rootOut = HandleIssue(RootRecord::kKind, record);
  return *rootOut != 0 ? 0 : ERROR_NOT_ENOUGH_MEMORY;
}

uint32_t HostRootClose(HostRoot root) {
  if (!FindRoot(root)) return ERROR_INVALID_HANDLE;
  HandleRelease(root);
  return 0;
}

}  // namespace quorvel
