/*
 * Quorvel extension operations: what a general file API needs beyond the 24
 * operations of the operation table (quorvel.h), which they leave exactly as
 * they are. They follow the same rules: each takes the volume's lock, keeps
 * to the volume's folder (no link inside it is followed), refuses changes on
 * a read-only volume with ERROR_WRITE_PROTECT (19), and returns the same
 * error numbers for the same causes. Thread-safe as the 24 are.
 *
 * In process they are reached through a second table, from service 1
 * (QuorvelGetExtensionTable), which has its own version. From other
 * processes (QuorvelIoControl, and the device client), through I/O-control
 * code 3, a second call gate with the rules of code 2: inBuffer holds the
 * extension slot index and the argument words, little-endian, address words
 * being offsets into the caller memory, the length exact. The words:
 *
 *   FolderCreate  volume, path                       (8 bytes)
 *   FolderRemove  volume, path                       (8 bytes)
 *   FolderList    volume, path, cookie (in and out), EntryInfo   (16 bytes)
 *   FileSetTimes  file, lastWrite low, lastWrite high,
 *                 lastAccess low, lastAccess high    (20 bytes)
 *   FileSetSize   file, size                         (8 bytes)
 */
#define QUORVEL_IOCTL_EXTENSION_GATE 3
#ifndef QUORVEL_EXTENSION_H
#define QUORVEL_EXTENSION_H

#include <stdint.h>

#include "quorvel/quorvel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QUORVEL_EXTENSION_VERSION 0x100u /* extension 1.00 */

typedef enum ExtensionSlot {
  EXTENSION_FOLDER_CREATE = 0,
  EXTENSION_FOLDER_REMOVE = 1,
  EXTENSION_FOLDER_LIST = 2,
  EXTENSION_FILE_SET_TIMES = 3,
  EXTENSION_FILE_SET_SIZE = 4,
  EXTENSION_COUNT = 5
} ExtensionSlot;

typedef struct ExtensionTable {
  /* Makes the folder path and every missing folder on the way to it. 0;
   * ERROR_ALREADY_EXISTS (183) when the name exists (a folder or a file);
   * ERROR_PATH_NOT_FOUND (3) when a name on the way is a file or a link. */
  uint32_t (*FolderCreate)(uint32_t volume, const char *path);

  /* Removes an empty folder. ERROR_DIR_NOT_EMPTY (145) when it holds
   * anything, hidden files included; ERROR_PATH_NOT_FOUND (3) when the name
   * is not a folder; ERROR_ACCESS_DENIED (5) for the volume's own folder,
   * for DELETED itself and for a folder marked read-only. */
  uint32_t (*FolderRemove)(uint32_t volume, const char *path);

  /* One entry of the folder path ("" for the volume's folder), folders
   * included, hidden and system ones too, with its name as stored (no
   * folder part) and its attributes without the extra bit. *cookie is 0 for
   * the first entry; each call stores the cookie of the next. Returns
   * ERROR_NO_MORE_FILES (18) after the last, leaving info as it was. The
   * store file is left out at the volume's folder. A cookie is a position in
   * the folder's listing: entries made or removed meanwhile may be missed
   * or seen twice, as with readdir. Listing a folder from the start to its
   * end costs one reading of it. */
  uint32_t (*FolderList)(uint32_t volume, const char *path, uint32_t *cookie, EntryInfo *info);

  /* Sets the file's last write and last access times (FILETIME; 0 leaves a
   * time as it is). */
  uint32_t (*FileSetTimes)(uint32_t file, uint64_t lastWrite, uint64_t lastAccess);

  /* Cuts or extends the file to size bytes; the position stays. Needs a
   * file opened for writing (else ERROR_ACCESS_DENIED, 5). */
  uint32_t (*FileSetSize)(uint32_t file, uint32_t size);
} ExtensionTable;

/* Service 1: stores the address of the extension table (the same on every
 * call) and returns QUORVEL_EXTENSION_VERSION. Thread-safe; never fails. */
QUORVEL_API uint32_t QuorvelGetExtensionTable(const ExtensionTable **table);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_EXTENSION_H */
