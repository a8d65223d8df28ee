// Operations on names inside a mounted volume: rename, the attribute word
// with its extra bit, information queries, and the fixed-answer slots.
#ifndef QUORVEL_FILES_NAMES_H
#define QUORVEL_FILES_NAMES_H

#include <cstdint>

#include "quorvel/quorvel.h"

namespace quorvel {

// Operation slots 8 and 13 to 19.
uint32_t NameRename(uint32_t volume, const char* oldPath, const char* newPath);
uint32_t NameQueryInfo(uint32_t volume, const char* path, EntryInfo* info);
uint32_t FileQueryInfo(uint32_t file, EntryInfo* info);
uint32_t NameAttributes(uint32_t volume, const char* path, uint32_t op, uint32_t* attributesInOut);
uint32_t PathNoop(uint32_t volume, const char* path, uint32_t unused1, uint32_t unused2);
uint32_t StubUnsupported(uint32_t unused1, uint32_t unused2, uint32_t unused3, uint32_t* valueOut);
uint32_t StubZero(uint32_t unused, uint32_t* valueOut);
uint32_t StubOk(uint32_t unused);

}  // namespace quorvel

#endif  // QUORVEL_FILES_NAMES_H
