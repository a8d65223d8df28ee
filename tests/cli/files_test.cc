// The file commands of the tool on both roads: put, get and cat moving data
// whole, stat, attrib, mv, rm, and their errors.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>

#include "cli/cli_fixture.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

std::string RandomBytes(size_t n) {
  std::mt19937 random(42);
  std::string data(n, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

// Names in a folder, as Linux lists them.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class FilesTest : public ToolTest {};

TEST_P(FilesTest, PutGetAndCatMoveDataWhole) {
  std::string vol = NewVolume();
  // More than two blocks of 1 MiB, and not a multiple of any.
  std::string data = RandomBytes((5u << 19) + 3);
  WriteFile(Path("big.bin"), data);

  ToolRun put = Ok({"put", vol, Path("big.bin"), "docs/big.bin"});
  EXPECT_EQ(put.out, "copied " + Path("big.bin") + " to docs\\big.bin (" +
                         std::to_string(data.size()) + " bytes)\n");
  EXPECT_EQ(put.err, "");
  EXPECT_EQ(ReadFile(vol + "/docs/big.bin"), data);

  Ok({"get", vol, "docs\\big.bin", Path("copy.bin")});
  EXPECT_EQ(ReadFile(Path("copy.bin")), data);
  EXPECT_EQ(Ok({"cat", vol, "docs/big.bin"}).out, data);

  // Default names: put to the volume's top, into a folder named with a
  // trailing separator, get into a local directory.
  WriteFile(Path("note.txt"), "hello");
  Ok({"put", vol, Path("note.txt")});
  Ok({"put", vol, Path("note.txt"), "docs/"});
  fs::create_directory(Path("out"));
  Ok({"get", vol, "docs/note.txt", Path("out")});
  EXPECT_EQ(ReadFile(vol + "/note.txt"), "hello");
  EXPECT_EQ(ReadFile(Path("out/note.txt")), "hello");

  // put replaces; --json reports the count.
  WriteFile(Path("note.txt"), "hi");
  nlohmann::json doc = Ok({"--json", "put", vol, Path("note.txt"), "docs/note.txt"}).Json();
  EXPECT_EQ(doc["bytes"], 2);
  EXPECT_EQ(doc["path"], "docs\\note.txt");
  EXPECT_EQ(ReadFile(vol + "/docs/note.txt"), "hi");
}

TEST_P(FilesTest, StatAndAttribShowAndChangeAttributes) {
  std::string vol = NewVolume();
  WriteFile(Path("a"), "abc");
  Ok({"put", vol, Path("a"), "docs/a.txt"});

  nlohmann::json info = Ok({"--json", "stat", vol, "docs/a.txt"}).Json();
  EXPECT_EQ(info["name"], "docs\\a.txt");
  EXPECT_EQ(info["size"], 3);
  EXPECT_EQ(info["attributes"], 0x20);
  std::string text = Ok({"stat", vol, "docs/a.txt"}).out;
  EXPECT_NE(text.find("attributes   0x20 ---A-\n"), std::string::npos) << text;

  // -h is a change here, not help; the result is read back and shown.
  EXPECT_EQ(Ok({"attrib", vol, "docs/a.txt"}).out, "---A-  docs\\a.txt\n");
  EXPECT_EQ(Ok({"attrib", vol, "docs/a.txt", "+r", "+x", "+h", "-a"}).out, "RH--X  docs\\a.txt\n");
  EXPECT_EQ(Ok({"attrib", vol, "docs/a.txt", "-h", "-x"}).out, "R----  docs\\a.txt\n");
  nlohmann::json word = Ok({"--json", "attrib", vol, "docs/a.txt", "+X"}).Json();
  EXPECT_EQ(word["attributes"], 0x81);
  EXPECT_EQ(word["attributeLetters"], "R---X");

  ToolRun bad = Tool({"attrib", vol, "docs/a.txt", "+q"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("'+q' is not an attribute change"), std::string::npos);
}

TEST_P(FilesTest, MvAndRm) {
  std::string vol = NewVolume();
  WriteFile(Path("a"), "abc");
  Ok({"put", vol, Path("a"), "a.txt"});
  Ok({"put", vol, Path("a"), "b.txt"});
  Ok({"put", vol, Path("a"), "old/keep.txt"});

  Ok({"mv", vol, "a.txt", "new/a.txt"});  // the missing folder is made
  EXPECT_EQ(Ok({"mv", vol, "b.txt", "old"}).out, "moved b.txt to old\\b.txt\n");  // into a folder
  EXPECT_EQ(ReadFile(vol + "/new/a.txt"), "abc");
  EXPECT_EQ(ReadFile(vol + "/old/b.txt"), "abc");

  // rm goes on past a missing file, then fails.
  ToolRun rm = Tool({"--json", "rm", vol, "new/a.txt", "gone.txt", "old/b.txt"});
  EXPECT_EQ(rm.status, 1);
  nlohmann::json doc = rm.Json();
  EXPECT_EQ(doc["deleted"], nlohmann::json({"new\\a.txt", "old\\b.txt"}));
  ASSERT_EQ(doc["errors"].size(), 1u);
  EXPECT_EQ(doc["errors"][0]["path"], "gone.txt");
  EXPECT_EQ(doc["errors"][0]["number"], 2);
  EXPECT_EQ(ReadFile(vol + "/DELETED/new/a.txt"), "abc");
  EXPECT_FALSE(Exists(vol + "/old/b.txt"));
}

// Each error is one line on stderr, exit status 1; usage errors exit 2.
TEST_P(FilesTest, ErrorsAreOneLine) {
  std::string vol = NewVolume();
  WriteFile(Path("a"), "abc");
  Ok({"put", vol, Path("a"), "docs/ro.txt"});
  Ok({"attrib", vol, "docs/ro.txt", "+r"});
  const std::string missing = Path("missing");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the start of stderr
  } cases[] = {
      {{"rm", vol, "docs\\a.txt"}, 1,
       "quorvel: rm docs\\a.txt: the file does not exist (ERROR_FILE_NOT_FOUND, 2)\n"},
      {{"cat", vol, "docs/none"}, 1, "quorvel: cat docs/none: the file does not exist (ERROR_FILE_NOT_FOUND, 2)\n"},
      {{"stat", vol, "docs/none"}, 1, "quorvel: stat docs/none: the file does not exist (ERROR_FILE_NOT_FOUND, 2)\n"},
      {{"get", vol, "docs/none", Path("got")}, 1, "quorvel: get docs/none: the file does not exist (ERROR_FILE_NOT_FOUND, 2)\n"},
      {{"mv", vol, "none/a.txt", "x/a.txt"}, 1, "quorvel: mv none/a.txt: the file does not exist (ERROR_FILE_NOT_FOUND, 2)\n"},
      {{"put", vol, Path("a"), "docs/ro.txt"}, 1,
       "quorvel: put docs\\ro.txt: it is read-only (ERROR_ACCESS_DENIED, 5); clear that with: "
       "quorvel attrib " + vol + " docs/ro.txt -r\n"},
      {{"ls", missing}, 1,
       "quorvel: ls " + missing + ": no such volume folder (ERROR_PATH_NOT_FOUND, 3); make one "
       "with: quorvel create " + missing + "\n"},
      {{"put", vol, Path("absent")}, 1, "quorvel: put " + Path("absent") + ": cannot read "},
      {{"get", vol, "docs/ro.txt", Path("no/ro.txt")}, 1,
       "quorvel: get " + Path("no/ro.txt") + ": cannot write " + Path("no/ro.txt") + ": "},
      {{}, 2, ""},
      {{"frobnicate", vol}, 2, ""},
      {{"cat", vol}, 2, ""},
  };
  for (const Case& c : cases) {
    ToolRun run = Tool(c.args);
    EXPECT_EQ(run.status, c.status) << Describe(c.args, run);
    EXPECT_EQ(run.err.substr(0, c.err.size()), c.err) << Describe(c.args, run);
    if (c.status == 1) {
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
  }
  EXPECT_FALSE(Exists(Path("got")));
  EXPECT_FALSE(Exists(missing));
  EXPECT_FALSE(Exists(vol + "/x")) << "a failed mv makes no folder";
  EXPECT_EQ(ReadFile(vol + "/docs/ro.txt"), "abc");

  // For scripts: the error as a document on stdout, nothing on stderr.
  ToolRun json = Tool({"--json", "cat", vol, "docs/none"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, "");
  nlohmann::json error = json.Json()["error"];
  EXPECT_EQ(error["number"], 2);
  EXPECT_EQ(error["name"], "ERROR_FILE_NOT_FOUND");
  EXPECT_EQ(error["command"], "cat");
  EXPECT_EQ(error["path"], "docs/none");
}

// Positions are 32-bit: a file of 4 GiB or more is refused before anything
// is opened or created. The sparse file costs no disk.
TEST_P(FilesTest, PutRefusesAFileOf4GiBUpFront) {
  std::string vol = NewVolume();
  std::vector<std::string> before = Names(vol);
  for (uint64_t size : {uint64_t{1} << 32, (uint64_t{5} << 30)}) {
    std::string big = Path("big.bin");
    WriteFile(big, "");
    ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(size)), 0);

    ToolRun run = Tool({"put", vol, big, "docs/big.bin"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "quorvel: put " + big + ": " + big + " is " + std::to_string(size) +
                           " bytes; a volume file holds at most 4294967295 bytes (4 GiB - 1), "
                           "since its positions are 32-bit (FILE_TOO_LARGE)\n");
    EXPECT_EQ(Tool({"--json", "put", vol, big}).Json()["error"]["name"], "FILE_TOO_LARGE");
    // Not even into a volume that does not exist yet.
    EXPECT_EQ(Tool({"put", Path("none"), big}).status, 1);
  }
  EXPECT_EQ(Names(vol), before);
  EXPECT_FALSE(Exists(Path("none")));
}

// A path as the tool reports it: "\" between components.
std::string VolumePathOf(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// Every file below a volume folder with its contents, the recycle folder
// included: what a put that did not finish must leave as it found.
std::vector<std::string> Files(const std::string& vol) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(vol)) {
    if (!entry.is_directory()) {
      files.push_back(fs::relative(entry.path(), vol).string() + "=" + ReadFile(entry.path()));
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// put replaces a file only once the new copy is whole: the old one goes to
// the recycle folder, from where it can be restored, and the new contents
// keep its attributes.
TEST_P(FilesTest, PutReplacesThroughTheRecycleFolder) {
  std::string vol = NewVolume();
  WriteFile(Path("old"), "old contents");
  WriteFile(Path("new"), "new");
  Ok({"put", vol, Path("old"), "docs/a.txt"});
  Ok({"attrib", vol, "docs/a.txt", "+h", "+x"});

  nlohmann::json doc = Ok({"--json", "put", vol, Path("new"), "docs/a.txt"}).Json();
  EXPECT_EQ(doc["replaced"], true);
  EXPECT_EQ(Files(vol + "/docs"), std::vector<std::string>({"a.txt=new"}));
  EXPECT_EQ(Ok({"attrib", vol, "docs/a.txt"}).out, "-H-AX  docs\\a.txt\n");
  EXPECT_EQ(Ok({"cat", vol, "DELETED/docs/a.txt"}).out, "old contents");

  Ok({"rm", vol, "docs/a.txt"});  // the new one; the old copy goes
  Ok({"restore", vol, "docs/a.txt"});
  EXPECT_EQ(ReadFile(vol + "/docs/a.txt"), "new");
  EXPECT_EQ(Ok({"--json", "put", vol, Path("new"), "docs/b.txt"}).Json()["replaced"], false);
}

// Ctrl-C stops a copy at its next block; the tool closes and removes its
// unfinished copy and unmounts, so a device server keeps nothing of it, and
// the file it was to replace stays as it was. The local file is a pipe that
// the test holds open: a write of two blocks returns only once the tool has
// read the first, so the signal lands while the copy is under way.
TEST_P(FilesTest, InterruptedPutLeavesTheOldFile) {
  std::string vol = NewVolume();
  WriteFile(Path("old"), "old contents");
  Ok({"put", vol, Path("old"), "docs/piped.bin"});
  std::vector<std::string> before = Files(vol);
  std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  pid_t tool = Start({"put", vol, fifo, "docs/piped.bin"});
  int writer = open(fifo.c_str(), O_WRONLY);  // returns once the tool reads
  ASSERT_GE(writer, 0);
  std::string data = RandomBytes(2u << 20);
  ASSERT_EQ(write(writer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  kill(tool, SIGINT);
  close(writer);
  ToolRun run = WaitTool(tool, dir_);
  EXPECT_EQ(run.status, 130) << run.err;
  EXPECT_EQ(run.err, "quorvel: put: interrupted (INTERRUPTED); open files were closed\n");
  EXPECT_EQ(Files(vol), before);
  nlohmann::json info = Ok({"--json", "info", vol}).Json();
  EXPECT_EQ(info["refCount"], 1);
  EXPECT_EQ(info["deletedKb"], 0);
  Ok({"rm", vol, "docs/piped.bin"});  // no handle holds it
}

// A put that fails partway (here every write past 1.5 MiB of a file fails,
// as on a full disk) leaves the old file as it was and nothing else. The
// limit is the tool's own, so only the in-process road writes under it.
TEST_P(FilesTest, PutThatFailsPartwayLeavesTheOldFile) {
  if (GetParam() == Road::kDevice) GTEST_SKIP() << "the device server does the writing";
  std::string vol = NewVolume();
  WriteFile(Path("old"), "old contents");
  WriteFile(Path("big.bin"), RandomBytes(3u << 20));
  // Also into the recycle folder, where the unfinished copy must not be
  // taken for a recycled file.
  for (const std::string target : {"docs/a.bin", "DELETED/docs/b.bin"}) {
    Ok({"put", vol, Path("old"), target});
    std::vector<std::string> before = Files(vol);
    nlohmann::json recycled = Ok({"--json", "info", vol}).Json()["deletedKb"];

    ToolRun run = WaitTool(
        Start({"put", vol, Path("big.bin"), target}, "/dev/null", (3u << 20) / 2), dir_);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err.rfind("quorvel: put " + VolumePathOf(target) + ": ", 0), 0u) << run.err;
    EXPECT_EQ(Files(vol), before);
    EXPECT_EQ(Ok({"--json", "info", vol}).Json()["deletedKb"], recycled);
  }
}

// The same on a file system that is really full: a small tmpfs, as root
// where mounting is permitted; both roads write there.
TEST_P(FilesTest, PutOnAFullFileSystemLeavesTheOldFile) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  std::string small = Path("small");
  fs::create_directory(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") != 0) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  std::string vol = small + "/vol";
  Ok({"create", vol});
  WriteFile(Path("old"), "old contents");
  WriteFile(Path("big.bin"), RandomBytes(3u << 20));
  Ok({"put", vol, Path("old"), "docs/a.bin"});
  std::vector<std::string> before = Files(vol);

  ToolRun run = Tool({"put", vol, Path("big.bin"), "docs/a.bin"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("(ERROR_DISK_FULL, 112)"), std::string::npos) << run.err;
  EXPECT_EQ(Files(vol), before);
  EXPECT_EQ(Ok({"--json", "info", vol}).Json()["deletedKb"], 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, FilesTest, ::testing::Values(Road::kInProcess, Road::kDevice),
                         RoadName);

}  // namespace
}  // namespace quorvel::test
