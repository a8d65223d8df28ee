// A mounted temporary volume for the find tests, a walk that collects what a
// search delivers, and a depth-first reference listing built from the
// directories' own order.
#ifndef QUORVEL_TESTS_FIND_FIND_FIXTURE_H
#define QUORVEL_TESTS_FIND_FIND_FIXTURE_H

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "find/find_handle.h"
#include "support/temp_dir.h"
#include "text/strings.h"
#include "volume/folders.h"
#include "volume/registry.h"

namespace quorvel::test {

using Names = std::vector<std::string>;

// A new volume folder with its empty store, mounted for the length of a test.
struct MountedVolume {
  TempDir dir;
  uint32_t volume = 0;

  MountedVolume() {
    EXPECT_EQ(VolumeCreate(dir.host_path().c_str(), 0), 0u);
    EXPECT_EQ(VolumeMount(dir.host_path().c_str(), 0, &volume), 0u);
  }
  ~MountedVolume() {
    if (volume != 0) VolumeUnmount(volume);
  }

  // Creates a file (with its directories) or a directory below the folder.
  void File(const std::string& relative, const std::string& content = "x") const {
    MakeFile(dir.Linux(relative), content);
  }
  void Dir(const std::string& relative) const {
    std::filesystem::create_directories(dir.Linux(relative));
  }
};

// What one search delivered, and the result that ended it.
struct Walk {
  std::vector<std::string> names;
  std::vector<uint32_t> attributes;
  uint32_t end = 0;
};

// Runs a search to its end, checks that the ending result repeats and that
// the handle closes, and returns what it delivered.
inline Walk WalkAll(uint32_t volume, const char* pattern, uint32_t attributes) {
  Walk walk;
  EntryInfo info;
  uint32_t find = 0xDEADBEEF;
  uint32_t result = FindFirst(volume, pattern, attributes, &info, &find);
  if (result != 0) {
    EXPECT_EQ(find, 0u) << pattern;
    walk.end = result;
    return walk;
  }
  while (result == 0) {
    walk.names.push_back(info.name);
    walk.attributes.push_back(info.attributes);
    result = FindNext(find);
  }
  walk.end = result;
  EXPECT_EQ(FindNext(find), result) << pattern;
  EXPECT_EQ(FindClose(find), 0u) << pattern;
  return walk;
}

inline std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// The files below a volume folder, named as a "*.*" search of visible files
// names them, in the order a depth-first walk of the listings meets them:
// the reference for the order a search must deliver.
inline void DepthFirstFiles(const std::string& linuxDir, const std::string& relative,
                            std::vector<std::string>* out) {
  for (const std::string& name : ListInOrder(linuxDir)) {
    std::string path = linuxDir + "/" + name;
    std::string inVolume = relative.empty() ? name : relative + "\\" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (name[0] != '.') DepthFirstFiles(path, inVolume, out);
    } else if (StrICmp(inVolume.c_str(), "$XATTR") != 0) {
      out->push_back(inVolume);
    }
  }
}

// Creates a file in linuxDir under a name the directory lists before every
// one of entries, so that a test can rely on that order; returns its name.
inline std::string FileListedFirst(const std::string& linuxDir,
                                   const std::vector<std::string>& entries) {
  for (int i = 0; i < 500; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    WriteFile(linuxDir + "/" + name, "x");
    std::vector<std::string> order = ListInOrder(linuxDir);
    auto file = std::find(order.begin(), order.end(), name);
    bool first = std::all_of(entries.begin(), entries.end(), [&](const std::string& entry) {
      return file < std::find(order.begin(), order.end(), entry);
    });
    if (first) return name;
    std::filesystem::remove(linuxDir + "/" + name);
  }
  ADD_FAILURE() << "no name is listed first in " << linuxDir;
  return "";
}

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_FIND_FIND_FIXTURE_H
