/*
 * Quorvel device client: the I/O-control entry point of a device server
 * (quorveld), reached from another process.
 *
 * A server holds the one registry of mounted volumes for all the processes
 * of its user. A QuorvelDevice is one open device handle on it: a connection
 * and a shared memory region that both processes map. The request bytes are
 * those of QuorvelIoControl in process; for I/O-control code 2 the address
 * words of a request are offsets into the region (offset 0 is the null
 * pointer), so paths, out values, EntryInfo and VolumeInfo records and the
 * data of FileRead and FileWrite are placed there by the caller.
 *
 * Ownership. Every volume mount, open file and search belongs to the device
 * whose request made it. While that device is open, its handles work through
 * any device of the server: all the user's programs share one registry, and
 * another device that names a handle (closes the file, seeks it, unmounts
 * the volume) acts on it as its owner would. When a device ends, by
 * QuorvelDeviceClose or because its process exits, crashes or is killed,
 * the server closes the device's searches and files and undoes its mounts,
 * as the program would have done, before it counts the connection as gone;
 * their handles are then invalid everywhere. A handle closed through
 * another device is nobody's any more; an unmount counts against the
 * unmounting device's own mounts of that volume first. A search writes into
 * the EntryInfo that its FindFirst named, in the region of the device that
 * made it, on every FindNext through any device, for as long as it lives.
 * I/O-control code -1, sent when a device ends, still does nothing itself.
 *
 * Handle values are drawn at random from the 32-bit values above 65,535
 * that are not in use, and a released value comes back only after about
 * 2^32 further handles: a stale, forged or off-by-one value names nothing.
 *
 * Thread safety: one QuorvelDevice may be used from several threads; its
 * calls are then answered one at a time. Nothing here raises a signal.
 */
#ifndef QUORVEL_DEVICE_H
#define QUORVEL_DEVICE_H

#include <stdint.h>

#include "quorvel/quorvel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The largest region a device may have, and the one it gets for 0. */
#define QUORVEL_DEVICE_MAX_MEMORY (1u << 30)
#define QUORVEL_DEVICE_DEFAULT_MEMORY ((1u << 20) + (64u << 10))

/* The largest input and output buffers of one request. */
#define QUORVEL_DEVICE_MAX_IN_BYTES 4096u
#define QUORVEL_DEVICE_MAX_OUT_BYTES 4096u

typedef struct QuorvelDevice QuorvelDevice;

/* Connects to the server listening at socketPath (NULL or "": the default,
 * $XDG_RUNTIME_DIR/quorvel/device.sock; with XDG_RUNTIME_DIR unset,
 * /run/user/UID/quorvel/device.sock when that folder exists and is this
 * user's, else /tmp/quorvel-UID/device.sock) with a fresh region of
 * memoryBytes (0: the default), zero-filled. On failure returns NULL and
 * stores the error number through error (when not NULL):
 *   ERROR_INVALID_PARAMETER    memoryBytes above QUORVEL_DEVICE_MAX_MEMORY,
 *                              or the server refused the hello (its region
 *                              or version)
 *   ERROR_FILENAME_EXCED_RANGE the path does not fit a socket address
 *   ERROR_FILE_NOT_FOUND       no server listens there
 *   ERROR_ACCESS_DENIED        the server belongs to another user (or the
 *                              socket, or the server, refused this user)
 *   ERROR_TOO_MANY_OPEN_FILES  the server is out of descriptors
 *   ERROR_NOT_ENOUGH_MEMORY    the region could not be made
 *   ERROR_GEN_FAILURE          the connection failed otherwise
 * QuorvelDeviceOpenErrorText puts each into words. */
QUORVEL_API QuorvelDevice *QuorvelDeviceOpen(const char *socketPath, uint32_t memoryBytes,
                                          uint32_t *error);

/* Sends one request and waits for its answer; returns the I/O-control result
 * and updates params->ecx and, where the call wrote it, the output buffer,
 * exactly as QuorvelIoControl does in process. params->callerMemory is
 * ignored: the device's region is the caller memory. Without sending:
 * ERROR_INVALID_PARAMETER for a null device or params, or inBytes or
 * outBytes above their maximum; ERROR_NOACCESS for a count with a null
 * buffer. Once the connection has broken (the server went away, or answered
 * out of turn), this and every later call return ERROR_GEN_FAILURE at once.
 * Slot 23 (FileGetSize) is refused by the gate here as in process
 * (ERROR_INVALID_FUNCTION); FileQueryInfo gives the size instead. */
QUORVEL_API uint32_t QuorvelDeviceIoControl(QuorvelDevice *device, DiocParams *params);

/* The client's view of the region, and its size through size (when not
 * NULL). The address word w of a request names byte base + w. The view
 * stays valid until QuorvelDeviceClose. The caller shares out the region
 * among its requests: a search keeps writing into its EntryInfo there until
 * FindClose. */
QUORVEL_API void *QuorvelDeviceMemory(QuorvelDevice *device, uint32_t *size);

/* Ends the connection (the server sends code -1 for it) and frees the device.
 * No call on it may be running or follow. NULL is ignored. */
QUORVEL_API void QuorvelDeviceClose(QuorvelDevice *device);

/* Why QuorvelDeviceOpen(socketPath, ...) failed with error, as one line for
 * the user without a newline, e.g. "the server at S belongs to another
 * user", "the server at S refused the connection: out of descriptors", "no
 * device server answers at S". Writes it NUL-terminated into text, cut to
 * bytes - 1 characters (nothing when text is NULL or bytes 0), and returns
 * its whole length. */
QUORVEL_API uint32_t QuorvelDeviceOpenErrorText(const char *socketPath, uint32_t error, char *text,
                                                uint32_t bytes);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUORVEL_DEVICE_H */
