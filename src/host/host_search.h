// Host searches kept by their owner instead of under a handle: the find
// operations hold one per open directory level, and each FindNext reaches
// it without a lookup. The entries come as the handle searches of host.h
// give them (the same filter, order and description), but described in
// place rather than copied into an EntryInfo, so that a caller that writes
// the entry under another name, or passes over it, copies nothing.
#ifndef QUORVEL_HOST_HOST_SEARCH_H
#define QUORVEL_HOST_HOST_SEARCH_H

#include <cstdint>

#include "host/host.h"

namespace quorvel {

struct HostSearch;

// One entry found: EntryInfo's fields, and its name where the search keeps
// it, good until the search's next call.
struct HostFound {
  uint32_t attributes;
  uint64_t lastWriteTime;
  uint64_t lastAccessTime;
  uint64_t creationTime;
  uint32_t size;
  const char* name;  // NUL-terminated; a Linux name has at most 255 bytes
  uint32_t length;   // of name
};

// HostFindFirstIn for an owner: the same results, with the search stored in
// *searchOut (null on failure) for HostSearchNext and HostSearchEnd.
uint32_t HostSearchStartIn(HostRoot root, const char* pattern, uint32_t attributes,
                           HostFound* found, HostSearch** searchOut, const HostFindPass* pass);

// HostFindNext for an owner. The owner serialises its calls on one search.
uint32_t HostSearchNext(HostSearch* search, HostFound* found, const HostFindPass* pass);

// Closes the search's directory and frees it; the result of the close.
uint32_t HostSearchEnd(HostSearch* search);

// The whole entry as the handle searches deliver it: the fields, the name
// and zeros after its NUL.
void HostFoundToEntry(const HostFound& found, EntryInfo* info);

}  // namespace quorvel

#endif  // QUORVEL_HOST_HOST_SEARCH_H
