// The volume commands of the tool: create, info, destroy and check, and the
// refusals that keep a volume in use, or its recorded bits, from harm.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <fstream>

#include "cli/cli_fixture.h"
#include "quorvel/client.hpp"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

class VolumeTest : public ToolTest {};

// Every name below a folder with its contents (folders end with "/"), for
// telling that a refused command changed nothing there.
std::vector<std::string> Snapshot(const std::string& folder) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string name = fs::relative(entry.path(), folder).string();
    entries.push_back(entry.is_directory() ? name + "/" : name + "=" + ReadFile(entry.path()));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

TEST_P(VolumeTest, CreateInfoDestroy) {
  std::string vol = Path("vols/alpha");  // the missing parent is made too
  EXPECT_EQ(Ok({"create", vol}).out, "created volume " + vol + "\n");

  std::string text = Ok({"info", vol}).out;
  EXPECT_NE(text.find("folder         " + vol + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("access         read-write\n"), std::string::npos) << text;
  EXPECT_NE(text.find("mounts         1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("recycle space  0 bytes in 0 files (the volume counts 0 KiB)\n"),
            std::string::npos)
      << text;
  nlohmann::json info = Ok({"--json", "info", vol}).Json();
  EXPECT_EQ(info["folder"], vol);
  EXPECT_EQ(info["root"], HostPathOf(vol));
  EXPECT_EQ(info["readOnly"], false);
  EXPECT_EQ(info["refCount"], 1);
  EXPECT_EQ(info["version"], 1);
  EXPECT_EQ(info["deletedKb"], 0);
  EXPECT_GT(info["totalKb"].get<uint32_t>(), 0u);
  EXPECT_GE(info["totalKb"].get<uint32_t>(), info["freeKb"].get<uint32_t>());

  // A relative folder and a host path name the same volume.
  std::string cwd = fs::current_path().string();
  ASSERT_EQ(chdir(dir_.linux_path().c_str()), 0);
  EXPECT_EQ(Ok({"--json", "info", "vols/alpha/"}).Json()["root"], HostPathOf(vol));
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_EQ(Ok({"--json", "info", HostPathOf(vol)}).Json()["root"], HostPathOf(vol));

  WriteFile(Path("a"), "abc");
  Ok({"put", vol, Path("a"), "docs/a.txt"});
  EXPECT_EQ(Ok({"destroy", "--yes", vol}).out, "destroyed volume " + vol + "\n");
  EXPECT_FALSE(Exists(vol));

  ToolRun gone = Tool({"--json", "info", vol});
  EXPECT_EQ(gone.status, 1);
  nlohmann::json error = gone.Json()["error"];
  EXPECT_EQ(error["number"], 3);
  EXPECT_EQ(error["name"], "ERROR_PATH_NOT_FOUND");
  EXPECT_EQ(Tool({"destroy", "--yes", vol}).status, 1);
}

// Creating a volume again would empty its store; an ordinary folder, or a
// volume whose store holds nothing, may be made a volume.
TEST_P(VolumeTest, CreateKeepsAVolumeWithRecordedBits) {
  std::string plain = Path("plain");
  fs::create_directory(plain);
  WriteFile(plain + "/kept.txt", "kept");
  Ok({"create", plain});
  Ok({"create", plain});
  EXPECT_EQ(Ok({"cat", plain, "kept.txt"}).out, "kept");

  Ok({"attrib", plain, "kept.txt", "+x"});
  ToolRun again = Tool({"create", plain});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err.rfind("quorvel: create " + plain + ": the name already exists (ERROR_ALREADY_EXISTS, 183); ", 0),
            0u)
      << again.err;
  EXPECT_EQ(Ok({"attrib", plain, "kept.txt"}).out, "----X  kept.txt\n");
}

// FOLDER is a Linux path taken as spelled: a name in other letters is
// another folder, never the one that exists, whatever a command does.
TEST_P(VolumeTest, FolderIsTakenAsSpelled) {
  std::string vol = NewVolume("Vol");
  WriteFile(Path("a"), "abc");
  Ok({"put", vol, Path("a"), "a.txt"});
  MakeFile(Path("Documents/keep.txt"), "keep");
  std::vector<std::string> volume = Snapshot(vol);
  std::vector<std::string> documents = Snapshot(Path("Documents"));

  const std::vector<std::vector<std::string>> misspelt = {
      {"ls", Path("vol")},
      {"info", Path("VOL")},
      {"info", HostPathOf(Path("vol"))},
      {"cat", Path("vol"), "a.txt"},
      {"put", Path("vol"), Path("a")},
      {"rm", Path("vol"), "a.txt"},
      {"destroy", "--yes", Path("vol")},
      {"destroy", "--yes", Path("documents")},
  };
  for (const auto& args : misspelt) {
    ToolRun run = Tool(args);
    EXPECT_EQ(run.status, 1) << Describe(args, run);
    EXPECT_NE(run.err.find("(ERROR_PATH_NOT_FOUND, 3)"), std::string::npos) << Describe(args, run);
    EXPECT_NE(run.err.find("no such volume folder"), std::string::npos) << Describe(args, run);
  }
  EXPECT_EQ(Tool({"check", Path("vol")}).status, 3);
  EXPECT_EQ(Snapshot(vol), volume);
  EXPECT_EQ(Snapshot(Path("Documents")), documents);

  // create makes exactly the folder named, beside the one spelt otherwise,
  // and the folders above it as typed.
  EXPECT_EQ(Ok({"create", Path("vol")}).out, "created volume " + Path("vol") + "\n");
  EXPECT_TRUE(Exists(Path("vol/$xattr")));
  Ok({"create", Path("documents/new")});
  EXPECT_TRUE(Exists(Path("documents/new/$xattr")));
  EXPECT_EQ(Snapshot(vol), volume);
  EXPECT_EQ(Snapshot(Path("Documents")), documents);

  // The kernel resolves the folder: a link names its target, and ".." after
  // a missing folder names nothing.
  ASSERT_EQ(symlink(vol.c_str(), Path("link").c_str()), 0);
  EXPECT_EQ(Ok({"--json", "info", Path("link")}).Json()["folder"], vol);
  ToolRun dots = Tool({"create", Path("none/../x")});
  EXPECT_EQ(dots.status, 1) << dots.err;
  EXPECT_FALSE(Exists(Path("none")));
  EXPECT_FALSE(Exists(Path("x")));
}

// Every command but create refuses a folder without a store before a mount
// could make it a volume, and leaves the folder as it was; a store in any
// letter case makes a volume.
TEST_P(VolumeTest, OnlyVolumesAreMounted) {
  std::string home = Path("home");
  MakeFile(home + "/Documents/cv.txt", "cv");
  WriteFile(home + "/.profile", "p");
  WriteFile(Path("a"), "abc");
  std::vector<std::string> before = Snapshot(home);

  const std::vector<std::vector<std::string>> commands = {
      {"ls", home},
      {"info", home},
      {"stat", home, "Documents/cv.txt"},
      {"cat", home, "Documents/cv.txt"},
      {"get", home, "Documents/cv.txt", Path("got")},
      {"put", home, Path("a")},
      {"attrib", home, "Documents/cv.txt", "+r"},
      {"mv", home, "Documents", "Docs"},
      {"rm", home, "Documents/cv.txt"},
      {"restore", home, "cv.txt"},
      {"purge", home},
      {"destroy", "--yes", home},
  };
  for (const auto& args : commands) {
    ToolRun run = Tool(args);
    EXPECT_EQ(run.status, 1) << Describe(args, run);
    EXPECT_EQ(run.err, "quorvel: " + args[0] + " " + home +
                           ": not a volume: it holds no $XATTR store file (NOT_A_VOLUME); make it one "
                           "with: "
                           "quorvel create " + home + "\n")
        << Describe(args, run);
  }
  EXPECT_EQ(Tool({"--json", "ls", home}).Json()["error"]["name"], "NOT_A_VOLUME");
  ToolRun check = Tool({"--json", "check", home});
  EXPECT_EQ(check.status, 3);
  EXPECT_EQ(check.Json()["error"]["name"], "NOT_A_VOLUME");
  EXPECT_EQ(Snapshot(home), before);
  EXPECT_FALSE(Exists(Path("got")));

  std::string older = Path("older");
  fs::create_directory(older);
  fs::copy_file(NewVolume("v") + "/$xattr", older + "/$XATTR");
  Ok({"put", older, Path("a")});
  EXPECT_EQ(Ok({"cat", older, "a"}).out, "abc");
}

// A volume on a read-only medium (a read-only bind mount, as root) mounts
// read-only: info says so, reads work, and changes are refused with advice.
TEST_P(VolumeTest, ReadOnlyVolumeIsReadAndNotChanged) {
  if (geteuid() != 0) GTEST_SKIP() << "a read-only bind mount needs root";
  std::string vol = NewVolume();
  WriteFile(Path("a"), "abc");
  Ok({"put", vol, Path("a"), "a.txt"});
  if (mount(vol.c_str(), vol.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "bind mounts are not permitted here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{vol};
  ASSERT_EQ(mount(nullptr, vol.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);

  ToolRun info = Tool({"--json", "info", vol});
  ASSERT_EQ(info.status, 0) << info.out << info.err;
  EXPECT_EQ(info.Json()["readOnly"], true);
  EXPECT_NE(Ok({"info", vol}).out.find("access         read-only\n"), std::string::npos);
  EXPECT_EQ(Ok({"cat", vol, "a.txt"}).out, "abc");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"put", vol, Path("a"), "b.txt"},
           {"rm", vol, "a.txt"},
           {"attrib", vol, "a.txt", "+x"},
           {"mv", vol, "a.txt", "b.txt"}}) {
    ToolRun run = Tool(args);
    EXPECT_EQ(run.status, 1) << Describe(args, run);
    EXPECT_NE(run.err.find("(ERROR_WRITE_PROTECT, 19); "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("the volume is mounted read-only"), std::string::npos) << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, VolumeTest, ::testing::Values(Road::kInProcess, Road::kDevice),
                         RoadName);

// This test process holds the volume mounted, as another program would: the
// tool's own mount in process is refused with a hint to go through the
// server, and destroy removes nothing.
TEST(VolumeInUse, ByAnotherProcess) {
  TempDir dir;
  std::string vol = dir.Linux("vol");
  ASSERT_EQ(RunTool({"create", vol}, dir).status, 0);
  WriteFile(dir.Linux("a"), "abc");
  ASSERT_EQ(RunTool({"put", vol, dir.Linux("a"), "a.txt"}, dir).status, 0);

  std::unique_ptr<Client> client = Client::OpenInProcess();
  uint32_t volume = 0;
  ASSERT_EQ(client->VolumeMount(HostPathOf(vol), volume), 0u);
  ToolRun ls = RunTool({"ls", vol}, dir);
  EXPECT_EQ(ls.status, 1);
  EXPECT_EQ(ls.err.rfind("quorvel: ls " + vol + ": the file is in use by another process "
                         "(ERROR_SHARING_VIOLATION, 32); ",
                         0), 0u)
      << ls.err;
  EXPECT_NE(ls.err.find("without --local the tool shares it through the server"),
            std::string::npos)
      << ls.err;
#ifdef QUORVELD_PATH
  // Through a server the holder can only be a program with a mount of its
  // own.
  Server server;
  ASSERT_TRUE(server.started()) << server.log();
  ToolRun served = RunTool({"--device", server.socket(), "ls", vol}, dir);
  EXPECT_EQ(served.status, 1);
  EXPECT_NE(served.err.find("(ERROR_SHARING_VIOLATION, 32); "), std::string::npos) << served.err;
  EXPECT_NE(served.err.find("a program outside the device server has it mounted"),
            std::string::npos)
      << served.err;
#endif
  EXPECT_EQ(RunTool({"destroy", "--yes", vol}, dir).status, 1);
  ToolRun create = RunTool({"create", vol}, dir);
  EXPECT_EQ(create.status, 1);
  EXPECT_NE(create.err.find(": this folder is a volume already, and in use: "), std::string::npos)
      << create.err;
  EXPECT_EQ(ReadFile(vol + "/a.txt"), "abc");
  ASSERT_EQ(client->VolumeUnmount(volume), 0u);

  EXPECT_EQ(RunTool({"ls", vol}, dir).status, 0);
}

#ifdef QUORVELD_PATH
// Through the device a volume that another client has mounted shows a mount
// count above the tool's own; destroy waits for it.
TEST(VolumeInUse, ByAnotherClientOfTheDevice) {
  TempDir dir;
  Server server;
  ASSERT_TRUE(server.started()) << server.log();
  std::string vol = dir.Linux("vol");
  ASSERT_EQ(RunTool({"--device", server.socket(), "create", vol}, dir).status, 0);

  uint32_t error = 0;
  std::unique_ptr<Client> client = Client::OpenDevice(server.socket().c_str(), 0, &error);
  ASSERT_NE(client, nullptr) << error;
  uint32_t volume = 0;
  ASSERT_EQ(client->VolumeMount(HostPathOf(vol), volume), 0u);
  EXPECT_EQ(RunTool({"--device", server.socket(), "--json", "info", vol}, dir).Json()["refCount"],
            2);
  ToolRun destroy = RunTool({"--device", server.socket(), "destroy", "--yes", vol}, dir);
  EXPECT_EQ(destroy.status, 1);
  EXPECT_NE(destroy.err.find("(ERROR_SHARING_VIOLATION, 32)"), std::string::npos) << destroy.err;
  EXPECT_TRUE(Exists(vol + "/$xattr"));

  ASSERT_EQ(client->VolumeUnmount(volume), 0u);
  EXPECT_EQ(RunTool({"--device", server.socket(), "destroy", "--yes", vol}, dir).status, 0);
  EXPECT_FALSE(Exists(vol));
}

TEST(Device, UnreachableServerIsOneErrorLine) {
  TempDir dir;
  ToolRun run = RunTool({"--device", dir.Linux("no.sock"), "info", dir.Linux("vol")}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("quorvel: info: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("no device server answers at " + dir.Linux("no.sock")),
            std::string::npos)
      << run.err;
}
#endif

// On a terminal destroy asks, and only "y" removes anything.
TEST_P(VolumeTest, DestroyAsksOnATerminal) {
  std::string vol = NewVolume();

  for (const char* answer : {"n\n", "y\n"}) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string terminal = ptsname(master);
    ASSERT_EQ(write(master, answer, 2), 2);
    ToolRun run = Tool({"destroy", vol}, terminal);
    close(master);
    EXPECT_NE(run.err.find("destroy " + vol + " and every file in it? [y/N]"),
              std::string::npos)
        << run.err;
    if (answer[0] == 'n') {
      EXPECT_EQ(run.status, 1);
      EXPECT_TRUE(Exists(vol));
    } else {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_FALSE(Exists(vol));
    }
  }
}

// Without --yes destroy asks, and without a terminal nobody can answer:
// refused as a usage error, nothing removed.
TEST_P(VolumeTest, DestroyRefusesWithoutATerminalOrYes) {
  std::string vol = NewVolume();
  ToolRun run = Tool({"destroy", vol});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err.rfind("quorvel: destroy " + vol + ": destroy asks before removing anything, "
                          "and stdin is not a terminal; nothing removed (NOT_CONFIRMED); add "
                          "--yes",
                          0),
            0u)
      << run.err;
  EXPECT_EQ(Tool({"--json", "destroy", vol}).Json()["error"]["name"], "NOT_CONFIRMED");
  EXPECT_TRUE(Exists(vol + "/$xattr"));
}

// check reads the store in place: 0 clean, 1 damaged, 2 unreadable.
TEST(Check, ExitStatusTellsCleanDamagedUnreadable) {
  TempDir dir;
  std::string vol = dir.Linux("vol");
  ASSERT_EQ(RunTool({"create", vol}, dir).status, 0);
  ToolRun clean = RunTool({"--json", "check", vol}, dir);
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_EQ(clean.Json()["status"], "clean");

  // The header's tree root names record 5 of a file of one record.
  {
    std::fstream store(vol + "/$xattr", std::ios::in | std::ios::out | std::ios::binary);
    const unsigned char root[4] = {5, 0, 0, 0};
    store.seekp(4);
    store.write(reinterpret_cast<const char*>(root), 4);
  }
  ToolRun damaged = RunTool({"--json", "check", vol}, dir);
  EXPECT_EQ(damaged.status, 1);
  nlohmann::json report = damaged.Json();
  EXPECT_EQ(report["status"], "damaged");
  EXPECT_FALSE(report["findings"].empty());
  EXPECT_EQ(RunTool({"check", vol}, dir).status, 1);

  ToolRun unreadable = RunTool({"--json", "check", dir.Linux("none")}, dir);
  EXPECT_EQ(unreadable.status, 3);  // 2 is a usage error
  EXPECT_EQ(unreadable.Json()["status"], "unreadable");
  EXPECT_EQ(unreadable.Json()["error"]["name"], "ERROR_PATH_NOT_FOUND");
}

// check --repair frees what a crash cut off and says what it held; it
// leaves other damage, and a volume another holds, as they are.
TEST(Check, RepairFreesCutOffRecordsOnlyWhenAlone) {
  TempDir dir;
  std::string vol = dir.Linux("vol");
  ASSERT_EQ(RunTool({"create", vol}, dir).status, 0);
  const auto record = [](uint32_t left, uint32_t right, uint32_t parent, uint32_t value,
                         const char* name) {
    std::string bytes(276, '\0');
    const uint32_t fields[] = {left, right, parent, value};
    std::memcpy(bytes.data(), fields, sizeof fields);
    std::memcpy(bytes.data() + 16, name, std::strlen(name));
    return bytes;
  };
  // "A" is the tree; "B.TXT" at 2 was written but never linked.
  const std::string cut = record(0, 1, 0, 0, "") + record(0, 0, 0, 1, "A") +
                          record(0, 0, 0, 1, "B.TXT");
  WriteFile(vol + "/$xattr", cut);
  ToolRun repaired = RunTool({"--json", "check", "--repair", vol}, dir);
  EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
  nlohmann::json report = repaired.Json();
  EXPECT_EQ(report["status"], "clean");
  ASSERT_EQ(report["freed"].size(), 1u);
  EXPECT_EQ(report["freed"][0]["record"], 2);
  EXPECT_EQ(report["freed"][0]["name"], "B.TXT");
  EXPECT_EQ(report["freed"][0]["value"], 1);
  EXPECT_EQ(RunTool({"check", vol}, dir).status, 0);

  // A's left link names A itself: a cycle, not mended.
  const std::string cycle = record(0, 1, 0, 0, "") + record(1, 0, 0, 1, "A") +
                            record(0, 0, 0, 1, "B.TXT");
  WriteFile(vol + "/$xattr", cycle);
  ToolRun refused = RunTool({"--json", "check", "--repair", vol}, dir);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.Json()["refused"], true);
  EXPECT_EQ(ReadFile(vol + "/$xattr"), cycle);

  WriteFile(vol + "/$xattr", cut);
  int held = open((vol + "/$xattr").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(held, F_OFD_SETLK, &lock), 0);
  ToolRun busy = RunTool({"--json", "check", "--repair", vol}, dir);
  close(held);
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.Json()["error"]["name"], "ERROR_SHARING_VIOLATION");
  EXPECT_EQ(ReadFile(vol + "/$xattr"), cut);
}

}  // namespace
}  // namespace quorvel::test

namespace quorvel::test {
namespace {

// Output that cannot be written fails the command: a listing into a full
// disk is no success.
TEST(ToolOutput, AnUnwritableOutputFails) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "needs /dev/full";
  TempDir dir;
  const std::string vol = dir.Linux("vol");
  ASSERT_EQ(RunTool({"create", vol}, dir).status, 0);
  MakeFile(vol + "/a.txt", "a");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ls", vol}, {"--json", "info", vol}, {"cat", vol, "a.txt"}}) {
    pid_t pid = fork();
    if (pid == 0) {
      int full = open("/dev/full", O_WRONLY);
      int null = open("/dev/null", O_RDWR);
      if (full < 0 || null < 0) _exit(126);
      dup2(null, 0);
      dup2(full, 1);
      dup2(null, 2);
      const std::vector<std::string> local = WithRoad(args);
      std::vector<char*> argv = {const_cast<char*>(QUORVEL_CLI_PATH)};
      for (const std::string& a : local) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(QUORVEL_CLI_PATH, argv.data());
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << args[0];
  }
}

}  // namespace
}  // namespace quorvel::test

namespace quorvel::test {
namespace {

// A name holding control characters reaches the terminal escaped, as
// `ls -b` shows it, never raw.
TEST(ToolOutput, ControlCharactersInNamesAreEscaped) {
  TempDir dir;
  const std::string vol = dir.Linux("vol");
  ASSERT_EQ(RunTool({"create", vol}, dir).status, 0);
  MakeFile(vol + "/red\x1b[31m.txt", "r");
  ToolRun ls = RunTool({"ls", vol}, dir);
  EXPECT_EQ(ls.status, 0);
  EXPECT_EQ(ls.out.find('\x1b'), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("red\\033[31m.txt"), std::string::npos) << ls.out;
  ToolRun missing = RunTool({"cat", vol, "no\x07pe.txt"}, dir);
  EXPECT_EQ(missing.err.find('\x07'), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace quorvel::test
