// Open files: open and create map to FileOpen, read and write to FileSeek
// and a transfer at the kernel's offset, under the handle's own lock.
//
// A read-only open of a file larger than one read-ahead window also opens a
// few more read-only handles of it at once, and each read takes whichever
// handle is free: the kernel sends the requests of one read-ahead window
// side by side, and on one handle each would wait for the disk read of the
// one before. The volume's opens take no sharing bits, so the extra handles
// never stop another opener nor change what it sees; and as they are opened
// with the kernel's open and each is checked to be of the same file (its
// creation time, write time and size), a rename that puts another file in
// its place meanwhile gets it no extra handle. A file opened for writing keeps its one
// handle, so its reads come after its own writes without further thought.
//
// Positions are 32-bit, so no byte at or past 4 GiB - 1 is reachable: a
// write that would end past it is cut there and the next one gets EFBIG,
// as a file size limit does; a read there finds the end of the file.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "filesystem.h"
#include "volume_names.h"

namespace quorvel::fuse {
namespace {

uint32_t AccessOf(int flags) {
  switch (flags & O_ACCMODE) {
    case O_WRONLY: return OPEN_ACCESS_WRITEONLY;
    case O_RDWR: return OPEN_ACCESS_READWRITE;
    default: return OPEN_ACCESS_READONLY;
  }
}

uint32_t ModeOf(int flags) {
  uint32_t mode = AccessOf(flags);
  if (flags & (O_SYNC | O_DSYNC)) mode |= OPEN_FLAGS_COMMIT;
  return mode;
}

// A new file is read-only when its mode gives no one the right to write.
uint32_t AttributesOf(mode_t mode) {
  return FILE_ATTRIBUTE_ARCHIVE | ((mode & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : 0);
}

// The extra handles a file larger than one read-ahead window gets: four
// handles in all serve the window's requests.
constexpr int kExtraReaders = 3;

// The size of the file at path as last seen, from its node or its folder's
// kept listing (which writes through the mount keep up to date); no
// request is made for it.
uint32_t KnownSize(Mounted& m, const NodeView& view) {
  EntryInfo kept{};
  const bool listed = m.folders.Peek(ParentOf(view.path), LastName(view.path), &kept);
  // Copied out first: the record is packed, and std::max takes references.
  const uint32_t known = view.entry.size;
  const uint32_t inListing = listed ? kept.size : 0u;
  return std::max(known, inListing);
}

// Whether two opens reached the same file: a file put in the other's place
// by a rename between them has its own creation time (and, most often, its
// own size and write time).
bool SameFile(const EntryInfo& a, const EntryInfo& b) {
  return a.creationTime == b.creationTime && a.lastWriteTime == b.lastWriteTime &&
         a.size == b.size;
}

// The extra read handles for an open with flags of the node's file, whose
// kernel's handle is primary; none where they would not pay (a file read in
// one window) or cannot be had, and none that reached another file.
std::vector<std::pair<Road*, uint32_t>> OpenReaders(Mounted& m, const NodeView& view, int flags,
                                                    uint32_t primary) {
  std::vector<std::pair<Road*, uint32_t>> readers;
  if ((flags & O_ACCMODE) != O_RDONLY || KnownSize(m, view) <= kReadAheadBytes) return readers;
  EntryInfo opened{};
  if (m.road->FileQueryInfo(primary, &opened) != ERROR_SUCCESS) return readers;
  const std::string& path = view.path;
  for (int i = 0; i < kExtraReaders; ++i) {
    Road& road = m.road->ReadRoad(i);
    uint32_t handle = 0;
    if (road.FileOpen(m.volume, path, OPEN_ACCESS_READONLY, ACTION_OPENEXISTING, 0, &handle) !=
        ERROR_SUCCESS)
      break;
    EntryInfo extra{};
    if (road.FileQueryInfo(handle, &extra) != ERROR_SUCCESS || !SameFile(opened, extra)) {
      road.FileClose(handle);
      break;
    }
    readers.emplace_back(&road, handle);
  }
  return readers;
}

// Closes every handle of the file, each once no transfer holds it; the
// result of closing the kernel's own.
uint32_t Close(OpenFile& file) {
  for (const std::unique_ptr<Channel>& reader : file.readers) {
    std::lock_guard<std::mutex> hold(reader->transfer);
    reader->road->FileClose(reader->handle);
  }
  std::lock_guard<std::mutex> hold(file.primary.transfer);
  return file.primary.road->FileClose(file.primary.handle);
}

// A free handle of the file for a read at offset, held; when all are busy,
// the one that offset's place in the window points to is waited for.
Channel& TakeReader(OpenFile& file, uint64_t offset, std::unique_lock<std::mutex>* hold) {
  const size_t count = file.readers.size() + 1;
  auto channel = [&](size_t i) -> Channel& { return i == 0 ? file.primary : *file.readers[i - 1]; };
  for (size_t i = 0; i < count; ++i) {
    *hold = std::unique_lock<std::mutex>(channel(i).transfer, std::try_to_lock);
    if (hold->owns_lock()) return channel(i);
  }
  Channel& waited = channel((offset / kReadRequestBytes) % count);
  *hold = std::unique_lock<std::mutex>(waited.transfer);
  return waited;
}

// Keeps the opened file and tells the kernel its number. The kernel may keep
// the file's pages from an earlier open: it drops them itself when the
// attributes show another size or time (FUSE_CAP_AUTO_INVAL_DATA). What is
// written through a handle that cannot read goes from the program's own
// pages into the request (direct I/O): no page of the mount is made and
// filled on the way, which only a later reader could use, and it would
// read it again after the change of time anyway.
void KeepOpen(Mounted& m, uint32_t handle, const std::string& path, fuse_file_info* fi,
              const std::vector<std::pair<Road*, uint32_t>>& readers = {}) {
  fi->fh = m.files.Add(m.road, handle, (fi->flags & O_APPEND) != 0, path, readers);
  fi->keep_cache = 1;
  fi->direct_io = (fi->flags & O_ACCMODE) == O_WRONLY;
}

// A file written or cut through the mount: its kept entry as the host now
// has it, near enough (the time is taken here, not by the host) until the
// folder is read again.
void NoteWritten(Mounted& m, const std::string& path, uint64_t end, bool cut) {
  const uint64_t now = NowFiletime();
  m.folders.Change(ParentOf(path), LastName(path), [&](EntryInfo* e) {
    if (cut || end > e->size) e->size = static_cast<uint32_t>(end);
    e->lastWriteTime = now;
  });
}

// Positions the file at offset for a transfer of up to count bytes, and
// returns how many the 32-bit positions allow from there.
uint32_t Position(Channel& file, uint64_t offset, size_t count, uint32_t* allowed) {
  *allowed = offset >= kMaxFileSize ? 0
                                    : static_cast<uint32_t>(
                                          std::min<uint64_t>(count, kMaxFileSize - offset));
  if (file.positionKnown && file.position == offset) return ERROR_SUCCESS;
  file.positionKnown = false;
  const uint32_t result = file.road->FileSeek(
      file.handle, static_cast<int32_t>(static_cast<uint32_t>(offset)), FILE_BEGIN);
  if (result == ERROR_SUCCESS) {
    file.position = offset;
    file.positionKnown = true;
  }
  return result;
}

// The position moves by what a transfer moved; a failed one leaves it
// unknown.
void Moved(Channel& file, uint32_t result, uint32_t done) {
  file.position += done;
  if (result != ERROR_SUCCESS) file.positionKnown = false;
}

}  // namespace

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Mounted& m = MountedOf(req);
  NodeView view;
  if (!m.nodes.Get(ino, &view)) return ReplyError(req, ERROR_INVALID_HANDLE);
  const uint32_t action = (fi->flags & O_TRUNC) ? ACTION_REPLACEEXISTING : ACTION_OPENEXISTING;
  uint32_t handle = 0;
  const uint32_t result = m.road->FileOpen(m.volume, view.path, ModeOf(fi->flags), action, 0,
                                           &handle);
  if (result != ERROR_SUCCESS) return ReplyError(req, result);
  if (fi->flags & O_TRUNC) NoteWritten(m, view.path, 0, /*cut=*/true);
  KeepOpen(m, handle, view.path, fi, OpenReaders(m, view, fi->flags, handle));
  if (fuse_reply_open(req, fi) != 0) Close(*m.files.Take(fi->fh));
}

namespace {

// Creates (or, without O_EXCL, opens) name in parent, opened as flags ask;
// the found name and the handle.
uint32_t CreateFile(Mounted& m, fuse_ino_t parent, const char* name, mode_t mode, int flags,
                    Found* found, uint32_t* handle) {
  NodeView folder;
  if (!m.nodes.Get(parent, &folder)) return ERROR_INVALID_HANDLE;
  if (!Holdable(name)) return ERROR_INVALID_PARAMETER;
  if (IsStoreName(folder.path, name)) return ERROR_ACCESS_DENIED;
  uint32_t action = ACTION_CREATENEW;
  if (!(flags & O_EXCL)) action |= (flags & O_TRUNC) ? ACTION_REPLACEEXISTING : ACTION_OPENEXISTING;
  // Without O_EXCL an existing file of another spelling is opened: it keeps
  // its name and, unless cut, its entry.
  const bool existed = Resolve(m, folder.path, name, found) == ERROR_SUCCESS;
  const uint32_t result = m.road->FileOpen(m.volume, ChildPath(folder.path, name), ModeOf(flags),
                                           action, AttributesOf(mode), handle);
  if (result != ERROR_SUCCESS) return result;
  if (!existed) {
    EntryInfo& e = found->entry;
    e = {};
    e.attributes = AttributesOf(mode);
    e.creationTime = e.lastAccessTime = e.lastWriteTime = NowFiletime();
    std::snprintf(e.name, sizeof e.name, "%s", name);
    found->path = ChildPath(folder.path, name);
    found->folder = false;
    m.folders.Put(folder.path, e);
  } else if (flags & O_TRUNC) {
    found->entry.size = 0;
    found->entry.lastWriteTime = NowFiletime();
    m.folders.Put(folder.path, found->entry);
  }
  return ERROR_SUCCESS;
}

}  // namespace

void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
            fuse_file_info* fi) {
  Mounted& m = MountedOf(req);
  Found found;
  uint32_t handle = 0;
  const uint32_t result = CreateFile(m, parent, name, mode, fi->flags, &found, &handle);
  if (result != ERROR_SUCCESS) return ReplyError(req, result);
  KeepOpen(m, handle, found.path, fi);
  fuse_entry_param e = EntryOf(m, found);
  if (fuse_reply_create(req, &e, fi) != 0) {
    Close(*m.files.Take(fi->fh));
    m.nodes.Forget(e.ino, 1);
  }
}

// Only regular files: the volume holds no devices, pipes or sockets.
void MkNod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  if (!S_ISREG(mode)) return (void)fuse_reply_err(req, EPERM);
  Mounted& m = MountedOf(req);
  Found found;
  uint32_t handle = 0;
  const uint32_t result = CreateFile(m, parent, name, mode, O_RDONLY | O_EXCL, &found, &handle);
  if (result != ERROR_SUCCESS) return ReplyError(req, result);
  m.road->FileClose(handle);
  fuse_entry_param e = EntryOf(m, found);
  if (fuse_reply_entry(req, &e) != 0) m.nodes.Forget(e.ino, 1);
}

void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  Mounted& m = MountedOf(req);
  std::shared_ptr<OpenFile> file = m.files.Find(fi->fh);
  if (!file) return ReplyError(req, ERROR_INVALID_HANDLE);
  thread_local std::vector<char> buffer;
  std::unique_lock<std::mutex> hold;
  Channel& channel = TakeReader(*file, static_cast<uint64_t>(off), &hold);
  uint32_t count = 0;
  uint32_t result = Position(channel, static_cast<uint64_t>(off), size, &count);
  if (result != ERROR_SUCCESS) return ReplyError(req, result);
  if (buffer.size() < count) buffer.resize(count);
  uint32_t total = 0;
  while (total < count) {
    const uint32_t chunk = std::min(count - total, m.road->MaxTransfer());
    uint32_t done = 0;
    result = channel.road->FileRead(channel.handle, buffer.data() + total, chunk, &done);
    Moved(channel, result, done);
    if (result != ERROR_SUCCESS) return ReplyError(req, result);
    total += done;
    if (done < chunk) break;  // the end of the file
  }
  fuse_reply_buf(req, buffer.data(), total);
}

void Write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off,
           fuse_file_info* fi) {
  Mounted& m = MountedOf(req);
  std::shared_ptr<OpenFile> file = m.files.Find(fi->fh);
  if (!file) return ReplyError(req, ERROR_INVALID_HANDLE);
  Channel& channel = file->primary;
  std::lock_guard<std::mutex> hold(channel.transfer);
  uint64_t offset = static_cast<uint64_t>(off);
  if (file->append) {
    uint32_t end = 0;
    channel.positionKnown = false;
    uint32_t result = m.road->FileSeek(channel.handle, 0, FILE_END);
    if (result == ERROR_SUCCESS) result = m.road->FileGetPosition(channel.handle, &end);
    if (result != ERROR_SUCCESS) return ReplyError(req, result);
    offset = end;
    channel.position = end;
    channel.positionKnown = true;
  }
  uint32_t count = 0;
  uint32_t result = Position(channel, offset, size, &count);
  if (result != ERROR_SUCCESS) return ReplyError(req, result);
  if (count == 0 && size > 0) return (void)fuse_reply_err(req, EFBIG);
  uint32_t total = 0;
  while (total < count) {
    const uint32_t chunk = std::min(count - total, m.road->MaxTransfer());
    uint32_t done = 0;
    result = m.road->FileWrite(channel.handle, buf + total, chunk, &done);
    Moved(channel, result, done);
    if (result != ERROR_SUCCESS && total == 0) return ReplyError(req, result);
    total += done;
    if (result != ERROR_SUCCESS || done < chunk) break;
  }
  NoteWritten(m, file->path, offset + total, /*cut=*/false);
  fuse_reply_write(req, total);
}

// Data reaches the host file at each write; nothing is held here.
void Flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

// The operations have no flush of their own: a file opened with O_SYNC or
// O_DSYNC is opened for committed writes instead.
void FSync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Mounted& m = MountedOf(req);
  std::shared_ptr<OpenFile> file = m.files.Take(fi->fh);
  ReplyError(req, file ? Close(*file) : ERROR_SUCCESS);
}

void CloseAll(Mounted& m) {
  for (const std::shared_ptr<OpenFile>& file : m.files.TakeAll()) Close(*file);
}

}  // namespace quorvel::fuse
