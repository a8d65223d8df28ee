// put and get beyond one file, on both roads: several sources, trees (-r),
// stdin and stdout, patterns, modification times, attributes (-p) and
// holes; and the progress line on a terminal.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "cli/cli_fixture.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

// Every file and directory below a local directory: "path=contents" and
// "path/", in order; what a copy of a tree must give back.
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> items;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string relative = fs::relative(entry.path(), root).string();
    if (relative == "$xattr") continue;
    items.push_back(entry.is_directory() ? relative + "/"
                                         : relative + "=" + ReadFile(entry.path()));
  }
  std::sort(items.begin(), items.end());
  return items;
}

struct stat StatOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status;
}

class TransferTest : public ToolTest {
 protected:
  // A local tree of a few files, an empty directory and a hidden file.
  std::string MakeTree(const std::string& name) {
    std::string root = Path(name);
    fs::create_directories(root + "/sub/deeper");
    fs::create_directories(root + "/empty");
    WriteFile(root + "/a.txt", "a");
    WriteFile(root + "/sub/b.txt", "bb");
    WriteFile(root + "/sub/deeper/c.bin", std::string(3000, 'c'));
    WriteFile(root + "/.hidden", "h");
    return root;
  }
};

// The argument forms, as cp has them: the last of two or more is the
// destination, a folder when there are several sources or when it is one.
TEST_P(TransferTest, ArgumentFormsPlaceCopiesAsCpWould) {
  std::string vol = NewVolume();
  WriteFile(Path("a.txt"), "a");
  WriteFile(Path("b.txt"), "b");
  std::string tree = MakeTree("tree");
  Ok({"mkdir", vol, "existing"});
  struct Case {
    std::vector<std::string> args;  // after "put" and the volume
    std::string file;               // a file that the put makes in the volume
  } cases[] = {
      {{Path("a.txt")}, "a.txt"},
      {{Path("a.txt"), "renamed.txt"}, "renamed.txt"},
      {{Path("a.txt"), "into/"}, "into/a.txt"},
      {{Path("a.txt"), "existing"}, "existing/a.txt"},
      {{Path("a.txt"), Path("b.txt"), "two"}, "two/b.txt"},
      {{"-r", tree}, "tree/sub/deeper/c.bin"},
      {{"-r", tree, "existing"}, "existing/tree/sub/b.txt"},
      {{"-r", tree, "copy"}, "copy/sub/b.txt"},
      {{"-r", tree, Path("a.txt"), "both"}, "both/tree/a.txt"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"put", vol};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ok(args);
    EXPECT_TRUE(Exists(vol + "/" + c.file)) << Describe(args, {});
  }
  EXPECT_EQ(Tree(vol + "/copy"), Tree(tree));
  EXPECT_EQ(ReadFile(vol + "/two/a.txt"), "a");
  EXPECT_TRUE(fs::is_directory(vol + "/copy/empty"));

  // get, the same way round.
  fs::create_directory(Path("out"));
  struct GetCase {
    std::vector<std::string> args;  // after "get" and the volume
    std::string file;               // a local file that the get makes
  } gets[] = {
      {{"renamed.txt", Path("out/r.txt")}, "out/r.txt"},
      {{"renamed.txt", Path("out")}, "out/renamed.txt"},
      {{"a.txt", "two/b.txt", Path("out")}, "out/b.txt"},
      {{"-r", "copy", Path("out")}, "out/copy/sub/deeper/c.bin"},
      {{"-r", "copy", Path("fresh")}, "fresh/sub/b.txt"},
  };
  for (const GetCase& c : gets) {
    std::vector<std::string> args = {"get", vol};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ok(args);
    EXPECT_TRUE(Exists(Path(c.file))) << Describe(args, {});
  }
  EXPECT_EQ(Tree(Path("fresh")), Tree(tree));
  EXPECT_EQ(Tree(Path("out/copy")), Tree(tree));
}

// Several files give one document: each file copied, each failure; the
// others are copied all the same.
TEST_P(TransferTest, SeveralFilesReportEachOne) {
  std::string vol = NewVolume();
  WriteFile(Path("a.txt"), "a");
  ToolRun put = Tool({"--json", "put", vol, Path("a.txt"), Path("absent"), "docs"});
  EXPECT_EQ(put.status, 1);
  nlohmann::json doc = put.Json();
  ASSERT_EQ(doc["files"].size(), 1u) << doc;
  EXPECT_EQ(doc["files"][0]["path"], "docs\\a.txt");
  EXPECT_EQ(doc["files"][0]["bytes"], 1);
  ASSERT_EQ(doc["errors"].size(), 1u) << doc;
  EXPECT_EQ(doc["errors"][0]["name"], "LOCAL_FILE_NOT_FOUND");
  EXPECT_EQ(ReadFile(vol + "/docs/a.txt"), "a");

  fs::create_directory(Path("out"));
  ToolRun get = Tool({"--json", "get", vol, "docs/a.txt", "docs/none", Path("out")});
  EXPECT_EQ(get.status, 1);
  doc = get.Json();
  EXPECT_EQ(doc["files"].size(), 1u) << doc;
  EXPECT_EQ(doc["errors"][0]["number"], 2) << doc;
  EXPECT_EQ(ReadFile(Path("out/a.txt")), "a");
}

// "-" is stdin for put and stdout for get; put from stdin stays atomic.
TEST_P(TransferTest, StdinAndStdout) {
  std::string vol = NewVolume();
  WriteFile(Path("input"), "from stdin");
  ASSERT_EQ(Tool({"put", vol, "-", "docs/in.txt"}, Path("input")).status, 0);
  EXPECT_EQ(ReadFile(vol + "/docs/in.txt"), "from stdin");
  EXPECT_EQ(Ok({"get", vol, "docs/in.txt", "-"}).out, "from stdin");
  // --json leaves stdout to the bytes.
  EXPECT_EQ(Ok({"--json", "get", vol, "docs/in.txt", "-"}).out, "from stdin");
  EXPECT_EQ(Tree(vol + "/docs"), std::vector<std::string>({"in.txt=from stdin"}));
}

// Times always travel; -p also takes a missing write permission to
// read-only and back.
TEST_P(TransferTest, TimesAndAttributesTravel) {
  std::string vol = NewVolume();
  std::string local = Path("old.txt");
  WriteFile(local, "old");
  const struct timespec times[2] = {{981173106, 700000000}, {981173106, 700000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, local.c_str(), times, 0), 0);
  ASSERT_EQ(chmod(local.c_str(), 0444), 0);

  Ok({"put", vol, local, "plain.txt"});
  Ok({"put", "-p", vol, local, "kept.txt"});
  for (const char* name : {"plain.txt", "kept.txt"}) {
    struct stat status = StatOf(vol + "/" + name);
    EXPECT_EQ(status.st_mtim.tv_sec, 981173106) << name;
    EXPECT_EQ(status.st_mtim.tv_nsec, 700000000) << name;
  }
  EXPECT_EQ(Ok({"attrib", vol, "plain.txt"}).out, "---A-  plain.txt\n");
  EXPECT_EQ(Ok({"attrib", vol, "kept.txt"}).out, "R--A-  kept.txt\n");

  fs::create_directory(Path("out"));
  Ok({"get", vol, "kept.txt", Path("out/plain")});
  Ok({"get", "-p", vol, "kept.txt", Path("out/kept")});
  for (const char* name : {"out/plain", "out/kept"}) {
    struct stat status = StatOf(Path(name));
    EXPECT_EQ(status.st_mtim.tv_sec, 981173106) << name;
    EXPECT_EQ(status.st_mtim.tv_nsec, 700000000) << name;
  }
  EXPECT_NE(StatOf(Path("out/plain")).st_mode & S_IWUSR, 0u);
  EXPECT_EQ(StatOf(Path("out/kept")).st_mode & 0222, 0u);
}

// Holes stay holes both ways: a 64 MiB file with one block of data costs a
// few blocks in the volume and again when it comes back, at the start, in
// the middle and at the end.
TEST_P(TransferTest, HolesSurviveBothWays) {
  std::string vol = NewVolume();
  const off_t size = off_t{64} << 20;
  struct Case {
    const char* name;
    off_t data;  // where its one block of data lies
  } cases[] = {{"start.bin", 0}, {"middle.bin", size / 2 + 123}, {"end.bin", size - 4096}};
  fs::create_directory(Path("out"));
  for (const Case& c : cases) {
    std::string local = Path(c.name);
    int fd = open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    std::string block(4096, 'x');
    ASSERT_EQ(pwrite(fd, block.data(), block.size(), c.data), 4096);
    close(fd);
    if (StatOf(local).st_blocks * 512 >= size) GTEST_SKIP() << "the test folder keeps no holes";

    Ok({"put", vol, local});
    Ok({"get", vol, c.name, Path("out")});
    for (const std::string& copy : {vol + "/" + c.name, Path(std::string("out/") + c.name)}) {
      struct stat status = StatOf(copy);
      EXPECT_EQ(status.st_size, size) << copy;
      EXPECT_LE(status.st_blocks * 512, 64 << 10) << copy;
    }
    EXPECT_EQ(ReadFile(Path(std::string("out/") + c.name)), ReadFile(local)) << c.name;
  }
}

// A get that fails partway (every write past 2 MiB of a file fails, as on
// a full disk; the tool writes the local file on both roads, and the device
// road's shared region fits below that) leaves the
// local file as it was and no copy beside it, whether the data or the
// hole at its end passes the limit.
TEST_P(TransferTest, GetThatFailsPartwayLeavesTheLocalFile) {
  std::string vol = NewVolume();
  std::string dense(3u << 20, 'd');
  WriteFile(Path("dense.bin"), dense);
  std::string sparse = Path("sparse.bin");
  WriteFile(sparse, "s");
  ASSERT_EQ(truncate(sparse.c_str(), 3u << 20), 0);
  Ok({"put", vol, Path("dense.bin")});
  Ok({"put", vol, sparse});
  fs::create_directory(Path("out"));
  for (const char* name : {"dense.bin", "sparse.bin"}) {
    WriteFile(Path("out/") + name, "old");
    ToolRun run = WaitTool(
        Start({"get", vol, name, Path(std::string("out/") + name)}, "/dev/null", 2u << 20), dir_);
    EXPECT_EQ(run.status, 1) << name;
    EXPECT_NE(run.err.find("cannot write " + Path(std::string("out/") + name)), std::string::npos)
        << run.err;
  }
  EXPECT_EQ(Tree(Path("out")), std::vector<std::string>({"dense.bin=old", "sparse.bin=old"}));
}

// The mistakes of a transfer's arguments, with their message and status.
TEST_P(TransferTest, ArgumentMistakes) {
  std::string vol = NewVolume();
  WriteFile(Path("a.txt"), "a");
  Ok({"put", vol, Path("a.txt"), "a.txt"});
  Ok({"put", vol, Path("a.txt"), "b.txt"});
  std::string tree = MakeTree("tree");
  Ok({"mkdir", vol, "folder"});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of stderr
  } cases[] = {
      {{"put", vol, "-"}, 2, "\"-\" (stdin) goes alone, with the PATH to store it as"},
      {{"put", vol, "-", Path("a.txt"), "docs"}, 2, "\"-\" (stdin) goes alone"},
      {{"put", vol, "-", "folder"},
       2,
       "folder is a folder; \"-\" (stdin) needs the PATH of a file"},
      {{"put", vol, tree}, 1, tree + " is a directory; put -r copies a directory"},
      {{"put", vol, Path("a.txt"), Path("a.txt"), "b.txt"},
       1,
       "b.txt is a file; several sources go into a folder"},
      {{"get", vol, "a.txt", "b.txt", "-"}, 2, "\"-\" (stdout) takes one file"},
      {{"get", vol, "a.txt", "b.txt", Path("a.txt")},
       1,
       Path("a.txt") + " is not a directory; several files go into an existing one"},
      {{"get", vol, "*.none", Path("out")}, 1, "no file matches *.none"},
  };
  for (const Case& c : cases) {
    ToolRun run = Tool(c.args);
    EXPECT_EQ(run.status, c.status) << Describe(c.args, run);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << Describe(c.args, run);
  }
  EXPECT_EQ(ReadFile(Path("a.txt")), "a");
  EXPECT_FALSE(Exists(vol + "/tree"));
}

// The output of a shell command line.
std::string Output(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
  pclose(pipe);
  return text;
}

// The progress line as a terminal shows it, in a tmux of the test's own.
// get writes into a pipe that the test drains only part way, so the copy
// stands still half done while the line is drawn; the test then waits for
// the line to appear (it is drawn after a second), reads the rest, and the
// tool ends.
TEST(ProgressLine, ShowsRateAndTimeLeftOnATerminal) {
  if (std::system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  const std::string vol = dir.Linux("vol");
  ASSERT_EQ(RunTool({"create", vol}, dir).status, 0);
  std::string data(8u << 20, '\0');
  std::mt19937 random(7);
  for (char& c : data) c = static_cast<char>(random());
  WriteFile(dir.Linux("big.bin"), data);
  ASSERT_EQ(RunTool({"put", vol, dir.Linux("big.bin")}, dir).status, 0);
  const std::string fifo = dir.Linux("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Read and write, so that the open waits for no writer; the end of the
  // copy is its size.
  int pipe = open(fifo.c_str(), O_RDWR);
  ASSERT_GE(pipe, 0);

  const std::string tmux = "env -u TMUX tmux -f /dev/null -S " + dir.Linux("tmux.sock");
  ASSERT_EQ(std::system((tmux + " new-session -d -x 200 -y 5 '" + QUORVEL_CLI_PATH + " --local get " + vol +
                         " big.bin " + fifo + "'")
                            .c_str()),
            0);
  struct KillServer {
    std::string tmux;
    ~KillServer() { std::system((tmux + " kill-server 2>/dev/null").c_str()); }
  } killServer{tmux};

  // Takes count bytes from the pipe; false when none come for a minute
  // (the tool failed: the test ends instead of hanging).
  std::string got;
  auto take = [&](size_t count) {
    char chunk[65536];
    while (got.size() < count) {
      struct pollfd ready = {pipe, POLLIN, 0};
      if (poll(&ready, 1, 60000) != 1) return false;
      ssize_t n = read(pipe, chunk, std::min(sizeof chunk, count - got.size()));
      if (n <= 0) return false;
      got.append(chunk, static_cast<size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(take(3u << 20)) << Output(tmux + " capture-pane -p");

  const std::regex line(
      R"(get big\.bin  \[#+\.+\] +\d+%  \d+\.\d/8\.0 MiB  \d+\.\d (B|KiB|MiB|GiB)/s  \d+:\d\d left)");
  std::string screen;
  for (int look = 0; look < 600 && !std::regex_search(screen, line); ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    screen = Output(tmux + " capture-pane -p");
  }
  EXPECT_TRUE(std::regex_search(screen, line)) << screen;
  ASSERT_TRUE(take(data.size()));
  close(pipe);
  EXPECT_EQ(got, data);
}

INSTANTIATE_TEST_SUITE_P(Roads, TransferTest, ::testing::Values(Road::kInProcess, Road::kDevice),
                         RoadName);

}  // namespace
}  // namespace quorvel::test
