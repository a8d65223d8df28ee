// Failure injection and OS call counting, for tests and benchmarks.
//
// Every OS call that the host layer makes goes through one table of entries,
// each named after the call it wraps ("open", "close", "pread", "pwrite",
// "fstat", "fstatat", "statx", "ftruncate", "fchmod", "fchmodat",
// "fgetxattr", "fsetxattr", "lgetxattr", "lsetxattr", "mkdirat", "unlinkat",
// "renameat2", "fdopendir", "readdir", "closedir", "statvfs", "fcntl",
// "getcwd", "fstatfs", "inotify_init1", "inotify_add_watch",
// "inotify_rm_watch", "read", and the two that are not system calls:
// "malloc" for MemAlloc and "mutex" for LockCreate). The list in
// host/os_calls.cc is the authority. A failed "close" or "closedir" has
// still released its descriptor, as on Linux.
//
// A test arms a fault: the Nth call (1-based, counted from arming, on any
// thread) of the named entry, or of any entry when the name is "*", fails
// with the given errno, which the host layer then maps like a real one; or,
// for "pread" and "pwrite", transfers shortBy fewer bytes than asked; or, for
// "fcntl", reports success without being made (a lock granted that the file
// system never gave: how a test stands in for a hold the file system let
// go of). One
// fault is armed at a time and fires once. Unarmed, the cost is one relaxed
// atomic load per call.
//
// Counting is per thread and always on: HostCallCount tells how many calls of
// an entry (or of all, "*") this thread has made since its last reset.
#ifndef QUORVEL_HOST_FAULTS_H
#define QUORVEL_HOST_FAULTS_H

#include <cstdint>

namespace quorvel {

// Arms a fault; an unknown name returns false and arms nothing.
bool HostFaultArm(const char* call, uint64_t nth, int error);
bool HostFaultArmShort(const char* call, uint64_t nth, uint32_t shortBy);
bool HostFaultArmPass(const char* call, uint64_t nth);

// Disarms any fault; returns whether the armed fault fired.
bool HostFaultClear();

// Whether the armed fault has fired (it stays armed-and-spent until cleared).
bool HostFaultFired();

// This thread's calls of an entry (or all, "*") since HostCallCountReset.
uint64_t HostCallCount(const char* call);
void HostCallCountReset();

}  // namespace quorvel

#endif  // QUORVEL_HOST_FAULTS_H
