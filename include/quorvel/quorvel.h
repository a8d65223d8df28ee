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
 * paths are NUL-terminated byte strings; "unused" arguments are not read. */
typedef struct FunctionTable {
  uint32_t (*VolumeMount)(const char *folder, uint32_t unused, uint32_t *volumeOut);
  uint32_t (*VolumeUnmount)(uint32_t volume);
  uint32_t (*FileOpen)(uint32_t volume, const char *path, uint32_t mode, uint32_t action,
                       uint32_t attributes, uint32_t *fileOut, uint32_t *actionTakenOut);
  uint32_t (*FileClose)(uint32_t file);
  uint32_t (*FileSeek)(uint32_t file, int32_t offset, uint32_t method);
  uint32_t (*FileGetPosition)(uint32_t file, uint32_t *positionOut);
  uint32_t (*FileRead)(uint32_t file, void *buffer, uint32_t count, uint32_t *doneOut);
  uint32_t (*FileWrite)(uint32_t file, const void *buffer, uint32_t count, uint32_t *doneOut);
  uint32_t (*NameRename)(uint32_t volume, const char *oldPath, const char *newPath);
  uint32_t (*NameDelete)(uint32_t volume, const char *path);
  uint32_t (*FindFirst)(uint32_t volume, const char *pattern, uint32_t attributes,
                        EntryInfo *info, uint32_t *findOut);
  uint32_t (*FindNext)(uint32_t find);
  uint32_t (*FindClose)(uint32_t find);
  uint32_t (*NameQueryInfo)(uint32_t volume, const char *path, EntryInfo *info);
  uint32_t (*FileQueryInfo)(uint32_t file, EntryInfo *info);
  uint32_t (*NameAttributes)(uint32_t volume, const char *path, uint32_t op,
                             uint32_t *attributesInOut);
  uint32_t (*PathNoop)(uint32_t volume, const char *path, uint32_t unused1, uint32_t unused2);
  uint32_t (*StubUnsupported)(uint32_t unused1, uint32_t unused2, uint32_t unused3,
                              uint32_t *valueOut);
  uint32_t (*StubZero)(uint32_t unused, uint32_t *valueOut);
  uint32_t (*StubOk)(uint32_t unused);
  uint32_t (*VolumeQueryInfo)(uint32_t volume, VolumeInfo *info);
  uint32_t (*VolumeCreate)(const char *folder, uint32_t unused);
  uint32_t (*VolumeDestroy)(const char *folder);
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
 * else ERROR_INVALID_FUNCTION. */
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
