// Drives C: and D: of this test program, each mapped to a fresh folder, with
// Z: kept on "/". The library reads QUORVEL_DRIVES once, at its first use,
// so a static initialiser makes the mapping before any test runs; a mapping
// already in the environment is kept in front of it.
#ifndef QUORVEL_TESTS_VOLUME_MAPPED_DRIVES_H
#define QUORVEL_TESTS_VOLUME_MAPPED_DRIVES_H

#include <stdlib.h>

#include <string>

#include "support/temp_dir.h"

namespace quorvel::test {

struct MappedDrives {
  TempDir c;
  TempDir d;

  MappedDrives() {
    std::string value = "Z=/;C=" + c.linux_path() + ";D=" + d.linux_path();
    const char* before = getenv("QUORVEL_DRIVES");
    if (before != nullptr && *before != '\0') value = std::string(before) + ";" + value;
    setenv("QUORVEL_DRIVES", value.c_str(), 1);
  }
};

inline MappedDrives mappedDrives;

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_VOLUME_MAPPED_DRIVES_H
