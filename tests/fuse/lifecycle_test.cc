// How a mount ends and what it shares: SIGTERM and unmount close every file
// and unmount the volume; a read-only volume mounts read-only; two mounts of
// one volume through one quorveld see one state.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fuse/mount_fixture.h"

namespace quorvel::test {
namespace {

using LifecycleTest = MountTest;

// Whether a process that is not a child of the test has ended, waiting
// for it when wait is set (one that has ended may stay a zombie for a
// while, so kill(pid, 0) cannot tell).
bool Ended(pid_t pid, bool wait) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd ended = {fd, POLLIN, 0};
  const bool done = poll(&ended, 1, wait ? -1 : 0) == 1;
  close(fd);
  return done;
}

int RefCount(const ShellRun& info) {
  return nlohmann::json::parse(info.out)["refCount"].get<int>();
}

TEST_P(LifecycleTest, SigtermClosesOpenFilesAndUnmountsTheVolume) {
  const pid_t daemon = DaemonPid();
  ASSERT_GT(daemon, 0);
  const int fd = open(Mnt("open.txt").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "written", 7), 7);
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  ASSERT_TRUE(Ended(daemon, /*wait=*/true));
  mounted_ = false;
  close(fd);
  // The file system is gone, and the volume is free: the tool mounts it
  // (in process on the local road; on the device road only the server's
  // own mount remains).
  struct statvfs there;
  ASSERT_EQ(statvfs(mnt_.c_str(), &there), 0);
  EXPECT_EQ(Sh("grep -c " + Quoted(" " + mnt_ + " ") + " /proc/self/mounts").out, "0\n");
  const ShellRun info = Tool({"--json", "info", volume_});
  ASSERT_EQ(info.status, 0) << info.out;
  EXPECT_EQ(RefCount(info), 1);
  EXPECT_EQ(ReadFile(Vol("open.txt")), "written");
}

TEST_P(LifecycleTest, UnmountWaitsUntilTheVolumeIsFree) {
  const pid_t daemon = DaemonPid();
  ASSERT_GT(daemon, 0);
  WriteFile(Mnt("a"), "a");
  const int fd = open(Mnt("a").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  close(fd);
  Unmount();
  EXPECT_TRUE(Ended(daemon, /*wait=*/false));  // unmount returned after the daemon ended
  const ShellRun info = Tool({"--json", "info", volume_});
  ASSERT_EQ(info.status, 0) << info.out;
  EXPECT_EQ(RefCount(info), 1);
}

TEST_P(LifecycleTest, ReadOnlyVolumeMountsReadOnly) {
  WriteFile(Mnt("kept.txt"), "kept");
  Unmount();
  // The volume folder seen through a read-only bind mount.
  const std::string ro = Scratch("ro");
  ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
  ASSERT_EQ(mount(volume_.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mount(nullptr, ro.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
  const std::string saved = volume_;
  volume_ = ro;
  Mount();
  EXPECT_NE(Sh("grep " + Quoted(" " + mnt_ + " ") + " /proc/self/mounts | grep -c ' ro,'").out,
            "0\n");
  EXPECT_EQ(ReadFile(Mnt("kept.txt")), "kept");
  const ShellRun write = Sh("echo x > " + Quoted(Mnt("new.txt")) + "; echo x > " +
                            Quoted(Mnt("kept.txt")) + "; rm " + Quoted(Mnt("kept.txt")));
  EXPECT_NE(write.out.find("Read-only file system"), std::string::npos) << write.out;
  EXPECT_EQ(ReadFile(Mnt("kept.txt")), "kept");
  Unmount();
  umount(ro.c_str());
  volume_ = saved;
  Mount();
}

// Two mounts of one volume through one server: what one writes, the other
// reads, and the tool sees both mounts.
TEST_P(LifecycleTest, TwoMountsOfOneVolumeThroughOneServer) {
  if (!Device()) GTEST_SKIP() << "one volume is shared through the device server only";
  const std::string second = Scratch("mnt2");
  ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
  ShellRun run = Tool({"mount", volume_, second});
  ASSERT_EQ(run.status, 0) << run.out;
  WriteFile(Mnt("from-first.txt"), "first");
  EXPECT_EQ(ReadFile(second + "/FROM-FIRST.txt"), "first");
  WriteFile(second + "/from-second.txt", "second");
  EXPECT_EQ(ReadFile(Mnt("from-second.txt")), "second");
  const ShellRun info = Tool({"--json", "info", volume_});
  EXPECT_EQ(RefCount(info), 3);  // both mounts and the tool's own
  run = Tool({"unmount", second});
  EXPECT_EQ(run.status, 0) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Roads, LifecycleTest,
                         ::testing::Values(MountRoad::kLocal, MountRoad::kDevice), MountRoadName);

}  // namespace
}  // namespace quorvel::test

namespace quorvel::test {
namespace {

// What mount and unmount refuse before any daemon runs; no root needed.
TEST(MountCommandTest, RefusesWhatIsNoVolumeOrNoMount) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Linux("plain").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.Linux("mnt").c_str(), 0755), 0);
  const std::string tool = Quoted(QUORVEL_CLI_PATH);
  ASSERT_EQ(Sh(tool + " create " + Quoted(dir.Linux("vol"))).status, 0);
  struct Case {
    std::string args;
    std::string said;
  } cases[] = {
      {"mount " + Quoted(dir.Linux("plain")) + " " + Quoted(dir.Linux("mnt")), "NOT_A_VOLUME"},
      {"mount " + Quoted(dir.Linux("missing")) + " " + Quoted(dir.Linux("mnt")),
       "ERROR_PATH_NOT_FOUND"},
      {"mount " + Quoted(dir.Linux("vol")) + " " + Quoted(dir.Linux("nowhere")),
       "MOUNTPOINT_NOT_A_FOLDER"},
      {"unmount " + Quoted(dir.Linux("mnt")), "NOT_A_QUORVEL_MOUNT"},
  };
  for (const Case& c : cases) {
    const ShellRun run = Sh(tool + " --local --json " + c.args);
    EXPECT_EQ(run.status, 1) << c.args << "\n" << run.out;
    EXPECT_NE(run.out.find(c.said), std::string::npos) << c.args << "\n" << run.out;
  }
  // Nothing was made a volume.
  EXPECT_FALSE(Exists(dir.Linux("plain/$XATTR")));
  EXPECT_TRUE(ListInOrder(dir.Linux("plain")).empty());
}

}  // namespace
}  // namespace quorvel::test
