"""The exceptions of the quorvel package.

Every failed operation raises a QuorvelError (an OSError) carrying the
operation's Win32 error number in .number and its name in .name
("ERROR_FILE_NOT_FOUND"); .errno is the nearest POSIX number and .filename
the path the call was given. Where Python has a class for the condition, the
error is also one of those: NotFoundError is a FileNotFoundError,
AccessDeniedError a PermissionError, ExistsError a FileExistsError.
"""
import errno as _errno


class QuorvelError(OSError):
    """An error number from the library."""

    def __init__(self, number, name, message, filename=None):
        super().__init__(_NEAREST_ERRNO.get(number), message, filename)
        self.number = number
        self.name = name

    def __str__(self):
        text = f"{self.name} ({self.number}): {self.strerror}"
        return text if self.filename is None else f"{text}: {self.filename!r}"


class NotFoundError(QuorvelError, FileNotFoundError):
    """ERROR_FILE_NOT_FOUND (2) or ERROR_PATH_NOT_FOUND (3)."""


class AccessDeniedError(QuorvelError, PermissionError):
    """ERROR_ACCESS_DENIED (5)."""


class ExistsError(QuorvelError, FileExistsError):
    """ERROR_FILE_EXISTS (80) or ERROR_ALREADY_EXISTS (183)."""


_CLASSES = {2: NotFoundError, 3: NotFoundError, 5: AccessDeniedError,
            80: ExistsError, 183: ExistsError}

_NEAREST_ERRNO = {
    1: _errno.ENOSYS, 2: _errno.ENOENT, 3: _errno.ENOENT, 4: _errno.EMFILE,
    5: _errno.EACCES, 6: _errno.EBADF, 8: _errno.ENOMEM, 12: _errno.EINVAL,
    17: _errno.EXDEV, 19: _errno.EROFS, 24: _errno.EINVAL, 31: _errno.EIO,
    32: _errno.EBUSY, 50: _errno.ENOTSUP, 80: _errno.EEXIST, 87: _errno.EINVAL,
    112: _errno.ENOSPC, 145: _errno.ENOTEMPTY, 183: _errno.EEXIST,
    206: _errno.ENAMETOOLONG, 998: _errno.EFAULT, 1392: _errno.EIO,
}


def error_for(number, name, message, filename=None):
    """The exception for an error number (the native module raises these)."""
    return _CLASSES.get(number, QuorvelError)(number, name, message, filename)
