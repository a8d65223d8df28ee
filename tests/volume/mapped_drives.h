// Drives C: and D: of this test program, each mapped to a fresh folder, with
// Z: kept on "/". The library reads QUORVEL_DRIVES once, at its first use,
// so a static initialiser makes the mapping before any test runs; a mapping
// already in the environment is kept in front of it.
#ifndef QUORVEL_TESTS_VOLUME_MAPPED_DRIVES_H
#define QUORVEL_TESTS_VOLUME_MAPPED_DRIVES_H

#include <string>

#include "support/temp_dir.h"

namespace quorvel::test {

struct MappedDrives {
  TempDir c;
  TempDir d;

  MappedDrives() { MapTestDrives("Z=/;C=" + c.linux_path() + ";D=" + d.linux_path()); }
};

inline MappedDrives mappedDrives;

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_VOLUME_MAPPED_DRIVES_H
