// Changes to an open file beyond its data: its times and its length, the
// two extension operations on file handles.
#ifndef QUORVEL_FILES_FILE_CHANGES_H
#define QUORVEL_FILES_FILE_CHANGES_H

#include <cstdint>

namespace quorvel {

uint32_t FileSetTimes(uint32_t file, uint64_t lastWrite, uint64_t lastAccess);
uint32_t FileSetSize(uint32_t file, uint32_t size);

}  // namespace quorvel

#endif  // QUORVEL_FILES_FILE_CHANGES_H
