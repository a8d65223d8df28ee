/*
 * Quorvel: a directory-backed private file store.
 *
 * This is the one public header of the library. A volume is an ordinary
 * folder turned into a file store with an API of its own: 24 operations in a
 * fixed slot order, reached in process through the operation table
 * (QuorvelGetFunctionTable) or, with the same request bytes, through the
 * I/O-control entry point (QuorvelIoControl) that the device server also
 * serves to other processes.
 *
 * Every operation returns a 32-bit error number (ERROR_SUCCESS = 0) and
 * delivers its other results through out pointers. Nothing throws.
 *
 * Volumes, open files and searches are handed out as 32-bit handle values
 * (0 = none) from one process-wide table; a released value is not issued again
 * for at least 2^24 further handles, so a stale, forged or wrong-kind handle
 * gets ERROR_INVALID_HANDLE.
 */
#ifndef QUORVEL_QUORVEL_H
#define QUORVEL_QUORVEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the library exports. Everything else in libquorvel.so is hidden. */
#if defined(__GNUC__)
#define QUORVEL_API __attribute__((visibility("default")))
#else
#define QUORVEL_API
#endif

/* The library's release (major.minor.patch), as (major << 16) |
 * (minor << 8) | patch in QUORVEL_VERSION. The major number is the one in
 * the shared library's name (libquorvel.so.1): it changes only when a
 * program built against an older release would no longer work. */
#define QUORVEL_VERSION_MAJOR 1
#define QUORVEL_VERSION_MINOR 0
#define QUORVEL_VERSION_PATCH 1
#define QUORVEL_VERSION \
  ((QUORVEL_VERSION_MAJOR << 16) | (QUORVEL_VERSION_MINOR << 8) | QUORVEL_VERSION_PATCH)

/* The QUORVEL_VERSION of the library this program runs with, which may be
 * newer than the header it was built with. Thread-safe; never fails. */
QUORVEL_API uint32_t QuorvelVersion(void);

#define QUORVEL_INTERFACE_VERSION 0x100u /* interface 1.00 */
#define QUORVEL_DEVICE_SIGNATURE 0x5152564Cu /* 'QRVL' */

/* Error numbers (the Win32 numbering). */
#define ERROR_SUCCESS 0u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_ACCESS 12u
#define ERROR_NOT_SAME_DEVICE 17u
#define ERROR_NO_MORE_FILES 18u
#define ERROR_WRITE_PROTECT 19u
#define ERROR_BAD_LENGTH 24u
#define ERROR_GEN_FAILURE 31u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_HANDLE_EOF 38u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_FILE_EXISTS 80u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_DISK_FULL 112u
#define ERROR_DIR_NOT_EMPTY 145u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_NOACCESS 998u
#define ERROR_FILE_CORRUPT 1392u

/* The name of an error number ("ERROR_FILE_NOT_FOUND") and a one-line message
 * ("the file does not exist"); both are static strings. An unknown number
 * gives "ERROR_UNKNOWN" and "unknown error". */
QUORVEL_API const char *QuorvelErrorName(uint32_t error);
QUORVEL_API const char *QuorvelErrorMessage(uint32_t error);

/* DOS attribute bits, and the extra bit kept by the attribute store. */
#define FILE_ATTRIBUTE_READONLY 0x01u
#define FILE_ATTRIBUTE_HIDDEN 0x02u
#define FILE_ATTRIBUTE_SYSTEM 0x04u
#define FILE_ATTRIBUTE_DIRECTORY 0x10u
#define FILE_ATTRIBUTE_ARCHIVE 0x20u
#define QUORVEL_ATTRIBUTE_EXTRA 0x80u

/* FileOpen mode and action values. */
#define OPEN_ACCESS_READONLY 0x0000u
#define OPEN_ACCESS_WRITEONLY 0x0001u
#define OPEN_ACCESS_READWRITE 0x0002u
#define OPEN_FLAGS_COMMIT 0x4000u
#define ACTION_OPENEXISTING 0x01u
#define ACTION_REPLACEEXISTING 0x02u
#define ACTION_CREATENEW 0x10u

/* FileSeek methods. */
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u

/* Slot numbers of the operation table. */
enum QuorvelSlot {
  SLOT_VOLUME_MOUNT = 0,
  SLOT_VOLUME_UNMOUNT = 1,
  SLOT_FILE_OPEN = 2,
  SLOT_FILE_CLOSE = 3,
  SLOT_FILE_SEEK = 4,
  SLOT_FILE_GET_POSITION = 5,
  SLOT_FILE_READ = 6,
  SLOT_FILE_WRITE = 7,
  SLOT_NAME_RENAME = 8,
  SLOT_NAME_DELETE = 9,
  SLOT_FIND_FIRST = 10,
  SLOT_FIND_NEXT = 11,
  SLOT_FIND_CLOSE = 12,
  SLOT_NAME_QUERY_INFO = 13,
  SLOT_FILE_QUERY_INFO = 14,
  SLOT_NAME_ATTRIBUTES = 15,
  SLOT_PATH_NOOP = 16,
  SLOT_STUB_UNSUPPORTED = 17,
  SLOT_STUB_ZERO = 18,
  SLOT_STUB_OK = 19,
  SLOT_VOLUME_QUERY_INFO = 20,
  SLOT_VOLUME_CREATE = 21,
  SLOT_VOLUME_DESTROY = 22,
  SLOT_FILE_GET_SIZE = 23,
  SLOT_COUNT = 24
};

#pragma pack(push, 1)

/* One file as searches and queries describe it. 292 bytes, little-endian,
 * no padding: the 64-bit times are at unaligned offsets.
 *
 *   offset  size  field
 *        0     4  attributes      DOS attributes; 0x80 = the extra bit
 *        4     8  lastWriteTime   FILETIME (100 ns units since 1601-01-01 UTC)
 *       12     8  lastAccessTime  FILETIME
 *       20     8  creationTime    FILETIME
 *       28     4  size            low 32 bits of the size in bytes
 *       32   260  name            NUL-terminated; the volume-relative path
 *                                 when delivered by a search
 */
typedef struct EntryInfo {
  uint32_t attributes;
  uint64_t lastWriteTime;
  uint64_t lastAccessTime;
  uint64_t creationTime;
  uint32_t size;
  char name[260];
} EntryInfo;

/* A mounted volume described by VolumeQueryInfo. 292 bytes, little-endian.
 * The caller sets size to the size of its record (at least 292) before the
 * call; the call sets it to 292.
 *
 *   offset  size  field
 *        0     4  size        in: caller's record size; out: 292
 *        4     4  version     1
 *        8     4  refCount    mount count of the volume
 *       12     4  reserved1   0, or QUORVEL_VOLUME_READ_ONLY for a volume mounted
 *                               read-only
 *       16     4  reserved2   0xFFFFFFFF
 *       20     4  totalKb     size of the drive, 1024-byte units
 *       24     4  freeKb      free space of the drive, 1024-byte units
 *       28     4  deletedKb   space held by the recycle folder DELETED
 *       32   260  root        host path of the volume folder, NUL-terminated
 */
/* A volume whose store or medium cannot be written (a read-only file system,
 * a folder or store without write permission) mounts read-only: reads,
 * searches, queries and attribute reads work, every change gives
 * ERROR_WRITE_PROTECT (19) and touches nothing, and several processes may
 * mount it at once. VolumeQueryInfo tells it by this bit of reserved1. */
#define QUORVEL_VOLUME_READ_ONLY 0x1u

typedef struct VolumeInfo {
  uint32_t size;
  uint32_t version;
  uint32_t refCount;
  uint32_t reserved1;
  uint32_t reserved2;
  uint32_t totalKb;
  uint32_t freeKb;
  uint32_t deletedKb;
  char root[260];
} VolumeInfo;

#pragma pack(pop)

/* The operation table, in slot order. Handles are 32-bit values (0 = none);
 * paths are NUL-terminated byte strings; "unused" arguments are not read.
 *
 * What every operation shares:
 *  - A relative path names a file inside the volume ("DOCS\\A.TXT"; "/"
 *    separates too; letter case is matched as the folder's names have it,
 *    then without case). A ".." component gives ERROR_ACCESS_DENIED, and no
 *    operation follows a symbolic link out of the volume (ERROR_ACCESS_DENIED
 *    for a link in the way). A joined host path of 260 bytes or more gives
 *    ERROR_FILE_NOT_FOUND.
 *  - A handle that is 0, released, or of another kind gives
 *    ERROR_INVALID_HANDLE and changes nothing.
 *  - On a read-only volume (QUORVEL_VOLUME_READ_ONLY) every change gives
 *    ERROR_WRITE_PROTECT and touches nothing.
 *  - Host failures arrive as their nearest number: ERROR_ACCESS_DENIED
 *    (permissions), ERROR_DISK_FULL (no space or quota),
 *    ERROR_SHARING_VIOLATION (busy), ERROR_WRITE_PROTECT (read-only file
 *    system), ERROR_GEN_FAILURE for anything without a closer number.
 *  - Thread safety: every operation may be called from any thread, at any
 *    time, on any handle; the operations of one volume take its lock in
 *    turn, so each is whole. A file's position is one per handle: threads
 *    sharing a file handle order their seeks and transfers themselves.
 *  - Callers close a volume's files and searches before its last unmount;
 *    after it they can only be closed. */
typedef struct FunctionTable {
  /* Mounts the volume folder at a host path ("Z:\\srv\\vol") and stores
   * its handle. Mounting a mounted folder again shares its record and adds one to
   * its mount count; each handle is unmounted once. A folder without a store
   * gets an empty one. Errors: ERROR_PATH_NOT_FOUND (no such folder),
   * ERROR_FILE_NOT_FOUND (a path of 260 bytes or more, or one too long for its
   * store's path), ERROR_SHARING_VIOLATION (another process has the volume
   * mounted for writing: share it through quorveld), ERROR_NOT_ENOUGH_MEMORY, a
   * host error opening the store. Nothing is stored on failure. */
  uint32_t (*VolumeMount)(const char *folder, uint32_t unused, uint32_t *volumeOut);
  /* Gives back one mount; the last one closes the store and frees the
   * record. ERROR_INVALID_HANDLE for anything but a mounted volume's handle. */
  uint32_t (*VolumeUnmount)(uint32_t volume);
  /* Opens path in the volume and stores the file's handle and the action
   * taken (1 opened, also for a file it created; 3 replaced). mode: an
   * OPEN_ACCESS_* value, OPEN_FLAGS_COMMIT (every write reaches the disk before
   * it returns), other bits (the DOS sharing bits 0x70) passed on unused.
   * action: ACTION_OPENEXISTING, ACTION_REPLACEEXISTING (truncate),
   * ACTION_CREATENEW, or CREATENEW with one of the other two. attributes: the
   * DOS bits (masked with 0x7F) a created file gets. Missing directories above
   * a created file are made. Errors: ERROR_FILE_NOT_FOUND (missing, without
   * CREATENEW), ERROR_PATH_NOT_FOUND (a missing directory, without CREATENEW),
   * ERROR_FILE_EXISTS (present, CREATENEW alone), ERROR_ACCESS_DENIED (a
   * directory, a link, not a plain file, or write access or replacing on a
   * read-only file), ERROR_INVALID_ACCESS (access above 2),
   * ERROR_INVALID_PARAMETER (any other action), ERROR_SHARING_VIOLATION (the
   * volume's store file), ERROR_TOO_MANY_OPEN_FILES, ERROR_WRITE_PROTECT, host
   * errors. On failure the handle stored is 0. */
  uint32_t (*FileOpen)(uint32_t volume, const char *path, uint32_t mode, uint32_t action,
                       uint32_t attributes, uint32_t *fileOut, uint32_t *actionTakenOut);
  /* Closes the file and releases its handle. If the host refuses the
   * close, its error is returned and the handle stays open. */
  uint32_t (*FileClose)(uint32_t file);
  /* Sets the position to offset from the start (FILE_BEGIN), the current
   * position (FILE_CURRENT) or the end (FILE_END), wrapping in 32 bits; a
   * position past the end is allowed (a write there fills the gap with zeros).
   * Errors: ERROR_INVALID_FUNCTION (method above 2, position unchanged), the
   * host's error reading the size for FILE_END. */
  uint32_t (*FileSeek)(uint32_t file, int32_t offset, uint32_t method);
  /* Stores the current position. */
  uint32_t (*FileGetPosition)(uint32_t file, uint32_t *positionOut);
  /* Reads up to count bytes at the position into buffer, stores the count
   * read and advances the position by it; fewer than count (0 at the end) is
   * success. Errors: ERROR_ACCESS_DENIED (opened write-only), host errors (0
   * stored as the count). */
  uint32_t (*FileRead)(uint32_t file, void *buffer, uint32_t count, uint32_t *doneOut);
  /* Writes count bytes from buffer at the position, stores the count
   * written and advances the position by it. Errors: ERROR_ACCESS_DENIED
   * (opened read-only), ERROR_DISK_FULL, host errors (0 stored as the count). */
  uint32_t (*FileWrite)(uint32_t file, const void *buffer, uint32_t count, uint32_t *doneOut);
  /* Renames oldPath to newPath inside the volume, making missing
   * directories above newPath; an existing newPath is not replaced. The extra
   * bit stays with the old name in the store. Errors: ERROR_FILE_NOT_FOUND
   * (no oldPath), ERROR_PATH_NOT_FOUND (newPath's directories cannot be
   * made), ERROR_ALREADY_EXISTS (newPath exists), ERROR_SHARING_VIOLATION (the
   * store file), ERROR_WRITE_PROTECT, host errors. */
  uint32_t (*NameRename)(uint32_t volume, const char *oldPath, const char *newPath);
  /* Moves the file at path to DELETED\\path (the recycle folder),
   * replacing an earlier copy there; a file already inside DELETED\\, or one
   * whose recycle path would not fit, is erased. The volume's deletedKb
   * follows. Errors: those of FileOpen for reading (ERROR_FILE_NOT_FOUND,
   * ERROR_ACCESS_DENIED for a directory), ERROR_WRITE_PROTECT, the host's
   * error when the move and the erasure both fail (the file then stays). */
  uint32_t (*NameDelete)(uint32_t volume, const char *path);
  /* Starts a search for the files matching pattern: its last component,
   * which may hold "*" and "?", is matched in the pattern's directory and in
   * every subdirectory whose own name matches it too, depth first.
   * Directories are never delivered. attributes: FILE_ATTRIBUTE_HIDDEN and
   * _SYSTEM add those files; QUORVEL_ATTRIBUTE_EXTRA delivers only files with
   * the extra bit set (each with 0x80 in its attributes; without it, 0x80 is
   * always clear). Stores the first file in info (name = its volume-relative
   * path) and the search's handle, which writes each later file into the same
   * info until FindClose: info must live that long. Errors: ERROR_NO_MORE_FILES
   * (nothing matches), ERROR_FILE_NOT_FOUND (the pattern, or a folder on the
   * way to the first file, too long to name), ERROR_PATH_NOT_FOUND (no such
   * directory), ERROR_ACCESS_DENIED (no memory for the search), host errors.
   * On failure the handle stored is 0 and info is undefined. */
  uint32_t (*FindFirst)(uint32_t volume, const char *pattern, uint32_t attributes,
                        EntryInfo *info, uint32_t *findOut);
  /* Writes the next file into the search's info. ERROR_NO_MORE_FILES at
   * the end; ERROR_FILE_NOT_FOUND for a subdirectory too deep to name; after
   * any error the search is good only for FindClose. */
  uint32_t (*FindNext)(uint32_t find);
  /* Ends the search and releases its handle. */
  uint32_t (*FindClose)(uint32_t find);
  /* Stores the entry of the file at path (hidden and system files
   * included; name = its volume-relative path). Errors: those of FindFirst
   * (ERROR_FILE_NOT_FOUND or ERROR_NO_MORE_FILES for no such file; a directory
   * is no file here). */
  uint32_t (*NameQueryInfo)(uint32_t volume, const char *path, EntryInfo *info);
  /* NameQueryInfo of the name the file was opened by, whatever that
   * name holds now. */
  uint32_t (*FileQueryInfo)(uint32_t file, EntryInfo *info);
  /* op 0 reads: stores the DOS attributes of path with the extra bit
   * (0x80) from the store. op 1 sets them from *attributesInOut: the DOS bits
   * on the file (read-only, hidden, system, archive), the extra bit in the
   * store. Errors: ERROR_FILE_NOT_FOUND, ERROR_NOT_SUPPORTED (the file system
   * cannot keep hidden, system or archive), ERROR_WRITE_PROTECT (a set),
   * the store's errors (ERROR_HANDLE_EOF for a store cut short,
   * ERROR_FILE_CORRUPT for one whose tree loops), host errors. A failed read
   * leaves the word unchanged; a set can change the file and then fail in the
   * store. */
  uint32_t (*NameAttributes)(uint32_t volume, const char *path, uint32_t op,
                             uint32_t *attributesInOut);
  /* Only checks path: 0 when it resolves inside the volume, otherwise the
   * path errors above. */
  uint32_t (*PathNoop)(uint32_t volume, const char *path, uint32_t unused1, uint32_t unused2);
  /* Stores 0 and returns ERROR_INVALID_FUNCTION. */
  uint32_t (*StubUnsupported)(uint32_t unused1, uint32_t unused2, uint32_t unused3,
                              uint32_t *valueOut);
  /* Stores 0 and returns 0. */
  uint32_t (*StubZero)(uint32_t unused, uint32_t *valueOut);
  /* Returns 0. */
  uint32_t (*StubOk)(uint32_t unused);
  /* Fills info (set info->size first; see VolumeInfo). Errors:
   * ERROR_BAD_LENGTH (size below 292; nothing written). An unknown drive gives
   * totalKb and freeKb 0 and still succeeds. */
  uint32_t (*VolumeQueryInfo)(uint32_t volume, VolumeInfo *info);
  /* Makes the folder and the directories above it, writes an empty store
   * and sets the folder's DOS read-only mark. On a folder that is a volume
   * already the store starts anew and every extra bit is lost: create only
   * missing folders. Errors: ERROR_SHARING_VIOLATION (mounted), the host's
   * error making a directory or the store. */
  uint32_t (*VolumeCreate)(const char *folder, uint32_t unused);
  /* Erases the folder and everything below it, depth first, stopping
   * at the first error. Errors: ERROR_PATH_NOT_FOUND or ERROR_FILE_NOT_FOUND
   * (no such folder), ERROR_SHARING_VIOLATION (mounted), the first host error. */
  uint32_t (*VolumeDestroy)(const char *folder);
  /* Stores the file's size (low 32 bits). In process only: I/O-control
   * code 2 refuses slot 23 with ERROR_INVALID_FUNCTION. */
  uint32_t (*FileGetSize)(uint32_t file, uint32_t *sizeOut);
} FunctionTable;

/* Service 0: stores the address of the operation table (the same on every
 * call) and returns QUORVEL_INTERFACE_VERSION. Thread-safe; never fails. */
QUORVEL_API uint32_t QuorvelGetFunctionTable(const FunctionTable **table);

/* The application memory that the address words of an I/O-control code 2
 * request point into: word w addresses base + w, and w = 0 is the null
 * pointer. Every address the operation uses must lie wholly inside
 * [base, base + size), or the request fails with ERROR_NOACCESS. */
typedef struct CallerMemory {
  void *base;
  uint32_t size;
} CallerMemory;

/* One I/O-control request.
 *
 * Codes: -1 (a device handle closed; result 0), 0 (a device handle opened;
 * QUORVEL_INTERFACE_VERSION in ecx, result 0), 1 (version query: with
 * outBytes >= 8 writes the interface version at byte 0 and
 * QUORVEL_DEVICE_SIGNATURE at byte 4 of outBuffer, else ERROR_BAD_LENGTH),
 * 2 (the call gate: inBuffer holds the slot index and the argument words, all
 * little-endian, address words being offsets into callerMemory), anything
 * else ERROR_INVALID_FUNCTION.
 *
 * The gate checks, in this order and before calling anything:
 * ERROR_BAD_LENGTH (fewer than 4 bytes), ERROR_INVALID_FUNCTION (slot 23,
 * FileGetSize, or above), ERROR_INVALID_PARAMETER (not exactly 4 bytes per
 * argument of the slot), ERROR_NOACCESS (an address word outside
 * callerMemory, or a record that would not fit there). Then it returns the
 * operation's own result, whose out values land in callerMemory; code 2
 * leaves outBuffer alone. A null params gives ERROR_INVALID_PARAMETER.
 *
 * Thread safety: any number of threads may be inside at once; the gate keeps
 * no state between requests. */
typedef struct DiocParams {
  int32_t ioControlCode;
  const void *inBuffer;
  uint32_t inBytes;
  void *outBuffer;
  uint32_t outBytes;
  const CallerMemory *callerMemory;
  uint32_t ecx;
} DiocParams;

QUORVEL_API uint32_t QuorvelIoControl(DiocParams *params);

/* Host paths. The library names folders by DOS-style host paths (a drive
 * letter, a colon, components separated by "\" or "/"). Drive letters map to
 * Linux directories: Z: is "/" unless QUORVEL_DRIVES overrides it
 * ("C=/srv/quorvel;D=/mnt/data"), read once at the first use of the library.
 *
 * QuorvelHostPathFromLinux turns a Linux path (absolute, or relative to the
 * current directory) into the host path on the drive whose directory is the
 * longest prefix of it; QuorvelLinuxPathFromHost goes the other way. Both
 * write a NUL-terminated string into out and return 0, or
 * ERROR_FILENAME_EXCED_RANGE when it does not fit in size bytes, or
 * ERROR_PATH_NOT_FOUND when no drive holds the path. Neither touches the
 * named file. */
QUORVEL_API uint32_t QuorvelHostPathFromLinux(const char *linuxPath, char *out, uint32_t size);
QUORVEL_API uint32_t QuorvelLinuxPathFromHost(const char *hostPath, char *out, uint32_t size);

#ifdef __cplusplus
} /* extern "C" */
#endif

#ifdef __cplusplus
static_assert(sizeof(EntryInfo) == 292, "EntryInfo is 292 bytes");
static_assert(offsetof(EntryInfo, attributes) == 0, "EntryInfo.attributes");
static_assert(offsetof(EntryInfo, lastWriteTime) == 4, "EntryInfo.lastWriteTime");
static_assert(offsetof(EntryInfo, lastAccessTime) == 12, "EntryInfo.lastAccessTime");
static_assert(offsetof(EntryInfo, creationTime) == 20, "EntryInfo.creationTime");
static_assert(offsetof(EntryInfo, size) == 28, "EntryInfo.size");
static_assert(offsetof(EntryInfo, name) == 32, "EntryInfo.name");
static_assert(sizeof(VolumeInfo) == 292, "VolumeInfo is 292 bytes");
static_assert(offsetof(VolumeInfo, version) == 4, "VolumeInfo.version");
static_assert(offsetof(VolumeInfo, refCount) == 8, "VolumeInfo.refCount");
static_assert(offsetof(VolumeInfo, reserved1) == 12, "VolumeInfo.reserved1");
static_assert(offsetof(VolumeInfo, reserved2) == 16, "VolumeInfo.reserved2");
static_assert(offsetof(VolumeInfo, totalKb) == 20, "VolumeInfo.totalKb");
static_assert(offsetof(VolumeInfo, freeKb) == 24, "VolumeInfo.freeKb");
static_assert(offsetof(VolumeInfo, deletedKb) == 28, "VolumeInfo.deletedKb");
static_assert(offsetof(VolumeInfo, root) == 32, "VolumeInfo.root");
static_assert(sizeof(FunctionTable) == SLOT_COUNT * sizeof(void *), "24 slots");
#else
_Static_assert(sizeof(EntryInfo) == 292, "EntryInfo is 292 bytes");
_Static_assert(sizeof(VolumeInfo) == 292, "VolumeInfo is 292 bytes");
#endif

#endif /* QUORVEL_QUORVEL_H */
