// Which connection issued each volume mount, open file and search, so that
// what a client leaves behind when it goes (by its choice, a crash or a
// kill) is closed and undone by the server, as the client would have done.
//
// Any connection may use any live handle: the registry is one for all the
// user's programs. Ownership only says whose end releases it. A handle
// closed through another connection is no longer anyone's; an unmount
// counts against the unmounting connection's own mounts of the volume
// first, and against another's only when it has none left.
//
// Everything recorded here comes from the server's own copies: the request
// words it copied out of the channel, the operation's result, and the call
// gate's copies of the out words, never from the client's memory.
#ifndef QUORVEL_DEVICE_SERVER_OWNERS_H
#define QUORVEL_DEVICE_SERVER_OWNERS_H

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "shell/call_gate.h"

namespace quorvel {

using OwnerId = uint64_t;

// What one connection holds.
struct Holdings {
  std::unordered_set<uint32_t> finds;
  std::unordered_set<uint32_t> files;
  std::unordered_map<uint32_t, uint32_t> mounts;  // volume -> times mounted
  bool empty() const { return finds.empty() && files.empty() && mounts.empty(); }
};

// A new owner, for a connection that has been let in.
OwnerId OwnerJoin();

// Records what the call-gate request words (count words, the slot first)
// of owner made or ended, given its result and the gate's out words. False
// when a handle it made cannot be recorded for want of memory: the caller
// must then undo what the request made (UndoRequest) before it answers.
bool OwnerNote(OwnerId owner, const uint32_t* words, uint32_t count, uint32_t result,
               const GateOutWords& out);

// Undoes what a request recorded by OwnerNote made: closes the file or
// search, or unmounts the volume once.
void UndoRequest(const uint32_t* words, uint32_t count, const GateOutWords& out);

// Forgets owner and hands back what it still held, for the caller to
// release with ReleaseHoldings. Empty holdings for an unknown owner.
Holdings OwnerLeave(OwnerId owner);

// Closes the searches and files and undoes the mounts, in that order (the
// files and searches of a volume go before its last unmount).
void ReleaseHoldings(const Holdings& holdings);

}  // namespace quorvel

#endif  // QUORVEL_DEVICE_SERVER_OWNERS_H
