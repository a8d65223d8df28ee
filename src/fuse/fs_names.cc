// Changes to names: mkdir, rmdir, unlink and rename. Hard and symbolic
// links have no place in a volume and are refused with EPERM.
//
// POSIX's rename replaces its target; NameRename never does. A replacing
// rename is therefore done in two steps, NameDelete of the target (which
// moves the old version into DELETED) and then NameRename: between them
// the target's name is briefly absent, and if the rename then fails the
// old version is in DELETED, where `quorvel restore` brings it back.
#include <cerrno>
#include <cstdio>

#include "filesystem.h"
#include "volume_names.h"

namespace quorvel::fuse {
namespace {

bool FolderOf(Mounted& m, fuse_ino_t node, std::string* path) {
  NodeView view;
  if (!m.nodes.Get(node, &view)) return false;
  *path = view.path;
  return true;
}

// The path of name in the folder node, for a change; 0 or why it cannot be.
uint32_t NewPath(Mounted& m, fuse_ino_t parent, const char* name, std::string* path) {
  std::string folder;
  if (!FolderOf(m, parent, &folder)) return ERROR_INVALID_HANDLE;
  if (!Holdable(name)) return ERROR_INVALID_PARAMETER;
  if (IsStoreName(folder, name)) return ERROR_ACCESS_DENIED;
  *path = ChildPath(folder, name);
  return ERROR_SUCCESS;
}

// Removes the existing target of a replacing rename, as POSIX allows: a file
// for a file (into DELETED), an empty folder for a folder.
uint32_t ClearTarget(Mounted& m, const Found& source, const Found& target) {
  if (target.folder) {
    if (!source.folder) return ERROR_ACCESS_DENIED;  // EISDIR, told by the caller
    return m.road->FolderRemove(m.volume, target.path);
  }
  if (source.folder) return ERROR_PATH_NOT_FOUND;  // ENOTDIR, told by the caller
  return m.road->NameDelete(m.volume, target.path);
}

}  // namespace

void MkDir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  Mounted& m = MountedOf(req);
  std::string path;
  uint32_t result = NewPath(m, parent, name, &path);
  if (result == ERROR_SUCCESS) result = m.road->FolderCreate(m.volume, path);
  if (result != ERROR_SUCCESS) return ReplyError(req, result);
  Found found;
  found.path = path;
  found.folder = true;
  found.entry.attributes = FILE_ATTRIBUTE_DIRECTORY;
  found.entry.creationTime = found.entry.lastAccessTime = found.entry.lastWriteTime = NowFiletime();
  std::snprintf(found.entry.name, sizeof found.entry.name, "%s", name);
  m.folders.Put(ParentOf(path), found.entry);
  fuse_entry_param e = EntryOf(m, found);
  if (fuse_reply_entry(req, &e) != 0) m.nodes.Forget(e.ino, 1);
}

void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Mounted& m = MountedOf(req);
  std::string path;
  uint32_t result = NewPath(m, parent, name, &path);
  if (result == ERROR_SUCCESS) result = m.road->NameDelete(m.volume, path);
  if (result == ERROR_SUCCESS) {
    m.nodes.Detach(path);
    m.folders.Remove(ParentOf(path), name);
    NoteDeleted(m);
  }
  ReplyError(req, result);
}

void RmDir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Mounted& m = MountedOf(req);
  std::string path;
  uint32_t result = NewPath(m, parent, name, &path);
  if (result == ERROR_SUCCESS) result = m.road->FolderRemove(m.volume, path);
  if (result == ERROR_SUCCESS) {
    m.nodes.Detach(path);
    m.folders.Remove(ParentOf(path), name);
    m.folders.DropBelow(path);
  }
  ReplyError(req, result);
}

void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
            const char* newname, unsigned int flags) {
  Mounted& m = MountedOf(req);
  if (flags & ~RENAME_NOREPLACE) return (void)fuse_reply_err(req, EINVAL);  // no exchange
  std::string from, to;
  uint32_t result = NewPath(m, parent, name, &from);
  if (result == ERROR_SUCCESS) result = NewPath(m, newparent, newname, &to);
  if (result != ERROR_SUCCESS) return ReplyError(req, result);

  Found source;
  result = Resolve(m, ParentOf(from), LastName(from), &source);
  if (result == ERROR_SUCCESS) result = m.road->NameRename(m.volume, from, to);
  if ((result == ERROR_ALREADY_EXISTS || result == ERROR_FILE_EXISTS) &&
      !(flags & RENAME_NOREPLACE)) {
    Found target;
    if (Resolve(m, ParentOf(to), LastName(to), &target) == ERROR_SUCCESS) {
      // Both names are one file: the kernel itself leaves such a rename
      // alone, since the target is the source.
      if (!SameName(source.path, target.path)) {
        result = ClearTarget(m, source, target);
        if (result == ERROR_ACCESS_DENIED && target.folder && !source.folder) {
          return (void)fuse_reply_err(req, EISDIR);
        }
        if (result == ERROR_PATH_NOT_FOUND && source.folder && !target.folder) {
          return (void)fuse_reply_err(req, ENOTDIR);
        }
        if (result == ERROR_SUCCESS) {
          m.nodes.Detach(target.path);
          m.folders.Remove(ParentOf(to), LastName(to));
          if (!target.folder) NoteDeleted(m);
          result = m.road->NameRename(m.volume, from, to);
        }
      }
    }
  }
  if (result == ERROR_SUCCESS) {
    m.nodes.Move(from, to);
    m.folders.Remove(ParentOf(from), LastName(from));
    std::snprintf(source.entry.name, sizeof source.entry.name, "%s", newname);
    m.folders.Put(ParentOf(to), source.entry);
    if (source.folder) m.folders.DropBelow(from);
  }
  ReplyError(req, result);
}

void Link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }

void Symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) {
  fuse_reply_err(req, EPERM);
}

}  // namespace quorvel::fuse
