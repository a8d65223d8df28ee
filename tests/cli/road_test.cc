// The tool's roads to a volume: through the user's device server by default,
// started when none answers, so that several programs share one volume; and
// the refusal of a server that finds another folder where the tool found the
// volume.
#include <signal.h>
#include <sys/wait.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "cli/cli_fixture.h"
#include "quorvel/client.hpp"

namespace quorvel::test {
namespace {

// An environment variable of this process for the length of a test (the
// tools it starts inherit it).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    had_ = std::getenv(name) != nullptr;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

#ifdef QUORVELD_PATH

// The process number that a server's log names ("..., pid N, serving ...").
pid_t LoggedPid(const std::string& log) {
  const size_t at = log.find("pid ");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(log.c_str() + at + 4));
}

// Without a road the tool starts the user's server at the usual socket (in
// a runtime folder of the test's own here) and works through it: a volume
// that another program holds through that server is shared, not refused.
TEST(Road, StartsTheUsualServerAndSharesVolumesThroughIt) {
  TempDir dir;
  const std::string runtime = dir.Linux("runtime");
  ASSERT_TRUE(std::filesystem::create_directory(runtime));
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime);
  const std::string socket = runtime + "/quorvel/device.sock";
  const std::string vol = dir.Linux("vol");
  ASSERT_EQ(RunTool({"create", vol}, dir).status, 0);

  ToolRun ls = WaitTool(StartTool({"ls", vol}, dir), dir);
  EXPECT_EQ(ls.status, 0) << ls.err;
  const std::string log = ReadFile(runtime + "/quorvel/quorveld.log");
  EXPECT_NE(log.find("serving the device at " + socket), std::string::npos) << log;
  const pid_t server = LoggedPid(log);
  ASSERT_GT(server, 0) << log;

  uint32_t error = 0;
  std::unique_ptr<Client> other = Client::OpenDevice(socket.c_str(), 0, &error);
  ASSERT_NE(other, nullptr) << error;
  uint32_t volume = 0;
  ASSERT_EQ(other->VolumeMount(HostPathOf(vol), volume), 0u);
  ToolRun info = WaitTool(StartTool({"--json", "info", vol}, dir), dir);
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.Json()["refCount"], 2);  // the other program's mount and the tool's
  // The in-process road is still there, and finds the volume held.
  ToolRun local = RunTool({"ls", vol}, dir);
  EXPECT_EQ(local.status, 1);
  EXPECT_NE(local.err.find("ERROR_SHARING_VIOLATION"), std::string::npos) << local.err;
  EXPECT_NE(local.err.find("without --local"), std::string::npos) << local.err;
  EXPECT_EQ(other->VolumeUnmount(volume), 0u);
  other.reset();

  // The server is no child of this test: it stops on SIGTERM and takes its
  // socket away.
  ASSERT_EQ(kill(server, SIGTERM), 0);
  EXPECT_TRUE(Eventually([&] { return !Exists(socket); }));
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(runtime + "/quorvel/quorveld.log").find("stopped serving") !=
           std::string::npos;
  }));
}

// A tool with no quorveld beside it or on its PATH says so, and what to do.
TEST(Road, NoServerToStartIsOneErrorLine) {
  TempDir dir;
  const std::string runtime = dir.Linux("runtime");
  ASSERT_TRUE(std::filesystem::create_directory(runtime));
  const std::string alone = dir.Linux("bin/quorvel");
  std::filesystem::create_directories(dir.Linux("bin"));
  std::filesystem::copy_file(QUORVEL_CLI_PATH, alone);
  std::filesystem::permissions(alone, std::filesystem::perms::owner_all);
  ASSERT_EQ(RunTool({"create", dir.Linux("vol")}, dir).status, 0);
  const std::string command = "XDG_RUNTIME_DIR='" + runtime + "' PATH=/nonexistent '" + alone +
                              "' ls '" + dir.Linux("vol") + "' 2>'" + dir.Linux("err") + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadFile(dir.Linux("err")),
            "quorvel: ls: no device server answers at the usual socket, and quorveld was found "
            "neither beside quorvel nor on PATH (NO_DEVICE_SERVER); use --local to work in this "
            "process\n");
}

// A server whose drive map puts the volume's drive elsewhere is refused at
// the mount, whether it finds another volume there or nothing; nothing is
// made where it looks, and create, which needs no server, makes the volume
// where the tool's own map says.
TEST(Road, AServerThatMapsDrivesOtherwiseIsRefused) {
  TempDir dir;
  const std::string mine = dir.Linux("mine");
  const std::string theirs = dir.Linux("theirs");
  ASSERT_TRUE(std::filesystem::create_directory(mine));
  ASSERT_TRUE(std::filesystem::create_directory(theirs));
  TempDir sockets;
  Server::Options options = Server::Args({"--socket", Server::SocketIn(sockets)});
  options.env = {"QUORVEL_DRIVES=C=" + theirs};
  Server server(options);
  ASSERT_TRUE(server.started()) << server.log();
  ScopedEnv drives("QUORVEL_DRIVES", "C=" + mine);

  ASSERT_EQ(RunTool({"create", mine + "/twin"}, dir).status, 0);
  ASSERT_EQ(RunTool({"create", theirs + "/twin"}, dir).status, 0);
  ASSERT_EQ(RunTool({"--device", server.socket(), "create", mine + "/alone"}, dir).status, 0);
  EXPECT_TRUE(Exists(mine + "/alone/$xattr"));
  EXPECT_FALSE(Exists(theirs + "/alone"));

  for (const char* name : {"twin", "alone"}) {
    SCOPED_TRACE(name);
    const std::string vol = mine + "/" + name;
    ToolRun ls = RunTool({"--device", server.socket(), "ls", vol}, dir);
    EXPECT_EQ(ls.status, 1);
    EXPECT_EQ(ls.err.rfind("quorvel: ls " + vol + ": the device server finds another folder, "
                           "or none, where this volume is: its drive map differs",
                           0),
              0u)
        << ls.err;
    EXPECT_NE(ls.err.find("QUORVEL_DRIVES is \"C=" + mine + "\" here"), std::string::npos)
        << ls.err;
    ToolRun json = RunTool({"--device", server.socket(), "--json", "stat", vol, "a"}, dir);
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.Json()["error"]["name"], "DRIVE_MAP_DIFFERS") << json.out;
  }
  EXPECT_FALSE(Exists(theirs + "/alone"));
}

#endif

}  // namespace
}  // namespace quorvel::test
