// The extension table that service 1 hands out: the operations beyond the
// 24, in their slot order.
#include "quorvel/extension.h"

#include "files/file_changes.h"
#include "files/folder_ops.h"
#include "shell/device.h"

namespace quorvel {
namespace {

const ExtensionTable extensionTable = {
    FolderCreate, FolderRemove, FolderList, FileSetTimes, FileSetSize,
};

static_assert(sizeof(ExtensionTable) == EXTENSION_COUNT * sizeof(void*),
              "one entry per extension slot");

}  // namespace
}  // namespace quorvel

extern "C" uint32_t QuorvelGetExtensionTable(const ExtensionTable** table) {
  quorvel::DeviceInit();
  if (table != nullptr) *table = &quorvel::extensionTable;
  return QUORVEL_EXTENSION_VERSION;
}
