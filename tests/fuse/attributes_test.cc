// The DOS attributes and the extra bit through getfattr and setfattr, the
// read-only bit through chmod, and times kept on copies.
#include <sys/stat.h>
#include <sys/xattr.h>

#include "fuse/mount_fixture.h"

namespace quorvel::test {
namespace {

using AttributesTest = MountTest;

std::string Get(const std::string& path, const std::string& name) {
  return Sh("getfattr --absolute-names --only-values -n " + name + " " + Quoted(path)).out;
}

TEST_P(AttributesTest, GetfattrAndSetfattrReachTheAttributeWordAndTheExtraBit) {
  if (!HaveProgram("getfattr")) GTEST_SKIP() << "getfattr is missing (attr)";
  WriteFile(Mnt("f.txt"), "x");
  ASSERT_EQ(mkdir(Mnt("d").c_str(), 0755), 0);
  EXPECT_EQ(Get(Mnt("f.txt"), "user.quorvel.attributes"), "0x20");
  EXPECT_EQ(Get(Mnt("f.txt"), "user.quorvel.extra"), "0");
  EXPECT_EQ(Get(Mnt("d"), "user.quorvel.attributes"), "0x10");
  const ShellRun listed = Sh("getfattr --absolute-names -d " + Quoted(Mnt("f.txt")));
  EXPECT_NE(listed.out.find("user.quorvel.attributes=\"0x20\""), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("user.quorvel.extra=\"0\""), std::string::npos) << listed.out;

  // Hidden and system; then the extra bit, which leaves them as they are.
  // (setfattr takes a value beginning with 0x as hexadecimal bytes unless
  // it is quoted; a decimal word needs no quotes.)
  ASSERT_EQ(Sh("setfattr -n user.quorvel.attributes -v '\"0x26\"' " + Quoted(Mnt("f.txt"))).status, 0);
  ASSERT_EQ(Sh("setfattr -n user.quorvel.extra -v 1 " + Quoted(Mnt("f.txt"))).status, 0);
  EXPECT_EQ(Get(Mnt("f.txt"), "user.quorvel.attributes"), "0x26");
  EXPECT_EQ(Get(Mnt("f.txt"), "user.quorvel.extra"), "1");

  // Values the word cannot take: the directory bit of a file, bits beyond
  // the four, text that is no number, an extra bit that is not 0 or 1.
  for (const char* bad : {"'\"0x30\"'", "8", "256", "banana", "2"}) {
    const std::string name = std::string(bad) == "2" ? "user.quorvel.extra" : "user.quorvel.attributes";
    EXPECT_NE(Sh("setfattr -n " + name + " -v " + bad + " " + Quoted(Mnt("f.txt"))).status, 0)
        << bad;
  }
  EXPECT_EQ(Get(Mnt("f.txt"), "user.quorvel.attributes"), "0x26");
  EXPECT_NE(Sh("setfattr -n user.other -v 1 " + Quoted(Mnt("f.txt"))).status, 0);
  EXPECT_NE(Sh("setfattr -x user.quorvel.extra " + Quoted(Mnt("f.txt"))).status, 0);

  // The volume's own search sees both.
  const ShellRun marked = ToolBeside({"ls", "-l", "-a", "--marked", volume_});
  ASSERT_EQ(marked.status, 0) << marked.out;
  EXPECT_NE(marked.out.find("-HSAX"), std::string::npos) << marked.out;
  EXPECT_NE(marked.out.find("f.txt"), std::string::npos) << marked.out;
}

TEST_P(AttributesTest, ChmodWriteBitsAreTheReadOnlyBit) {
  WriteFile(Mnt("f.txt"), "x");
  ASSERT_EQ(chmod(Mnt("f.txt").c_str(), 0444), 0);
  struct stat st;
  ASSERT_EQ(stat(Mnt("f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  // Even root cannot write it: the volume refuses.
  EXPECT_NE(Sh("echo more >> " + Quoted(Mnt("f.txt"))).status, 0);
  EXPECT_EQ(ReadFile(Mnt("f.txt")), "x");
  // Execute and group bits are not kept; any write bit clears read-only.
  ASSERT_EQ(chmod(Mnt("f.txt").c_str(), 0200), 0);
  ASSERT_EQ(stat(Mnt("f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Sh("echo more >> " + Quoted(Mnt("f.txt"))).status, 0);
  // A file created without write bits is read-only once written.
  const ShellRun run = Sh("cd " + Quoted(mnt_) +
                          " && python3 -c 'import os\n"
                          "fd = os.open(\"ro\", os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o444)\n"
                          "os.write(fd, b\"kept\"); os.close(fd)'");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(ReadFile(Mnt("ro")), "kept");
  EXPECT_EQ(Get(Mnt("ro"), "user.quorvel.attributes"), "0x21");
}

TEST_P(AttributesTest, TimesAndLengthsAreSet) {
  WriteFile(Mnt("f"), "0123456789");
  ASSERT_EQ(Sh("touch -m -d '2001-02-03 04:05:06.5 UTC' " + Quoted(Mnt("f"))).status, 0);
  struct stat st;
  ASSERT_EQ(stat(Mnt("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 981173106);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
  ASSERT_EQ(stat(Vol("f").c_str(), &st), 0);  // the host file's own time
  EXPECT_EQ(st.st_mtim.tv_sec, 981173106);
  ASSERT_EQ(truncate(Mnt("f").c_str(), 4), 0);
  EXPECT_EQ(ReadFile(Mnt("f")), "0123");
  ASSERT_EQ(truncate(Mnt("f").c_str(), 6), 0);
  EXPECT_EQ(ReadFile(Vol("f")), std::string("0123\0\0", 6));
  // cp -p keeps them on the way out.
  ASSERT_EQ(Sh("touch -d '2001-02-03 04:05:06 UTC' " + Quoted(Mnt("f")) + " && cp -p " +
                Quoted(Mnt("f")) + " " + Quoted(Scratch("out")))
                .status,
            0);
  ASSERT_EQ(stat(Scratch("out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 981173106);
}

INSTANTIATE_TEST_SUITE_P(Roads, AttributesTest,
                         ::testing::Values(MountRoad::kLocal, MountRoad::kDevice), MountRoadName);

}  // namespace
}  // namespace quorvel::test
