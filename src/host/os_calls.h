// The one table of OS calls. Every call that the host layer makes into libc
// or the kernel goes through one of these wrappers, which counts it for this
// thread and lets an armed fault (faults.h) make it fail. Each behaves like
// the routine it wraps: the same arguments, results and errno.
//
// Only src/host/ includes this header.
#ifndef QUORVEL_HOST_OS_CALLS_H
#define QUORVEL_HOST_OS_CALLS_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quorvel {

// The entries of the table, in the order of their names in os_calls.cc.
enum OsCall : int {
  kCallOpen,
  kCallClose,
  kCallPread,
  kCallPwrite,
  kCallFstat,
  kCallFstatat,
  kCallStatx,
  kCallFtruncate,
  kCallFchmod,
  kCallFchmodat,
  kCallFgetxattr,
  kCallFsetxattr,
  kCallLgetxattr,
  kCallLsetxattr,
  kCallMkdirat,
  kCallUnlinkat,
  kCallRenameat2,
  kCallFdopendir,
  kCallReaddir,
  kCallClosedir,
  kCallStatvfs,
  kCallFcntl,
  kCallGetcwd,
  kCallFstatfs,
  kCallInotifyInit1,
  kCallInotifyAddWatch,
  kCallInotifyRmWatch,
  kCallRead,
  kCallMalloc,
  kCallMutex,
  kCallOpenat,
  kCallOpenat2,
  kCallGetxattr,
  kCallSetxattr,
  kCallGetxattrat,
  kCallLinkat,
  kCallFutimens,
  kCallFaccessat,
  kCallCount
};

// The entry of a name; kAnyCall for "*", -1 for a name not in the table.
constexpr int kAnyCall = kCallCount;
int OsCallFind(const char* name);

// This thread's calls of an entry (or of all, kAnyCall) since the last reset.
uint64_t OsCallCount(int call);
void OsCallCountReset();

// Kept by faults.cc: whether a fault is armed, read once per call, and the
// judgement of a call while one is. Returns the errno the call fails with,
// kFaultPassed for a call to report success without being made, or 0; a
// short fault lowers *count instead.
constexpr int kFaultPassed = -1;
extern std::atomic<bool> osFaultArmed;
// Inline, as it is on the path of every call.
inline bool OsFaultArmed() { return osFaultArmed.load(std::memory_order_relaxed); }
int OsFaultStrike(int call, size_t* count);

// The one mapping from an errno to the Win32 error number; anything not in
// the table is ERROR_GEN_FAILURE (31). Never 0.
uint32_t Win32Error(int error);

namespace os {

int Open(const char* path, int flags, mode_t mode = 0);
int OpenAt(int dir, const char* path, int flags, mode_t mode = 0);
// openat2(2) with the resolve flags given; ENOSYS where the kernel lacks it.
int OpenAt2(int dir, const char* path, int flags, uint64_t resolve, mode_t mode = 0);
// Linux releases the descriptor even when close reports an error; an
// injected failure does the same.
int Close(int fd);
ssize_t Pread(int fd, void* buffer, size_t count, off_t position);
ssize_t Pwrite(int fd, const void* buffer, size_t count, off_t position);
int Fstat(int fd, struct stat* st);
int FstatAt(int dir, const char* path, struct stat* st, int flags);
int Statx(int dir, const char* path, int flags, unsigned mask, struct statx* st);
int Ftruncate(int fd, off_t size);
int Fchmod(int fd, mode_t mode);
int FchmodAt(int dir, const char* path, mode_t mode, int flags);
ssize_t FGetXattr(int fd, const char* name, void* value, size_t size);
int FSetXattr(int fd, const char* name, const void* value, size_t size, int flags);
ssize_t LGetXattr(const char* path, const char* name, void* value, size_t size);
int LSetXattr(const char* path, const char* name, const void* value, size_t size, int flags);
// Following a final link: for "/proc/self/fd/N" of an O_PATH descriptor,
// the object the descriptor holds.
ssize_t GetXattr(const char* path, const char* name, void* value, size_t size);
int SetXattr(const char* path, const char* name, const void* value, size_t size, int flags);
// getxattrat(2) with AT_SYMLINK_NOFOLLOW: the attribute of the entry path in
// directory dir, a link read as itself. ENOSYS where the kernel lacks it.
ssize_t GetXattrAt(int dir, const char* path, const char* name, void* value, size_t size);
int LinkAt(int oldDir, const char* oldPath, int newDir, const char* newPath, int flags);
int Futimens(int fd, const struct timespec times[2]);
int FaccessAt(int dir, const char* path, int mode, int flags);
int MkdirAt(int dir, const char* path, mode_t mode);
int UnlinkAt(int dir, const char* path, int flags);
int RenameAt2(int oldDir, const char* oldPath, int newDir, const char* newPath, unsigned flags);
DIR* FdOpenDir(int fd);
// Sets errno to 0 before the call, so that a null result with errno 0 is
// the end of the directory.
struct dirent* ReadDir(DIR* dir);
int CloseDir(DIR* dir);
// A directory stream of our own over getdents64, for descriptors opened
// O_DIRECTORY | O_CLOEXEC, where fdopendir's checks (an fstat and two fcntl
// calls) tell nothing new. Its buffer is larger than libc's, so a large
// directory takes fewer calls. Counted and failed as "fdopendir", "readdir"
// and "closedir", each as the routine it stands for.
struct DirStream;
DirStream* OpenDirStream(int fd);
// As ReadDir: a null result with errno 0 is the end of the directory.
struct dirent64* ReadDirStream(DirStream* stream);
// Closes the descriptor and frees the stream whatever it reports.
int CloseDirStream(DirStream* stream);
int StatVfs(const char* path, struct statvfs* st);
int FcntlLock(int fd, int command, struct flock* lock);
char* Getcwd(char* buffer, size_t size);
int Fstatfs(int fd, struct statfs* st);
int InotifyInit1(int flags);
int InotifyAddWatch(int fd, const char* path, uint32_t mask);
int InotifyRmWatch(int fd, int watch);
ssize_t Read(int fd, void* buffer, size_t count);
void* Malloc(size_t size);
// Whether a new lock may be made: the "mutex" entry, which only a fault
// can close.
bool MutexAvailable();

// Not counted and never failed: they reach no file.
int DirFd(DIR* dir);
int DirStreamFd(const DirStream* stream);
int AtFork(void (*prepare)(), void (*parent)(), void (*child)());
void Free(void* block);
const char* GetEnv(const char* name);
uid_t EffectiveUid();
void WriteError(const char* text);
// CLOCK_MONOTONIC in nanoseconds.
int64_t MonotonicNs();

}  // namespace os
}  // namespace quorvel

#endif  // QUORVEL_HOST_OS_CALLS_H
