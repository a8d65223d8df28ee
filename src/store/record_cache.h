// The record cache: a write-through copy of a mounted volume's store
// records in memory, so that a lookup walks the tree without one host read
// per level. Every write still goes to the file, at once and in the same
// order; only reads are served from memory, and only while the file is as
// the cache last saw it.
//
// Coherence. The mount holds the store file against every other opener of
// this system, but another process may still open and write it without
// asking. So the outermost store call of each operation compares the file's
// stamp (HostGetStamp: identity, size, modification and change times) with
// the one kept and drops every record when they differ; an operation that
// wrote takes the stamp again at its end, so that the volume's own writes
// are not taken for someone else's. An operation that makes many lookups
// (a search judging entry after entry) holds one store call across them, so
// that it pays for one check, not one per lookup. A write that another process makes
// while one of our operations is under way races that operation whether or
// not records are cached, and may go unseen; one made between two
// operations is seen by the next, as far as the file system's times tell
// writes apart (see HostStamp).
//
// Failures. A read that fails or comes short caches nothing. A write that
// fails, or stops short, leaves that record out of the cache, since the
// file's bytes are then unknown. Memory is never a reason to fail: a cache
// that cannot be allocated or grown leaves what it cannot hold to the file.
//
// The tree index (store_index.h) lives here too, under the same stamp: it
// is built from one reading of the whole file at the first lookup that wants
// it, is dropped with the records when the file changed behind the volume,
// and goes stale at any write that the index's own operation did not make
// (a failed write included), to be built again when next wanted.
//
// Memory. Records are held by index, from 0 up to a bound (about 4 MiB), in
// one block allocated at the first record kept and grown with the file.
// Records past the bound are always read from the file; the tree's upper
// levels, inserted first, have the low indexes.
//
// Contract: every call is made under the volume's lock (VolumeGuard), which
// serialises all store access to one volume; the cache takes no lock.
#ifndef QUORVEL_STORE_RECORD_CACHE_H
#define QUORVEL_STORE_RECORD_CACHE_H

#include <cstdint>

#include "store/store_file.h"
#include "store/store_index.h"
#include "volume/volume.h"

namespace quorvel {

struct RecordCache;

// Records the cache can hold at most.
constexpr uint32_t kRecordCacheLimit = (4u << 20) / (kStoreRecordSize + 1);

// Starts one store call on volume and returns the cache to use, or null to
// go to the file for everything. The outermost call (no other in progress)
// checks the stamp as above; it allocates the cache on the volume's first
// store use.
RecordCache* RecordCacheBegin(Volume* volume);

// Ends the call begun by the RecordCacheBegin that returned cache (nothing
// for null). The end of the outermost call takes the stamp again when a
// write was made.
void RecordCacheEnd(RecordCache* cache);

// Copies record index into record when the cache holds it.
bool RecordCacheGet(const RecordCache* cache, uint32_t index, StoreRecord* record);

// Keeps record as record index: what a whole read found or a whole write
// put there.
void RecordCachePut(RecordCache* cache, uint32_t index, const StoreRecord* record);

// Called before a write of record index is tried: the record leaves the
// cache until the write is known whole, and the stamp is taken again at
// the operation's end.
void RecordCacheWriting(RecordCache* cache, uint32_t index);

// Stores the tree index of the store through indexOut, building it now by
// reading the whole file when there is none; null when the operation must
// walk the file instead (no cache, a tree that is not whole or too big to
// index, memory, or a write already made in this operation). Returns 0, or
// the error of a read of the file, which the operation then returns as a
// walk would the error of its first read.
uint32_t RecordCacheIndex(RecordCache* cache, StoreIndex** indexOut);

// Marks the index stale: the file's tree may no longer be what it says.
void RecordCacheIndexStale(RecordCache* cache);

// Whether the writes from now on are the index's own operation's (true) or
// make the index stale (false, the default); returns the previous setting.
bool RecordCacheIndexWrites(RecordCache* cache, bool kept);

// For tests and benchmarks, process-wide: false makes every store call walk
// the file as if no index could be built (the default is true).
void RecordCacheIndexing(bool on);

// Frees the volume's cache, if any; the volume then has none. For the
// volume's retirement, under its lock.
void RecordCacheFree(Volume* volume);

// One store call's use of the cache, from construction to destruction.
class RecordCacheCall {
 public:
  explicit RecordCacheCall(Volume* volume) : cache_(RecordCacheBegin(volume)) {}
  ~RecordCacheCall() { RecordCacheEnd(cache_); }
  RecordCacheCall(const RecordCacheCall&) = delete;
  RecordCacheCall& operator=(const RecordCacheCall&) = delete;
  RecordCache* cache() const { return cache_; }

 private:
  RecordCache* cache_;
};

}  // namespace quorvel

#endif  // QUORVEL_STORE_RECORD_CACHE_H
