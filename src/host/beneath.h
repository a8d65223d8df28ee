// Resolution beneath a root: finding a volume-relative path inside the
// directory that a root descriptor holds, so that nothing the folder
// contains (a link, a rename racing the walk) can lead a call outside it.
//
// The walk starts at the root's descriptor and takes one component at a
// time from the directory the previous step opened, with O_NOFOLLOW, so no
// symbolic link is ever a way through: a link as a folder on the way gives
// ERROR_PATH_NOT_FOUND (3). Where the kernel has openat2, a path spelled as
// on disk is opened in one call with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS
// instead, and the component walk runs only when that call meets a missing
// name (to find it without regard to case) or a link (to tell which
// component it was). Each component is matched as names.h matches them: the
// exact spelling first, else the first that folds alike.
//
// The descriptor a walk ends on is the one its caller uses: an entry is
// judged and changed relative to the directory that holds it, so no path
// is resolved twice between a check and its use.
#ifndef QUORVEL_HOST_BENEATH_H
#define QUORVEL_HOST_BENEATH_H

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "host/host.h"

namespace quorvel {

// A volume-relative path in the form the *at calls take: its components
// joined by "/", with "." and empty components dropped.
struct RelativePath {
  char text[kPathBufferSize];
  uint32_t length = 0;
  uint32_t last = 0;  // where the last component begins; length when none
  uint32_t components = 0;
  const char* lastName() const { return components == 0 ? "." : text + last; }
};

// Splits relative on "\" and "/". ERROR_ACCESS_DENIED (5) for a ".."
// component or one holding ":", ERROR_FILENAME_EXCED_RANGE (206) when it
// does not fit.
uint32_t ParseRelative(const char* relative, RelativePath* out);

// An open directory descriptor, closed with the holder unless it is the
// root's own.
class DirectoryFd {
 public:
  DirectoryFd() = default;
  ~DirectoryFd();
  DirectoryFd(const DirectoryFd&) = delete;
  DirectoryFd& operator=(const DirectoryFd&) = delete;

  void Borrow(int fd);
  void Own(int fd);
  // Hands the descriptor over; the holder keeps nothing. A borrowed one is
  // duplicated first (-1 when that fails).
  int Release();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
  bool owned_ = false;
};

// A folder below a root, open O_PATH and kept, so that a name missing
// there can be vouched for by one fstat of it: the descriptor holds the
// same directory for as long as it is open, and nothing is ever made or
// opened through it.
struct KeptFolder {
  int fd = -1;
  ino_t inode = 0;
  ~KeptFolder();
};

// The record behind a HostRoot handle: the folder's descriptor, O_PATH, and
// its device and inode. Closed when its last pin goes, so a call that found it keeps
// its descriptor for as long as it runs.
struct RootRecord {
  static constexpr uint32_t kKind = 0x5248;  // "HR"
  static constexpr uint32_t kKeptFolders = 4;
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  // The folders where names were last found missing (OpenRespelled), the
  // oldest replaced first; closed with the root, so they keep no file
  // system busy past it.
  mutable std::mutex keptMutex;
  mutable std::shared_ptr<KeptFolder> kept[kKeptFolders];
  mutable uint32_t nextKept = 0;
  ~RootRecord();
};

// The live record of root, pinned; null for an unknown or closed root.
std::shared_ptr<RootRecord> FindRoot(HostRoot root);

// Opens the directory that path's components before index end name
// (end = path->last for the parent of the last component, path->length for
// the whole path), respelling them in place as found. flags is O_PATH or
// O_RDONLY; O_DIRECTORY, O_NOFOLLOW and O_CLOEXEC are added. The root itself
// (no components) is borrowed for O_PATH and reopened for reading.
// ERROR_PATH_NOT_FOUND (3) when a component is missing, a link or not a
// directory.
// With learn (the listings' answer was kUnlearned), the path is walked
// whatever its spelling, so that the listings learn its folders' inodes.
uint32_t OpenDirectoryBeneath(const RootRecord& root, RelativePath* path, uint32_t end, int flags,
                              DirectoryFd* out, bool learn = false);

// Looks the last component up in dir, the directory that holds it:
// *exists, its lstat into *st, its spelling as found written over it.
uint32_t FindLastEntry(int dir, RelativePath* path, struct stat* st, bool* exists);

// The openat2 fast path: opens path whole beneath root, no link followed,
// with resolve's RESOLVE_* flags besides. -1 with errno; ENOSYS where the
// kernel has no openat2 (remembered).
int OpenWhole(int root, const char* relative, int flags, mode_t mode = 0, uint64_t resolve = 0);

// Opens path's components before end as the kept listings spell them
// (NameCacheRespell), respelling them in place: flags as OpenWhole takes
// them, no mount crossed. When the listings know every folder but no entry
// like the last name, nothing is opened (-1), and *lastMissing (when
// asked) is set once the folder holding that name has shown, by a fresh
// fstat, that it is the one the listings know and has the rights its
// listing was read with; the folders are then respelled in place; with
// creating, the caller then makes the name by its whole path. -1 also
// when the listings cannot tell or the open fails; the path is then as it
// was, for the walk, and *unlearned (when asked) says whether the walk
// should tell the listings the inodes it finds.
int OpenRespelled(const RootRecord& root, RelativePath* path, uint32_t end, int flags,
                  bool* lastMissing, bool* unlearned = nullptr, bool creating = false);

}  // namespace quorvel

#endif  // QUORVEL_HOST_BENEATH_H
