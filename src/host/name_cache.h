// The listings of directories, kept in memory and kept current, so that
// finding a name without regard to case in a folder, or making sure that no
// entry there folds like a new name, does not read the whole folder each
// time: the first such lookup in a folder reads it once, and later ones,
// found or missed, read nothing.
//
// A listing is taken once, right after an inotify watch is set on the
// directory, and every change that the kernel reports for the directory
// from then on (a name made, removed, or moved in or out, by any process) is
// applied to it before it answers again. The kernel queues the events of a
// change before the call that made it returns, so a lookup sees everything
// that any process finished before the lookup began, as a fresh reading of
// the directory would. A listing is dropped, and the directory read again
// next time, whenever the kernel cannot vouch for it: the event queue
// overflowed, the watch went (the directory was removed, its file system
// unmounted), or the directory itself was moved. Its rights (mode, owner,
// group) are compared with the caller's fresh stat at each lookup instead of
// being watched, since a watch for attribute changes would see every file
// transfer in the directory too; a change to its access list alone goes
// unseen.
// Only directories of local file systems are kept, where every change
// passes through this kernel. Every directory a name was looked up in
// without case is kept, whatever its size, as long as all the listings fit
// in 64 MiB (about 800,000 names of up to 15 bytes); beyond that, and when
// the kernel allows no more watches, those used least lately are dropped.
//
// Listings are found by the directory's device and inode, which the caller
// has just taken from the path, so a path that names another directory now
// finds no listing of the old one. A forked child starts with none.
#ifndef QUORVEL_HOST_NAME_CACHE_H
#define QUORVEL_HOST_NAME_CACHE_H

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>

namespace quorvel {

// What a listing says of one name: whether an entry of exactly its spelling
// exists, and how many entries fold like it (that one included).
struct NameMatches {
  bool exact = false;
  uint32_t folded = 0;
};

// Looks name[0, length) up in the listing of the directory that directory
// describes (as stat gave it just now). False when there is no listing to
// trust; the caller then reads the directory. When exactly one entry folds
// like the name, its spelling is written over the name. Thread-safe.
bool NameCacheLookup(const struct stat& directory, char* name, uint32_t length,
                     NameMatches* matches);

// What the listings say of a path below a kept directory.
enum class Respelled {
  kUnknown,      // a listing on the way is missing or cannot tell
  kFound,        // every component is there, spelled as found
  kLastMissing,  // the folders are there, spelled as found; no entry folds like the last name
  kUnlearned,    // a folder on the way was made or moved in since its parent was read
};

// The longest path NameCacheRespell takes.
constexpr uint32_t kLongestRespelled = 1024;

// Respells path[0, length), components joined by "/", below the directory
// (device, inode) from the kept listings alone, as looking each component
// up in turn would: its exact spelling when there is one, else the one
// entry that folds like it. Each folder on the way is found by the inode its
// parent's reading gave, so the answer is for the path as the listings know
// it: the caller opens the respelled path with no mount crossed, and walks
// it when that fails. *folder is the inode of the folder holding the last
// component, as the listings know it. path is unchanged for kUnknown and
// kUnlearned. Thread-safe.
Respelled NameCacheRespell(dev_t device, ino_t inode, char* path, uint32_t length,
                           ino_t* folder);

// What the kept listings, as the last reading of the event queue left
// them, guess of a path that NameCacheGuess is given.
enum class Guess {
  kNone,              // spelled as on disk, or the listings cannot tell
  kSpelledOtherwise,  // a component is there only in other letter case
  kLastMissing,       // the folders are there; nothing folds like the last name
};

// Guesses, without an OS call and without taking in the changes queued
// since the last lookup, what NameCacheRespell would say of path[0, length)
// below the directory (device, inode), from its first components up to
// `components` of them (kNone when those are spelled as on disk): for the
// caller to leave out an open of the path as given that would most likely
// fail. A name missing on the way is no guess (it may have been made
// since). Thread-safe.
Guess NameCacheGuess(dev_t device, ino_t inode, const char* path, uint32_t length,
                     uint32_t components);

// Whether the directory st describes (just now) has a listing taken with
// the rights it has now: for an answer of NameCacheRespell that no open can
// check, a name missing (the caller also checks that st is the folder the
// answer was about). Thread-safe.
bool NameCacheKeeps(const struct stat& directory);

// The count of changes the listings have taken in, for NameCacheLearn.
uint64_t NameCacheEpoch();

// Tells the listing of the directory (device, directory), if it has one,
// the inode of its entry spelled name[0, length), which the caller opened
// after reading the epoch; so NameCacheRespell can go on below it. False,
// telling nothing, when the listings have taken in a change since epoch:
// it may have been this name's. Thread-safe.
bool NameCacheLearn(dev_t device, ino_t directory, const char* name, uint32_t length,
                    ino_t inode, uint64_t epoch);

// Whether the directory may have a listing: any directory (the file system
// is judged once it is open, by NameCacheFill).
bool NameCacheWants(const struct stat& directory);

// Reads the directory stream dir, fresh from opening, to its end, taking
// its listing when the directory can be watched, and finds in it the first
// entry that folds like name[0, length), as a plain search of the stream
// would: 0 with its spelling written over the name, ERROR_FILE_NOT_FOUND, or
// the error of reading. False, reading nothing, when the directory cannot be
// kept; the caller then searches the stream itself.
bool NameCacheFill(DIR* dir, char* name, uint32_t length, uint32_t* result);

}  // namespace quorvel

#endif  // QUORVEL_HOST_NAME_CACHE_H
