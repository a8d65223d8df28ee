// Tree removal by directory descriptors. Nothing below the folder is ever
// named by a path: every folder is opened from its parent's descriptor with
// O_NOFOLLOW, every entry judged with statx where it lies and removed with
// unlinkat relative to its parent. A rename or a link planted during the
// walk can then change what an entry is, but never where the walk goes.
//
// The walk runs twice: a survey that changes nothing and refuses what the
// removal could not finish, then the removal itself.
#include <errno.h>
#include <sys/sysmacros.h>

#include <string>
#include <utility>
#include <vector>

#include "host/drives.h"
#include "host/held_files.h"
#include "host/host.h"
#include "host/names.h"
#include "host/os_calls.h"
#include "text/strings.h"

namespace quorvel {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kJudgeFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
constexpr unsigned kJudgeMask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_MNT_ID;
constexpr uint64_t kFixed = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
constexpr mode_t kOwnerWrites = S_IWUSR | S_IXUSR;

// How often one entry is judged again when it changes between its
// judgement and its removal; an entry that keeps changing ends the walk.
constexpr int kJudgements = 4;

// Internal only: the entry is no longer what it was judged to be.
constexpr uint32_t kChanged = 0xFFFFFFFF;

// A descriptor closed with its owner.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) os::Close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// An object as the walk judges it: where it lives, what it is, whose it is.
struct Object {
  dev_t device = 0;
  uint64_t mount = 0;
  bool mountKnown = false;  // kernels before 5.8 give no mount id
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  bool fixed = false;  // immutable or append-only: the host refuses to change it
};

// Judges name in dir, or dir itself when name is "". The statx result,
// errno set on failure.
int Judge(int dir, const char* name, Object* out) {
  struct statx sx;
  int flags = kJudgeFlags | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (os::Statx(dir, name, flags, kJudgeMask, &sx) != 0) return -1;
  out->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out->mountKnown = (sx.stx_mask & STATX_MNT_ID) != 0;
  out->mount = out->mountKnown ? sx.stx_mnt_id : 0;
  out->inode = sx.stx_ino;
  out->mode = sx.stx_mode;
  out->owner = sx.stx_uid;
  out->fixed = (sx.stx_attributes & sx.stx_attributes_mask & kFixed) != 0;
  return 0;
}

// On the same file system and mount: the walk never leaves them.
bool SamePlace(const Object& a, const Object& b) {
  return a.device == b.device && (!a.mountKnown || !b.mountKnown || a.mount == b.mount);
}

struct Walk {
  Object top;             // the folder being removed
  const char* storeName;  // null for a tree that is no volume
  uid_t user;
  std::vector<Descriptor> guards;  // the top's stores, read-locked
};

bool IsStore(const Walk& walk, const std::string& name, const Object& entry) {
  return walk.storeName != nullptr && S_ISREG(entry.mode) &&
         StrICmp(name.c_str(), walk.storeName) == 0;
}

// The names in the directory open at dir, "." and ".." left out, read
// through a stream of their own so that dir stays the caller's.
uint32_t ListNames(int dir, std::vector<std::string>* names) {
  names->clear();
  int fd = os::OpenAt(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Win32Error(errno);
  DIR* stream = os::FdOpenDir(fd);
  if (stream == nullptr) {
    uint32_t error = Win32Error(errno);
    os::Close(fd);
    return error;
  }
  uint32_t error = 0;
  try {
    while (struct dirent* entry = os::ReadDir(stream)) {
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      names->emplace_back(name);
    }
    if (errno != 0) error = Win32Error(errno);
  } catch (...) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  }
  os::CloseDir(stream);
  return error;
}

// Whether entries can be taken out of the folder open at dir: it is
// writable now, or (when mayFix) it is the caller's and only its owner bits
// stand in the way, which the removal turns on.
uint32_t CanEmpty(const Walk& walk, int dir, const Object& folder, bool mayFix) {
  if (os::FaccessAt(dir, "", W_OK | X_OK, AT_EMPTY_PATH | AT_EACCESS) == 0) return 0;
  if (errno != EACCES) return Win32Error(errno);
  return mayFix && folder.owner == walk.user ? 0 : ERROR_ACCESS_DENIED;
}

// Whether the host would let entry go from folder.
uint32_t CanRemove(const Walk& walk, const Object& folder, const Object& entry) {
  if (!SamePlace(walk.top, entry) || entry.fixed) return ERROR_ACCESS_DENIED;
  bool sticky = (folder.mode & S_ISVTX) != 0;
  bool someoneElses = folder.owner != walk.user && entry.owner != walk.user;
  return sticky && someoneElses && walk.user != 0 ? ERROR_ACCESS_DENIED : 0;
}

// Refuses a store that a mount holds: in this process by the held set, in
// any by an open-file-description lock. A store of the top folder keeps a
// read lock of its own from here on, so that no mount begins meanwhile.
uint32_t CheckNotHeld(Walk* walk, int dir, const std::string& name, const Object& entry,
                      bool guard) {
  if (IsFileHeld(entry.device, entry.inode)) return ERROR_SHARING_VIOLATION;
  Descriptor store(
      os::OpenAt(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!store.valid()) return Win32Error(errno);
  struct flock lock = {};
  lock.l_type = F_WRLCK;  // conflicts with a lock of either kind
  lock.l_whence = SEEK_SET;
  if (os::FcntlLock(store.get(), F_OFD_GETLK, &lock) != 0) return Win32Error(errno);
  if (lock.l_type != F_UNLCK) return ERROR_SHARING_VIOLATION;
  if (!guard) return 0;
  lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  if (os::FcntlLock(store.get(), F_OFD_SETLK, &lock) != 0) {
    return errno == EAGAIN || errno == EACCES ? ERROR_SHARING_VIOLATION : Win32Error(errno);
  }
  try {
    walk->guards.push_back(std::move(store));
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return 0;
}

// Opens the folder name in dir without following a link, and judges it.
// kChanged when it is no longer a folder.
uint32_t EnterFolder(const Walk& walk, int dir, const char* name, Descriptor* out, Object* folder) {
  *out = Descriptor(os::OpenAt(dir, name, kFolderFlags));
  if (!out->valid()) {
    return errno == ENOTDIR || errno == ELOOP || errno == ENOENT ? kChanged : Win32Error(errno);
  }
  if (Judge(out->get(), "", folder) != 0) return Win32Error(errno);
  return SamePlace(walk.top, *folder) ? 0 : ERROR_ACCESS_DENIED;
}

// Everything below the folder open at dir that would stop the removal.
uint32_t Survey(Walk* walk, int dir, const Object& folder, bool top) {
  std::vector<std::string> names;
  uint32_t error = ListNames(dir, &names);
  if (error != 0 || names.empty()) return error;
  error = CanEmpty(*walk, dir, folder, /*mayFix=*/true);
  if (error != 0) return error;
  for (const std::string& name : names) {
    if (name[0] == '.') return ERROR_DIR_NOT_EMPTY;
    Object entry;
    if (Judge(dir, name.c_str(), &entry) != 0) {
      if (errno == ENOENT) continue;  // gone already
      return Win32Error(errno);
    }
    error = CanRemove(*walk, folder, entry);
    if (error == 0 && IsStore(*walk, name, entry)) {
      error = CheckNotHeld(walk, dir, name, entry, top);
    }
    if (error == 0 && S_ISDIR(entry.mode)) {
      Descriptor child;
      Object self;
      error = EnterFolder(*walk, dir, name.c_str(), &child, &self);
      if (error == 0) error = Survey(walk, child.get(), self, /*top=*/false);
    }
    if (error == kChanged) error = ERROR_ACCESS_DENIED;  // changing under the survey
    if (error != 0) return error;
  }
  return 0;
}

uint32_t Empty(const Walk& walk, int dir, bool top);

// Gives the caller's folder the owner bits that removing its entries needs.
uint32_t MakeEmptiable(const Walk& walk, int dir, const Object& folder) {
  if (folder.owner != walk.user || (folder.mode & kOwnerWrites) == kOwnerWrites) return 0;
  return os::Fchmod(dir, (folder.mode & 07777) | kOwnerWrites) == 0 ? 0 : Win32Error(errno);
}

uint32_t RemoveFolder(const Walk& walk, int dir, const char* name) {
  Descriptor child;
  Object folder;
  uint32_t error = EnterFolder(walk, dir, name, &child, &folder);
  if (error == 0) error = MakeEmptiable(walk, child.get(), folder);
  if (error == 0) error = Empty(walk, child.get(), /*top=*/false);
  if (error != 0) return error;
  if (os::UnlinkAt(dir, name, AT_REMOVEDIR) == 0) return 0;
  if (errno == ENOTDIR) return kChanged;  // a link or a file has its name now
  if (errno == ENOENT) return 0;          // moved away, emptied
  return errno == EEXIST || errno == ENOTEMPTY ? ERROR_DIR_NOT_EMPTY : Win32Error(errno);
}

uint32_t RemoveFile(int dir, const char* name) {
  if (os::UnlinkAt(dir, name, 0) == 0 || errno == ENOENT) return 0;
  return errno == EISDIR ? kChanged : Win32Error(errno);
}

// Removes one entry as it is when removed: judged again when it changes.
uint32_t RemoveEntry(const Walk& walk, int dir, const std::string& name) {
  uint32_t error = kChanged;
  for (int judgement = 0; judgement < kJudgements && error == kChanged; ++judgement) {
    Object entry;
    if (Judge(dir, name.c_str(), &entry) != 0) return errno == ENOENT ? 0 : Win32Error(errno);
    if (!SamePlace(walk.top, entry)) return ERROR_ACCESS_DENIED;
    error = S_ISDIR(entry.mode) ? RemoveFolder(walk, dir, name.c_str())
                                : RemoveFile(dir, name.c_str());
  }
  return error == kChanged ? ERROR_ACCESS_DENIED : error;
}

// Removes every entry of the folder open at dir, but for names beginning
// with "." (kept, as the survey has refused them) and the top's stores.
uint32_t Empty(const Walk& walk, int dir, bool top) {
  std::vector<std::string> names;
  uint32_t error = ListNames(dir, &names);
  for (size_t i = 0; error == 0 && i < names.size(); ++i) {
    const std::string& name = names[i];
    if (name[0] == '.') continue;
    if (top && walk.storeName != nullptr && StrICmp(name.c_str(), walk.storeName) == 0) continue;
    error = RemoveEntry(walk, dir, name);
  }
  return error;
}

// Removes the top folder's stores once nothing else is left in it.
uint32_t RemoveStores(const Walk& walk, int dir) {
  std::vector<std::string> names;
  uint32_t error = ListNames(dir, &names);
  if (error != 0) return error;
  for (const std::string& name : names) {
    if (StrICmp(name.c_str(), walk.storeName) != 0) return ERROR_DIR_NOT_EMPTY;
  }
  for (const std::string& name : names) {
    error = RemoveEntry(walk, dir, name);
    if (error != 0) return error;
  }
  return 0;
}

// Whether the folder holds a plain file of the store's name.
uint32_t HasStore(const Walk& walk, int dir, bool* found) {
  *found = false;
  std::vector<std::string> names;
  uint32_t error = ListNames(dir, &names);
  for (size_t i = 0; error == 0 && !*found && i < names.size(); ++i) {
    if (StrICmp(names[i].c_str(), walk.storeName) != 0) continue;
    Object entry;
    if (Judge(dir, names[i].c_str(), &entry) != 0) return Win32Error(errno);
    *found = S_ISREG(entry.mode);
  }
  return error;
}

// Refuses the directory of any mapped drive, by whatever path it is named.
uint32_t CheckNotDrive(const Object& folder) {
  const DriveMap& map = Drives();
  for (uint32_t drive = 0; drive < kDriveCount; ++drive) {
    if (!map.mapped[drive]) continue;
    const std::string& root = map.roots[drive];
    struct stat st;
    if (os::FstatAt(AT_FDCWD, root.empty() ? "/" : root.c_str(), &st, 0) != 0) {
      if (errno == ENOENT) continue;  // a drive without its directory
      return Win32Error(errno);
    }
    if (st.st_dev == folder.device && st.st_ino == folder.inode) return ERROR_ACCESS_DENIED;
  }
  return 0;
}

// Opens the folder path names and its parent (O_PATH: the parent need not
// be readable); *name is its last component as found. 0, or the errno.
int TryOpenFolder(const LinuxPath& path, Descriptor* parent, Descriptor* folder,
                  std::string* name) {
  const std::string text(path.text, path.length);
  const size_t slash = text.rfind('/');
  const std::string above = slash == 0 ? "/" : text.substr(0, slash);
  *name = text.substr(slash + 1);
  Descriptor opened(os::OpenAt(AT_FDCWD, above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!opened.valid()) return errno;
  Descriptor inside(os::OpenAt(opened.get(), name->c_str(), kFolderFlags));
  if (!inside.valid()) return errno;
  *parent = std::move(opened);
  *folder = std::move(inside);
  return 0;
}

// As typed first; without case only when that finds nothing.
uint32_t OpenFolder(LinuxPath* path, Descriptor* parent, Descriptor* folder, std::string* name) {
  int error = TryOpenFolder(*path, parent, folder, name);
  if (error == ENOENT || error == ENOTDIR) {
    uint32_t resolved = ResolveNames(path);
    if (resolved != 0) return resolved == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : resolved;
    error = TryOpenFolder(*path, parent, folder, name);
  }
  if (error == 0) return 0;
  return error == ENOENT ? ERROR_PATH_NOT_FOUND : Win32Error(error);
}

// The refusals that come before the walk: a drive's directory, a mount
// point, a folder that cannot leave its parent, a volume without a store.
uint32_t CheckFolder(Walk* walk, int parent, int folder) {
  Object above;
  if (Judge(parent, "", &above) != 0 || Judge(folder, "", &walk->top) != 0) {
    return Win32Error(errno);
  }
  uint32_t error = CheckNotDrive(walk->top);
  if (error != 0) return error;
  if (!SamePlace(above, walk->top)) return ERROR_ACCESS_DENIED;  // a mount point
  error = CanEmpty(*walk, parent, above, /*mayFix=*/false);
  if (error == 0) error = CanRemove(*walk, above, walk->top);
  if (error != 0 || walk->storeName == nullptr) return error;
  bool found = false;
  error = HasStore(*walk, folder, &found);
  return error != 0 ? error : found ? 0 : ERROR_FILE_NOT_FOUND;
}

}  // namespace

uint32_t HostRemoveTree(const char* hostPath, const char* storeName) {
  LinuxPath path;
  uint32_t error = LinuxPathOf(hostPath, &path);
  if (error != 0) return error;
  if (path.components == 0) return ERROR_ACCESS_DENIED;  // a drive's directory
  Descriptor parent;
  Descriptor folder;
  std::string name;
  error = OpenFolder(&path, &parent, &folder, &name);
  if (error != 0) return error;

  Walk walk{{}, storeName, os::EffectiveUid(), {}};
  error = CheckFolder(&walk, parent.get(), folder.get());
  if (error == 0) error = Survey(&walk, folder.get(), walk.top, /*top=*/true);
  if (error != 0) return error;

  error = MakeEmptiable(walk, folder.get(), walk.top);
  if (error == 0) error = Empty(walk, folder.get(), /*top=*/true);
  if (error == 0 && storeName != nullptr) error = RemoveStores(walk, folder.get());
  if (error != 0) return error;
  if (os::UnlinkAt(parent.get(), name.c_str(), AT_REMOVEDIR) == 0) return 0;
  return errno == EEXIST || errno == ENOTEMPTY ? ERROR_DIR_NOT_EMPTY : Win32Error(errno);
}

}  // namespace quorvel
