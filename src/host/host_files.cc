// Host files: open, positional transfers, size, close, and the exclusive
// hold of a store file with the proof that it still stands.
//
// A host file handle is a value of the record handle table, never a raw
// descriptor, so a closed handle finds nothing even after the kernel has
// handed its descriptor number to another file. Each record has a mutex held
// for the length of one call: callers use one handle from one thread at a
// time, so it costs no waiting, and a close that races a transfer on the
// same handle waits for it instead of pulling its descriptor away.
#include <errno.h>
#include <linux/openat2.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "host/beneath.h"
#include "host/dos_attributes.h"
#include "host/drives.h"
#include "host/handle_call.h"
#include "host/handles.h"
#include "host/held_files.h"
#include "host/host.h"
#include "host/name_cache.h"
#include "host/names.h"
#include "host/os_calls.h"

namespace quorvel {
namespace {

constexpr uint32_t kAccessMask = 0x0007;

struct HostFile {
  static constexpr uint32_t kKind = 0x4648;  // "HF"

  std::mutex mutex;
  int fd = -1;          // -1 once closed, also by a close that failed
  bool closed = false;  // closed for good: the handle is being released
  bool canRead = false;
  bool canWrite = false;
  bool held = false;  // HostLockExclusive has this file
  dev_t device = 0;
  ino_t inode = 0;
  // The hold's proof (HostHoldStands): a second description of the file,
  // opened at the first proof; when the hold last stood; whether it fell.
  int probeFd = -1;
  int64_t provedNs = 0;
  bool holdLost = false;

  ~HostFile() {
    if (fd >= 0) os::Close(fd);
    if (probeFd >= 0) os::Close(probeFd);
    if (held) LetGoFile(device, inode);
  }
  bool open() const { return fd >= 0; }
};

// What HostOpen was asked for, in Linux terms.
struct OpenRequest {
  int flags;
  bool canRead;
  bool canWrite;
  uint32_t action;
  uint32_t attributes;
};

uint32_t ReadRequest(uint32_t mode, uint32_t action, uint32_t attributes, OpenRequest* request) {
  uint32_t access = mode & kAccessMask;
  if (access > 2) return ERROR_INVALID_ACCESS;
  switch (action) {
    case ACTION_OPENEXISTING:
    case ACTION_REPLACEEXISTING:
    case ACTION_CREATENEW:
    case ACTION_CREATENEW | ACTION_OPENEXISTING:
    case ACTION_CREATENEW | ACTION_REPLACEEXISTING:
      break;
    default:
      return ERROR_INVALID_PARAMETER;
  }
  request->canRead = access != 1;
  request->canWrite = access != 0;
  // Truncation needs a writable descriptor, even under read access. The
  // descriptor never blocks on opening, so a FIFO cannot hang the caller.
  bool writes = request->canWrite || (action & ACTION_REPLACEEXISTING);
  int linuxAccess = !writes ? O_RDONLY : request->canRead || !request->canWrite ? O_RDWR : O_WRONLY;
  request->flags = linuxAccess | O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
                   ((mode & OPEN_FLAGS_COMMIT) ? O_DSYNC : 0);
  request->action = action;
  request->attributes = attributes & kStoredAttributes;
  return 0;
}

// Opens the file that open(how, mode) reaches once the lookup has said
// whether it exists: creates it when missing and asked to (*created), else
// opens what is there. With O_NOFOLLOW in flags a link there is refused as
// ERROR_ACCESS_DENIED.
template <class Open>
uint32_t OpenFound(const Open& open, int flags, const OpenRequest& request, bool exists,
                   int* fdOut, bool* created) {
  if (!exists) {
    if (!(request.action & ACTION_CREATENEW)) return ERROR_FILE_NOT_FOUND;
    *fdOut = open(flags | O_CREAT | O_EXCL, 0666);
    if (*fdOut >= 0) {
      *created = true;
      return 0;
    }
    if (errno != EEXIST) return Win32Error(errno);
    // Another creator came first: what it made is an existing file now.
  }
  if (request.action == ACTION_CREATENEW) return ERROR_FILE_EXISTS;
  *fdOut = open(flags, 0);
  if (*fdOut >= 0) return 0;
  return errno == ELOOP && (flags & O_NOFOLLOW) ? ERROR_ACCESS_DENIED : Win32Error(errno);
}

// OpenFound of name in the directory dir (AT_FDCWD: name is a whole path).
uint32_t OpenFoundIn(int dir, const char* name, int flags, const OpenRequest& request,
                     bool exists, int* fdOut, bool* created) {
  const auto open = [&](int how, mode_t mode) {
    return dir == AT_FDCWD ? os::Open(name, how, mode) : os::OpenAt(dir, name, how, mode);
  };
  return OpenFound(open, flags, request, exists, fdOut, created);
}

// Opens the file at path, creating it when asked and missing (*created).
// The exact spelling is tried first; name resolution only when it fails.
uint32_t OpenPath(LinuxPath* path, const OpenRequest& request, int* fdOut, bool* created) {
  *created = false;
  if (path->components == 0) return ERROR_ACCESS_DENIED;  // a drive's directory
  if (request.action != ACTION_CREATENEW) {
    *fdOut = os::Open(path->text, request.flags);
    if (*fdOut >= 0) return 0;
    if (errno != ENOENT && errno != ENOTDIR) return Win32Error(errno);
  }
  bool exists = false;
  uint32_t error = ResolveParent(path, &exists);
  if (error != 0) return error;
  return OpenFoundIn(AT_FDCWD, path->text, request.flags, request, exists, fdOut, created);
}

// Whether an open by a whole path beneath a root failed for something on
// the way that the walk finds and explains: a missing name, a link, a file
// as a folder, a mount, or no openat2.
bool WalkExplains(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP || error == EXDEV ||
         error == ENOSYS;
}

// OpenFound of path beneath the root, by its whole path in one call, as
// the listings have just respelled it and said that nothing in its folder
// folds like its name: confined as OpenWhole is, and crossing no mount.
// *walk when the path leads nowhere now (changed on the way meanwhile).
uint32_t CreateWhole(const RootRecord& root, const RelativePath& path, int flags,
                     const OpenRequest& request, int* fdOut, bool* created, bool* walk) {
  const auto open = [&](int how, mode_t mode) {
    int fd = OpenWhole(root.fd, path.text, how, mode, RESOLVE_NO_XDEV);
    *walk = fd < 0 && WalkExplains(errno);
    return fd;
  };
  return OpenFound(open, flags, request, false, fdOut, created);
}

// OpenPath beneath a root: the whole path in one call when it is spelled as
// on disk and holds no link, else the walk. A link as the last component is
// refused whatever the action, and nothing is created through it.
uint32_t OpenBeneath(const RootRecord& root, RelativePath* path, const OpenRequest& request,
                     int* fdOut, bool* created) {
  *created = false;
  if (path->components == 0) return ERROR_ACCESS_DENIED;  // the root's own folder
  const int flags = request.flags | O_NOFOLLOW;
  const bool createOnly = request.action == ACTION_CREATENEW;
  // Where the listings already say that the path as given names nothing,
  // the open that would fail is left out: a name spelled otherwise, or a
  // new one that may be made. Every listing asked costs a few misses of the
  // processor's cache, which an open of a name spelled as on disk would pay
  // for nothing: an open that makes no name asks only the volume folder's
  // listing, which every guess passes through and so stays cached, of the
  // first component.
  const bool mayCreate = (request.action & ACTION_CREATENEW) != 0;
  const Guess guess =
      createOnly ? Guess::kNone
                 : NameCacheGuess(root.device, root.inode, path->text, path->length,
                                  mayCreate ? path->components : 1);
  bool missing = createOnly || guess == Guess::kSpelledOtherwise ||
                 (guess == Guess::kLastMissing && mayCreate);
  if (!missing) {
    *fdOut = OpenWhole(root.fd, path->text, flags);
    if (*fdOut >= 0) return 0;
    if (!WalkExplains(errno)) return Win32Error(errno);
    missing = errno == ENOENT;
  }
  DirectoryFd parent;
  bool unlearned = false;
  if (missing) {
    // Spelled otherwise, or new: the listings may tell which without the
    // walk. A file asked to be new is opened as a path only: when it is
    // there after all, the walk says how that is refused.
    bool lastMissing = false;
    int fd = OpenRespelled(root, path, path->length, createOnly ? O_PATH | O_NOFOLLOW : flags,
                           &lastMissing, &unlearned, mayCreate);
    if (lastMissing && !mayCreate) return ERROR_FILE_NOT_FOUND;
    if (lastMissing) {
      bool walk = false;
      uint32_t error = CreateWhole(root, *path, flags, request, fdOut, created, &walk);
      if (!walk) return error;
    }
    if (fd >= 0 && !createOnly) {
      *fdOut = fd;
      return 0;
    }
    if (fd >= 0) os::Close(fd);
  }
  uint32_t error = OpenDirectoryBeneath(root, path, path->last, O_PATH, &parent, unlearned);
  if (error != 0) return error;
  struct stat st;
  bool exists = false;
  error = FindLastEntry(parent.get(), path, &st, &exists);
  if (error != 0) return error;
  if (exists && S_ISLNK(st.st_mode)) return ERROR_ACCESS_DENIED;
  return OpenFoundIn(parent.get(), path->lastName(), flags, request, exists, fdOut, created);
}

// A lock of type over the whole file: from 0 to the end, however it grows.
struct flock WholeFile(short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

// How long a proven hold is taken to stand without a new proof. A hold can
// only fall by the file system's doing (a cluster's server that gave this
// machine up and let another take the file), which takes seconds, so a
// proof every tenth of a second costs little and leaves little to chance.
std::atomic<int64_t> proofIntervalNs{100 * 1000000};

// Proves a held file's lock. A second open description of the file asks for
// the same lock, which must be refused while ours stands: granted, no one
// held the file, so ours is gone (and the probe's lock is let go at once).
// Refused, someone holds it: ours, unless our own description meets a
// conflicting lock (then another's) or is called bad. The probe's
// description is opened through the process's descriptor table, as the
// file itself, by no name that could have changed.
uint32_t ProveHold(HostFile* file, bool* stands) {
  if (file->probeFd < 0) {
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", file->fd);
    int probe = os::Open(self, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (probe < 0) return Win32Error(errno);
    file->probeFd = probe;
  }
  struct flock lock = WholeFile(F_WRLCK);
  if (os::FcntlLock(file->probeFd, F_OFD_SETLK, &lock) == 0) {
    struct flock release = WholeFile(F_UNLCK);
    os::FcntlLock(file->probeFd, F_OFD_SETLK, &release);
    *stands = false;
    return 0;
  }
  if (errno != EAGAIN && errno != EACCES) return Win32Error(errno);
  struct flock seen = WholeFile(F_WRLCK);
  if (os::FcntlLock(file->fd, F_OFD_GETLK, &seen) != 0) {
    // A cluster's client whose server dropped this machine's locks (and
    // refuses to go on without them) calls the descriptor bad.
    if (errno != EBADFD) return Win32Error(errno);
    seen.l_type = F_WRLCK;
  }
  *stands = seen.l_type == F_UNLCK;
  return 0;
}

// The descriptor reads go through. A file system that let a hold go may
// refuse every call on the holder's description (a cluster's client does),
// but has no reason to refuse the proof's: the file can still be read.
int ReadingFd(const HostFile& file) {
  return file.holdLost && file.probeFd >= 0 ? file.probeFd : file.fd;
}

// Judges the file just opened at path and prepares it as asked: refuses
// what is not a plain file, a held file, and writing or replacing a
// read-only one; gives a created file its attributes; truncates on replace.
uint32_t PrepareFile(int fd, const char* path, const OpenRequest& request, bool created,
                     struct stat* st, uint32_t* actionTaken) {
  if (os::Fstat(fd, st) != 0) return Win32Error(errno);
  if (!S_ISREG(st->st_mode)) return ERROR_ACCESS_DENIED;
  if (IsFileHeld(st->st_dev, st->st_ino)) return ERROR_SHARING_VIOLATION;
  AttributeTarget target{fd, path, st->st_mode};
  *actionTaken = 1;
  if (created) {
    // A new file takes what attributes its file system can keep: where only
    // read-only can be, hidden and system are left off rather than the
    // file refused.
    bool needed = request.attributes != 0 || !(st->st_mode & S_IWUSR);
    uint32_t error = needed ? WriteDosAttributes(target, request.attributes) : 0;
    return error == ERROR_NOT_SUPPORTED ? 0 : error;
  }
  bool replace = (request.action & ACTION_REPLACEEXISTING) != 0;
  if (request.canWrite || replace) {
    uint32_t attributes = 0;
    uint32_t error = ReadDosAttributes(target, &attributes);
    if (error != 0) return error;
    if (attributes & FILE_ATTRIBUTE_READONLY) return ERROR_ACCESS_DENIED;
  }
  if (replace) {
    if (os::Ftruncate(fd, 0) != 0) return Win32Error(errno);
    *actionTaken = 3;
  }
  return 0;
}

// Issues a handle for the open descriptor fd, or closes it. The record
// comes from the C++ heap, not MemAlloc, so that an open costs no call of
// the "malloc" entry.
uint32_t IssueFile(int fd, const OpenRequest& request, const struct stat& st, HostHandle* out) {
  std::shared_ptr<HostFile> file;
  try {
    file = std::make_shared<HostFile>();
  } catch (...) {
    os::Close(fd);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  file->fd = fd;  // closed with the record from here on
  file->canRead = request.canRead;
  file->canWrite = request.canWrite;
  file->device = st.st_dev;
  file->inode = st.st_ino;
  *out = HandleIssue(HostFile::kKind, file);
  return *out != 0 ? 0 : ERROR_TOO_MANY_OPEN_FILES;
}

// Prepares the file just opened (PrepareFile) and issues its handle, or
// closes it.
uint32_t FinishOpen(int fd, const char* path, const OpenRequest& request, bool created,
                    HostHandle* handleOut, uint32_t* actionTakenOut) {
  struct stat st;
  uint32_t actionTaken = 0;
  uint32_t error = PrepareFile(fd, path, request, created, &st, &actionTaken);
  if (error != 0) {
    os::Close(fd);
    return error;
  }
  HostHandle handle = 0;
  error = IssueFile(fd, request, st, &handle);
  if (error != 0) return error;
  *handleOut = handle;
  *actionTakenOut = actionTaken;
  return 0;
}

// One call on the open file behind a handle.
using FileCall = HandleCall<HostFile>;

// The transfers on file (null: none), which its caller keeps open.
// The transfers of an open file, checked, as the system calls report: the
// count, or -1 with errno set (EBADF for a file closed or never open, EACCES
// for one opened without the access). Every read and write of a host file
// comes here, pinned or not.
int64_t PreadChecked(const HostFile* file, void* buffer, uint32_t position, uint32_t count) {
  if (file == nullptr || !file->open()) return errno = EBADF, -1;
  if (!file->canRead) return errno = EACCES, -1;
  return os::Pread(ReadingFd(*file), buffer, count, position);
}

int64_t PwriteChecked(const HostFile* file, const void* buffer, uint32_t position,
                      uint32_t count) {
  if (file == nullptr || !file->open()) return errno = EBADF, -1;
  if (!file->canWrite) return errno = EACCES, -1;
  return os::Pwrite(file->fd, buffer, count, position);
}

// A transfer's count into *doneOut (0 on failure) and its error number.
uint32_t TransferResult(int64_t done, uint32_t* doneOut) {
  *doneOut = done < 0 ? 0 : static_cast<uint32_t>(done);
  return done < 0 ? Win32Error(errno) : 0;
}

uint32_t ReadFile(HostFile* file, void* buffer, uint32_t position, uint32_t count,
                  uint32_t* doneOut) {
  return TransferResult(PreadChecked(file, buffer, position, count), doneOut);
}

uint32_t WriteFile(HostFile* file, const void* buffer, uint32_t position, uint32_t count,
                   uint32_t* doneOut) {
  return TransferResult(PwriteChecked(file, buffer, position, count), doneOut);
}

}  // namespace

uint32_t HostOpen(const char* path, uint32_t mode, uint32_t action, uint32_t attributes,
                  HostHandle* handleOut, uint32_t* actionTakenOut) {
  *handleOut = 0;
  *actionTakenOut = 0;
  OpenRequest request;
  uint32_t error = ReadRequest(mode, action, attributes, &request);
  if (error != 0) return error;
  LinuxPath linuxPath;
  error = LinuxPathOf(path, &linuxPath);
  if (error != 0) return error;

  int fd = -1;
  bool created = false;
  error = OpenPath(&linuxPath, request, &fd, &created);
  if (error != 0) return error;
  return FinishOpen(fd, linuxPath.text, request, created, handleOut, actionTakenOut);
}

uint32_t HostOpenIn(HostRoot root, const char* relative, uint32_t mode, uint32_t action,
                    uint32_t attributes, HostHandle* handleOut, uint32_t* actionTakenOut) {
  *handleOut = 0;
  *actionTakenOut = 0;
  OpenRequest request;
  uint32_t error = ReadRequest(mode, action, attributes, &request);
  if (error != 0) return error;
  RelativePath path;
  error = ParseRelative(relative, &path);
  if (error != 0) return error;
  std::shared_ptr<RootRecord> record = FindRoot(root);
  if (!record) return ERROR_INVALID_HANDLE;

  int fd = -1;
  bool created = false;
  error = OpenBeneath(*record, &path, request, &fd, &created);
  if (error != 0) return error;
  return FinishOpen(fd, path.lastName(), request, created, handleOut, actionTakenOut);
}

uint32_t HostClose(HostHandle handle) {
  std::shared_ptr<HostFile> file = HandleGet<HostFile>(handle);
  if (!file) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> guard(file->mutex);
  if (file->closed) return ERROR_INVALID_HANDLE;
  if (file->fd >= 0) {
    // Linux releases the descriptor whatever close reports, so a failed
    // close leaves the handle open on no descriptor: its transfers give 6
    // and closing it again succeeds.
    int result = os::Close(file->fd);
    int error = errno;
    file->fd = -1;
    if (file->probeFd >= 0) os::Close(file->probeFd);
    file->probeFd = -1;
    if (file->held) LetGoFile(file->device, file->inode);
    file->held = false;
    if (result != 0) return Win32Error(error);
  }
  file->closed = true;
  HandleRelease(handle);
  return 0;
}

uint32_t HostRead(HostHandle handle, void* buffer, uint32_t position, uint32_t count,
                  uint32_t* doneOut) {
  FileCall file(handle);
  return ReadFile(file.get(), buffer, position, count, doneOut);
}

uint32_t HostWrite(HostHandle handle, const void* buffer, uint32_t position, uint32_t count,
                   uint32_t* doneOut) {
  FileCall file(handle);
  return WriteFile(file.get(), buffer, position, count, doneOut);
}

HostFilePin HostPinFile(HostHandle handle) {
  std::shared_ptr<HostFile> file = HandleGet<HostFile>(handle);
  if (!file) return nullptr;
  std::lock_guard<std::mutex> guard(file->mutex);
  return file->open() ? file : nullptr;
}

int64_t HostPreadPinned(const HostFilePin& pin, void* buffer, uint32_t position, uint32_t count) {
  return PreadChecked(static_cast<const HostFile*>(pin.get()), buffer, position, count);
}

int64_t HostPwritePinned(const HostFilePin& pin, const void* buffer, uint32_t position,
                         uint32_t count) {
  return PwriteChecked(static_cast<const HostFile*>(pin.get()), buffer, position, count);
}

uint32_t HostTransferError() { return Win32Error(errno); }

uint32_t HostGetStamp(HostHandle handle, HostStamp* stampOut) {
  *stampOut = HostStamp{};
  FileCall file(handle);
  if (!file.open()) return ERROR_INVALID_HANDLE;
  struct stat st;
  if (os::Fstat(ReadingFd(*file.get()), &st) != 0) return Win32Error(errno);
  constexpr int64_t kNsPerSecond = 1000000000;
  stampOut->device = st.st_dev;
  stampOut->inode = st.st_ino;
  stampOut->size = static_cast<uint64_t>(st.st_size);
  stampOut->modifiedNs = int64_t{st.st_mtim.tv_sec} * kNsPerSecond + st.st_mtim.tv_nsec;
  stampOut->changedNs = int64_t{st.st_ctim.tv_sec} * kNsPerSecond + st.st_ctim.tv_nsec;
  return 0;
}

uint32_t HostGetSize(HostHandle handle, uint32_t* sizeOut) {
  HostStamp stamp;
  const uint32_t result = HostGetStamp(handle, &stamp);  // all zeros on failure
  *sizeOut = static_cast<uint32_t>(stamp.size);
  return result;
}

uint32_t HostSetTimes(HostHandle handle, uint64_t lastWrite, uint64_t lastAccess) {
  FileCall file(handle);
  if (!file.open()) return ERROR_INVALID_HANDLE;
  // FILETIME to the Unix epoch; a time before 1970 is clamped to it.
  constexpr uint64_t kFileTimeAt1970 = 116444736000000000u;
  const auto toSpec = [](uint64_t time) {
    struct timespec spec = {0, UTIME_OMIT};
    if (time == 0) return spec;
    const uint64_t since = time > kFileTimeAt1970 ? time - kFileTimeAt1970 : 0;
    spec.tv_sec = static_cast<time_t>(since / 10000000u);
    spec.tv_nsec = static_cast<long>(since % 10000000u * 100);
    return spec;
  };
  const struct timespec times[2] = {toSpec(lastAccess), toSpec(lastWrite)};
  return os::Futimens(file->fd, times) == 0 ? 0 : Win32Error(errno);
}

uint32_t HostSetSize(HostHandle handle, uint32_t size) {
  FileCall file(handle);
  if (!file.open()) return ERROR_INVALID_HANDLE;
  if (!file->canWrite) return ERROR_ACCESS_DENIED;
  return os::Ftruncate(file->fd, size) == 0 ? 0 : Win32Error(errno);
}

uint32_t HostIsLinked(HostHandle handle, bool* linkedOut) {
  *linkedOut = false;
  FileCall file(handle);
  if (!file.open()) return ERROR_INVALID_HANDLE;
  struct stat st;
  if (os::Fstat(file->fd, &st) != 0) return Win32Error(errno);
  *linkedOut = st.st_nlink > 0;
  return 0;
}

uint32_t HostLockExclusive(HostHandle handle) {
  FileCall file(handle);
  if (!file.open()) return ERROR_INVALID_HANDLE;
  if (file->held) return 0;
  struct flock lock = WholeFile(F_WRLCK);
  if (os::FcntlLock(file->fd, F_OFD_SETLK, &lock) != 0) {
    if (errno == EAGAIN || errno == EACCES) return ERROR_SHARING_VIOLATION;
    return errno == EBADF ? ERROR_ACCESS_DENIED : Win32Error(errno);  // a read-only handle
  }
  if (!HoldFile(file->device, file->inode)) return ERROR_NOT_ENOUGH_MEMORY;
  file->held = true;
  file->provedNs = os::MonotonicNs();  // taking it is a proof
  return 0;
}

uint32_t HostHoldProofInterval(uint32_t milliseconds) {
  const int64_t before = proofIntervalNs.exchange(int64_t{milliseconds} * 1000000);
  return static_cast<uint32_t>(before / 1000000);
}

uint32_t HostHoldStands(HostHandle handle, bool proveNow, bool* standsOut) {
  *standsOut = false;
  FileCall file(handle);
  if (!file.open()) return ERROR_INVALID_HANDLE;
  if (file->holdLost) return 0;
  const int64_t now = os::MonotonicNs();
  const int64_t interval = proveNow ? 0 : proofIntervalNs.load(std::memory_order_relaxed);
  if (!file->held || (interval != 0 && now - file->provedNs < interval)) {
    *standsOut = true;
    return 0;
  }
  uint32_t result = ProveHold(file.get(), standsOut);
  if (result != 0) return result;
  if (*standsOut) {
    file->provedNs = now;
  } else {
    file->holdLost = true;
  }
  return 0;
}

}  // namespace quorvel
