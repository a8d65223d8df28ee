// Folders as names of their own: making and removing one, and listing one
// level of it, folders included; three of the extension operations.
#ifndef QUORVEL_FILES_FOLDER_OPS_H
#define QUORVEL_FILES_FOLDER_OPS_H

#include <cstdint>

#include "quorvel/quorvel.h"
#include "volume/volume.h"

namespace quorvel {

uint32_t FolderCreate(uint32_t volume, const char* path);
uint32_t FolderRemove(uint32_t volume, const char* path);
uint32_t FolderList(uint32_t volume, const char* path, uint32_t* cookie, EntryInfo* info);

// Lets go of the listing a volume keeps between FolderList calls; called
// under its lock when the volume goes.
void FolderListingFree(Volume* volume);

}  // namespace quorvel

#endif  // QUORVEL_FILES_FOLDER_OPS_H
