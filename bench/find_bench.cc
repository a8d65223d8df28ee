// Enumeration: FindFirst and FindNext over a volume of 100,000 files in
// 1,000 folders, against plain recursive walks of the same tree in this
// program, one reading what a search must read of each entry (its listing,
// lstat and the user.DOSATTRIB attribute) and one reading the listing and
// lstat only.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "bench_support.h"

namespace quorvel::bench {
namespace {

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;

std::string treeRoot;
uint32_t treeVolume = 0;

void MakeTree(const std::string& root) {
  char path[512];
  for (int d = 0; d < kFolders; ++d) {
    std::snprintf(path, sizeof path, "%s/d%03d", root.c_str(), d);
    if (mkdir(path, 0755) != 0) Fail("cannot make a folder");
    for (int f = 0; f < kFilesPerFolder; ++f) {
      std::snprintf(path, sizeof path, "%s/d%03d/file%02d.txt", root.c_str(), d, f);
      int fd = open(path, O_CREAT | O_WRONLY, 0644);
      if (fd < 0 || write(fd, "data", 4) != 4) Fail("cannot make a file");
      close(fd);
    }
  }
}

// A plain recursive walk below path (a buffer of 4096 bytes holding length
// bytes): every entry listed, described with lstat and, when attributes is
// set, its user.DOSATTRIB read, as a search does. Returns the files seen.
uint64_t Walk(char* path, size_t length, bool attributes) {
  DIR* dir = opendir(path);
  if (dir == nullptr) Fail(std::string("cannot list ") + path);
  uint64_t files = 0;
  path[length] = '/';
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    struct stat st;
    if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    size_t nameLength = std::strlen(name);
    std::memcpy(path + length + 1, name, nameLength + 1);
    if (attributes) {
      char value[256];
      lgetxattr(path, "user.DOSATTRIB", value, sizeof value);
    }
    if (S_ISDIR(st.st_mode)) {
      files += Walk(path, length + 1 + nameLength, attributes);
    } else {
      ++files;
    }
  }
  path[length] = '\0';
  closedir(dir);
  return files;
}

uint64_t WalkTree(bool attributes) {
  char path[4096];
  std::memcpy(path, treeRoot.c_str(), treeRoot.size() + 1);
  return Walk(path, treeRoot.size(), attributes);
}

// One timed pass of pass(), which must see every file of the tree.
template <class Pass>
void Timed(benchmark::State& state, Pass pass) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    uint64_t files = pass();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (files < uint64_t{kFolders} * kFilesPerFolder) Fail("a pass missed files");
  }
  state.counters["files"] = kFolders * kFilesPerFolder;
}

}  // namespace
}  // namespace quorvel::bench

int main(int argc, char** argv) {
  using namespace quorvel::bench;
  Scratch scratch;
  treeRoot = scratch.path() + "/tree";
  treeVolume = MountNewVolume(treeRoot);
  MakeTree(treeRoot);
  WalkTree(true);  // the tree's inodes and attributes are cached from here on

  RegisterAlternating(
      {{"search", [](benchmark::State& s) { Timed(s, [] { return SearchVolume(treeVolume, 0); }); }, true},
       {"walk_attributes", [](benchmark::State& s) { Timed(s, [] { return WalkTree(true); }); }, true},
       {"walk_lstat", [](benchmark::State& s) { Timed(s, [] { return WalkTree(false); }); }, true}},
      Rounds());
  Collector c;
  RunRegistered(&argc, argv, &c);

  const double files = kFolders * kFilesPerFolder;
  auto perFile = [&](const char* name) { return Micros(c.Seconds(name) / files) + "/file"; };
  Row("FindFirst/FindNext over 100,000 files vs walk with lstat + DOSATTRIB", perFile("search"),
      perFile("walk_attributes"), c.Seconds("search") / c.Seconds("walk_attributes"), "<= 1.00");
  Row("FindFirst/FindNext over 100,000 files vs walk with lstat only", perFile("search"),
      perFile("walk_lstat"), c.Seconds("search") / c.Seconds("walk_lstat"), "-");
  return 0;
}
