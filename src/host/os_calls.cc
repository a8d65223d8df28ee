// The OS call table: each entry's name, its per-thread counter and its
// gate, and the wrappers that pass through the gate into libc. Unarmed, a
// gate costs one thread-local increment and one relaxed atomic load.
#include "host/os_calls.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <pthread.h>
#include <string.h>
#include <linux/openat2.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>

#include "quorvel/quorvel.h"

namespace quorvel {
namespace {

// Indexed by OsCall. These names are what tests arm faults by.
constexpr const char* kCallNames[kCallCount] = {
    "open",      "close",     "pread",     "pwrite",    "fstat",     "fstatat",  "statx",
    "ftruncate", "fchmod",    "fchmodat",  "fgetxattr", "fsetxattr", "lgetxattr", "lsetxattr",
    "mkdirat",   "unlinkat",  "renameat2", "fdopendir", "readdir",   "closedir", "statvfs",
    "fcntl",     "getcwd",    "fstatfs",   "inotify_init1", "inotify_add_watch",
    "inotify_rm_watch",       "read",      "malloc",    "mutex",     "openat",   "openat2",
    "getxattr",  "setxattr",  "getxattrat", "linkat",   "futimens", "faccessat",
};

// A thread's counters start at zero and are touched by that thread alone, so plain increments
// suffice. Calls made on another thread never show up here.
thread_local uint64_t callCounts[kCallCount];

// Counts one call of call; returns the errno an armed fault makes it fail
// with, or 0. A short fault lowers *count instead.
inline int Gate(OsCall call, size_t* count = nullptr) {
  // Counted before the fault check, so a call that a fault strikes is in the totals too.
  ++callCounts[call];
  if (!OsFaultArmed()) [[likely]] return 0;
  return OsFaultStrike(call, count);
}

// Several errnos may share one Win32 code (EACCES, EPERM and EISDIR all give ERROR_ACCESS_DENIED),
// so the mapping cannot be run backwards.
struct ErrorRow {
  int error;
  uint32_t win32;
};

// ENOENT is the last component's absence (2); a component on the way that is
// missing or not a directory reports ENOTDIR or is told apart by the name
// resolution (3).
constexpr ErrorRow kErrors[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {ELOOP, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {EROFS, ERROR_WRITE_PROTECT},
    {EAGAIN, ERROR_SHARING_VIOLATION},
    {EBUSY, ERROR_SHARING_VIOLATION},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
};

}  // namespace

// The index of the entry spelled exactly like name, case included: "pread" gives 2, its place in
// kCallNames. "*" stands for all calls together; null and unknown names give -1, which callers
// must sort out before using the result as an index.
int OsCallFind(const char* name) {
  if (name == nullptr) return -1;
  if (strcmp(name, "*") == 0) return kAnyCall;
  for (int call = 0; call < kCallCount; ++call) {
    if (strcmp(name, kCallNames[call]) == 0) return call;
  }
  return -1;
}

// The calling thread's count for one entry, or the sum over the table for kAnyCall. Any other call
// must lie in [0, kCallCount), since it indexes the counters directly.
uint64_t OsCallCount(int call) {
  if (call != kAnyCall) return callCounts[call];
  uint64_t total = 0;
  for (uint64_t count : callCounts) total += count;
  return total;
}

// Clears the calling thread's counters only; other threads keep theirs, and armed faults are not
// touched.
void OsCallCountReset() {
  for (uint64_t& count : callCounts) count = 0;
}

// To be called with the errno of a failure. A value without a row gives ERROR_GEN_FAILURE, and so
// does 0: the result never means success.
uint32_t Win32Error(int error) {
  for (const ErrorRow& row : kErrors) {
    if (row.error == error) return row.win32;
  }
  return ERROR_GEN_FAILURE;
}

namespace os {

// The pattern of most wrappers here: a struck call never reaches the kernel, and the comma
// expression sets errno and yields -1, so the caller sees what a real refusal would look like.
int Open(const char* path, int flags, mode_t mode) {
  if (int e = Gate(kCallOpen)) return errno = e, -1;
  return ::open(path, flags, mode);
}

// Has a counter and a fault name of its own, apart from Open's. FindFoldedAt opens "." through it
// to get a readable descriptor from one that may be O_PATH.
int OpenAt(int dir, const char* path, int flags, mode_t mode) {
  if (int e = Gate(kCallOpenat)) return errno = e, -1;
  return ::openat(dir, path, flags, mode);
}

int OpenAt2(int dir, const char* path, int flags, uint64_t resolve, mode_t mode) {
  if (int e = Gate(kCallOpenat2)) return errno = e, -1;
  // Zeroed first because openat2 rejects values it does not know instead of ignoring them, as
  // openat does.
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  // The size tells the kernel which version of the record it is given.
  return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof(how)));
}

// The descriptor is closed even when a fault is struck, so a simulated failure leaks nothing. The
// fault's errno is set after the real close, which could otherwise overwrite it. Callers must not
// retry on -1: the number may already belong to another file.
int Close(int fd) {
  int e = Gate(kCallClose);
  int result = ::close(fd);
  if (e) return errno = e, -1;
  return result;
}

// The transfers' gates take count's address only when a fault is armed, so
// that otherwise the call into libc is the wrapper's last act, a jump: a
// frame left to return through right after a system call measured 10 to
// 15 ns on this project's machines (docs/PERFORMANCE.md, fourth round).
template <class Buffer>
[[gnu::noinline]] ssize_t Struck(OsCall call, ssize_t (*transfer)(int, Buffer, size_t, off_t),
                                 int fd, Buffer buffer, size_t count, off_t position) {
  // count is this function's own copy, so a short fault can lower it: a request for 4096 bytes cut
  // to 100 goes on to a real transfer of at most 100, and the caller gets a true short count.
  if (int e = OsFaultStrike(call, &count)) return errno = e, -1;
  return transfer(fd, buffer, count, position);
}

ssize_t Pread(int fd, void* buffer, size_t count, off_t position) {
  // Counted here because Struck does not count; going through Gate as well would count an armed
  // call twice.
  ++callCounts[kCallPread];
  if (OsFaultArmed()) [[unlikely]] return Struck(kCallPread, ::pread, fd, buffer, count, position);
  return ::pread(fd, buffer, count, position);
}

ssize_t Pwrite(int fd, const void* buffer, size_t count, off_t position) {
  ++callCounts[kCallPwrite];
  if (OsFaultArmed()) [[unlikely]] {
    return Struck(kCallPwrite, ::pwrite, fd, buffer, count, position);
  }
  return ::pwrite(fd, buffer, count, position);
}

int Fstat(int fd, struct stat* st) {
  if (int e = Gate(kCallFstat)) return errno = e, -1;
  return ::fstat(fd, st);
}

// The flags decide about a final symbolic link: StatPrefix passes 0 to reach the directory behind
// it, while ResolveParent passes AT_SYMLINK_NOFOLLOW, so that a dangling link still counts as an
// existing name.
int FstatAt(int dir, const char* path, struct stat* st, int flags) {
  if (int e = Gate(kCallFstatat)) return errno = e, -1;
  return ::fstatat(dir, path, st, flags);
}

int Statx(int dir, const char* path, int flags, unsigned mask, struct statx* st) {
  if (int e = Gate(kCallStatx)) return errno = e, -1;
  return ::statx(dir, path, flags, mask, st);
}

int Ftruncate(int fd, off_t size) {
  if (int e = Gate(kCallFtruncate)) return errno = e, -1;
  return ::ftruncate(fd, size);
}

int Fchmod(int fd, mode_t mode) {
  if (int e = Gate(kCallFchmod)) return errno = e, -1;
  return ::fchmod(fd, mode);
}

int FchmodAt(int dir, const char* path, mode_t mode, int flags) {
  if (int e = Gate(kCallFchmodat)) return errno = e, -1;
  return ::fchmodat(dir, path, mode, flags);
}

// A buffer too small for the value fails with ERANGE, which has no row in kErrors and so becomes
// ERROR_GEN_FAILURE if passed to Win32Error.
ssize_t FGetXattr(int fd, const char* name, void* value, size_t size) {
  if (int e = Gate(kCallFgetxattr)) return errno = e, -1;
  return ::fgetxattr(fd, name, value, size);
}

int FSetXattr(int fd, const char* name, const void* value, size_t size, int flags) {
  if (int e = Gate(kCallFsetxattr)) return errno = e, -1;
  return ::fsetxattr(fd, name, value, size, flags);
}

// Acts on a symbolic link itself, where GetXattr follows it.
ssize_t LGetXattr(const char* path, const char* name, void* value, size_t size) {
  if (int e = Gate(kCallLgetxattr)) return errno = e, -1;
  return ::lgetxattr(path, name, value, size);
}

int LSetXattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  if (int e = Gate(kCallLsetxattr)) return errno = e, -1;
  return ::lsetxattr(path, name, value, size, flags);
}

ssize_t GetXattr(const char* path, const char* name, void* value, size_t size) {
  if (int e = Gate(kCallGetxattr)) return errno = e, -1;
  return ::getxattr(path, name, value, size);
}

int SetXattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  if (int e = Gate(kCallSetxattr)) return errno = e, -1;
  return ::setxattr(path, name, value, size, flags);
}

ssize_t GetXattrAt(int dir, const char* path, const char* name, void* value, size_t size) {
  if (int e = Gate(kCallGetxattrat)) return errno = e, -1;
  // The kernel's own record and number; libc has no wrapper yet.
  struct {
    // The address travels as a 64-bit integer, which keeps the record at 16 bytes (8 + 4 + 4)
    // whatever the pointer size.
    uint64_t value;
    uint32_t size;
    uint32_t flags;
  } args = {reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size), 0};
  constexpr long kGetXattrAt = 464;
  // AT_SYMLINK_NOFOLLOW makes this the counterpart of LGetXattr relative to dir. A kernel without
  // the call fails it with ENOSYS.
  return ::syscall(kGetXattrAt, dir, path, AT_SYMLINK_NOFOLLOW, name, &args, sizeof(args));
}

int LinkAt(int oldDir, const char* oldPath, int newDir, const char* newPath, int flags) {
  if (int e = Gate(kCallLinkat)) return errno = e, -1;
  return ::linkat(oldDir, oldPath, newDir, newPath, flags);
}

int Futimens(int fd, const struct timespec times[2]) {
  if (int e = Gate(kCallFutimens)) return errno = e, -1;
  return ::futimens(fd, times);
}

int FaccessAt(int dir, const char* path, int mode, int flags) {
  if (int e = Gate(kCallFaccessat)) return errno = e, -1;
  return ::faccessat(dir, path, mode, flags);
}

int MkdirAt(int dir, const char* path, mode_t mode) {
  if (int e = Gate(kCallMkdirat)) return errno = e, -1;
  return ::mkdirat(dir, path, mode);
}

int UnlinkAt(int dir, const char* path, int flags) {
  if (int e = Gate(kCallUnlinkat)) return errno = e, -1;
  return ::unlinkat(dir, path, flags);
}

// With flags 0 an existing target is replaced; with RENAME_NOREPLACE it fails with EEXIST, which
// Win32Error reports as ERROR_ALREADY_EXISTS.
int RenameAt2(int oldDir, const char* oldPath, int newDir, const char* newPath, unsigned flags) {
  if (int e = Gate(kCallRenameat2)) return errno = e, -1;
  return ::renameat2(oldDir, oldPath, newDir, newPath, flags);
}

// On success the stream owns fd and CloseDir closes it. On failure, struck or real, fd stays the
// caller's, which is why FindFoldedIn closes it itself.
DIR* FdOpenDir(int fd) {
  if (int e = Gate(kCallFdopendir)) return errno = e, nullptr;
  return ::fdopendir(fd);
}

struct dirent* ReadDir(DIR* dir) {
  if (int e = Gate(kCallReaddir)) return errno = e, nullptr;
  // readdir returns null both at the end and on an error, and leaves errno alone at the end.
  // Clearing it first lets callers such as FindFoldedIn tell the two apart: null with errno 0 is
  // the end.
  errno = 0;
  return ::readdir(dir);
}

int CloseDir(DIR* dir) {
  int e = Gate(kCallClosedir);
  int result = ::closedir(dir);  // frees the stream whatever it reports
  if (e) return errno = e, -1;
  return result;
}

// A directory reader over getdents64 with its own buffer. The bytes in [at, end) are entries not
// yet handed out; at == end means the next read must ask the kernel. The alignment lets entries be
// used in place.
struct DirStream {
  int fd;
  size_t at;   // the next entry's offset in buffer
  size_t end;  // the bytes the last getdents64 filled
  alignas(struct dirent64) char buffer[64 * 1024];
};

// Takes over fd only on success; on null the caller still has to close it. It shares FdOpenDir's
// gate, so one fault name covers both, and it allocates with libc's malloc directly, so a "malloc"
// fault does not strike here.
DirStream* OpenDirStream(int fd) {
  if (int e = Gate(kCallFdopendir)) return errno = e, nullptr;
  auto* stream = static_cast<DirStream*>(::malloc(sizeof(DirStream)));
  if (stream == nullptr) return errno = ENOMEM, nullptr;
  stream->fd = fd;
  stream->at = 0;
  stream->end = 0;
  return stream;
}

struct dirent64* ReadDirStream(DirStream* stream) {
  if (int e = Gate(kCallReaddir)) return errno = e, nullptr;
  errno = 0;
  // Also true on the first call, when both are 0, and again after the end, when another call
  // simply asks the kernel once more.
  if (stream->at >= stream->end) {
    const long filled = ::syscall(SYS_getdents64, stream->fd, stream->buffer, sizeof stream->buffer);
    if (filled <= 0) {
      // A directory removed while open reports ENOENT: its end, as POSIX
      // has readdir take it.
      if (filled == 0 || errno == ENOENT) errno = 0;
      return nullptr;
    }
    stream->at = 0;
    stream->end = static_cast<size_t>(filled);
  }
  // The entry lies inside the stream's buffer: it is good until a later read refills the buffer or
  // the stream is closed, so a name needed longer must be copied.
  auto* entry = reinterpret_cast<struct dirent64*>(stream->buffer + stream->at);
  // Records vary in length, so the step comes from the entry itself: after records of 24 and 32
  // bytes, at is 56. The kernel writes whole records only, so at lands exactly on end.
  stream->at += entry->d_reclen;
  return entry;
}

// Ends the stream and its descriptor even when a fault is struck, as CloseDir does; the stream
// must not be used afterwards, whatever is returned.
int CloseDirStream(DirStream* stream) {
  int e = Gate(kCallClosedir);
  int result = ::close(stream->fd);
  ::free(stream);
  if (e) return errno = e, -1;
  return result;
}

int StatVfs(const char* path, struct statvfs* st) {
  if (int e = Gate(kCallStatvfs)) return errno = e, -1;
  return ::statvfs(path, st);
}

int FcntlLock(int fd, int command, struct flock* lock) {
  // kFaultPassed is the one fault that reports success: the caller gets 0 although fcntl was not
  // called, so no lock was taken and *lock is unchanged.
  if (int e = Gate(kCallFcntl)) return e == kFaultPassed ? 0 : (errno = e, -1);
  return ::fcntl(fd, command, lock);
}

char* Getcwd(char* buffer, size_t size) {
  if (int e = Gate(kCallGetcwd)) return errno = e, nullptr;
  return ::getcwd(buffer, size);
}

int Fstatfs(int fd, struct statfs* st) {
  if (int e = Gate(kCallFstatfs)) return errno = e, -1;
  return ::fstatfs(fd, st);
}

int InotifyInit1(int flags) {
  if (int e = Gate(kCallInotifyInit1)) return errno = e, -1;
  return ::inotify_init1(flags);
}

// Watching a directory that fd already watches returns the same watch number and, without
// IN_MASK_ADD, replaces its mask.
int InotifyAddWatch(int fd, const char* path, uint32_t mask) {
  if (int e = Gate(kCallInotifyAddWatch)) return errno = e, -1;
  return ::inotify_add_watch(fd, path, mask);
}

int InotifyRmWatch(int fd, int watch) {
  if (int e = Gate(kCallInotifyRmWatch)) return errno = e, -1;
  return ::inotify_rm_watch(fd, watch);
}

ssize_t Read(int fd, void* buffer, size_t count) {
  if (int e = Gate(kCallRead)) return errno = e, -1;
  return ::read(fd, buffer, count);
}

void* Malloc(size_t size) {
  if (int e = Gate(kCallMalloc)) return errno = e, nullptr;
  return ::malloc(size);
}

// No libc call stands behind this gate: it counts the request and answers true unless an armed
// fault strikes.
bool MutexAvailable() { return Gate(kCallMutex) == 0; }

// Neither counted nor open to faults. The descriptor still belongs to the stream and must not be
// closed on its own.
int DirFd(DIR* dir) { return ::dirfd(dir); }

int DirStreamFd(const DirStream* stream) { return stream->fd; }

// Returns the error number itself, as pthread functions do, and not -1 with errno.
int AtFork(void (*prepare)(), void (*parent)(), void (*child)()) {
  return ::pthread_atfork(prepare, parent, child);
}

void Free(void* block) { ::free(block); }

const char* GetEnv(const char* name) { return ::getenv(name); }

uid_t EffectiveUid() { return ::geteuid(); }

void WriteError(const char* text) { ::fputs(text, stderr); }

int64_t MonotonicNs() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The seconds are widened before the multiplication, so it is done in 64 bits: 5 s and 250 ns
  // give 5000000250. The clock's starting point is arbitrary, so only differences mean anything.
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

}  // namespace os
}  // namespace quorvel
