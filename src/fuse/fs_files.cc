// Open files: open and create map to FileOpen, read and write to FileSeek
// and a transfer at the kernel's offset, under the handle's own lock.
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

// Keeps the opened file and tells the kernel its number. The kernel may keep
// the file's pages from an earlier open: it drops them itself when the
// attributes show another size or time (FUSE_CAP_AUTO_INVAL_DATA). What is
// written through a handle that cannot read goes from the program's own
// pages into the request (direct I/O): no page of the mount is made and
// filled on the way, which only a later reader could use, and it would
// read it again after the change of time anyway.
void KeepOpen(Mounted& m, uint32_t handle, const std::string& path, fuse_file_info* fi) {
  fi->fh = m.files.Add(handle, (fi->flags & O_APPEND) != 0, path);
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
uint32_t Position(Mounted& m, OpenFile& file, uint64_t offset, size_t count,
                  uint32_t* allowed) {
  *allowed = offset >= kMaxFileSize ? 0
                                    : static_cast<uint32_t>(
                                          std::min<uint64_t>(count, kMaxFileSize - offset));
  if (file.positionKnown && file.position == offset) return ERROR_SUCCESS;
  file.positionKnown = false;
  const uint32_t result = m.road->FileSeek(
      file.handle, static_cast<int32_t>(static_cast<uint32_t>(offset)), FILE_BEGIN);
  if (result == ERROR_SUCCESS) {
    file.position = offset;
    file.positionKnown = true;
  }
  return result;
}

// The position moves by what a transfer moved; a failed one leaves it
// unknown.
void Moved(OpenFile& file, uint32_t result, uint32_t done) {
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
  KeepOpen(m, handle, view.path, fi);
  if (fuse_reply_open(req, fi) != 0) m.road->FileClose(m.files.Take(fi->fh)->handle);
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
    m.road->FileClose(m.files.Take(fi->fh)->handle);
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
  std::lock_guard<std::mutex> hold(file->transfer);
  uint32_t count = 0;
  uint32_t result = Position(m, *file, static_cast<uint64_t>(off), size, &count);
  if (result != ERROR_SUCCESS) return ReplyError(req, result);
  if (buffer.size() < count) buffer.resize(count);
  uint32_t total = 0;
  while (total < count) {
    const uint32_t chunk = std::min(count - total, m.road->MaxTransfer());
    uint32_t done = 0;
    result = m.road->FileRead(file->handle, buffer.data() + total, chunk, &done);
    Moved(*file, result, done);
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
  std::lock_guard<std::mutex> hold(file->transfer);
  uint64_t offset = static_cast<uint64_t>(off);
  if (file->append) {
    uint32_t end = 0;
    file->positionKnown = false;
    uint32_t result = m.road->FileSeek(file->handle, 0, FILE_END);
    if (result == ERROR_SUCCESS) result = m.road->FileGetPosition(file->handle, &end);
    if (result != ERROR_SUCCESS) return ReplyError(req, result);
    offset = end;
    file->position = end;
    file->positionKnown = true;
  }
  uint32_t count = 0;
  uint32_t result = Position(m, *file, offset, size, &count);
  if (result != ERROR_SUCCESS) return ReplyError(req, result);
  if (count == 0 && size > 0) return (void)fuse_reply_err(req, EFBIG);
  uint32_t total = 0;
  while (total < count) {
    const uint32_t chunk = std::min(count - total, m.road->MaxTransfer());
    uint32_t done = 0;
    result = m.road->FileWrite(file->handle, buf + total, chunk, &done);
    Moved(*file, result, done);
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
  uint32_t result = ERROR_SUCCESS;
  if (file) {
    std::lock_guard<std::mutex> hold(file->transfer);
    result = m.road->FileClose(file->handle);
  }
  ReplyError(req, result);
}

void CloseAll(Mounted& m) {
  for (const std::shared_ptr<OpenFile>& file : m.files.TakeAll()) {
    std::lock_guard<std::mutex> hold(file->transfer);
    m.road->FileClose(file->handle);
  }
}

}  // namespace quorvel::fuse
