// What stat data and extended attributes can change: the length
// (FileSetSize), the times (FileSetTimes), the read-only bit through the
// write bits of chmod, and the DOS attributes and the extra bit through two
// extended attributes of our own:
//
//   user.quorvel.attributes  the DOS attribute word, "0x%x" (without 0x80)
//   user.quorvel.extra       "0" or "1", the extra bit 0x80
//
// Owners cannot change (chown succeeds only when it changes nothing), and
// folders keep the host's times: FileSetTimes needs an open file, and a
// folder cannot be opened, so setting a folder's times is accepted and
// changes nothing, for the copy tools that set them after filling it.
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "filesystem.h"
#include "volume_names.h"

namespace quorvel::fuse {
namespace {

constexpr char kAttributesName[] = "user.quorvel.attributes";
constexpr char kExtraName[] = "user.quorvel.extra";
// The daemon's process, on the volume's top only, for `quorvel unmount` to
// wait for; not listed.
constexpr char kDaemonName[] = "user.quorvel.daemon";
constexpr char kNames[] = "user.quorvel.attributes\0user.quorvel.extra";

// The bits that the attribute word may change: read-only, hidden, system,
// archive. The directory bit tells what the name is and cannot change.
constexpr uint32_t kSettable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                               FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// Opens the node's file, runs change on the handle and closes it; or runs
// change on the kernel's own handle when the call came with one.
template <class Change>
uint32_t OnFile(Mounted& m, const std::string& path, fuse_file_info* fi, uint32_t mode,
                Change change) {
  if (fi != nullptr) {
    std::shared_ptr<OpenFile> file = m.files.Find(fi->fh);
    if (file) {
      std::lock_guard<std::mutex> hold(file->primary.transfer);
      return change(file->primary.handle);
    }
  }
  uint32_t handle = 0;
  uint32_t result = m.road->FileOpen(m.volume, path, mode, ACTION_OPENEXISTING, 0, &handle);
  if (result != ERROR_SUCCESS) return result;
  result = change(handle);
  const uint32_t closed = m.road->FileClose(handle);
  return result != ERROR_SUCCESS ? result : closed;
}

// The kept entry of path, changed as the host file has just been.
void Note(Mounted& m, const std::string& path, const std::function<void(EntryInfo*)>& change) {
  m.folders.Change(ParentOf(path), LastName(path), change);
}

// Reads the attribute word with the extra bit, changes it and sets it back.
template <class Edit>
uint32_t EditAttributes(Mounted& m, const std::string& path, Edit edit) {
  uint32_t word = 0;
  uint32_t result = m.road->NameAttributes(m.volume, path, 0, &word);
  if (result != ERROR_SUCCESS) return result;
  uint32_t changed = word;
  result = edit(&changed);
  if (result != ERROR_SUCCESS || changed == word) return result;
  result = m.road->NameAttributes(m.volume, path, 1, &changed);
  if (result == ERROR_SUCCESS) {
    Note(m, path, [&](EntryInfo* e) { e->attributes = changed & ~QUORVEL_ATTRIBUTE_EXTRA; });
  }
  return result;
}

uint32_t SetMode(Mounted& m, const Found& found, mode_t mode) {
  if (found.path.empty()) return ERROR_SUCCESS;  // the top's mark is the volume's own
  return EditAttributes(m, found.path, [&](uint32_t* word) {
    if (mode & 0222) {
      *word &= ~FILE_ATTRIBUTE_READONLY;
    } else {
      *word |= FILE_ATTRIBUTE_READONLY;
    }
    return ERROR_SUCCESS;
  });
}

uint32_t SetSize(Mounted& m, const Found& found, fuse_file_info* fi, off_t size) {
  if (found.folder) return ERROR_ACCESS_DENIED;
  const uint32_t result = OnFile(m, found.path, fi, OPEN_ACCESS_READWRITE, [&](uint32_t handle) {
    return m.road->FileSetSize(handle, static_cast<uint32_t>(size));
  });
  if (result == ERROR_SUCCESS) {
    const uint64_t now = NowFiletime();
    Note(m, found.path, [&](EntryInfo* e) {
      e->size = static_cast<uint32_t>(size);
      e->lastWriteTime = now;
    });
  }
  return result;
}

uint32_t SetTimes(Mounted& m, const Found& found, fuse_file_info* fi, const struct stat& attr,
                  int toSet) {
  if (found.folder) return ERROR_SUCCESS;
  uint64_t lastWrite = 0, lastAccess = 0;
  if (toSet & FUSE_SET_ATTR_MTIME_NOW) {
    lastWrite = NowFiletime();
  } else if (toSet & FUSE_SET_ATTR_MTIME) {
    lastWrite = FiletimeOf(attr.st_mtim);
  }
  if (toSet & FUSE_SET_ATTR_ATIME_NOW) {
    lastAccess = NowFiletime();
  } else if (toSet & FUSE_SET_ATTR_ATIME) {
    lastAccess = FiletimeOf(attr.st_atim);
  }
  const uint32_t result = OnFile(m, found.path, fi, OPEN_ACCESS_READONLY, [&](uint32_t handle) {
    return m.road->FileSetTimes(handle, lastWrite, lastAccess);
  });
  if (result == ERROR_SUCCESS) {
    Note(m, found.path, [&](EntryInfo* e) {
      if (lastWrite != 0) e->lastWriteTime = lastWrite;
      if (lastAccess != 0) e->lastAccessTime = lastAccess;
    });
  }
  return result;
}

}  // namespace

void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
  Mounted& m = MountedOf(req);
  Found found;
  uint32_t result = Describe(m, ino, &found);
  if (result != ERROR_SUCCESS) return ReplyError(req, result);
  if (((toSet & FUSE_SET_ATTR_UID) && attr->st_uid != m.uid) ||
      ((toSet & FUSE_SET_ATTR_GID) && attr->st_gid != m.gid)) {
    return (void)fuse_reply_err(req, EPERM);
  }
  if ((toSet & FUSE_SET_ATTR_SIZE) && static_cast<uint64_t>(attr->st_size) > kMaxFileSize) {
    return (void)fuse_reply_err(req, EFBIG);
  }
  if (toSet & FUSE_SET_ATTR_SIZE) result = SetSize(m, found, fi, attr->st_size);
  const int times = FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW |
                    FUSE_SET_ATTR_MTIME_NOW;
  if (result == ERROR_SUCCESS && (toSet & times)) result = SetTimes(m, found, fi, *attr, toSet);
  // The mode last: a file made read-only can no longer be opened to change.
  if (result == ERROR_SUCCESS && (toSet & FUSE_SET_ATTR_MODE)) {
    result = SetMode(m, found, attr->st_mode);
  }
  if (result == ERROR_SUCCESS) result = Describe(m, ino, &found);
  if (result != ERROR_SUCCESS) return ReplyError(req, result);
  struct stat st = StatOf(m, ino, found);
  fuse_reply_attr(req, &st, m.timeout);
}

namespace {

void ReplyValue(fuse_req_t req, const std::string& value, size_t size) {
  if (size == 0) return (void)fuse_reply_xattr(req, value.size());
  if (size < value.size()) return (void)fuse_reply_err(req, ERANGE);
  fuse_reply_buf(req, value.data(), value.size());
}

// "0x21", "33" or "041": a whole number with nothing after it.
bool ParseWord(const std::string& text, uint32_t* word) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || value > 0xFFu) return false;
  *word = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

void GetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  Mounted& m = MountedOf(req);
  NodeView view;
  if (!m.nodes.Get(ino, &view)) return ReplyError(req, ERROR_INVALID_HANDLE);
  if (ino == kRootNode && std::strcmp(name, kDaemonName) == 0) {
    return ReplyValue(req, std::to_string(getpid()), size);
  }
  const bool attributes = std::strcmp(name, kAttributesName) == 0;
  if (!attributes && std::strcmp(name, kExtraName) != 0) {
    return (void)fuse_reply_err(req, ENODATA);
  }
  uint32_t word = 0;
  const uint32_t result = m.road->NameAttributes(m.volume, view.path, 0, &word);
  if (result != ERROR_SUCCESS) return ReplyError(req, result);
  char text[16];
  if (attributes) {
    std::snprintf(text, sizeof text, "0x%x", word & ~QUORVEL_ATTRIBUTE_EXTRA);
  } else {
    std::snprintf(text, sizeof text, "%d", (word & QUORVEL_ATTRIBUTE_EXTRA) ? 1 : 0);
  }
  ReplyValue(req, text, size);
}

void SetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
              int flags) {
  Mounted& m = MountedOf(req);
  NodeView view;
  if (!m.nodes.Get(ino, &view)) return ReplyError(req, ERROR_INVALID_HANDLE);
  const bool attributes = std::strcmp(name, kAttributesName) == 0;
  if (!attributes && std::strcmp(name, kExtraName) != 0) {
    return (void)fuse_reply_err(req, EOPNOTSUPP);
  }
  if (flags & XATTR_CREATE) return (void)fuse_reply_err(req, EEXIST);  // both always exist
  if (ino == kRootNode) return (void)fuse_reply_err(req, EPERM);       // the volume's own
  uint32_t asked = 0;
  if (!ParseWord(std::string(value, size), &asked)) return (void)fuse_reply_err(req, EINVAL);
  const uint32_t result = EditAttributes(m, view.path, [&](uint32_t* word) {
    if (!attributes) {
      if (asked > 1) return ERROR_INVALID_PARAMETER;
      *word = (*word & ~QUORVEL_ATTRIBUTE_EXTRA) | (asked ? QUORVEL_ATTRIBUTE_EXTRA : 0);
      return ERROR_SUCCESS;
    }
    const uint32_t fixed = *word & ~kSettable & ~QUORVEL_ATTRIBUTE_EXTRA;
    if ((asked & ~kSettable) != fixed) return ERROR_INVALID_PARAMETER;
    *word = (*word & QUORVEL_ATTRIBUTE_EXTRA) | asked;
    return ERROR_SUCCESS;
  });
  ReplyError(req, result);
}

void ListXattr(fuse_req_t req, fuse_ino_t, size_t size) {
  ReplyValue(req, std::string(kNames, sizeof kNames), size);
}

// Both names stand for bits that every name has; neither can go.
void RemoveXattr(fuse_req_t req, fuse_ino_t, const char* name) {
  const bool ours = std::strcmp(name, kAttributesName) == 0 || std::strcmp(name, kExtraName) == 0;
  fuse_reply_err(req, ours ? EPERM : ENODATA);
}

}  // namespace quorvel::fuse
