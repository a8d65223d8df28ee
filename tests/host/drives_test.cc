// The drive map: QUORVEL_DRIVES, host paths in Linux terms and back, the
// public path helpers and drive space.
#include "host/drives.h"

#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/host_fixture.h"

namespace quorvel::test {
namespace {

// Kept at file scope because Collect is handed only the entry and its length. The list grows
// across calls, so a case has to clear it before parsing.
std::vector<std::string> malformed;

// Builds the string from the length and not from a terminating NUL, as an entry may be followed by
// the rest of the value.
void Collect(const char* entry, size_t length) { malformed.emplace_back(entry, length); }

struct ParseCase {
  const char* value;
  std::vector<std::pair<char, std::string>> roots;  // every letter mapped afterwards
  std::vector<std::string> malformed;
};

TEST(Drives, ParseAddsAndOverridesLetters) {
  // Empty entries between semicolons are skipped without a report, while a malformed one is
  // reported in its order and parsing goes on: D=/ok still maps after seven bad entries. A later
  // entry for the same letter wins. Roots are stored normalised and without a trailing slash, so
  // "/a/./b/../c//" becomes "/a/c" and "/" becomes the empty string.
  const ParseCase cases[] = {
      {"C=/srv/quorvel;d=/mnt/data/", {{'C', "/srv/quorvel"}, {'D', "/mnt/data"}}, {}},
      {"Z=/x", {{'Z', "/x"}}, {}},
      {"C=/a;c=/b", {{'C', "/b"}}, {}},
      {";;C=/a/./b/../c//;", {{'C', "/a/c"}}, {}},
      {"C=/", {{'C', ""}}, {}},
      {"bad;1=/x;C=rel;CC=/x;C:/x;=/x;C=;D=/ok",
       {{'D', "/ok"}},
       {"bad", "1=/x", "C=rel", "CC=/x", "C:/x", "=/x", "C="}},
  };
  for (const ParseCase& c : cases) {
    DriveMap map;
    malformed.clear();
    ParseDrives(c.value, &map, Collect);
    std::vector<std::pair<char, std::string>> roots;
    // Walks the drives by index, 0 for A and 3 for D, so the expected roots of a case must be
    // listed in letter order.
    for (uint32_t drive = 0; drive < kDriveCount; ++drive) {
      if (map.mapped[drive]) roots.emplace_back(static_cast<char>('A' + drive), map.roots[drive]);
    }
    EXPECT_EQ(roots, c.roots) << c.value;
    EXPECT_EQ(malformed, c.malformed) << c.value;
  }
}

DriveMap SmallMap() {
  // The roots are nested on purpose: D: lies inside C:, and Z: holds everything, so a Linux path
  // can belong to several drives at once.
  DriveMap map;
  ParseDrives("C=/srv/q;D=/srv/q/deep;Z=/", &map, nullptr);
  return map;
}

TEST(Drives, HostPathsInLinuxTerms) {
  struct Case {
    std::string host;
    uint32_t result;
    const char* linux;
    uint32_t components;
  };
  // The component count covers what lies below the drive's root, so "C:\VOLS\A" gives 2 and not 4.
  // A ".." may cancel an earlier component but may not climb above the root: "C:\a\..\b\." is
  // fine, "C:\.." is refused even though /srv exists in Linux terms. The empty root of Z: must
  // still come out as "/".
  const Case cases[] = {
      {"C:\\VOLS\\A", 0, "/srv/q/VOLS/A", 2},
      {"c:/vols//a/", 0, "/srv/q/vols/a", 2},
      {"C:", 0, "/srv/q", 0},
      {"C:\\", 0, "/srv/q", 0},
      {"Z:", 0, "/", 0},
      {"Z:\\tmp", 0, "/tmp", 1},
      {"C:\\a\\..\\b\\.", 0, "/srv/q/b", 1},
      {"Z:\\a\\..", 0, "/", 0},
      {"C:\\..", ERROR_PATH_NOT_FOUND, nullptr, 0},
      {"C:\\a\\..\\..\\q", ERROR_PATH_NOT_FOUND, nullptr, 0},
      {"E:\\x", ERROR_PATH_NOT_FOUND, nullptr, 0},
      {"\\x", ERROR_PATH_NOT_FOUND, nullptr, 0},
      {"\\\\server\\share", ERROR_PATH_NOT_FOUND, nullptr, 0},
      {"x", ERROR_PATH_NOT_FOUND, nullptr, 0},
      {"", ERROR_PATH_NOT_FOUND, nullptr, 0},
      {"C:\\" + std::string(5000, 'n'), ERROR_FILENAME_EXCED_RANGE, nullptr, 0},
  };
  DriveMap map = SmallMap();
  for (const Case& c : cases) {
    LinuxPath path;
    ASSERT_EQ(LinuxPathOn(map, c.host.c_str(), &path), c.result) << c.host;
    if (c.result != 0) continue;
    EXPECT_STREQ(path.text, c.linux) << c.host;
    EXPECT_EQ(path.components, c.components) << c.host;
  }
}

TEST(Drives, LinuxPathsOnTheBestDrive) {
  struct Case {
    const char* linux;
    uint32_t size;
    uint32_t result;
    const char* host;
  };
  // The longest root that ends at a component boundary wins. "/srv/q/deep/y/z" lies under all
  // three drives and goes to D:, while "/srv/qq" merely shares letters with "/srv/q" and falls to
  // Z:. A backslash inside a Linux name would read as a separator in a host path, so such a name
  // has no host form.
  const Case cases[] = {
      {"/srv/q/x", 260, 0, "C:\\x"},
      {"/srv/q", 260, 0, "C:\\"},
      {"/srv/q/deep/y/z", 260, 0, "D:\\y\\z"},
      {"/srv/qq", 260, 0, "Z:\\srv\\qq"},
      {"", 260, 0, "Z:\\"},
      {"/srv/q/x", 5, 0, "C:\\x"},  // exactly fits with its NUL
      {"/srv/q/x", 4, ERROR_FILENAME_EXCED_RANGE, nullptr},
      {"/srv/q/back\\slash", 260, ERROR_PATH_NOT_FOUND, nullptr},
  };
  DriveMap map = SmallMap();
  for (const Case& c : cases) {
    char out[260];
    ASSERT_EQ(HostPathOn(map, c.linux, out, c.size), c.result) << c.linux;
    if (c.result == 0) {
      EXPECT_STREQ(out, c.host) << c.linux;
    }
  }
  // With no drive on "/", a path outside the mapped roots has no host name at all.
  DriveMap withoutZ;
  ParseDrives("C=/srv/q", &withoutZ, nullptr);
  char out[260];
  EXPECT_EQ(HostPathOn(withoutZ, "/etc", out, sizeof(out)), ERROR_PATH_NOT_FOUND);
}

// The process's map: Y: from the environment the fixture set, read once.
TEST(Drives, PublicHelpersUseTheMapReadAtFirstUse) {
  const std::string y = driveY.y.linux_path();
  char out[4096];
  ASSERT_EQ(QuorvelHostPathFromLinux((y + "/a/./b").c_str(), out, sizeof(out)), 0u);
  EXPECT_STREQ(out, "Y:\\a\\b");
  ASSERT_EQ(QuorvelLinuxPathFromHost("y:\\a\\b", out, sizeof(out)), 0u);
  EXPECT_EQ(std::string(out), y + "/a/b");
  // The result is y followed by "/a/b", which is 4 more characters, so this size leaves no room
  // for the NUL.
  EXPECT_EQ(QuorvelLinuxPathFromHost("y:\\a\\b", out, static_cast<uint32_t>(y.size() + 4)),
            ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(QuorvelLinuxPathFromHost("Q:\\a", out, sizeof(out)), ERROR_PATH_NOT_FOUND);

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // Relative Linux paths are taken from the current directory. The expected text comes from the
  // absolute form, so the test need not know which drive holds that directory.
  char expected[4096];
  ASSERT_EQ(QuorvelHostPathFromLinux((std::string(cwd) + "/x").c_str(), expected, sizeof(expected)),
            0u);
  ASSERT_EQ(QuorvelHostPathFromLinux("sub/../x", out, sizeof(out)), 0u);
  EXPECT_STREQ(out, expected);

  // Copied into a string before setenv, which may invalidate the pointer getenv returned.
  std::string before = getenv("QUORVEL_DRIVES");
  setenv("QUORVEL_DRIVES", "Y=/elsewhere", 1);
  ASSERT_EQ(QuorvelLinuxPathFromHost("Y:", out, sizeof(out)), 0u);
  EXPECT_EQ(std::string(out), y);
  setenv("QUORVEL_DRIVES", before.c_str(), 1);
}

TEST(Drives, DiskFreeOfAMappedDrive) {
  uint32_t total = 0;
  uint32_t free = 0;
  DosDiskFree(kDriveY, &total, &free);
  struct statvfs st;
  ASSERT_EQ(statvfs(driveY.y.linux_path().c_str(), &st), 0);
  // f_blocks counts units of f_frsize bytes, and the drive call reports kilobytes: 1000 blocks of
  // 4096 bytes give 4000. A total too large for 32 bits is expected to stop at 0xFFFFFFFF and not
  // wrap. Free space can change between two calls, so it is only compared with the total.
  uint64_t expected = static_cast<uint64_t>(st.f_blocks) * st.f_frsize / 1024;
  EXPECT_EQ(total, expected > 0xFFFFFFFFu ? 0xFFFFFFFFu : expected);
  EXPECT_GT(total, 0u);
  EXPECT_LE(free, total);
  // 26 is the first index past Z:, and the last value is far out of range. The filler put in
  // before the call proves that the zeros were written.
  for (uint32_t drive : {16u, 26u, 0xFFFFFFFFu}) {  // Q: is not mapped
    total = free = 0xDEADBEEF;
    DosDiskFree(drive, &total, &free);
    EXPECT_EQ(total, 0u) << drive;
    EXPECT_EQ(free, 0u) << drive;
  }
}

}  // namespace
}  // namespace quorvel::test
