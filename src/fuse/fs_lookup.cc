// Finding names and describing them: lookup, getattr, the folder listings
// and statfs.
//
// Every name is found in its folder's listing (FolderList, kept for the
// cache time by FolderCache), without case, with the name as stored and
// the attributes, times and size of files and folders alike. A query by
// name would be a search of the folder for each name, would take a name
// with wildcards for a pattern, and describes no folder.
#include <sys/statvfs.h>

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

// Readdir state: the folder's entries read at opendir.
struct Listing {
  std::string path;
  std::vector<EntryInfo> entries;
};

Listing* ListingOf(fuse_file_info* fi) { return reinterpret_cast<Listing*>(fi->fh); }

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
  EntryInfo recycle{};
  recycle.attributes = FILE_ATTRIBUTE_DIRECTORY;
  recycle.lastWriteTime = recycle.lastAccessTime = recycle.creationTime = NowFiletime();
  std::strcpy(recycle.name, "DELETED");
  EntryInfo known{};
  if (m.folders.Find("", "DELETED", &known) != ERROR_SUCCESS) m.folders.Put("", recycle);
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
  e.attr_timeout = m.timeout;
  e.entry_timeout = m.timeout;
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
  fuse_reply_attr(req, &st, m.timeout);
}

void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Mounted& m = MountedOf(req);
  NodeView view;
  if (!m.nodes.Get(ino, &view)) return ReplyError(req, ERROR_INVALID_HANDLE);
  auto* listing = new Listing;
  listing->path = view.path;
  const uint32_t result = ListFolder(m, view.path, &listing->entries);
  if (result != ERROR_SUCCESS) {
    delete listing;
    return ReplyError(req, result);
  }
  m.folders.Keep(view.path, listing->entries);
  fi->fh = reinterpret_cast<uint64_t>(listing);
  fi->cache_readdir = 0;
  if (fuse_reply_open(req, fi) != 0) delete listing;
}

namespace {

// Fills one reply of readdir or readdirplus from offset off: "." and ".."
// first, then the listing; each entry's offset is the one after it.
void ReplyListing(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi,
                  bool plus) {
  Mounted& m = MountedOf(req);
  const Listing& listing = *ListingOf(fi);
  std::vector<char> buffer(size);
  size_t used = 0;
  const size_t total = listing.entries.size() + 2;
  for (size_t i = static_cast<size_t>(off); i < total; ++i) {
    const bool dot = i < 2;
    const char* name = i == 0 ? "." : i == 1 ? ".." : listing.entries[i - 2].name;
    size_t need;
    if (!dot) {
      const EntryInfo& entry = listing.entries[i - 2];
      Found found{ChildPath(listing.path, entry.name),
                  (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0, entry};
      if (plus) {
        fuse_entry_param e = EntryOf(m, found);
        need = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name, &e, i + 1);
        if (need > size - used) m.nodes.Forget(e.ino, 1);  // not delivered
      } else {
        struct stat st = StatOf(m, m.nodes.NumberFor(found.path), found);
        need = fuse_add_direntry(req, buffer.data() + used, size - used, name, &st, i + 1);
      }
    } else {
      // The kernel takes no lookup for the dots.
      fuse_entry_param e{};
      e.attr.st_ino = i == 0 ? ino : kRootNode;
      e.attr.st_mode = S_IFDIR;
      need = plus ? fuse_add_direntry_plus(req, buffer.data() + used, size - used, name, &e, i + 1)
                  : fuse_add_direntry(req, buffer.data() + used, size - used, name, &e.attr, i + 1);
    }
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

}  // namespace

void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  ReplyListing(req, ino, size, off, fi, /*plus=*/false);
}

void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  ReplyListing(req, ino, size, off, fi, /*plus=*/true);
}

void ReleaseDir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete ListingOf(fi);
  fuse_reply_err(req, 0);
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
