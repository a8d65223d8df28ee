// Finding names and describing them: lookup, getattr, the folder listings
// and statfs.
//
// Every name is found in its folder's listing (FolderList, kept for the
// cache time by FolderCache), without case, with the name as stored and
// the attributes, times and size of files and folders alike. A query by
// name would be a search of the folder for each name, would take a name
// with wildcards for a pattern, and describes no folder.
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "errors.h"
#include "filesystem.h"
#include "volume_names.h"

namespace quorvel::fuse {
namespace {

constexpr uint64_t kFiletimeUnix = 116444736000000000ull;  // 1970-01-01 as FILETIME
constexpr uint32_t kBlockSize = 128u << 10;                // what copy tools read at once
// What one listing may have read ahead of its subfolders: a walk's next
// folders, but not a large tree after every ls.
constexpr size_t kReadAheadFolders = 256;
constexpr size_t kReadAheadEntries = 16384;

}  // namespace

Mounted& MountedOf(fuse_req_t req) { return *static_cast<Mounted*>(fuse_req_userdata(req)); }

void ReplyError(fuse_req_t req, uint32_t error) { fuse_reply_err(req, ErrnoOf(error)); }

timespec TimeOf(uint64_t filetime) {
  timespec t{};
  if (filetime < kFiletimeUnix) return t;
  const uint64_t since = filetime - kFiletimeUnix;
  t.tv_sec = static_cast<time_t>(since / 10000000u);
  t.tv_nsec = static_cast<long>(since % 10000000u * 100u);
  return t;
}

uint64_t FiletimeOf(const timespec& time) {
  if (time.tv_sec < 0) return kFiletimeUnix;
  return kFiletimeUnix + static_cast<uint64_t>(time.tv_sec) * 10000000u +
         static_cast<uint64_t>(time.tv_nsec) / 100u;
}

uint32_t Resolve(Mounted& m, const std::string& folder, const std::string& name, Found* found) {
  if (!Holdable(name) || IsStoreName(folder, name)) return ERROR_FILE_NOT_FOUND;
  EntryInfo entry{};
  uint32_t result = m.folders.Find(folder, name, &entry);
  if (result == ERROR_FILE_NOT_FOUND) {
    // Not in the kept listing: another program may have made it since, and
    // a name that is missing must not stay missing for the cache time. One
    // check by name tells, at the cost of one name's resolution.
    uint32_t attributes = 0;
    if (m.road->NameAttributes(m.volume, ChildPath(folder, name), 0, &attributes) == ERROR_SUCCESS) {
      m.folders.Drop(folder);
      result = m.folders.Find(folder, name, &entry);
    }
  }
  if (result == ERROR_PATH_NOT_FOUND || result == ERROR_NO_MORE_FILES) return ERROR_FILE_NOT_FOUND;
  if (result != ERROR_SUCCESS) return result;
  found->path = ChildPath(folder, entry.name);
  found->folder = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  found->entry = entry;
  return ERROR_SUCCESS;
}

uint64_t NowFiletime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return FiletimeOf(now);
}

void NoteDeleted(Mounted& m) {
  m.folders.DropBelow("DELETED");
  // A new time on DELETED tells the kernel, once it asks again, that the
  // listing it keeps of the folder is old.
  const uint64_t now = NowFiletime();
  EntryInfo recycle{};
  recycle.attributes = FILE_ATTRIBUTE_DIRECTORY;
  recycle.lastWriteTime = recycle.lastAccessTime = recycle.creationTime = now;
  std::strcpy(recycle.name, "DELETED");
  EntryInfo known{};
  if (m.folders.Find("", "DELETED", &known) != ERROR_SUCCESS) {
    m.folders.Put("", recycle);
  } else {
    m.folders.Change("", "DELETED", [&](EntryInfo* e) { e->lastWriteTime = now; });
  }
}

double TimeoutOf(const Mounted& m, const std::string& path) {
  return InRecycleFolder(path) ? std::min(m.timeout, kSharedTimeout) : m.timeout;
}

uint32_t ListFolder(Mounted& m, const std::string& path, std::vector<EntryInfo>* entries) {
  std::lock_guard<std::mutex> hold(m.listing);
  uint32_t cookie = 0;  // 0: a fresh reading of the folder
  EntryInfo entry{};
  uint32_t result;
  while ((result = m.road->FolderList(m.volume, path, &cookie, &entry)) == ERROR_SUCCESS) {
    entries->push_back(entry);
  }
  return result == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : result;
}

struct stat StatOf(const Mounted& m, uint64_t node, const Found& found) {
  struct stat st {};
  const EntryInfo& e = found.entry;
  const bool readOnly = (e.attributes & FILE_ATTRIBUTE_READONLY) != 0 && !found.path.empty();
  st.st_ino = node;
  st.st_mode = found.folder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  if (readOnly || m.readOnly) st.st_mode &= ~0222;
  st.st_nlink = found.folder ? 2 : 1;
  st.st_uid = m.uid;
  st.st_gid = m.gid;
  st.st_size = e.size;
  st.st_blocks = (static_cast<off_t>(e.size) + 511) / 512;
  st.st_blksize = kBlockSize;
  st.st_mtim = TimeOf(e.lastWriteTime);
  st.st_atim = TimeOf(e.lastAccessTime);
  st.st_ctim = st.st_mtim;  // the volume keeps no change time
  return st;
}

fuse_entry_param EntryOf(Mounted& m, const Found& found) {
  fuse_entry_param e{};
  e.ino = m.nodes.Acquire(found.path, found.folder, found.entry);
  e.generation = 1;
  e.attr = StatOf(m, e.ino, found);
  e.attr_timeout = e.entry_timeout = TimeoutOf(m, found.path);
  return e;
}

uint32_t Describe(Mounted& m, uint64_t node, Found* found) {
  NodeView view;
  if (!m.nodes.Get(node, &view)) return ERROR_INVALID_HANDLE;
  if (node == kRootNode) {
    found->path.clear();
    found->folder = true;
    found->entry = {};
    found->entry.attributes = FILE_ATTRIBUTE_DIRECTORY;
    found->entry.lastWriteTime = found->entry.lastAccessTime = m.mountTime;
    return ERROR_SUCCESS;
  }
  return Resolve(m, ParentOf(view.path), LastName(view.path), found);
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Mounted& m = MountedOf(req);
  NodeView folder;
  if (!m.nodes.Get(parent, &folder)) return ReplyError(req, ERROR_INVALID_HANDLE);
  Found found;
  const uint32_t result = Resolve(m, folder.path, name, &found);
  if (result != ERROR_SUCCESS) return ReplyError(req, result);
  fuse_entry_param e = EntryOf(m, found);
  fuse_reply_entry(req, &e);
}

void Forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  MountedOf(req).nodes.Forget(ino, nlookup);
  fuse_reply_none(req);
}

void ForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  Mounted& m = MountedOf(req);
  for (size_t i = 0; i < count; ++i) m.nodes.Forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  Mounted& m = MountedOf(req);
  Found found;
  const uint32_t result = Describe(m, ino, &found);
  if (result != ERROR_SUCCESS) return ReplyError(req, result);
  struct stat st = StatOf(m, ino, found);
  fuse_reply_attr(req, &st, TimeoutOf(m, found.path));
}

// Readdir needs no state of its own: each reply is taken from the folder's
// kept listing at the kernel's offset. The kernel may keep the listings it
// reads: it drops one at its own change to the folder, and when the
// folder's time, asked again after the cache time, has changed (a host
// folder's time changes with every name made or removed in it). Not the
// volume's top, which has no time that would tell, nor the recycle folder,
// whose entries NameDelete makes unseen by the kernel.
void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Mounted& m = MountedOf(req);
  NodeView view;
  if (!m.nodes.Get(ino, &view)) return ReplyError(req, ERROR_INVALID_HANDLE);
  const bool keep = !view.path.empty() && !InRecycleFolder(view.path);
  fi->fh = 0;
  fi->cache_readdir = keep;
  fi->keep_cache = keep;
  fuse_reply_open(req, fi);
}

namespace {

// Fills one reply of readdir or readdirplus from offset off: "." and ".."
// first, then the listing's entries; each entry's offset is the one after
// its place.
void ReplyListing(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, bool plus) {
  Mounted& m = MountedOf(req);
  NodeView view;
  if (!m.nodes.Get(ino, &view)) return ReplyError(req, ERROR_INVALID_HANDLE);
  thread_local std::vector<char> buffer;
  if (buffer.size() < size) buffer.resize(size);
  size_t used = 0;
  auto add = [&](const char* name, fuse_entry_param& e, off_t next) {
    const size_t room = size - used;
    const size_t need =
        plus ? fuse_add_direntry_plus(req, buffer.data() + used, room, name, &e, next)
             : fuse_add_direntry(req, buffer.data() + used, room, name, &e.attr, next);
    if (need > room) return false;
    used += need;
    return true;
  };
  for (off_t dot = off; dot < 2; ++dot) {
    // The kernel takes no lookup for the dots.
    fuse_entry_param e{};
    e.attr.st_ino = dot == 0 ? ino : kRootNode;
    e.attr.st_mode = S_IFDIR;
    if (!add(dot == 0 ? "." : "..", e, dot + 1)) {
      return (void)fuse_reply_buf(req, buffer.data(), used);
    }
  }
  const size_t from = off < 2 ? 0 : static_cast<size_t>(off - 2);
  std::vector<std::string> subfolders;
  auto each = [&](size_t place, const EntryInfo& entry) {
    Found found{ChildPath(view.path, entry.name),
                (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0, entry};
    if (found.folder && subfolders.size() < kReadAheadFolders) subfolders.push_back(found.path);
    fuse_entry_param e{};
    if (plus) {
      e = EntryOf(m, found);
    } else {
      e.attr = StatOf(m, m.nodes.NumberFor(found.path), found);
    }
    if (add(entry.name, e, static_cast<off_t>(place) + 3)) return true;
    if (plus) m.nodes.Forget(e.ino, 1);  // not delivered
    return false;
  };
  const uint32_t result = m.folders.Visit(view.path, from, each);
  if (result != ERROR_SUCCESS && used == 0) return ReplyError(req, result);
  fuse_reply_buf(req, buffer.data(), used);
  // A listing with attributes is how a walk of the tree (find, rsync, du)
  // reads each folder before it enters the folders in it: this thread,
  // its answer sent, reads those next, while the program goes on with this
  // one; the walk then finds them read. Only the entries just sent are
  // read ahead, and each folder only once for the cache time.
  if (!plus) return;
  size_t read = 0;
  for (size_t i = 0; i < subfolders.size() && read < kReadAheadEntries; ++i) {
    read += m.folders.Warm(subfolders[i]);
  }
}

}  // namespace

void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  ReplyListing(req, ino, size, off, /*plus=*/false);
}

void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  ReplyListing(req, ino, size, off, /*plus=*/true);
}

void StatFs(fuse_req_t req, fuse_ino_t) {
  Mounted& m = MountedOf(req);
  VolumeInfo info{};
  info.size = sizeof info;
  const uint32_t result = m.road->VolumeQueryInfo(m.volume, &info);
  if (result != ERROR_SUCCESS) return ReplyError(req, result);
  struct statvfs st {};
  st.f_bsize = 1024;
  st.f_frsize = 1024;
  st.f_blocks = info.totalKb;
  st.f_bfree = info.freeKb;
  st.f_bavail = info.freeKb;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

}  // namespace quorvel::fuse
