// Operations on names. Rename and the host attributes work on the host name
// only; the extra bit 0x80 lives in the attribute store under the name as the
// caller spelled it, so a rename leaves it behind under the old name.
#include "files/names.h"

#include "files/file_handle.h"
#include "find/find_handle.h"
#include "store/store_tree.h"
#include "volume/volume.h"

namespace quorvel {
namespace {

constexpr uint32_t kExtraShift = 7;

// Hidden and system files are described too; the extra bit is not asked for.
constexpr uint32_t kQueryAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// Renames once, and once more after creating the directories above newPath
// when the first attempt found them missing.
uint32_t RenameHost(const Volume* volume, const char* oldPath, const char* newPath) {
  uint32_t result = DosRenameIn(volume->hostRoot, oldPath, newPath);
  if (result != ERROR_PATH_NOT_FOUND) return result;
  // A parent that cannot be made leaves the rename's own answer: the path
  // was not found.
  if (MakeParentsIn(volume, newPath) != 0) return ERROR_PATH_NOT_FOUND;
  return DosRenameIn(volume->hostRoot, oldPath, newPath);
}

}  // namespace

uint32_t NameRename(uint32_t handle, const char* oldPath, const char* newPath) {
  VolumeHold volume(handle);
  if (!volume.Mounted()) return ERROR_INVALID_HANDLE;

  char oldHost[kPathBufferSize];
  char newHost[kPathBufferSize];
  uint32_t result = ResolvePath(volume.get(), oldPath, oldHost, kPathBufferSize);
  if (result == 0) result = ResolvePath(volume.get(), newPath, newHost, kPathBufferSize);
  if (result == 0 && volume->readOnly) result = ERROR_WRITE_PROTECT;
  if (result == 0) result = RenameHost(volume.get(), oldPath, newPath);
  return result;
}

uint32_t NameAttributes(uint32_t handle, const char* path, uint32_t op,
                        uint32_t* attributesInOut) {
  VolumeHold volume(handle);
  if (!volume.Mounted()) return ERROR_INVALID_HANDLE;

  char hostPath[kPathBufferSize];
  uint32_t result = ResolvePath(volume.get(), path, hostPath, kPathBufferSize);
  if (result != 0) return result;

  // On a read both halves are overwritten; on a set they are what is stored.
  uint32_t word = *attributesInOut;
  uint32_t value = (word >> kExtraShift) & 1;
  uint32_t dosAttributes = word & kHostAttributes;
  // The host goes first: a store failure after it leaves the host changed.
  if (op == 1 && volume->readOnly) return ERROR_WRITE_PROTECT;
  result = DosAttributesIn(volume->hostRoot, path, op, &dosAttributes);
  if (result != 0) return result;
  result = StoreLookupOrSet(volume.get(), path, op, &value);
  if (result == 0 && op == 0) {
    *attributesInOut = (dosAttributes & kHostAttributes) | ((value & 1) << kExtraShift);
  }
  return result;
}

uint32_t NameQueryInfo(uint32_t volume, const char* path, EntryInfo* info) {
  uint32_t find = 0;
  uint32_t result = FindFirst(volume, path, kQueryAttributes, info, &find);
  if (result == 0) FindClose(find);
  return result;
}

uint32_t FileQueryInfo(uint32_t handle, EntryInfo* info) {
  std::shared_ptr<FileHandle> file = FileFind(handle);
  if (!file) return ERROR_INVALID_HANDLE;
  // The name given at open, whatever it matches now. A volume that has gone
  // fails in FindFirst.
  return NameQueryInfo(file->volume, file->name, info);
}

uint32_t PathNoop(uint32_t handle, const char* path, uint32_t, uint32_t) {
  VolumeHold volume(handle);
  if (!volume.Mounted()) return ERROR_INVALID_HANDLE;

  char hostPath[kPathBufferSize];
  return ResolvePath(volume.get(), path, hostPath, kPathBufferSize);
}

uint32_t StubUnsupported(uint32_t, uint32_t, uint32_t, uint32_t* valueOut) {
  *valueOut = 0;
  return ERROR_INVALID_FUNCTION;
}

uint32_t StubZero(uint32_t, uint32_t* valueOut) {
  *valueOut = 0;
  return 0;
}

uint32_t StubOk(uint32_t) { return 0; }

}  // namespace quorvel
