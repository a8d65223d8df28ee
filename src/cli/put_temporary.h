// The copy that put writes first, and how it takes its target's place:
// put replaces a file only once the new copy is whole, and a failed or
// stopped put leaves the volume as it was.
#ifndef QUORVEL_CLI_PUT_TEMPORARY_H
#define QUORVEL_CLI_PUT_TEMPORARY_H

#include <cstdint>
#include <string>

#include "cli/hints.h"
#include "cli/transfer_batch.h"
#include "quorvel/quorvel.hpp"

namespace quorvel::cli {

// The copy that put writes before it takes its target's place: in the
// target's folder, so that the last step is a rename within it, under a name
// of fixed length, so that it fits wherever the target does. Unless it was
// put in place, it is removed on leaving, by the only way the operations
// erase a file outside the recycle folder: moved there, then erased from
// there, which leaves the recycle space as it was.
class PutTemporary {
 public:
  explicit PutTemporary(Volume& volume) : volume_(volume) {}
  ~PutTemporary() { Remove(); }
  PutTemporary(const PutTemporary&) = delete;
  PutTemporary& operator=(const PutTemporary&) = delete;

  // Creates a new file beside target, open for writing in file, named
  // "quorvel-put-XXXXXXXX.tmp". Beside a target in the recycle folder it
  // would be erased as a recycled file, and taken off a recycle space that
  // never counted it, so it goes to the volume's top then.
  uint32_t Create(const std::string& target, File* file);

  // Removes the temporary (closed by then) after a failure; one that stays
  // is reported too.
  void RemoveAfterFailure(Batch& batch);

  // The temporary took the target's place: it stays.
  void Placed() { path_.clear(); }
  const std::string& path() const { return path_; }

 private:
  // 0 once the temporary is gone; else its error, and path_ where it stays.
  uint32_t Remove();
  uint32_t Erase(const std::string& path);

  Volume& volume_;
  std::string path_;
};

// The file that put writes, what it replaces, and the attributes it ends
// with.
struct PutTarget {
  std::string path;
  bool replacing = false;                       // a file is there now
  Attributes attributes = Attributes::archive;  // the old file's, when it replaces one
};

// Puts the whole copy in the temporary at the target's place: the old file
// goes to the recycle folder, where it can be restored, and the temporary
// takes its name and its attributes (the extra bit stays with the name). A
// refusal on the way leaves the old file at its place. False on a failure,
// which is reported.
bool PlaceCopy(Batch& batch, PutTemporary& temporary, const PutTarget& target,
               const Refusal& refusal);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_PUT_TEMPORARY_H
