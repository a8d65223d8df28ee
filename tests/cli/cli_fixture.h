// Fixtures for the tests of the quorvel tool: a run of the built binary with
// its exit status and both outputs, and a test fixture that runs each test
// on both roads, in process (--local) and through a quorveld of the test's
// own (--device SOCKET). No run starts a server of its own unless a test
// asks for exactly that: without a road the tool would start the user's.
#ifndef QUORVEL_TESTS_CLI_CLI_FIXTURE_H
#define QUORVEL_TESTS_CLI_CLI_FIXTURE_H

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

#ifdef QUORVELD_PATH
#include "device/device_fixture.h"
#endif

namespace quorvel::test {

struct ToolRun {
  int status = -1;  // the exit status; -1 when a signal ended the tool
  std::string out;
  std::string err;

  nlohmann::json Json() const { return nlohmann::json::parse(out); }
};

// Starts the tool with args; stdin is the file at input (a terminal when the
// test passes one). Both outputs go through files in scratch, so that any
// amount of output is taken without a reader thread. A file size limit
// below RLIM_INFINITY makes every write of the tool past that many bytes of
// a file fail (EFBIG), as a full disk would.
inline pid_t StartTool(const std::vector<std::string>& args, const TempDir& scratch,
                       const std::string& input = "/dev/null",
                       rlim_t fileSizeLimit = RLIM_INFINITY) {
  const std::string outPath = scratch.Linux(".tool-out");
  const std::string errPath = scratch.Linux(".tool-err");
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(input.c_str(), O_RDWR);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (fileSizeLimit != RLIM_INFINITY) {
      signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the tool
      const struct rlimit limit = {fileSizeLimit, fileSizeLimit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    std::vector<char*> argv = {const_cast<char*>(QUORVEL_CLI_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(QUORVEL_CLI_PATH, argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for a tool that StartTool started, and takes its outputs.
inline ToolRun WaitTool(pid_t pid, const TempDir& scratch) {
  ToolRun run;
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadFile(scratch.Linux(".tool-out"));
  run.err = ReadFile(scratch.Linux(".tool-err"));
  return run;
}

// args with "--local" in front unless they name a road already.
inline std::vector<std::string> WithRoad(std::vector<std::string> args) {
  for (const std::string& a : args) {
    if (a == "--local" || a == "--device") return args;
  }
  args.insert(args.begin(), "--local");
  return args;
}

// A run in process, unless args name a road.
inline ToolRun RunTool(const std::vector<std::string>& args, const TempDir& scratch,
                       const std::string& input = "/dev/null") {
  return WaitTool(StartTool(WithRoad(args), scratch, input), scratch);
}

enum class Road { kInProcess, kDevice };

inline std::string RoadName(const ::testing::TestParamInfo<Road>& info) {
  return info.param == Road::kInProcess ? "InProcess" : "Device";
}

// A test on one road: Tool() runs the binary with "--device SOCKET" in
// front on the device road, "--local" on the other. Volumes live in a fresh
// folder, named by Linux paths.
class ToolTest : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    if (GetParam() == Road::kDevice) {
#ifdef QUORVELD_PATH
      server_ = std::make_unique<Server>();
      ASSERT_TRUE(server_->started()) << server_->log();
#else
      GTEST_SKIP() << "quorveld is not built";
#endif
    }
  }

  ToolRun Tool(const std::vector<std::string>& args, const std::string& input = "/dev/null") {
    return WaitTool(Start(args, input), dir_);
  }
  pid_t Start(std::vector<std::string> args, const std::string& input = "/dev/null",
              rlim_t fileSizeLimit = RLIM_INFINITY) {
#ifdef QUORVELD_PATH
    if (server_) args.insert(args.begin(), {"--device", server_->socket()});
#endif
    return StartTool(WithRoad(std::move(args)), dir_, input, fileSizeLimit);
  }

  // Runs a command that must succeed and returns its run.
  ToolRun Ok(const std::vector<std::string>& args) {
    ToolRun run = Tool(args);
    EXPECT_EQ(run.status, 0) << Describe(args, run);
    return run;
  }

  static std::string Describe(const std::vector<std::string>& args, const ToolRun& run) {
    std::string text = "quorvel";
    for (const std::string& a : args) text += " " + a;
    return text + "\nstdout: " + run.out + "\nstderr: " + run.err;
  }

  // A Linux path in the test's folder, and a fresh volume there.
  std::string Path(const std::string& name) const { return dir_.Linux(name); }
  std::string NewVolume(const std::string& name = "vol") {
    std::string folder = Path(name);
    Ok({"create", folder});
    return folder;
  }

  TempDir dir_;
#ifdef QUORVELD_PATH
  std::unique_ptr<Server> server_;
#endif
};

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_CLI_CLI_FIXTURE_H
