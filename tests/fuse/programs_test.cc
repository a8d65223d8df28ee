// Real programs against a real mount: copy tools in and out, a repository,
// a walk against the volume's own search, fio's verified writes.
#include <nlohmann/json.hpp>

#include <set>

#include "fuse/mount_fixture.h"

namespace quorvel::test {
namespace {

using ProgramsTest = MountTest;

// The tree is built in scratch space beside the mount, so both diffs compare against a source that
// never passed through the daemon. The second diff uses that same source rather than the mounted
// copy, so it checks the whole round trip.
TEST_P(ProgramsTest, CpTreeInAndOutComesBackTheSame) {
  MakeTree(Scratch("src"));
  ShellRun run = Sh("cp -r " + Quoted(Scratch("src")) + " " + Quoted(mnt_) + " && diff -r " +
                    Quoted(Scratch("src")) + " " + Quoted(Mnt("src")));
  ASSERT_EQ(run.status, 0) << run.out;
  run = Sh("cp -r " + Quoted(Mnt("src")) + " " + Quoted(Scratch("out")) + " && diff -r " +
           Quoted(Scratch("src")) + " " + Quoted(Scratch("out")));
  EXPECT_EQ(run.status, 0) << run.out;
  // The files are the volume's own: stored in its folder under their names.
  EXPECT_EQ(ReadFile(Vol("src/docs/MiXeD.Name")), "Mixed");
}

TEST_P(ProgramsTest, RsyncInTwiceCopiesNothingTheSecondTime) {
  if (!HaveProgram("rsync")) GTEST_SKIP() << "rsync is missing";
  MakeTree(Scratch("src"));
  // The slash at the end of the source makes rsync copy the folder's contents into r, not a src
  // folder inside it; the diff below relies on that layout.
  const std::string rsync = "rsync -a --itemize-changes " + Quoted(Scratch("src") + "/") + " " +
                            Quoted(Mnt("r") + "/");
  ShellRun run = Sh(rsync);
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find(">f"), std::string::npos) << run.out;
  ASSERT_EQ(Sh("diff -r " + Quoted(Scratch("src")) + " " + Quoted(Mnt("r"))).status, 0);
  // Sizes and times were kept, so the quick check finds every file the same:
  // no file is sent (">f") or made ("cd", "cf") again.
  run = Sh(rsync);
  ASSERT_EQ(run.status, 0) << run.out;
  for (const char* sent : {">f", "cf", "cd"}) {
    EXPECT_EQ(run.out.find(sent), std::string::npos) << run.out;
  }
}

TEST_P(ProgramsTest, TarInAndOut) {
  MakeTree(Scratch("src"));
  // Sh runs the text in a subshell, where set -e ends it at the first failing step. Without it
  // only the status of the last diff would be seen, and a tar that complained could pass.
  ShellRun run = Sh("set -e; tar -cf " + Quoted(Scratch("in.tar")) + " -C " +
                    Quoted(Scratch("src")) + " .; mkdir " + Quoted(Mnt("t")) + "; tar -xf " +
                    Quoted(Scratch("in.tar")) + " -C " + Quoted(Mnt("t")) + "; diff -r " +
                    Quoted(Scratch("src")) + " " + Quoted(Mnt("t")));
  ASSERT_EQ(run.status, 0) << run.out;
  run = Sh("set -e; tar -cf " + Quoted(Scratch("out.tar")) + " -C " + Quoted(Mnt("t")) +
           " .; mkdir " + Quoted(Scratch("out")) + "; tar -xf " + Quoted(Scratch("out.tar")) +
           " -C " + Quoted(Scratch("out")) + "; diff -r " + Quoted(Scratch("src")) + " " +
           Quoted(Scratch("out")));
  EXPECT_EQ(run.status, 0) << run.out;
}

TEST_P(ProgramsTest, GitInitAddCommitInside) {
  if (!HaveProgram("git")) GTEST_SKIP() << "git is missing";
  MakeTree(Mnt("repo"));
  // Name and address are given on each call, so the commits do not depend on a git configuration
  // on the host.
  const std::string git = "git -C " + Quoted(Mnt("repo")) +
                          " -c user.name=Test -c user.email=test@example.invalid ";
  ShellRun run = Sh("set -e; " + git + "init -q; " + git + "add .; " + git +
                    "commit -q -m first; echo changed >> " + Quoted(Mnt("repo/a.txt")) + "; " +
                    git + "commit -q -a -m second");
  ASSERT_EQ(run.status, 0) << run.out;
  run = Sh(git + "log --format=%s");
  EXPECT_EQ(run.out, "second\nfirst\n");
  // Sh merges stderr into the output, so the empty text expected below means a clean work tree and
  // no word from fsck; --no-progress keeps its progress lines out.
  run = Sh(git + "status --porcelain && " + git + "fsck --full --no-progress");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, "");
}

TEST_P(ProgramsTest, PythonWalkMatchesTheVolumesSearch) {
  MakeTree(Mnt(""));
  ShellRun walk = Sh("cd " + Quoted(mnt_) +
                     " && python3 -c 'import os\n"
                     "for d, _, files in os.walk(\".\"):\n"
                     "  for f in files: print(os.path.join(d, f)[2:])'");
  ASSERT_EQ(walk.status, 0) << walk.out;
  std::set<std::string> walked;
  // Each name ends at its newline: find gives the end, and the next search starts one past it. The
  // loop stops when no newline is left.
  for (size_t at = 0, end; (end = walk.out.find('\n', at)) != std::string::npos; at = end + 1) {
    walked.insert(walk.out.substr(at, end - at));
  }
  // On the local road this unmounts and mounts again around the search, so the walk above and the
  // search see the volume through different opens.
  const ShellRun search = ToolBeside({"--json", "ls", "-R", "-a", volume_});
  ASSERT_EQ(search.status, 0) << search.out;
  std::set<std::string> searched;
  for (const auto& entry : nlohmann::json::parse(search.out)) {
    if (entry["folder"]) continue;
    std::string name = entry["name"];
    // The tool prints names with backslashes, while the walk gives slashes.
    for (char& c : name) c = c == '\\' ? '/' : c;
    searched.insert(name);
  }
  EXPECT_EQ(walked, searched);
  // Four files (a.txt, docs/empty, docs/deep/big.bin, docs/MiXeD.Name) and n1.txt to n8.txt make
  // 12. The count also keeps two equally empty sets from passing.
  EXPECT_EQ(walked.size(), 12u);
}

// fio writes every block with a checksum and reads it all back.
TEST_P(ProgramsTest, FioVerifiedRandomAndSequential) {
  if (!HaveProgram("fio")) GTEST_SKIP() << "fio is missing";
  const std::string common = "fio --output-format=terse --ioengine=psync --verify=crc32c "
                             "--do_verify=1 --verify_fatal=1 --verify_state_save=0 --directory=" + Quoted(mnt_);
  for (const char* job : {"--name=seq --rw=write --bs=256k --size=48m",
                          "--name=rand --rw=randwrite --bs=4k --size=8m",
                          "--name=mixed --rw=randrw --bs=16k --size=8m"}) {
    const ShellRun run = Sh(common + " " + job);
    EXPECT_EQ(run.status, 0) << job << "\n" << run.out;
    // The output is searched as well as the status, so a verify message fails the job even if fio
    // exits with 0. The job names must therefore not contain that word.
    EXPECT_EQ(run.out.find("verify"), std::string::npos) << job << "\n" << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, ProgramsTest,
                         ::testing::Values(MountRoad::kLocal, MountRoad::kDevice), MountRoadName);

}  // namespace
}  // namespace quorvel::test
