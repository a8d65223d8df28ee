// Deletion into the recycle folder. A file outside DELETED\ moves to
// DELETED\ + its path, replacing an earlier copy there; a file inside it, or
// one that cannot be moved, is erased. deletedKb follows every move in and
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
// wrapped below 0 once the file is erased later.
uint32_t SizeOf(uint32_t volume, const char* path, uint32_t* size) {
  uint32_t file = 0;
  uint32_t actionTaken = 0;
  uint32_t result = FileOpen(volume, path, OPEN_ACCESS_READONLY, ACTION_OPENEXISTING, 0, &file,
                             &actionTaken);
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
  return DosDelete(hostPath);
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

  uint32_t size = 0;
  uint32_t result = SizeOf(handle, path, &size);
  if (result != 0) return result;
  uint32_t units = DeletedUnits(size);

  if (IsInDeleted(path)) {
    result = Erase(volume.get(), path);
    // The count drops only with the file: a refused erasure leaves both.
    if (result == 0) volume->deletedKb.fetch_sub(units);
    return result;
  }

  char deletedPath[kPathBufferSize];
  if (MakeDeletedPath(path, deletedPath)) {
    // Makes room: the copy kept from an earlier deletion of this path goes
    // (and with it its units); without one this fails and changes nothing.
    NameDelete(handle, deletedPath);
    if (NameRename(handle, path, deletedPath) == 0) {
      volume->deletedKb.fetch_add(units);
      return 0;
    }
  }
  // No DELETED path fits, or the move failed: the file is erased at once.
  return Erase(volume.get(), path);
}

}  // namespace quorvel
