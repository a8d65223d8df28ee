// Deletion into the recycle folder. A file outside DELETED\ moves to
// DELETED\ + its path, replacing an earlier copy there; a file inside it, or
// one whose recycle path would not fit, is erased. A move that fails is
// reported, and the file stays. deletedKb follows every move in and
// every erasure out, all under the volume's lock.
#include "files/deletion.h"

#include "files/file_handle.h"
#include "files/names.h"
#include "text/strings.h"
#include "volume/registry.h"
#include "volume/volume.h"

namespace quorvel {
namespace {

constexpr char kDeletedFolder[] = "DELETED\\";
constexpr uint32_t kDeletedLength = sizeof(kDeletedFolder) - 1;

// The file's size, learnt by opening it for reading. Fails as FileOpen does
// for a missing, unopenable or directory name, and with the host's error
// when the size cannot be read: a file moved in or erased under a size it
// does not have would leave deletedKb wrong until the next mount, and
// wrapped below 0 once the file is erased later. A symbolic link, which no
// open passes, counts with its own size, as the recycle tally at mount
// counts it.
uint32_t SizeOf(const Volume* volume, uint32_t handle, const char* path, uint32_t* size) {
  uint32_t file = 0;
  uint32_t actionTaken = 0;
  uint32_t result = FileOpen(handle, path, OPEN_ACCESS_READONLY, ACTION_OPENEXISTING, 0, &file,
                             &actionTaken);
  if (result == ERROR_ACCESS_DENIED) {
    bool link = false;
    EntryInfo info;
    if (DosIsLinkIn(volume->hostRoot, path, &link) == 0 && link &&
        NameQueryInfo(handle, path, &info) == 0) {
      *size = info.size;
      return 0;
    }
  }
  if (result != 0) return result;
  *size = 0;
  result = FileGetSize(file, size);
  // A close the host refused has still let the descriptor go; the second
  // close retires the handle.
  if (FileClose(file) != 0) FileClose(file);
  return result;
}

uint32_t Erase(const Volume* volume, const char* path) {
  char hostPath[kPathBufferSize];
  uint32_t result = ResolvePath(volume, path, hostPath, kPathBufferSize);
  if (result != 0) return result;
  return DosDeleteIn(volume->hostRoot, path);
}

// Whether path's recycle copy can be named: its DELETED path fits, in the
// folder and as a host path. A file whose copy cannot is erased at once,
// since it could never be recycled.
bool Recyclable(const Volume* volume, const char* path, char* deletedPath) {
  char hostPath[kPathBufferSize];
  return MakeDeletedPath(path, deletedPath) &&
         ResolvePath(volume, deletedPath, hostPath, kPathBufferSize) == 0;
}

// DELETED must be a folder of the volume, or not exist yet: a link there,
// or a file, would have files moved out of the volume or lost.
uint32_t CheckRecycleFolder(const Volume* volume) {
  uint32_t result = DosIsDirectoryIn(volume->hostRoot, "DELETED");
  if (result == ERROR_PATH_NOT_FOUND) return ERROR_ACCESS_DENIED;
  return result == ERROR_FILE_NOT_FOUND ? 0 : result;
}

}  // namespace

uint32_t IsInDeleted(const char* path) {
  return StrNICmp(path, kDeletedFolder, kDeletedLength) == 0 ? 1 : 0;
}

uint32_t MakeDeletedPath(const char* path, char* out) {
  if (StrLen(path) + kDeletedLength >= kPathBufferSize) return 0;
  StrCopy(out, kDeletedFolder);
  StrCat(out, path);
  return 1;
}

uint32_t NameDelete(uint32_t handle, const char* path) {
  VolumeHold volume(handle);
  if (!volume.Mounted()) return ERROR_INVALID_HANDLE;
  if (volume->readOnly) return ERROR_WRITE_PROTECT;

  uint32_t size = 0;
  uint32_t result = SizeOf(volume.get(), handle, path, &size);
  if (result != 0) return result;
  uint32_t units = DeletedUnits(size);

  if (IsInDeleted(path)) {
    result = Erase(volume.get(), path);
    // The count drops only with the file: a refused erasure leaves both.
    if (result == 0) volume->deletedKb.fetch_sub(units);
    return result;
  }

  char deletedPath[kPathBufferSize];
  if (!Recyclable(volume.get(), path, deletedPath)) return Erase(volume.get(), path);
  result = CheckRecycleFolder(volume.get());
  if (result != 0) return result;
  // Makes room: the copy kept from an earlier deletion of this path goes
  // (and with it its units); without one this fails and changes nothing.
  NameDelete(handle, deletedPath);
  // A move that fails leaves the file where it was: it is never erased in
  // its stead.
  result = NameRename(handle, path, deletedPath);
  if (result == 0) volume->deletedKb.fetch_add(units);
  return result;
}

}  // namespace quorvel
