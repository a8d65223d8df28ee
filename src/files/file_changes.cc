// File times and length. Both change the host file through the handle's own
// descriptor, under the volume's lock like a transfer, and never on a volume
// mounted read-only.
#include "files/file_changes.h"

#include <utility>

#include "files/file_handle.h"

namespace quorvel {
namespace {

// Runs change on the host file of handle, with the rules both share.
template <class Change>
uint32_t ChangeFile(uint32_t handle, Change&& change) {
  std::shared_ptr<FileHandle> file = FileFind(handle);
  if (!file || !VolumeMounted(*file->mounted)) return ERROR_INVALID_HANDLE;
  VolumeGuard guard(file->mounted.get());
  if (!guard.Mounted()) return ERROR_INVALID_HANDLE;
  if (file->mounted->readOnly) return ERROR_WRITE_PROTECT;
  return std::forward<Change>(change)(file->host);
}

}  // namespace

uint32_t FileSetTimes(uint32_t handle, uint64_t lastWrite, uint64_t lastAccess) {
  return ChangeFile(handle, [&](HostHandle host) {
    return HostSetTimes(host, lastWrite, lastAccess);
  });
}

uint32_t FileSetSize(uint32_t handle, uint32_t size) {
  return ChangeFile(handle, [&](HostHandle host) { return HostSetSize(host, size); });
}

}  // namespace quorvel
