// Error numbers to errno. Several volume errors have no exact Linux twin;
// each gets the errno that a program reading it would act on rightly (a
// sharing refusal is EBUSY: try later; a write-protected volume is EROFS).
#include "errors.h"

#include <cerrno>
#include <iterator>

#include "quorvel/quorvel.h"

namespace quorvel::fuse {
namespace {

struct ErrnoRow {
  uint32_t error;
  int errnoValue;
};

constexpr ErrnoRow kErrnoTable[] = {
    {ERROR_SUCCESS, 0},
    {ERROR_INVALID_FUNCTION, EOPNOTSUPP},  // never ENOSYS: the kernel would stop asking
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_INVALID_ACCESS, EINVAL},
    {ERROR_NOT_SAME_DEVICE, EXDEV},
    {ERROR_NO_MORE_FILES, ENOENT},
    {ERROR_WRITE_PROTECT, EROFS},
    {ERROR_BAD_LENGTH, EINVAL},
    {ERROR_GEN_FAILURE, EIO},
    {ERROR_SHARING_VIOLATION, EBUSY},
    {ERROR_HANDLE_EOF, EIO},
    {ERROR_NOT_SUPPORTED, EOPNOTSUPP},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_NOACCESS, EFAULT},
    {ERROR_FILE_CORRUPT, EIO},
};

}  // namespace

int ErrnoOf(uint32_t error) {
  for (const ErrnoRow& row : kErrnoTable) {
    if (row.error == error) return row.errnoValue;
  }
  return EIO;
}

}  // namespace quorvel::fuse
