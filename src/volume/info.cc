// Volume information: a snapshot of a mounted volume, taken without its lock.
#include "volume/info.h"

#include "text/strings.h"

namespace quorvel {

uint32_t VolumeQueryInfo(uint32_t handle, VolumeInfo* info) {
  std::shared_ptr<Volume> volume = VolumeFind(handle);
  if (!volume) return ERROR_INVALID_HANDLE;
  if (info->size < sizeof(VolumeInfo)) return ERROR_BAD_LENGTH;

  uint32_t totalKb;
  uint32_t freeKb;
  VolumeFreeSpace(volume.get(), &totalKb, &freeKb);
  info->size = sizeof(VolumeInfo);
  info->version = 1;
  info->refCount = volume->refCount.load();
  info->reserved1 = volume->readOnly ? QUORVEL_VOLUME_READ_ONLY : 0;
  info->reserved2 = 0xFFFFFFFF;
  info->totalKb = totalKb;
  info->freeKb = freeKb;
  info->deletedKb = volume->deletedKb.load();
  StrCopy(info->root, volume->root);
  return 0;
}

void VolumeFreeSpace(const Volume* volume, uint32_t* totalOut, uint32_t* freeOut) {
  *totalOut = 0;
  *freeOut = 0;
  // A root that does not begin with a letter yields an index outside A to Z,
  // which the host reports as no drive.
  uint32_t drive = (static_cast<unsigned char>(volume->root[0]) & 0xDFu) - 0x41u;
  DosDiskFree(drive, totalOut, freeOut);
}

}  // namespace quorvel
