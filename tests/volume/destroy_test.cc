// Removal of volume folders: what VolumeDestroy removes, what it refuses
// before removing anything, and what a removal that fails midway leaves.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/names.h"
#include "host/faults.h"
#include "host/host.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "volume/attribute_helpers.h"
#include "volume/folders.h"
#include "volume/mapped_drives.h"
#include "volume/registry.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// A child process that holds a store as a mount does, with an exclusive
// open-file-description lock, until it is let go.
class HeldElsewhere {
 public:
  explicit HeldElsewhere(const std::string& linuxStore) {
    int ready[2];
    int done[2];
    if (pipe(ready) != 0 || pipe(done) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(done[1]);
      int fd = open(linuxStore.c_str(), O_RDWR);
      struct flock lock = {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      char held = fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0;
      (void)!write(ready[1], &held, 1);
      (void)!read(done[0], &held, 1);  // returns when the parent lets go
      _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    done_ = done[1];
    char held = 0;
    held_ = read(ready[0], &held, 1) == 1 && held;
    close(ready[0]);
  }
  ~HeldElsewhere() { LetGo(); }
  HeldElsewhere(const HeldElsewhere&) = delete;
  HeldElsewhere& operator=(const HeldElsewhere&) = delete;

  bool held() const { return held_; }
  void LetGo() {
    if (pid_ <= 0) return;
    close(done_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool held_ = false;
};

// Runs call as user (uid and gid) in a child process; its result.
uint32_t RunAs(uid_t user, const std::function<uint32_t()>& call) {
  int result[2];
  if (pipe(result) != 0) return 0xFFFFFFFF;
  pid_t pid = fork();
  if (pid == 0) {
    close(result[0]);
    bool became = setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0;
    uint32_t value = became ? call() : 0xFFFFFFFE;
    (void)!write(result[1], &value, sizeof value);
    _exit(0);
  }
  close(result[1]);
  uint32_t value = 0xFFFFFFFF;
  if (read(result[0], &value, sizeof value) != sizeof value) value = 0xFFFFFFFF;
  close(result[0]);
  waitpid(pid, nullptr, 0);
  return value;
}

// Takes a mount away at the end of a test, whatever happened.
struct Mounted {
  std::string where;
  ~Mounted() {
    if (!where.empty()) umount2(where.c_str(), MNT_DETACH);
  }
};

class DestroyTest : public ::testing::Test {
 protected:
  void TearDown() override { HostFaultClear(); }

  // A volume folder made by VolumeCreate at relative, holding files.
  std::string Volume(const std::string& relative, std::vector<std::string> files = {}) {
    const std::string folder = dir_.Host(relative);
    EXPECT_EQ(VolumeCreate(folder.c_str(), 0), 0u) << relative;
    for (const std::string& file : files) MakeFile(dir_.Linux(relative + "/" + file), file);
    return folder;
  }

  TempDir dir_;
};

TEST_F(DestroyTest, RemovesEverythingBelowTheFolder) {
  const std::string folder = Volume("V", {"ro", "hidden", "system", "a/b/c/deep", "a/b/ro2"});
  SetAttributes(dir_.Host("V\\ro"), 0x01);
  SetAttributes(dir_.Host("V\\hidden"), 0x02);
  SetAttributes(dir_.Host("V\\system"), 0x04);
  SetAttributes(dir_.Host("V\\a\\b\\ro2"), 0x07);
  SetAttributes(dir_.Host("V\\a\\b"), 0x01);  // a read-only folder inside
  fs::permissions(dir_.Linux("V/a/b/c"), fs::perms::owner_write, fs::perm_options::remove);
  ASSERT_EQ(VolumeDestroy(folder.c_str()), 0u);
  EXPECT_FALSE(Exists(dir_.Linux("V")));

  // Found without case, and below a link on the way, as the kernel finds it.
  Volume("W/Inner", {"x"});
  fs::create_directory_symlink(dir_.Linux("W"), dir_.Linux("via"));
  EXPECT_EQ(VolumeDestroy(dir_.Host("via\\INNER").c_str()), 0u);
  EXPECT_FALSE(Exists(dir_.Linux("W/Inner")));

  // Nothing limits the depth to a path buffer: no path is ever built.
  const std::string deep = "D/" + std::string(200, 'd') + "/" + std::string(200, 'e');
  Volume("D", {deep.substr(2) + "/f"});
  EXPECT_EQ(VolumeDestroy(dir_.Host("D").c_str()), 0u);
  EXPECT_FALSE(Exists(dir_.Linux("D")));
}

// Stores of any length and letter case, as older tools left them.
TEST_F(DestroyTest, OlderStoresStayDestroyable) {
  struct Case {
    const char* name;
    size_t size;
  } cases[] = {{"$xattr", 276}, {"$XATTR", 0}, {"$XaTtR", 600}};
  for (const Case& c : cases) {
    MakeFile(dir_.Linux(std::string("V/") + c.name), std::string(c.size, '\0'));
    MakeFile(dir_.Linux("V/sub/f"), "f");
    EXPECT_EQ(VolumeDestroy(dir_.Host("V").c_str()), 0u) << c.name;
    EXPECT_FALSE(Exists(dir_.Linux("V"))) << c.name;
  }
}

// A link inside is an entry like any other: removed, never followed, and
// nothing it points at changes, attributes included. A hard link to a file
// outside loses only its name inside.
TEST_F(DestroyTest, RemovesLinksButNothingTheyPointAt) {
  MakeFile(dir_.Linux("outside/precious"), "p");
  MakeFile(dir_.Linux("outside/deep/secret"), "s");
  SetAttributes(dir_.Host("outside\\precious"), 0x03);
  fs::permissions(dir_.Linux("outside/precious"), fs::perms::owner_write, fs::perm_options::remove);
  const std::string folder = Volume("V", {"sub/f"});
  fs::create_directory_symlink(dir_.Linux("outside"), dir_.Linux("V/link"));
  fs::create_directory_symlink(dir_.Linux("outside"), dir_.Linux("V/sub/link"));
  fs::create_directory_symlink(dir_.Linux("V"), dir_.Linux("V/self"));
  fs::create_directory_symlink("..", dir_.Linux("V/up"));
  fs::create_symlink(dir_.Linux("outside/precious"), dir_.Linux("V/file-link"));
  fs::create_hard_link(dir_.Linux("outside/precious"), dir_.Linux("V/hard"));
  const TreeSnapshot outside = SnapshotTree(dir_.Linux("outside"));
  ASSERT_EQ(VolumeDestroy(folder.c_str()), 0u);
  EXPECT_FALSE(Exists(dir_.Linux("V")));
  EXPECT_EQ(SnapshotTree(dir_.Linux("outside")), outside);
  EXPECT_EQ(Attributes(dir_.Host("outside\\precious")) & 0x27, 0x03u);
}

// Each refusal comes before anything is removed or changed, anywhere; once
// the cause is gone, the same folder goes.
TEST_F(DestroyTest, RefusalsComeBeforeAnythingIsRemoved) {
  MakeFile(dir_.Linux("plain/Documents/letter.txt"), "dear");
  MakeFile(dir_.Linux("plain/.profile"), "p");
  fs::create_directories(dir_.Linux("store-is-a-folder/$XATTR"));
  MakeFile(dir_.Linux("a-file"), "f");
  Volume("target", {"t"});
  fs::create_directory_symlink(dir_.Linux("target"), dir_.Linux("a-link"));
  WriteFile(mappedDrives.c.Linux("$XATTR"), std::string(276, '\0'));

  Volume("outer", {"o"});
  const std::string nestedHere = Volume("outer/inner", {"i"});
  Volume("other", {"o"});
  Volume("other/inner", {"i"});
  const std::string own = Volume("own", {"mine"});
  Volume("dot-below", {"a/b/.keep", "a/c"});
  Volume("dot-top", {".git/config", "file"});
  uint32_t here = 0;
  uint32_t ownVolume = 0;
  ASSERT_EQ(VolumeMount(nestedHere.c_str(), 0, &here), 0u);
  ASSERT_EQ(VolumeMount(own.c_str(), 0, &ownVolume), 0u);
  HeldElsewhere elsewhere(dir_.Linux("other/inner/$xattr"));
  ASSERT_TRUE(elsewhere.held());

  struct Case {
    const char* what;
    std::string folder;
    uint32_t result;
  } cases[] = {
      {"a folder without a store", dir_.Host("plain"), ERROR_FILE_NOT_FOUND},
      {"a store that is a folder", dir_.Host("store-is-a-folder"), ERROR_FILE_NOT_FOUND},
      {"the drive root of /", "Z:\\", ERROR_ACCESS_DENIED},
      {"a mapped drive's directory", "C:\\", ERROR_ACCESS_DENIED},
      {"the same by another drive", HostPathOf(mappedDrives.c.linux_path()), ERROR_ACCESS_DENIED},
      {"a nested volume mounted here", dir_.Host("outer"), ERROR_SHARING_VIOLATION},
      {"a nested volume held by another process", dir_.Host("other"), ERROR_SHARING_VIOLATION},
      {"a mounted volume's own folder", own, ERROR_SHARING_VIOLATION},
      {"a name beginning with a dot below", dir_.Host("dot-below"), ERROR_DIR_NOT_EMPTY},
      {"a name beginning with a dot at the top", dir_.Host("dot-top"), ERROR_DIR_NOT_EMPTY},
      {"a missing folder", dir_.Host("missing"), ERROR_PATH_NOT_FOUND},
      {"below a missing folder", dir_.Host("missing\\deeper"), ERROR_PATH_NOT_FOUND},
      {"a file", dir_.Host("a-file"), ERROR_PATH_NOT_FOUND},
      {"a link to a volume folder", dir_.Host("a-link"), ERROR_PATH_NOT_FOUND},
  };
  const TreeSnapshot before = SnapshotTree(dir_.linux_path());
  const TreeSnapshot driveBefore = SnapshotTree(mappedDrives.c.linux_path());
  for (const Case& c : cases) {
    EXPECT_EQ(VolumeDestroy(c.folder.c_str()), c.result) << c.what;
    EXPECT_EQ(SnapshotTree(dir_.linux_path()), before) << c.what;
  }
  EXPECT_EQ(SnapshotTree(mappedDrives.c.linux_path()), driveBefore);

  EXPECT_EQ(VolumeUnmount(here), 0u);
  EXPECT_EQ(VolumeUnmount(ownVolume), 0u);
  elsewhere.LetGo();
  fs::remove(dir_.Linux("dot-below/a/b/.keep"));
  fs::remove_all(dir_.Linux("dot-top/.git"));
  for (const char* folder : {"outer", "other", "own", "dot-below", "dot-top"}) {
    EXPECT_EQ(VolumeDestroy(dir_.Host(folder).c_str()), 0u) << folder;
    EXPECT_FALSE(Exists(dir_.Linux(folder))) << folder;
  }
  EXPECT_TRUE(Exists(dir_.Linux("target/t")));
}

// RemoveTree is the same walk for a tree that is no volume: no store is
// needed, and the same refusals hold.
TEST_F(DestroyTest, RemoveTreeNeedsNoStore) {
  MakeFile(dir_.Linux("T/a/b"), "b");
  MakeFile(dir_.Linux("U/a/.hidden"), "h");
  EXPECT_EQ(RemoveTree(dir_.Host("U").c_str()), ERROR_DIR_NOT_EMPTY);
  EXPECT_TRUE(Exists(dir_.Linux("U/a/.hidden")));
  EXPECT_EQ(RemoveTree(dir_.Host("T").c_str()), 0u);
  EXPECT_FALSE(Exists(dir_.Linux("T")));
  EXPECT_EQ(RemoveTree("Z:\\"), ERROR_ACCESS_DENIED);
}

// Whichever OS call of a removal fails, the folder is gone, or it is still a
// volume whose store is as it was (so every extra bit kept) and that mounts.
TEST_F(DestroyTest, AFailureAnywhereLeavesAVolumeThatMounts) {
  const std::string folder = dir_.Host("V");
  bool fired = true;
  uint64_t nth = 0;
  while (fired) {
    ++nth;
    SCOPED_TRACE(nth);
    Volume("V", {"a.txt", "b.txt", "sub/c.txt", "sub/deeper/d.txt"});
    uint32_t volume = 0;
    ASSERT_EQ(VolumeMount(folder.c_str(), 0, &volume), 0u);
    uint32_t extra = QUORVEL_ATTRIBUTE_EXTRA;
    ASSERT_EQ(NameAttributes(volume, "sub\\c.txt", 1, &extra), 0u);
    ASSERT_EQ(VolumeUnmount(volume), 0u);
    const std::string store = ReadFile(dir_.Linux("V/$xattr"));

    ASSERT_TRUE(HostFaultArm("*", nth, EIO));
    const uint32_t result = VolumeDestroy(folder.c_str());
    fired = HostFaultClear();
    if (result == 0) {
      EXPECT_FALSE(Exists(dir_.Linux("V")));
      continue;
    }
    EXPECT_TRUE(fired);
    if (ListInOrder(dir_.Linux("V")).empty()) {  // only the folder's own removal failed
      fs::remove(dir_.Linux("V"));
      continue;
    }
    ASSERT_EQ(ReadFile(dir_.Linux("V/$xattr")), store);
    ASSERT_EQ(VolumeMount(folder.c_str(), 0, &volume), 0u);
    uint32_t attributes = 0;
    if (Exists(dir_.Linux("V/sub/c.txt"))) {
      EXPECT_EQ(NameAttributes(volume, "sub\\c.txt", 0, &attributes), 0u);
      EXPECT_EQ(attributes & QUORVEL_ATTRIBUTE_EXTRA, QUORVEL_ATTRIBUTE_EXTRA);
    }
    EXPECT_EQ(VolumeUnmount(volume), 0u);
    ASSERT_EQ(VolumeDestroy(folder.c_str()), 0u);
  }
  EXPECT_GT(nth, 20u);  // the walk reached calls beyond the survey
}

// Mount points inside, and a folder that is one itself, are never crossed:
// a file system of its own (tmpfs) and a bind mount of a folder outside on
// the same file system.
TEST_F(DestroyTest, MountPointsAreNotCrossed) {
  const std::string folder = Volume("V", {"a.txt"});
  fs::create_directories(dir_.Linux("V/tmp"));
  fs::create_directories(dir_.Linux("V/bind"));
  MakeFile(dir_.Linux("outside/secret"), "s");
  fs::create_directories(dir_.Linux("own-fs"));
  Mounted tmp{dir_.Linux("V/tmp")};
  if (mount("quorvel-test", tmp.where.c_str(), "tmpfs", 0, nullptr) != 0) {
    tmp.where.clear();
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root and mount rights): " << strerror(errno);
  }
  MakeFile(dir_.Linux("V/tmp/on-tmpfs"), "t");
  Mounted bind{dir_.Linux("V/bind")};
  ASSERT_EQ(mount(dir_.Linux("outside").c_str(), bind.where.c_str(), nullptr, MS_BIND, nullptr), 0)
      << strerror(errno);
  Mounted ownFs{dir_.Linux("own-fs")};
  ASSERT_EQ(mount("quorvel-test", ownFs.where.c_str(), "tmpfs", 0, nullptr), 0) << strerror(errno);
  Volume("own-fs", {"f"});

  const TreeSnapshot before = SnapshotTree(dir_.linux_path());
  EXPECT_EQ(VolumeDestroy(folder.c_str()), ERROR_ACCESS_DENIED);
  EXPECT_EQ(VolumeDestroy(dir_.Host("own-fs").c_str()), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SnapshotTree(dir_.linux_path()), before);
  ASSERT_EQ(umount2(tmp.where.c_str(), 0), 0);
  tmp.where.clear();
  EXPECT_EQ(VolumeDestroy(folder.c_str()), ERROR_ACCESS_DENIED);  // the bind mount
  ASSERT_EQ(umount2(bind.where.c_str(), 0), 0);
  bind.where.clear();
  EXPECT_EQ(VolumeDestroy(folder.c_str()), 0u);
  EXPECT_EQ(ReadFile(dir_.Linux("outside/secret")), "s");
}

// What the host would refuse is found beforehand: an immutable file, and a
// folder the caller may not change. A folder that is the caller's own but
// lacks its owner write bit is emptied all the same.
TEST_F(DestroyTest, EntriesTheHostWouldRefuse) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to mark a file immutable and to act as another";
  const std::string folder = Volume("home/V", {"a.txt", "mine/m", "roots/r"});
  MakeFile(dir_.Linux("fixed/V/$xattr"), "");
  MakeFile(dir_.Linux("fixed/V/sub/stuck"), "s");
  int fd = open(dir_.Linux("fixed/V/sub/stuck").c_str(), O_RDONLY);
  int flags = 0;
  bool immutable = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                   (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (immutable) {
    const TreeSnapshot before = SnapshotTree(dir_.linux_path());
    EXPECT_EQ(VolumeDestroy(dir_.Host("fixed\\V").c_str()), ERROR_ACCESS_DENIED);
    EXPECT_EQ(SnapshotTree(dir_.linux_path()), before);
    flags &= ~FS_IMMUTABLE_FL;
    EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
    EXPECT_EQ(VolumeDestroy(dir_.Host("fixed\\V").c_str()), 0u);
  } else {
    std::printf("no immutable files on this file system: that case is left out\n");
  }
  if (fd >= 0) close(fd);

  // The volume is another user's; only roots/ stays root's.
  fs::permissions(dir_.linux_path(), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  for (const auto& entry : fs::recursive_directory_iterator(dir_.Linux("home"))) {
    ASSERT_EQ(lchown(entry.path().c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(lchown(dir_.Linux("home").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(lchown(dir_.Linux("home/V/roots").c_str(), 0, 0), 0);
  fs::permissions(dir_.Linux("home/V/mine"), fs::perms::owner_write, fs::perm_options::remove);
  const TreeSnapshot before = SnapshotTree(dir_.linux_path());
  auto destroy = [&] { return VolumeDestroy(folder.c_str()); };
  EXPECT_EQ(RunAs(kNobody, destroy), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SnapshotTree(dir_.linux_path()), before);
  ASSERT_EQ(lchown(dir_.Linux("home/V/roots").c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(RunAs(kNobody, destroy), 0u);
  EXPECT_FALSE(Exists(dir_.Linux("home/V")));
}

}  // namespace
}  // namespace quorvel::test
