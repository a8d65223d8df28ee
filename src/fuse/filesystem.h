// The file system the daemon serves: the state of one mounted volume and
// the helpers that the FUSE operations (fs_*.cc) share. The operations are
// those of libfuse's low-level interface, which lets the daemon choose
// inode numbers and answer lookups itself: every spelling of a name
// resolves to the one node of its stored path, which a path-based
// interface cannot express.
#ifndef QUORVEL_FUSE_FILESYSTEM_H
#define QUORVEL_FUSE_FILESYSTEM_H

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "folder_cache.h"
#include "nodes.h"
#include "open_files.h"
#include "road.h"

namespace quorvel::fuse {

// The largest size and end of write that 32-bit positions reach.
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFull;

// The kernel's read-ahead window on the mount, and the largest read
// request: the kernel splits each window into requests of this size and
// sends them together, which a large file's handles then serve side by
// side (fs_files.cc). One request of the whole window would be read from
// the host file by one handle, the next window waiting for it.
constexpr unsigned kReadAheadBytes = 1u << 20;
constexpr unsigned kReadRequestBytes = 256u << 10;

// Raises the kernel's read-ahead of the mount at mountpoint, just mounted,
// to kReadAheadBytes. The kernel starts a FUSE mount at its default (128
// KiB) and takes the smaller of that and the daemon's max_readahead, so
// only the mount's device setting raises it; it can be changed by root
// only, and a mount without it reads ahead less but the same.
void RaiseReadAhead(const char* mountpoint);

// How long the kernel may keep names and attributes, and the daemon its
// listings. Through quorveld other programs change the volume too, and
// their changes show within this time. In process nothing else reaches the
// volume through the operations while it is mounted, so the daemon sees
// every change and can vouch for what it told the kernel much longer; a
// change made to the host folder behind the volume's back shows within it.
constexpr double kSharedTimeout = 1.0;
constexpr double kAloneTimeout = 60.0;

struct Mounted;
uint32_t ListFolder(Mounted& m, const std::string& path, std::vector<EntryInfo>* entries);

struct Mounted {
  // alone: in process, where nothing else reaches the volume through the
  // operations while it is mounted.
  explicit Mounted(bool alone) : alone(alone), timeout(alone ? kAloneTimeout : kSharedTimeout) {}

  Road* road = nullptr;
  uint32_t volume = 0;
  bool readOnly = false;
  uid_t uid = 0;
  gid_t gid = 0;
  uint64_t mountTime = 0;  // FILETIME: the volume's top has no times of its own
  bool alone;
  double timeout;          // seconds the kernel may keep names and attributes
  Nodes nodes;
  OpenFiles files;
  // A volume keeps one folder listing open between FolderList calls; one
  // listing at a time from here reads each folder once.
  std::mutex listing;
  FolderCache folders{[this](const std::string& folder, std::vector<EntryInfo>* entries) {
                        return ListFolder(*this, folder, entries);
                      },
                      timeout};
};

Mounted& MountedOf(fuse_req_t req);
void ReplyError(fuse_req_t req, uint32_t error);

// A name of the volume as found: its path with the last name as stored.
struct Found {
  std::string path;
  bool folder = false;
  EntryInfo entry{};
};

// Finds name in folder without regard to case. 0, or the error number
// (ERROR_FILE_NOT_FOUND for a name that is not there or cannot be).
uint32_t Resolve(Mounted& m, const std::string& folder, const std::string& name, Found* found);

// ListFolder (above): every entry of a folder, in the volume's order.

// The time now as FILETIME, for the entries of changes made through the
// mount until the folder is read again.
uint64_t NowFiletime();
// Keeps the kept listings right after a NameDelete moved a file into
// DELETED (which may have just been made).
void NoteDeleted(Mounted& m);

// The stat data of a found name as node number.
struct stat StatOf(const Mounted& m, uint64_t node, const Found& found);
// How long the kernel may keep path's name and attributes: the cache time,
// but no longer than through quorveld for what is in DELETED, whose names
// NameDelete makes without the kernel seeing them.
double TimeoutOf(const Mounted& m, const std::string& path);
// The kernel's entry for a found name: its node acquired, its attributes.
fuse_entry_param EntryOf(Mounted& m, const Found& found);
// The node's current description; 0 or the error of finding it.
uint32_t Describe(Mounted& m, uint64_t node, Found* found);

// FILETIME <-> timespec.
timespec TimeOf(uint64_t filetime);
uint64_t FiletimeOf(const timespec& time);

// The operation table handed to libfuse.
const fuse_lowlevel_ops& Operations();

// The groups of operations, one file each.
void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
void Forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup);
void ForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets);
void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
void StatFs(fuse_req_t req, fuse_ino_t ino);

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
            fuse_file_info* fi);
void MkNod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev);
void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
void Write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
           fuse_file_info* fi);
void Flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void Release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void FSync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi);

void MkDir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name);
void RmDir(fuse_req_t req, fuse_ino_t parent, const char* name);
void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
            const char* newname, unsigned int flags);
void Link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname);
void Symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name);

void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi);
void SetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
              int flags);
void GetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size);
void ListXattr(fuse_req_t req, fuse_ino_t ino, size_t size);
void RemoveXattr(fuse_req_t req, fuse_ino_t ino, const char* name);

// Closes every file still open; the daemon's last step before it unmounts
// the volume.
void CloseAll(Mounted& m);

}  // namespace quorvel::fuse

#endif  // QUORVEL_FUSE_FILESYSTEM_H
