// Confinement: whatever a volume folder holds, no operation and no command
// of the tool reaches beyond it. One fixture plants symbolic links (a
// folder on the way to an outside folder, a last component to an outside
// file, a link to itself, one to the volume's parent, and in one variant
// DELETED itself to an outside folder); every operation runs through each,
// and the folders outside the volume must come out exactly as they were,
// with no file of the volume lost.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/deletion.h"
#include "files/file_handle.h"
#include "files/names.h"
#include "find/find_handle.h"
#include "host/faults.h"
#include "text/strings.h"
#include "reliability/reliability_fixture.h"
#include "volume/info.h"

extern char** environ;

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

// What a tree holds, link by link, byte by byte: a line per entry with its
// type, mode, size, contents or link target, and DOS attributes.
std::map<std::string, std::string> Snapshot(const std::string& top, const std::string& skip) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string path = it->path().string();
    if (path == skip) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    std::string line = std::to_string(st.st_mode) + " " + std::to_string(st.st_size);
    if (S_ISREG(st.st_mode)) line += " " + ReadFile(path);
    if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(path).string();
    char value[256];
    ssize_t n = lgetxattr(path.c_str(), "user.DOSATTRIB", value, sizeof(value));
    if (n > 0) line += " dos=" + std::string(value, static_cast<size_t>(n));
    out[path] = line;
  }
  return out;
}

// base/outside holds what must stay untouched; base/vol is the volume with
// its planted links and one file of its own, keep.txt.
struct PlantedVolume {
  explicit PlantedVolume(bool deletedIsLink) {
    MakeFile(base.Linux("outside/secret.txt"), "secret");
    MakeFile(base.Linux("outside/sub/deep.txt"), "deep");
    fs::create_directories(base.Linux("outside/recycle"));
    const std::string secret = base.Linux("outside/secret.txt");
    setxattr(secret.c_str(), "user.DOSATTRIB", "0x20", 4, 0);
    EXPECT_EQ(VolumeCreate(host.c_str(), 0), 0u);
    MakeFile(base.Linux("vol/keep.txt"), "keep");
    fs::create_symlink(base.Linux("outside"), base.Linux("vol/evil"));
    fs::create_symlink(secret, base.Linux("vol/link.txt"));
    fs::create_symlink("self", base.Linux("vol/self"));
    fs::create_symlink("..", base.Linux("vol/up"));
    if (deletedIsLink) fs::create_symlink(base.Linux("outside/recycle"), base.Linux("vol/DELETED"));
    before = Outside();
  }
  ~PlantedVolume() { HostFaultClear(); }

  std::map<std::string, std::string> Outside() const {
    return Snapshot(base.linux_path(), base.Linux("vol"));
  }
  // keep.txt, wherever the volume holds it now.
  bool KeepIsThere() const {
    for (const char* at : {"vol/keep.txt", "vol/DELETED/keep.txt", "vol/moved.txt"}) {
      std::error_code ec;
      if (fs::is_regular_file(fs::symlink_status(base.Linux(at), ec)) &&
          ReadFile(base.Linux(at)) == "keep") {
        return true;
      }
    }
    return false;
  }

  TempDir base;
  std::string host = base.Host("vol");
  std::map<std::string, std::string> before;
};

// The names that lead through the links.
const char* const kThrough[] = {
    "evil\\secret.txt", "evil\\new.txt", "evil\\sub\\deep.txt", "link.txt", "evil",
    "self",             "self\\x",       "up\\outside\\secret.txt", "up\\vol\\keep.txt",
    "up",               "EVIL\\Secret.txt", "Link.TXT",
};

using Operation = std::function<uint32_t(uint32_t volume, const char* path)>;

struct Row {
  const char* what;
  Operation run;
};

uint32_t OpenAndWrite(uint32_t volume, const char* path, uint32_t mode, uint32_t action) {
  uint32_t file = 0;
  uint32_t taken = 0;
  uint32_t result = FileOpen(volume, path, mode, action, 0, &file, &taken);
  if (result != 0) return result;
  uint32_t done = 0;
  char byte = 'x';
  if ((mode & 7) != 0) FileWrite(file, &byte, 1, &done);
  FileClose(file);
  return 0;
}

// Every entry a search delivers, the whole walk.
uint32_t Walk(uint32_t volume, const char* pattern) {
  EntryInfo info{};
  uint32_t find = 0;
  uint32_t result = FindFirst(volume, pattern, 0x16 | 0x80, &info, &find);
  if (result != 0) return result;
  while (FindNext(find) == 0) {
  }
  FindClose(find);
  return 0;
}

const Row kRows[] = {
    {"open to read", [](uint32_t v, const char* p) { return OpenAndWrite(v, p, 0, 0x01); }},
    {"open to write", [](uint32_t v, const char* p) { return OpenAndWrite(v, p, 2, 0x01); }},
    {"create", [](uint32_t v, const char* p) { return OpenAndWrite(v, p, 2, 0x10); }},
    {"open or create", [](uint32_t v, const char* p) { return OpenAndWrite(v, p, 2, 0x11); }},
    {"replace or create", [](uint32_t v, const char* p) { return OpenAndWrite(v, p, 2, 0x12); }},
    {"rename away", [](uint32_t v, const char* p) { return NameRename(v, p, "moved.txt"); }},
    {"rename onto", [](uint32_t v, const char* p) { return NameRename(v, "keep.txt", p); }},
    {"delete", [](uint32_t v, const char* p) { return NameDelete(v, p); }},
    {"delete twice",
     [](uint32_t v, const char* p) {
       NameDelete(v, p);
       char deleted[kPathBufferSize] = "DELETED\\";
       StrCat(deleted, p);
       return NameDelete(v, deleted);
     }},
    {"set attributes",
     [](uint32_t v, const char* p) {
       uint32_t word = 0x01 | 0x02 | 0x80;
       return NameAttributes(v, p, 1, &word);
     }},
    {"get attributes",
     [](uint32_t v, const char* p) {
       uint32_t word = 0;
       return NameAttributes(v, p, 0, &word);
     }},
    {"query", [](uint32_t v, const char* p) {
       EntryInfo info{};
       return NameQueryInfo(v, p, &info);
     }},
    {"search below",
     [](uint32_t v, const char* p) { return Walk(v, (std::string(p) + "\\*.*").c_str()); }},
    {"search all", [](uint32_t v, const char*) { return Walk(v, "*.*"); }},
};

class Confinement : public ::testing::TestWithParam<bool> {};

TEST_P(Confinement, NoOperationReachesOutsideThroughALink) {
  for (const Row& row : kRows) {
    for (const char* path : kThrough) {
      SCOPED_TRACE(std::string(row.what) + " " + path);
      PlantedVolume fixture(GetParam());
      uint32_t volume = 0;
      ASSERT_EQ(VolumeMount(fixture.host.c_str(), 0, &volume), 0u);
      row.run(volume, path);
      EXPECT_EQ(VolumeUnmount(volume), 0u);
      EXPECT_EQ(fixture.Outside(), fixture.before);
      EXPECT_TRUE(fixture.KeepIsThere());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(DeletedFolder, Confinement, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IsALink" : "IsAFolder"; });

// The answers the rules give, and the link itself moved, never its target.
TEST(ConfinementRules, LinksAreEntriesNeverWaysThrough) {
  PlantedVolume fixture(false);
  uint32_t volume = 0;
  ASSERT_EQ(VolumeMount(fixture.host.c_str(), 0, &volume), 0u);
  struct Case {
    const char* path;
    uint32_t mode;
    uint32_t action;
    uint32_t expected;
  };
  const Case opens[] = {
      {"link.txt", 0, 0x01, ERROR_ACCESS_DENIED},        {"link.txt", 2, 0x12, ERROR_ACCESS_DENIED},
      {"link.txt", 2, 0x10, ERROR_ACCESS_DENIED},        {"Link.TXT", 0, 0x01, ERROR_ACCESS_DENIED},
      {"evil\\secret.txt", 0, 0x01, ERROR_PATH_NOT_FOUND},
      {"evil\\new.txt", 2, 0x11, ERROR_PATH_NOT_FOUND},  {"self\\x", 2, 0x11, ERROR_PATH_NOT_FOUND},
      {"up\\vol\\keep.txt", 0, 0x01, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : opens) {
    uint32_t file = 0;
    uint32_t taken = 0;
    EXPECT_EQ(FileOpen(volume, c.path, c.mode, c.action, 0, &file, &taken), c.expected)
        << c.path << " action " << c.action;
  }
  uint32_t word = 0x01;
  EXPECT_EQ(NameAttributes(volume, "link.txt", 1, &word), ERROR_ACCESS_DENIED);
  word = 0xFFFF;
  EXPECT_EQ(NameAttributes(volume, "link.txt", 0, &word), 0u);
  EXPECT_EQ(word & 0x7F, 0u);

  // The link goes to DELETED as a link, counted by its own size (a few
  // bytes: 0 units), never by its 3000-byte target's.
  WriteFile(fixture.base.Linux("outside/secret.txt"), std::string(3000, 's'));
  fixture.before = fixture.Outside();
  EXPECT_EQ(NameDelete(volume, "link.txt"), 0u);
  EXPECT_TRUE(fs::is_symlink(fixture.base.Linux("vol/DELETED/link.txt")));
  VolumeInfo info{};
  info.size = sizeof info;
  ASSERT_EQ(VolumeQueryInfo(volume, &info), 0u);
  EXPECT_EQ(info.deletedKb, 0u);
  EXPECT_EQ(NameRename(volume, "evil", "evil2"), 0u);
  EXPECT_TRUE(fs::is_symlink(fixture.base.Linux("vol/evil2")));
  EXPECT_EQ(VolumeUnmount(volume), 0u);
  EXPECT_EQ(fixture.Outside(), fixture.before);
}

TEST(ConfinementRules, ARecycleFolderThatIsNotAFolderRefusesDeletion) {
  for (bool link : {true, false}) {
    PlantedVolume fixture(link);
    if (!link) WriteFile(fixture.base.Linux("vol/DELETED"), "not a folder");
    uint32_t volume = 0;
    ASSERT_EQ(VolumeMount(fixture.host.c_str(), 0, &volume), 0u);
    EXPECT_EQ(NameDelete(volume, "keep.txt"), ERROR_ACCESS_DENIED) << link;
    EXPECT_EQ(ReadFile(fixture.base.Linux("vol/keep.txt")), "keep");
    EXPECT_EQ(VolumeUnmount(volume), 0u);
    EXPECT_EQ(fixture.Outside(), fixture.before);
  }
}

// A store file that is a link is never opened through: the mount fails.
TEST(ConfinementRules, AStoreThatIsALinkDoesNotMount) {
  PlantedVolume fixture(false);
  fs::remove(fixture.base.Linux("vol/$xattr"));
  fs::create_symlink(fixture.base.Linux("outside/secret.txt"), fixture.base.Linux("vol/$XATTR"));
  uint32_t volume = 0;
  EXPECT_EQ(VolumeMount(fixture.host.c_str(), 0, &volume), ERROR_ACCESS_DENIED);
  EXPECT_EQ(fixture.Outside(), fixture.before);
}

// Where the file system refuses RENAME_NOREPLACE, renames and deletions go
// on by link and unlink, and still never replace an existing name.
TEST(ConfinementRules, RenameWithoutTheNoReplaceFlagStillNeverReplaces) {
  MountedVolume r;
  r.Make("a.txt", "a");
  r.Make("b.txt", "b");
  r.Make("d\\c.txt", "c");
  HostFaultArm("renameat2", 1, EINVAL);  // every call from the first
  EXPECT_EQ(NameRename(r.volume, "a.txt", "b.txt"), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(NameRename(r.volume, "a.txt", "new\\a.txt"), 0u);
  EXPECT_EQ(NameDelete(r.volume, "d\\c.txt"), 0u);
  HostFaultClear();
  EXPECT_EQ(ReadFile(r.Linux("b.txt")), "b");
  EXPECT_EQ(ReadFile(r.Linux("new/a.txt")), "a");
  EXPECT_FALSE(Exists(r.Linux("a.txt")));
  EXPECT_EQ(ReadFile(r.Linux("DELETED/d/c.txt")), "c");
}

// A new name that is already a second link of the old file (a link + unlink
// cut short leaves both, a cluster's stale cache can show it) finishes the
// move, with RENAME_NOREPLACE or without: a plain rename between two links
// of one file would succeed and move nothing.
TEST(ConfinementRules, ARenameOntoASecondLinkOfItselfFinishesTheMove) {
  const struct {
    const char* what;
    const char* from;  // as the volume names it; Linux spelling with '/'
    const char* to;
    int fault;         // renameat2's refusal, or 0
  } cases[] = {
      {"rename", "a.txt", "b.txt", 0},
      {"rename without RENAME_NOREPLACE", "a.txt", "b.txt", EINVAL},
      {"restore from DELETED", "DELETED\\d\\c.txt", "d\\c.txt", 0},
      {"restore without RENAME_NOREPLACE", "DELETED\\d\\c.txt", "d\\c.txt", EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MountedVolume r;
    std::string from = c.from;
    std::string to = c.to;
    std::replace(from.begin(), from.end(), '\\', '/');
    std::replace(to.begin(), to.end(), '\\', '/');
    r.Make(from, "data");
    fs::create_directories(fs::path(r.Linux(to)).parent_path());
    ASSERT_EQ(link(r.Linux(from).c_str(), r.Linux(to).c_str()), 0);
    if (c.fault != 0) HostFaultArm("renameat2", 1, c.fault);
    EXPECT_EQ(NameRename(r.volume, c.from, c.to), 0u);
    HostFaultClear();
    EXPECT_FALSE(Exists(r.Linux(from)));
    EXPECT_EQ(ReadFile(r.Linux(to)), "data");
    struct stat st;
    ASSERT_EQ(lstat(r.Linux(to).c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
  }
}

// In process: the library's confinement is what is tested, not a server.
int RunTool(const std::vector<std::string>& args) {
  std::vector<char*> argv = {const_cast<char*>(QUORVEL_CLI_PATH), const_cast<char*>("--local")};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, QUORVEL_CLI_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_P(Confinement, NoCommandReachesOutsideThroughALink) {
  PlantedVolume probe(GetParam());
  const std::string local = probe.base.Linux("local.txt");
  WriteFile(local, "local");
  const std::vector<std::vector<std::string>> commands = {
      {"cat", "VOL", "evil/secret.txt"},      {"get", "VOL", "evil/secret.txt", "OUT"},
      {"put", "VOL", local, "evil/new.txt"},  {"put", "VOL", local, "link.txt"},
      {"attrib", "VOL", "evil/secret.txt", "+r"}, {"attrib", "VOL", "link.txt", "+h"},
      {"ls", "VOL", "evil\\*"},               {"mv", "VOL", "evil/secret.txt", "stolen.txt"},
      {"mv", "VOL", "keep.txt", "evil/keep.txt"}, {"rm", "VOL", "evil/secret.txt"},
      {"rm", "VOL", "link.txt"},              {"purge", "VOL", "evil/secret.txt"},
      {"restore", "VOL", "evil/secret.txt"},  {"stat", "VOL", "up/outside/secret.txt"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0] + " " + command[2]);
    PlantedVolume fixture(GetParam());
    std::vector<std::string> args;
    for (const std::string& a : command) {
      args.push_back(a == "VOL" ? fixture.base.Linux("vol") : a == "OUT" ? fixture.base.Linux("out") : a);
    }
    RunTool(args);
    std::map<std::string, std::string> after = fixture.Outside();
    after.erase(fixture.base.Linux("out"));  // what get may write where it was told
    EXPECT_EQ(after, fixture.before);
    EXPECT_TRUE(fixture.KeepIsThere());
  }
}

}  // namespace
}  // namespace quorvel::test

namespace quorvel::test {
namespace {

// An exFAT image mounted through FUSE, a file system that refuses
// RENAME_NOREPLACE (EINVAL), has no hard links and compares names without
// case. Needs root, /dev/fuse, losetup, mkfs.exfat and mount.exfat-fuse.
class ExfatMount {
 public:
  ExfatMount() {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
      why_ = "needs root and /dev/fuse";
      return;
    }
    const std::string image = scratch_.Linux("exfat.img");
    mountPoint_ = scratch_.Linux("mnt");
    fs::create_directories(mountPoint_);
    if (Shell("truncate -s 32M " + image + " && mkfs.exfat " + image) != 0) {
      why_ = "needs mkfs.exfat (exfatprogs)";
      return;
    }
    FILE* loop = popen(("losetup -f --show " + image + " 2>/dev/null").c_str(), "r");
    char line[64] = {};
    if (loop == nullptr || fgets(line, sizeof(line), loop) == nullptr) {
      if (loop != nullptr) pclose(loop);
      why_ = "needs a loop device";
      return;
    }
    pclose(loop);
    device_ = std::string(line, strcspn(line, "\n"));
    if (Shell("mount.exfat-fuse " + device_ + " " + mountPoint_) != 0) {
      why_ = "needs mount.exfat-fuse (exfat-fuse)";
      return;
    }
    mounted_ = true;
  }
  ~ExfatMount() {
    if (mounted_) Shell("umount " + mountPoint_);
    if (!device_.empty()) Shell("losetup -d " + device_);
  }
  const std::string& why() const { return why_; }
  std::string Linux(const std::string& relative) const { return mountPoint_ + "/" + relative; }

 private:
  static int Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
  }
  TempDir scratch_;
  std::string mountPoint_;
  std::string device_;
  std::string why_;
  bool mounted_ = false;
};

TEST(ForeignFileSystem, RenamesAndDeletionsWorkWhereNoReplaceIsRefused) {
  ExfatMount exfat;
  if (!exfat.why().empty()) GTEST_SKIP() << "exFAT through FUSE " << exfat.why();
  const std::string folder = HostPathOf(exfat.Linux("vol"));
  ASSERT_EQ(VolumeCreate(folder.c_str(), 0), 0u);
  uint32_t volume = 0;
  ASSERT_EQ(VolumeMount(folder.c_str(), 0, &volume), 0u);
  WriteFile(exfat.Linux("vol/a.txt"), "a");
  WriteFile(exfat.Linux("vol/b.txt"), "b");
  WriteFile(exfat.Linux("vol/case.txt"), "case");

  EXPECT_EQ(NameRename(volume, "a.txt", "b.txt"), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(ReadFile(exfat.Linux("vol/b.txt")), "b");
  EXPECT_EQ(NameRename(volume, "a.txt", "docs\\a.txt"), 0u);
  EXPECT_EQ(NameRename(volume, "case.txt", "CASE.txt"), 0u);
  std::vector<std::string> names = ListInOrder(exfat.Linux("vol"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"$xattr", "CASE.txt", "b.txt", "docs"}));
  EXPECT_EQ(NameDelete(volume, "b.txt"), 0u);
  EXPECT_EQ(ReadFile(exfat.Linux("vol/DELETED/b.txt")), "b");

  // No attribute is reported set that the file system did not keep: hidden
  // needs extended attributes, which exFAT lacks; read-only is kept only if
  // the mode's write bits are.
  uint32_t hidden = 0x02;
  EXPECT_EQ(NameAttributes(volume, "CASE.txt", 1, &hidden), ERROR_NOT_SUPPORTED);
  uint32_t readOnly = 0x01;
  uint32_t result = NameAttributes(volume, "CASE.txt", 1, &readOnly);
  uint32_t word = 0;
  EXPECT_EQ(NameAttributes(volume, "CASE.txt", 0, &word), 0u);
  EXPECT_EQ(word & 0x27, result == 0 ? 0x01u : 0u) << "set gave " << result;
  EXPECT_EQ(VolumeUnmount(volume), 0u);
}

}  // namespace
}  // namespace quorvel::test

namespace quorvel::test {
namespace {

// A folder of the volume swapped with a link to an outside folder, over and
// over, while opens, creates, searches, attribute writes and deletions run
// through it: each call meets the folder or the link, never goes through
// the link, and the outside stays as it was.
TEST(ConfinementRace, AFolderSwappedForALinkDuringCallsLeadsNowhere) {
  PlantedVolume fixture(false);
  const std::string sub = fixture.base.Linux("vol/sub");
  const std::string swap = fixture.base.Linux("vol/swap");
  MakeFile(sub + "/inside.txt", "inside");
  fs::create_symlink(fixture.base.Linux("outside"), swap);
  const auto before = fixture.Outside();
  uint32_t volume = 0;
  ASSERT_EQ(VolumeMount(fixture.host.c_str(), 0, &volume), 0u);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; i < 10000000 && !stop.load(); ++i) {  // bounded, stopped by the calls
      syscall(SYS_renameat2, AT_FDCWD, sub.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    }
  });
  for (int round = 0; round < 300; ++round) {
    OpenAndWrite(volume, "sub\\secret.txt", 2, 0x11);
    OpenAndWrite(volume, "sub\\new.txt", 2, 0x11);
    OpenAndWrite(volume, "sub\\sub\\deep.txt", 2, 0x12);
    // In other letter case, respelled from the kept listings of the folder
    // or the link's.
    OpenAndWrite(volume, "SUB\\INSIDE.TXT", 2, 0x01);
    OpenAndWrite(volume, "SUB\\SUB\\DEEP.TXT", 2, 0x12);
    // A new name in a folder the listings know: made by the whole path.
    OpenAndWrite(volume, "SUB\\MADE.TXT", 2, 0x12);
    NameDelete(volume, "sub\\made.txt");
    Walk(volume, "sub\\*.*");
    uint32_t word = 0x07;
    NameAttributes(volume, "sub\\secret.txt", 1, &word);
    NameDelete(volume, "sub\\secret.txt");
    NameRename(volume, "sub\\deep.txt", "stolen.txt");
  }
  stop.store(true);
  swapper.join();
  EXPECT_EQ(VolumeUnmount(volume), 0u);
  // Put the folder back where it started, then compare.
  if (fs::is_symlink(sub)) {
    syscall(SYS_renameat2, AT_FDCWD, sub.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
  }
  EXPECT_EQ(fixture.Outside(), before);
}

}  // namespace
}  // namespace quorvel::test
