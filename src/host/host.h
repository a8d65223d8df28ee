// The host layer: the one door between the system and Linux.
//
// Everything above src/host/ reaches files, directories, memory and locks
// only through these routines; no other folder includes a POSIX header or
// calls a file API of the OS. The routines give the system the DOS-style
// file semantics it was designed for:
//
//  - Host paths are DOS paths: a drive letter, a colon, then components
//    separated by "\" or "/" ("C:\VOLS\A"). "C:" alone is the drive's root.
//    Drive letters map to Linux directories (Z: is "/" unless the
//    QUORVEL_DRIVES environment variable says otherwise). A path without a
//    mapped drive letter gives ERROR_PATH_NOT_FOUND (3).
//  - Each component is found without regard to the case of a-z (the folding
//    of StrICmp); the exact spelling wins when present. New names keep the
//    spelling the caller gave.
//  - DOS attributes (read-only 0x01, hidden 0x02, system 0x04, archive 0x20)
//    live in the extended attribute user.DOSATTRIB; 0x10 comes from the file
//    type. Read-only is enforced: opening for write, replacing or deleting a
//    read-only file, or removing a read-only directory, gives
//    ERROR_ACCESS_DENIED (5).
//  - Paths inside a mounted volume are resolved beneath the volume's folder
//    (the routines ending in "In", on a HostRoot): no symbolic link inside
//    the folder is followed, in the middle of a path or at its end, and no
//    name is looked up twice between a check and its use. A link there is
//    an entry of its own: opening it gives ERROR_ACCESS_DENIED (5), a link
//    as a folder on the way ERROR_PATH_NOT_FOUND (3); renames and deletions
//    move or remove the link, never its target; searches describe it with
//    lstat and never enter it. The whole host paths that the other routines
//    take are the caller's to name and are resolved as the kernel does,
//    links followed.
//
// Every routine returns a Win32 error number (0 = success) mapped from the
// OS error by one table; a failure is never reported as success. Out values
// are written as each routine's contract says. Unless noted, the routines are
// thread-safe and keep no state between calls; callers serialise the use of
// one handle (the volume lock does).
#ifndef QUORVEL_HOST_HOST_H
#define QUORVEL_HOST_HOST_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quorvel/quorvel.h"

namespace quorvel {

// A host file or search handle: a 32-bit value, never 0 for a live handle.
// A closed or unknown handle gives ERROR_INVALID_HANDLE (6) and never reaches
// another file, even when the OS has reused the descriptor beneath it.
using HostHandle = uint32_t;

// A lock handle from LockCreate; 0 means none.
using LockHandle = uint32_t;

// Host paths and volume-relative paths are held in buffers of this many
// bytes, the NUL included: at most 259 characters.
constexpr uint32_t kPathBufferSize = 260;

// ---- Files -----------------------------------------------------------------

// Opens, replaces or creates a file in one step.
//  mode: bits 0x0007 access (0 read, 1 write, 2 read and write, anything else
//    ERROR_INVALID_ACCESS 12); 0x4000 commit (every write reaches the disk
//    before it returns); other bits (sharing) are accepted and ignored.
//  action: 0x01 open existing, 0x02 replace existing (truncate), 0x10 create
//    missing, and the combinations 0x11 and 0x12. 0x10 alone creates and
//    fails with ERROR_FILE_EXISTS (80) on an existing file. Any other value
//    gives ERROR_INVALID_PARAMETER (87). Without 0x10 a missing file gives
//    ERROR_FILE_NOT_FOUND (2); a missing or non-directory component on the
//    way gives ERROR_PATH_NOT_FOUND (3).
//  attributes: the DOS attributes a created file gets (masked to 0x27). A file
//    created read-only can still be written through this handle.
// Success stores the handle and the action taken (1 opened or created,
// 3 replaced, never 2). Failure stores 0 through both. Only plain files
// open: a directory, a device or a FIFO gives ERROR_ACCESS_DENIED (5), and a
// store file that a mounted volume holds gives 32 (see HostLockExclusive).
// A handle transfers only in the directions its access allows (else 5).
uint32_t HostOpen(const char* path, uint32_t mode, uint32_t action, uint32_t attributes,
                  HostHandle* handleOut, uint32_t* actionTakenOut);

// Closes a file handle. Returns 0, or an error and the handle stays open:
// Linux lets a descriptor go even when close fails, so such a handle then
// reaches no file (its transfers give 6) and closing it again returns 0.
uint32_t HostClose(HostHandle handle);

// Positional transfers: exactly one OS call each, at the 32-bit byte
// position, no buffering. Success stores the count transferred (a read at or
// beyond the end transfers fewer bytes, down to 0); failure stores 0.
uint32_t HostRead(HostHandle handle, void* buffer, uint32_t position, uint32_t count,
                  uint32_t* doneOut);
uint32_t HostWrite(HostHandle handle, const void* buffer, uint32_t position, uint32_t count,
                   uint32_t* doneOut);

// The record of an open host file, pinned, for the transfers below, which
// skip the handle's lookup and the record's lock: only for a caller that
// keeps every HostClose of the handle from running while it transfers (the
// files layer holds its handle's latch for both), so the descriptor cannot
// go in the middle of one. Null for a handle that names no open file.
//
// They report as the system calls do: the count transferred, or -1 with
// errno set, which HostTransferError, called before anything else can
// change errno, turns into HostRead's and HostWrite's error (a file closed
// or never open is EBADF, a handle without the access EACCES). Each ends in
// the system call itself, so that no frame of the host layer is left to
// return through after it: each such frame measured a good part of the
// margin of a cached 4 KiB read (docs/PERFORMANCE.md, fourth round).
using HostFilePin = std::shared_ptr<void>;
HostFilePin HostPinFile(HostHandle handle);
int64_t HostPreadPinned(const HostFilePin& file, void* buffer, uint32_t position, uint32_t count);
int64_t HostPwritePinned(const HostFilePin& file, const void* buffer, uint32_t position,
                         uint32_t count);
uint32_t HostTransferError();

// Stores the low 32 bits of the file's size; 0 on failure.
uint32_t HostGetSize(HostHandle handle, uint32_t* sizeOut);

// One state of an open file as the file system reports it: which file, its
// size, and its last modification and change times in nanoseconds. Any
// write to the file by anyone, through any descriptor, changes the size or
// the times, provided the file system keeps times finer than the interval
// between two stamps (on Linux 6.13 and later ext4, xfs, btrfs and tmpfs
// give a change made after a stamp a time that differs from it; older
// kernels and other file systems may keep one time for writes within a
// clock tick, and then only a change of size is certain to show). The price
// of that guarantee: once a stamp has read the times, the next write to the
// file updates them, which for a durable write is one more inode update.
struct HostStamp {
  uint64_t device;
  uint64_t inode;
  uint64_t size;
  int64_t modifiedNs;
  int64_t changedNs;
};

inline bool operator==(const HostStamp& a, const HostStamp& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modifiedNs == b.modifiedNs && a.changedNs == b.changedNs;
}

// Stores the file's stamp, from one OS call (the "fstat" entry). Failure
// stores a stamp of zeros.
uint32_t HostGetStamp(HostHandle handle, HostStamp* stampOut);

// Sets the file's last write and last access times (FILETIME, 100 ns units
// since 1601; 0 leaves that time as it is). Failure changes neither.
uint32_t HostSetTimes(HostHandle handle, uint64_t lastWrite, uint64_t lastAccess);

// Cuts or extends the file to size bytes (an extension reads as zeros).
// Needs a handle with write access (else 5).
uint32_t HostSetSize(HostHandle handle, uint32_t size);

// Whether the open file still has a name in some folder (a link count above
// 0): false once every name of it has been removed.
uint32_t HostIsLinked(HostHandle handle, bool* linkedOut);

// Marks the open file as held exclusively by this process until HostClose:
// takes an open-file-description write lock over the whole file without
// waiting (ERROR_SHARING_VIOLATION, 32, when another process holds one), and
// from then on HostOpen, DosRename and DosDelete of the same file by any name
// fail with 32 in this process. The mounted store file is held this way.
uint32_t HostLockExclusive(HostHandle handle);

// Whether the hold HostLockExclusive took is still this process's. A file
// system can let a hold go without telling its holder (a cluster's server
// that gave this machine up, then granted the lock to another), so the
// holder proves it before it writes: a second open description of the file
// must be refused the same lock, and the holder's own description must meet
// no other's (nor be called bad, EBADFD, as a cluster's client that lost
// its locks calls it). Unless proveNow, a proof stands for the interval
// below, within which the answer costs no OS call. Once fallen, a hold
// stays fallen (*standsOut false, no call), and the file's reads and
// stamps go through the proof's description from then on, which such a file
// system has no reason to refuse. A file never held has nothing
// to lose and stands. An OS call that fails leaves the hold unproven: its
// error is returned and the next call proves again.
uint32_t HostHoldStands(HostHandle handle, bool proveNow, bool* standsOut);

// Sets how long a proof stands, for every held file (100 ms unless set; 0
// proves at every HostHoldStands), and returns the interval it replaces.
uint32_t HostHoldProofInterval(uint32_t milliseconds);

// Writes a line to the process's standard error: how the library reports a
// condition no caller asked about.
void HostWriteError(const char* line);

// ---- Searches --------------------------------------------------------------

// Starts a search of the directory named by pattern's parent; pattern's last
// component may hold wildcards, matched without regard to case: "*" any run
// of characters (dots included), "?" any one character, and a trailing ".*"
// also matches names without a dot there ("*.*" matches all).
// attributes filters: an entry with hidden 0x02, system 0x04 or directory
// 0x10 is listed only when that bit is also in attributes; read-only and
// archive never keep an entry out. "." and ".." and names holding "\" are
// never listed. Entries come in the directory's own order, described with
// lstat (times as FILETIME, size the low 32 bits, name at most 259 bytes).
// Success fills info, stores the search handle and returns 0. Failure writes
// neither: ERROR_PATH_NOT_FOUND (3) for a missing directory,
// ERROR_NO_MORE_FILES (18) when nothing matches. The search holds one open
// directory stream until HostFindClose.
uint32_t HostFindFirst(const char* pattern, uint32_t attributes, EntryInfo* info,
                       HostHandle* findHandleOut);

// A caller's say over the entries a search would describe: pass(context,
// name) is asked for each matching entry that its listing tells is not a
// directory, before any call of the host for it, and true passes over the
// entry as if it did not match (no statx, no attribute read, and so no
// failure of either). An entry of unknown type is described all the same.
// For a search that keeps only what the caller can judge by name.
struct HostFindPass {
  bool (*pass)(void* context, const char* name);
  void* context;
};

// Fills info with the next matching entry; ERROR_NO_MORE_FILES (18) after the
// last, leaving info as it was. pass, when given, passes over entries.
uint32_t HostFindNext(HostHandle findHandle, EntryInfo* info, const HostFindPass* pass = nullptr);

uint32_t HostFindClose(HostHandle findHandle);

// ---- Name services ---------------------------------------------------------
// Each runs under the global DOS-call lock (DosCallLock).

// 0 for an existing directory; ERROR_PATH_NOT_FOUND (3) for an existing name
// that is not a directory; the lookup's error (2 or 3) for a missing name.
uint32_t DosIsDirectory(const char* path);

// Creates one directory with the spelling given for its last component.
// ERROR_ALREADY_EXISTS (183) when the name exists.
uint32_t DosMakeDirectory(const char* path);

// Removes an empty directory: ERROR_DIR_NOT_EMPTY (145) when it holds
// anything, ERROR_ACCESS_DENIED (5) when it is read-only,
// ERROR_PATH_NOT_FOUND (3) when the name is not a directory.
uint32_t DosRemoveDirectory(const char* path);

// Renames or moves a file or directory within a drive. Fails with
// ERROR_ALREADY_EXISTS (183) when the new name exists (unless it is the same
// name in other letter case), ERROR_PATH_NOT_FOUND (3) when a directory of
// the new path is missing, ERROR_NOT_SAME_DEVICE (17) across file systems.
// Read-only files and directories may be renamed.
uint32_t DosRename(const char* oldPath, const char* newPath);

// Erases one file, no wildcards. A directory or a read-only file gives
// ERROR_ACCESS_DENIED (5). A symbolic link is removed, never its target.
uint32_t DosDelete(const char* path);

// op 0 reads the DOS attributes into the low 16 bits of *attributesInOut
// (upper 16 bits kept as the caller set them); op 1 stores bits 0x27 of it
// (0x10 and the rest are ignored) and leaves *attributesInOut as it was. A
// symbolic link has none of its own: it reads 0 and takes only 0 (else 5).
// Other ops: ERROR_INVALID_FUNCTION (1).
uint32_t DosAttributes(const char* path, uint32_t op, uint32_t* attributesInOut);

// Total and free space, in 1024-byte units each clamped to 0xFFFFFFFF, of the
// file system holding drive driveIndex (0 = A:). An unmapped drive gives 0
// and 0. Takes no lock.
void DosDiskFree(uint32_t driveIndex, uint32_t* totalOut, uint32_t* freeOut);

// The global DOS-call lock, created at the first call (thread-safe).
LockHandle DosCallLock();

// ---- Volume roots -----------------------------------------------------------
// A root is a folder held open (O_PATH | O_DIRECTORY) from a volume's mount
// to its last unmount. The routines below take a path relative to it, its
// components separated by "\" or "/"; a ".." component or one holding ":"
// gives ERROR_ACCESS_DENIED (5) and touches nothing. Each behaves as the
// routine of the same name without "In" on the whole host path, except for
// links (see the head of this file), and reaches nothing outside the
// root's folder whatever the folder holds or how it changes meanwhile.

// A root handle: 0 for none.
using HostRoot = uint32_t;

// Opens the folder that host path folder names, resolved as the kernel does
// (links followed, each component found without regard to case). Stores the
// root, or 0 on failure: ERROR_PATH_NOT_FOUND (3) when it is missing or not
// a directory.
uint32_t HostRootOpen(const char* folder, HostRoot* rootOut);

// Lets the root go; calls running on it finish on its descriptor.
uint32_t HostRootClose(HostRoot root);

uint32_t HostOpenIn(HostRoot root, const char* relative, uint32_t mode, uint32_t action,
                    uint32_t attributes, HostHandle* handleOut, uint32_t* actionTakenOut);
// pattern: the relative directory, then the last component with wildcards.
uint32_t HostFindFirstIn(HostRoot root, const char* pattern, uint32_t attributes,
                         EntryInfo* info, HostHandle* findHandleOut,
                         const HostFindPass* pass = nullptr);
// Under the DOS-call lock, as the routines without "In". A link is not a
// directory (3). The root's own folder (an empty path) cannot be renamed,
// deleted or removed (5).
uint32_t DosIsDirectoryIn(HostRoot root, const char* relative);
uint32_t DosMakeDirectoryIn(HostRoot root, const char* relative);
uint32_t DosRemoveDirectoryIn(HostRoot root, const char* relative);
// Never replaces an existing name. Where the file system refuses
// RENAME_NOREPLACE (EINVAL, as some FUSE file systems do), a file is
// renamed by link and unlink, which the kernel refuses atomically when the
// new name exists; a directory, or a file on a file system without hard
// links, by a check that the new name is free and a plain rename. That
// check and rename are one step for this process's callers, which hold the
// volume's lock, but another process that makes the new name between them
// has its entry replaced. A new name that is the old file itself (the same
// device and inode, as on a case-insensitive host folder) changes only the
// spelling; but one that is a second link of the old file, an entry of its
// own (as a link + unlink cut short leaves it), finishes the move: the old
// name is unlinked. A plain rename succeeds only when the old name is gone
// after it (ERROR_ALREADY_EXISTS, 183, otherwise), since between two links of
// one file it moves nothing.
uint32_t DosRenameIn(HostRoot root, const char* oldRelative, const char* newRelative);
uint32_t DosDeleteIn(HostRoot root, const char* relative);
// On a link, op 0 reads 0 and op 1 gives ERROR_ACCESS_DENIED (5).
uint32_t DosAttributesIn(HostRoot root, const char* relative, uint32_t op,
                         uint32_t* attributesInOut);
// Whether the name is a symbolic link: 0 and *isLink, or the lookup's error.
uint32_t DosIsLinkIn(HostRoot root, const char* relative, bool* isLink);

// ---- Memory and locks ------------------------------------------------------

// A block of size bytes, not cleared, or nullptr when none is available.
// Never throws.
void* MemAlloc(size_t size);
void MemFree(void* block);

// Re-entrant mutexes: the holder may enter again; each enter is matched by
// one leave. LockCreate returns 0 when no lock can be made. Entering or
// leaving a destroyed lock is harmless (no memory is freed under a waiter).
LockHandle LockCreate();
void LockDestroy(LockHandle lock);
void LockEnter(LockHandle lock);
void LockLeave(LockHandle lock);

// ---- Tree removal ----------------------------------------------------------
// (tree_removal.cc)

// Removes the folder hostPath names and everything below it. The folder is
// found once: the directories above it as the kernel resolves them, its own
// name as typed or without case, never through a link (a link, a file or a
// missing name there gives ERROR_PATH_NOT_FOUND, 3). Below it the walk goes
// by directory descriptors: each folder is opened from its parent's
// descriptor without following a link, each entry is judged where it lies
// (a link is an entry, never a way through) and removed relative to its
// parent. An entry swapped for a link or a file while the walk runs is then
// removed as what it has become; an entry on another file system or mount
// is never entered. Files are unlinked as they are, their attributes
// untouched; a folder of the caller's that lacks its owner write bit (the
// read-only mark where there are no extended attributes) gets it back just
// before it is emptied.
//
// storeName, when not null, names the store file of a volume folder (matched
// without case, of any length): the folder must hold one, and the folder's
// own stores are removed last, once nothing else is left, so that a removal
// that fails midway leaves a volume that mounts with its extra bits. While
// the removal runs, the folder's stores carry a read lock, so no mount can
// begin; a mount that comes between the last store's removal and the
// folder's finds no store, makes a new one in the emptied folder, and the
// removal ends with ERROR_DIR_NOT_EMPTY (145). Stores of nested volumes are
// not locked: a mount that begins in one after the survey is not held off.
//
// Before anything is removed the whole tree is surveyed, and the removal is
// refused, with nothing changed, when it could not finish, in this order:
//  - ERROR_ACCESS_DENIED (5): the folder is a drive's own directory (of any
//    mapped drive) or a mount point;
//  - ERROR_FILE_NOT_FOUND (2): storeName is given and the folder holds no
//    plain file of that name;
//  - the first of these met in the walk:
//    ERROR_DIR_NOT_EMPTY (145): a name beginning with ".", which the walk
//      keeps;
//    ERROR_SHARING_VIOLATION (32): a file of storeName's name anywhere in
//      the tree that a mount holds, in this process (HostLockExclusive) or
//      in another (any open-file-description lock on it);
//    ERROR_ACCESS_DENIED (5): an entry on another file system or mount, an
//      immutable or append-only entry, a folder the caller can neither write
//      nor make writable (the folder's parent included), or an entry of
//      someone else's in someone else's sticky folder;
//    the host's error when an entry cannot be read or judged.
// A failure during the removal itself (the tree changed after the survey,
// the host refused) stops it there with the host's error; what was removed
// stays removed.
uint32_t HostRemoveTree(const char* hostPath, const char* storeName);

}  // namespace quorvel

#endif  // QUORVEL_HOST_HOST_H
