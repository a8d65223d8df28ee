// Names and one-line messages of the error numbers, for tools and logs. One
// table holds every number the public header defines.
#include "quorvel/quorvel.h"

#include "shell/device.h"

namespace quorvel {
namespace {

// Both strings are literals, so a pointer handed out from a row stays valid for the whole run and
// needs no freeing.
struct ErrorText {
  uint32_t error;
  const char* name;
  const char* message;
};

// The # operator takes the argument's spelling before macro expansion, so the row for
// ERROR_BAD_LENGTH pairs the number 24 with the text "ERROR_BAD_LENGTH" and the two cannot drift
// apart.
#define QUORVEL_ERROR(name, message) {name, #name, message}

// The lookup does not depend on row order. A number without a row here is reported as
// ERROR_UNKNOWN.
constexpr ErrorText kErrors[] = {
    QUORVEL_ERROR(ERROR_SUCCESS, "the operation succeeded"),
    QUORVEL_ERROR(ERROR_INVALID_FUNCTION, "the function is not supported"),
    QUORVEL_ERROR(ERROR_FILE_NOT_FOUND, "the file does not exist"),
    QUORVEL_ERROR(ERROR_PATH_NOT_FOUND, "the path does not exist"),
    QUORVEL_ERROR(ERROR_TOO_MANY_OPEN_FILES, "too many files are open"),
    QUORVEL_ERROR(ERROR_ACCESS_DENIED, "access is denied"),
    QUORVEL_ERROR(ERROR_INVALID_HANDLE, "the handle is not valid"),
    QUORVEL_ERROR(ERROR_NOT_ENOUGH_MEMORY, "not enough memory"),
    QUORVEL_ERROR(ERROR_INVALID_ACCESS, "the access mode is not valid"),
    QUORVEL_ERROR(ERROR_NOT_SAME_DEVICE, "the name cannot be moved to another file system"),
    QUORVEL_ERROR(ERROR_NO_MORE_FILES, "there are no more files"),
    QUORVEL_ERROR(ERROR_WRITE_PROTECT, "the medium is write-protected"),
    QUORVEL_ERROR(ERROR_BAD_LENGTH, "the request has the wrong length"),
    QUORVEL_ERROR(ERROR_GEN_FAILURE, "the host reported a general failure"),
    QUORVEL_ERROR(ERROR_SHARING_VIOLATION, "the file is in use by another process"),
    QUORVEL_ERROR(ERROR_HANDLE_EOF, "the end of the file was reached"),
    QUORVEL_ERROR(ERROR_NOT_SUPPORTED, "the file system cannot keep that attribute"),
    QUORVEL_ERROR(ERROR_FILE_EXISTS, "the file already exists"),
    QUORVEL_ERROR(ERROR_INVALID_PARAMETER, "a parameter is not valid"),
    QUORVEL_ERROR(ERROR_DISK_FULL, "the disk is full"),
    QUORVEL_ERROR(ERROR_DIR_NOT_EMPTY, "the directory is not empty"),
    QUORVEL_ERROR(ERROR_ALREADY_EXISTS, "the name already exists"),
    QUORVEL_ERROR(ERROR_FILENAME_EXCED_RANGE, "the name is too long"),
    QUORVEL_ERROR(ERROR_NOACCESS, "an address lies outside the caller's memory"),
    QUORVEL_ERROR(ERROR_FILE_CORRUPT, "the file is corrupt"),
};

#undef QUORVEL_ERROR

// The 0 is never compared, because this row stands outside kErrors; ERROR_SUCCESS has its own row
// there.
constexpr ErrorText kUnknown = {0, "ERROR_UNKNOWN", "unknown error"};

// Scans from the top and falls back to kUnknown, so callers can use the result without a test.
const ErrorText& Find(uint32_t error) {
  for (const ErrorText& entry : kErrors) {
    if (entry.error == error) return entry;
  }
  return kUnknown;
}

}  // namespace
}  // namespace quorvel

// Returns a string for every input, never null; an unlisted number gives "ERROR_UNKNOWN".
extern "C" const char* QuorvelErrorName(uint32_t error) {
  quorvel::DeviceInit();
  return quorvel::Find(error).name;
}

// Shares Find with QuorvelErrorName, so a number's name and message come from the same row.
extern "C" const char* QuorvelErrorMessage(uint32_t error) {
  quorvel::DeviceInit();
  return quorvel::Find(error).message;
}
