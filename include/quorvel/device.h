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
 * What a request creates belongs to nobody: closing a device releases no
 * volume, file or search, and another device may go on using their handles.
 * A search keeps writing into the EntryInfo that its FindFirst named, in the
 * region of the device that made it, even after that device is closed.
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
 * $XDG_RUNTIME_DIR/quorvel/device.sock, or /tmp/quorvel-UID/device.sock when
 * XDG_RUNTIME_DIR is unset) with a fresh region of memoryBytes (0: the
 * default), zero-filled. On failure returns NULL and stores the error number
 * through error (when not NULL):
 *   ERROR_INVALID_PARAMETER    memoryBytes above QUORVEL_DEVICE_MAX_MEMORY,
 *                              or the server refused the region
 *   ERROR_FILENAME_EXCED_RANGE the path does not fit a socket address
 *   ERROR_FILE_NOT_FOUND       no server listens there
 *   ERROR_ACCESS_DENIED        the socket or the server refused this user
 *   ERROR_NOT_ENOUGH_MEMORY    the region could not be made
 *   ERROR_GEN_FAILURE          the connection failed otherwise */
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

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUORVEL_DEVICE_H */
