// The temporary of put: made beside its target, erased through the recycle
// folder when it does not take the target's place.
#include "cli/put_temporary.h"

#include <cstdio>
#include <random>

#include "cli/volume_paths.h"

namespace quorvel::cli {

uint32_t PutTemporary::Create(const std::string& target, File* file) {
  std::string folder = InRecycle(target) ? "" : ParentPath(target);
  std::random_device random;
  uint32_t error = ERROR_FILE_EXISTS;
  // Another put's temporary may hold a name; a fresh one is drawn then.
  for (int attempt = 0; attempt < 4 && error == ERROR_FILE_EXISTS; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "quorvel-put-%08x.tmp", static_cast<unsigned>(random()));
    path_ = JoinPath(folder, name);
    Result<File> opened = volume_.open(
        path_,
        {.access = Access::write, .action = Action::createNew, .attributes = Attributes::archive});
    error = ErrorNumber(opened.error());
    if (opened) *file = *std::move(opened);
  }
  if (error != 0) path_.clear();
  return error;
}

void PutTemporary::RemoveAfterFailure(Batch& batch) {
  if (uint32_t error = Remove()) {
    batch.Fail(path_, error,
               "the unfinished copy stays in the volume; remove it with quorvel rm, then "
               "quorvel purge");
  }
  path_.clear();
}

uint32_t PutTemporary::Remove() {
  if (path_.empty()) return 0;
  uint32_t error = Erase(path_);
  // What blocks the recycle path of its folder (a recycled file where a
  // folder would be) may have failed the put too; from the volume's top
  // the recycle path is another.
  std::string top = BaseName(path_);
  if (error != 0 && top != path_ && !volume_.rename(path_, top)) {
    path_ = top;
    error = Erase(path_);
  }
  if (error == 0) path_.clear();
  return error;
}

uint32_t PutTemporary::Erase(const std::string& path) {
  uint32_t error = ErrorNumber(volume_.remove(path));
  if (error != 0) return error;
  // Moved into the recycle folder, or erased at once where it could not go.
  std::string recycled = IntoRecycle(path);
  error = ErrorNumber(volume_.remove(recycled));
  if (error == ERROR_FILE_NOT_FOUND) return 0;
  if (error != 0) path_ = recycled;
  return error;
}

bool PlaceCopy(Batch& batch, PutTemporary& temporary, const PutTarget& target,
               const Refusal& refusal) {
  Volume& volume = refusal.volume;
  uint32_t error = 0;
  if (target.replacing && (error = ErrorNumber(volume.remove(target.path))) != 0) {
    batch.Fail(target.path, error, Hint(batch.session(), error, refusal));
    temporary.RemoveAfterFailure(batch);
    return false;
  }
  error = ErrorNumber(volume.rename(temporary.path(), target.path));
  if (error != 0) {
    bool back = !target.replacing || !volume.rename(IntoRecycle(target.path), target.path);
    batch.Fail(target.path, error,
               back ? ""
                    : "the old file is in the recycle folder; bring it back with: "
                      "quorvel restore " +
                          refusal.folder + " " + SlashPath(target.path));
    temporary.RemoveAfterFailure(batch);
    return false;
  }
  temporary.Placed();
  if (target.attributes != Attributes::archive &&
      (error = ErrorNumber(volume.setAttributes(target.path, target.attributes))) != 0) {
    batch.Fail(target.path, error, "the new contents are in place, without their attributes");
    return false;
  }
  return true;
}

}  // namespace quorvel::cli
