// Names through the mount: case, the recycle folder, replacing renames,
// what a volume cannot hold, and links planted in the volume folder.
#include <sys/stat.h>

#include <algorithm>

#include "fuse/mount_fixture.h"

namespace quorvel::test {
namespace {

using NamesTest = MountTest;

TEST_P(NamesTest, AnySpellingReachesTheOneStoredName) {
  WriteFile(Mnt("Mixed.TXT"), "one");
  EXPECT_EQ(ReadFile(Mnt("mixed.txt")), "one");
  struct stat a, b;
  ASSERT_EQ(stat(Mnt("Mixed.TXT").c_str(), &a), 0);
  ASSERT_EQ(stat(Mnt("MIXED.txt").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(ListInOrder(mnt_), std::vector<std::string>{"Mixed.TXT"});
  // A create by another spelling opens the existing file.
  WriteFile(Mnt("MIXED.TXT"), "two");
  EXPECT_EQ(ListInOrder(mnt_), std::vector<std::string>{"Mixed.TXT"});
  EXPECT_EQ(ReadFile(Vol("Mixed.TXT")), "two");
  // A rename between two spellings names one file twice, which the kernel
  // leaves as it is.
  ASSERT_EQ(rename(Mnt("mixed.txt").c_str(), Mnt("MIXED.txt").c_str()), 0);
  EXPECT_EQ(ListInOrder(mnt_), std::vector<std::string>{"Mixed.TXT"});
  EXPECT_EQ(ReadFile(Mnt("mixed.TXT")), "two");
}

// The volume keeps one listing open between calls; a folder that held one
// name and then got a second must show both.
TEST_P(NamesTest, FolderListingsFollowNewEntries) {
  ASSERT_EQ(mkdir(Mnt("x").c_str(), 0755), 0);
  EXPECT_TRUE(ListInOrder(Mnt("x")).empty());
  ASSERT_EQ(mkdir(Mnt("x/one").c_str(), 0755), 0);
  EXPECT_EQ(ListInOrder(Mnt("x")).size(), 1u);
  ASSERT_EQ(mkdir(Mnt("x/two").c_str(), 0755), 0);
  WriteFile(Mnt("x/three"), "3");
  EXPECT_EQ(ListInOrder(Mnt("x")).size(), 3u);
  ASSERT_EQ(rmdir(Mnt("x/one").c_str()), 0);
  EXPECT_EQ(ListInOrder(Mnt("x")).size(), 2u);
  EXPECT_EQ(rmdir(Mnt("x").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
}

// A listing read in several replies while the program removes what it has
// read (as rm -r does) goes on where it stopped: every name once, none
// missed. Three thousand names take several getdents calls.
TEST_P(NamesTest, ListingGoesOnWhileItsEntriesAreRemoved) {
  ASSERT_EQ(Sh("mkdir " + Quoted(Vol("many")) + " && cd " + Quoted(Vol("many")) +
               " && python3 -c 'for i in range(3000): open(\"f%04d\" % i, \"w\").close()'")
                .status,
            0);
  const ShellRun run = Sh("cd " + Quoted(Mnt("many")) +
                          " && python3 -c 'import os\n"
                          "seen = []\n"
                          "with os.scandir(\".\") as it:\n"
                          "  for e in it:\n"
                          "    seen.append(e.name)\n"
                          "    if len(seen) <= 1500: os.unlink(e.name)\n"
                          "print(len(seen), len(set(seen)))'");
  EXPECT_EQ(run.out, "3000 3000\n");
  EXPECT_EQ(ListInOrder(Mnt("many")).size(), 1500u);
  EXPECT_EQ(ListInOrder(Mnt("DELETED/many")).size(), 1500u);
}

// The recycle folder's listings follow each deletion into them, and the
// top's shows DELETED once a deletion below it made it, though the kernel
// keeps other folders' listings.
TEST_P(NamesTest, RecycleFolderListingFollowsEachDeletion) {
  MakeFile(Mnt("a/one.txt"), "1");
  EXPECT_EQ(ListInOrder(mnt_), std::vector<std::string>{"a"});
  ASSERT_EQ(unlink(Mnt("a/one.txt").c_str()), 0);
  std::vector<std::string> top = ListInOrder(mnt_);
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"DELETED", "a"}));
  EXPECT_EQ(ListInOrder(Mnt("DELETED/a")), std::vector<std::string>{"one.txt"});
  MakeFile(Mnt("a/two.txt"), "2");
  ASSERT_EQ(unlink(Mnt("a/two.txt").c_str()), 0);
  std::vector<std::string> recycled = ListInOrder(Mnt("DELETED/a"));
  std::sort(recycled.begin(), recycled.end());
  EXPECT_EQ(recycled, (std::vector<std::string>{"one.txt", "two.txt"}));
  EXPECT_TRUE(ListInOrder(Mnt("a")).empty());
}

// An editor saves by writing a temporary file and renaming it over the
// target: the old version goes into DELETED, and its space is counted.
TEST_P(NamesTest, EditorStyleSaveKeepsTheOldVersionInDeleted) {
  const std::string old = "old version\n" + std::string(8192, '.');
  MakeFile(Mnt("notes/todo.txt"), old);
  const ShellRun run = Sh("cd " + Quoted(Mnt("notes")) +
                          " && python3 -c 'import os\n"
                          "with open(\".todo.txt.swp\", \"w\") as f: f.write(\"new version\\n\")\n"
                          "os.replace(\".todo.txt.swp\", \"todo.txt\")'");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(ReadFile(Mnt("notes/todo.txt")), "new version\n");
  EXPECT_EQ(ReadFile(Mnt("DELETED/notes/todo.txt")), old);
  EXPECT_EQ(ListInOrder(Mnt("notes")), std::vector<std::string>{"todo.txt"});
  const ShellRun info = ToolBeside({"--json", "info", volume_});
  ASSERT_EQ(info.status, 0) << info.out;
  EXPECT_GE(nlohmann::json::parse(info.out)["deletedKb"].get<int>(), 1) << info.out;
}

TEST_P(NamesTest, RmThenQuorvelRestore) {
  MakeFile(Mnt("a/b.txt"), "keep me");
  ASSERT_EQ(Sh("rm " + Quoted(Mnt("a/b.txt"))).status, 0);
  EXPECT_FALSE(Exists(Mnt("a/b.txt")));
  EXPECT_EQ(ReadFile(Mnt("DELETED/a/b.txt")), "keep me");
  const ShellRun run = ToolBeside({"restore", volume_, "a/b.txt"});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(ReadFile(Mnt("a/b.txt")), "keep me");
  // A name that another program removed may be shown for the mount's cache
  // time; after a new mount it is gone at once.
  if (!Device()) {
    EXPECT_FALSE(Exists(Mnt("DELETED/a/b.txt")));
  }
}

// What the volume cannot do gives the error a program expects; python
// prints the errno name of each attempt.
TEST_P(NamesTest, WhatTheApiCannotDoGivesClearErrors) {
  WriteFile(Mnt("f"), "x");
  WriteFile(Mnt("g"), "into DELETED, which then exists");
  ASSERT_EQ(unlink(Mnt("g").c_str()), 0);
  ASSERT_EQ(mkdir(Mnt("d").c_str(), 0755), 0);
  const ShellRun run = Sh(
      "cd " + Quoted(mnt_) +
      " && python3 -c 'import os, errno\n"
      "def attempt(what, call):\n"
      "  try: call(); print(what, \"ok\")\n"
      "  except OSError as e: print(what, errno.errorcode[e.errno])\n"
      "attempt(\"symlink\", lambda: os.symlink(\"f\", \"l\"))\n"
      "attempt(\"link\", lambda: os.link(\"f\", \"h\"))\n"
      "attempt(\"fifo\", lambda: os.mkfifo(\"p\"))\n"
      "attempt(\"truncate-4GiB\", lambda: os.truncate(\"f\", 1 << 32))\n"
      "attempt(\"truncate-4GiB-1\", lambda: os.truncate(\"f\", (1 << 32) - 1))\n"
      "fd = os.open(\"f\", os.O_WRONLY)\n"
      "attempt(\"write-at-4GiB\", lambda: os.pwrite(fd, b\"x\", 1 << 32))\n"
      "attempt(\"write-across-4GiB\", lambda: print(os.pwrite(fd, b\"xy\", (1 << 32) - 2)))\n"
      "attempt(\"truncate-back\", lambda: os.ftruncate(fd, 1))\n"
      "os.close(fd)\n"
      "attempt(\"excl-existing\", lambda: os.open(\"F\", os.O_CREAT | os.O_EXCL | os.O_WRONLY))\n"
      "attempt(\"store\", lambda: open(\"$XATTR\"))\n"
      "attempt(\"store-create\", lambda: open(\"$xattr\", \"w\"))\n"
      "attempt(\"rename-file-over-folder\", lambda: os.rename(\"f\", \"d\"))\n"
      "attempt(\"rename-folder-over-file\", lambda: os.rename(\"d\", \"f\"))\n"
      "attempt(\"unlink-folder\", lambda: os.unlink(\"d\"))\n"
      "attempt(\"rmdir-deleted\", lambda: os.rmdir(\"DELETED\"))\n"
      "attempt(\"chown\", lambda: os.chown(\"f\", 1234, -1))\n"
      "attempt(\"chown-same\", lambda: os.chown(\"f\", os.getuid(), os.getgid()))\n"
      "'");
  EXPECT_EQ(run.out,
            "symlink EPERM\n"
            "link EPERM\n"
            "fifo EPERM\n"
            "truncate-4GiB EFBIG\n"
            "truncate-4GiB-1 ok\n"
            "write-at-4GiB EFBIG\n"
            "1\nwrite-across-4GiB ok\n"
            "truncate-back ok\n"
            "excl-existing EEXIST\n"
            "store ENOENT\n"
            "store-create EACCES\n"
            "rename-file-over-folder EISDIR\n"
            "rename-folder-over-file ENOTDIR\n"
            "unlink-folder EISDIR\n"
            "rmdir-deleted EACCES\n"
            "chown EPERM\n"
            "chown-same ok\n");
  EXPECT_EQ(ReadFile(Mnt("f")), "x");
}

// A link planted in the volume folder is a file of the link's own size
// through the mount; what it points to is never reached.
TEST_P(NamesTest, PlantedSymlinkIsShownAsAFileAndNeverFollowed) {
  ASSERT_EQ(symlink("/etc/passwd", Vol("evil").c_str()), 0);
  ASSERT_EQ(symlink("/etc", Vol("evildir").c_str()), 0);
  struct stat st;
  ASSERT_EQ(lstat(Mnt("evil").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 11);  // the length of "/etc/passwd"
  ASSERT_EQ(stat(Mnt("evildir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  const ShellRun cat = Sh("cat " + Quoted(Mnt("evil")));
  EXPECT_NE(cat.status, 0);
  EXPECT_EQ(cat.out.find("root:"), std::string::npos) << cat.out;
  EXPECT_NE(Sh("ls " + Quoted(Mnt("evildir/passwd"))).status, 0);
  EXPECT_NE(Sh("echo x > " + Quoted(Mnt("evil"))).status, 0);
  // Nothing was written through the link.
  EXPECT_EQ(Sh("grep -c '^x$' /etc/passwd").out, "0\n");
}

INSTANTIATE_TEST_SUITE_P(Roads, NamesTest,
                         ::testing::Values(MountRoad::kLocal, MountRoad::kDevice), MountRoadName);

}  // namespace
}  // namespace quorvel::test
