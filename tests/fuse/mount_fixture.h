// Fixtures for the tests of quorvel mount: a fresh volume shown at a mount
// point by the tool's own mount command, on either road (the daemon in
// process, or through a quorveld of the test's own), and real programs run
// against it through sh.
//
// A mount needs root and /dev/fuse; without them, or without the daemon or
// fusermount3, each test skips with the reason. The device road also skips
// while the server does not serve the extension gate (I/O-control code 3),
// which the daemon refuses to start without, and runs by itself once it
// does.
#ifndef QUORVEL_TESTS_FUSE_MOUNT_FIXTURE_H
#define QUORVEL_TESTS_FUSE_MOUNT_FIXTURE_H

#include <fcntl.h>
#include <sys/wait.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "device/device_fixture.h"
#include "support/temp_dir.h"

namespace quorvel::test {

enum class MountRoad { kLocal, kDevice };

inline std::string MountRoadName(const ::testing::TestParamInfo<MountRoad>& info) {
  return info.param == MountRoad::kLocal ? "Local" : "Device";
}

// What sh printed (stdout and stderr together) and its exit status.
struct ShellRun {
  int status = -1;
  std::string out;
};

inline std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline ShellRun Sh(const std::string& command) {
  ShellRun run;
  FILE* pipe = popen(("(" + command + ") 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) run.out.append(chunk, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

inline bool HaveProgram(const std::string& name) {
  return Sh("command -v " + name + " >/dev/null").status == 0;
}

// The daemon sits beside the tool in the build folder.
inline std::string DaemonPath() {
  const std::string tool = QUORVEL_CLI_PATH;
  return tool.substr(0, tool.rfind('/') + 1) + "quorvel-fuse";
}

// Why mounts cannot be tested here; empty when they can.
inline std::string MountUnavailable() {
  if (geteuid() != 0) return "mounting needs root";
  const int fd = open("/dev/fuse", O_RDWR);
  if (fd < 0) return "no usable /dev/fuse";
  close(fd);
  if (access(DaemonPath().c_str(), X_OK) != 0) return "quorvel-fuse was not built (libfuse3-dev)";
  if (!HaveProgram("fusermount3")) return "fusermount3 is missing (fuse3)";
  return "";
}

class MountTest : public ::testing::TestWithParam<MountRoad> {
 protected:
  void SetUp() override {
    const std::string why = MountUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    if (Device()) {
      server_ = std::make_unique<Server>();
      ASSERT_TRUE(server_->started()) << server_->log();
    }
    volume_ = dir_.Linux("vol");
    mnt_ = dir_.Linux("mnt");
    ASSERT_EQ(Tool({"create", volume_}).status, 0);
    ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0);
    const ShellRun run = TryMount();
    // The daemon asks the server for the extension gate first and names it
    // when it is missing.
    if (Device() && run.out.find("I/O-control code 3") != std::string::npos) {
      GTEST_SKIP() << "quorveld answers I/O-control code 3 with ERROR_INVALID_FUNCTION (1): "
                      "the device road of the mount needs the extension gate\n"
                   << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out;
    mounted_ = true;
  }

  void TearDown() override {
    if (mounted_) {
      const ShellRun run = Tool({"unmount", mnt_});
      EXPECT_EQ(run.status, 0) << run.out;
    }
  }

  bool Device() const { return GetParam() == MountRoad::kDevice; }

  // The tool, on the mount's road; its output and status.
  ShellRun Tool(const std::vector<std::string>& args) {
    std::string command = Quoted(QUORVEL_CLI_PATH);
    command += server_ ? " --device " + Quoted(server_->socket()) : std::string(" --local");
    for (const std::string& a : args) command += " " + Quoted(a);
    return Sh(command);
  }

  ShellRun TryMount() {
    std::vector<std::string> args = {"mount"};
    if (!Device()) args.push_back("--local");
    args.insert(args.end(), {volume_, mnt_});
    return Tool(args);
  }
  void Mount() {
    const ShellRun run = TryMount();
    ASSERT_EQ(run.status, 0) << run.out;
    mounted_ = true;
  }
  void Unmount() {
    const ShellRun run = Tool({"unmount", mnt_});
    ASSERT_EQ(run.status, 0) << run.out;
    mounted_ = false;
  }

  // Runs the tool on the volume while the mount stays up: through the
  // server on the device road; on the local road the daemon holds the
  // volume, so the mount goes down for the tool and comes back after.
  ShellRun ToolBeside(const std::vector<std::string>& args) {
    if (!Device()) Unmount();
    ShellRun run = Tool(args);
    if (!Device()) Mount();
    return run;
  }

  // The daemon's process, as the mount tells it.
  pid_t DaemonPid() const {
    char number[32] = {};
    if (getxattr(mnt_.c_str(), "user.quorvel.daemon", number, sizeof number - 1) <= 0) return 0;
    return static_cast<pid_t>(std::atol(number));
  }

  std::string Mnt(const std::string& relative) const { return mnt_ + "/" + relative; }
  std::string Vol(const std::string& relative) const { return volume_ + "/" + relative; }
  std::string Scratch(const std::string& relative) const { return dir_.Linux(relative); }

  // A tree of folders and files of several sizes, one of them empty and one
  // larger than a transfer, at path (a host folder).
  void MakeTree(const std::string& path) {
    const ShellRun run = Sh("set -e; mkdir -p " + Quoted(path) + "/docs/deep/er " +
                            Quoted(path) + "/empty-folder; cd " + Quoted(path) +
                            "; printf 'hello\\n' > a.txt; : > docs/empty; "
                            "head -c 3000000 /dev/urandom > docs/deep/big.bin; "
                            "for i in 1 2 3 4 5 6 7 8; do echo line $i > docs/deep/er/n$i.txt; done; "
                            "printf 'Mixed' > docs/MiXeD.Name");
    ASSERT_EQ(run.status, 0) << run.out;
  }

  TempDir dir_;
  std::string volume_;
  std::string mnt_;
  std::unique_ptr<Server> server_;
  bool mounted_ = false;
};

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_FUSE_MOUNT_FIXTURE_H
