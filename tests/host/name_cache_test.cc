// The kept listings of folders: after a first reading, a name looked up in
// other letter case, found or missing, is answered without reading the
// folder again, in folders of any size and in many of them; and what another
// process does to a folder shows at the very next lookup, exactly as a fresh
// reading would.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "host/host_fixture.h"

namespace quorvel::test {
namespace {

constexpr int kFiles = 20;  // a small folder: any folder is kept

class NameCacheTest : public HostTest {
 protected:
  void SetUp() override {
    MakeDir("top/big");
    char name[32];
    for (int i = 0; i < kFiles; ++i) {
      std::snprintf(name, sizeof name, "top/big/file%04d.txt", i);
      Make(name);
    }
    struct statfs fs;
    ASSERT_EQ(statfs(Linux("top/big").c_str(), &fs), 0);
    switch (static_cast<unsigned long>(fs.f_type)) {
      case EXT4_SUPER_MAGIC:
      case XFS_SUPER_MAGIC:
      case BTRFS_SUPER_MAGIC:
      case TMPFS_MAGIC:
      case F2FS_SUPER_MAGIC:
      case OVERLAYFS_SUPER_MAGIC:
        break;
      default:
        GTEST_SKIP() << "listings are kept only on local file systems";
    }
    // The first lookup in other case reads the folder and keeps its listing.
    ASSERT_EQ(OpenResult("top\\big\\FILE0000.TXT"), 0u);
  }

  // The result of opening a name for reading; the handle is closed again.
  uint32_t OpenResult(const std::string& relative, uint32_t action = 0x01) {
    HostHandle handle = 0;
    uint32_t taken = 0;
    uint32_t result = HostOpen(Host(relative).c_str(), 0, action, 0, &handle, &taken);
    if (result == 0) {
      EXPECT_EQ(HostClose(handle), 0u);
    }
    return result;
  }

  // Runs change in a child process and waits for it.
  static void InAnotherProcess(const std::function<void()>& change) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      change();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  struct Case {
    const char* path;
    uint32_t action;
    uint32_t result;
  };

  // Each case's result, and the folder is not read for any of them.
  void ExpectFromTheListing(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      HostCallCountReset();
      EXPECT_EQ(OpenResult(c.path, c.action), c.result) << c.path;
      EXPECT_EQ(HostCallCount("readdir"), 0u) << c.path;
    }
  }
};

// Many small folders, each looked up in for the first time by a miss: that
// first lookup reads the folder, and no later one in any of them does.
TEST_F(NameCacheTest, EveryFolderLookedUpInIsKept) {
  constexpr int kFolders = 40;
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = "many/d" + std::to_string(d);
    MakeDir(folder);
    for (int f = 0; f < 3; ++f) Make(folder + "/f" + std::to_string(f) + ".txt");
  }
  auto path = [](int d, const char* name) {
    return "MANY\\D" + std::to_string(d) + "\\" + name;
  };
  for (int d = 0; d < kFolders; ++d) {
    HostCallCountReset();
    EXPECT_EQ(OpenResult(path(d, "MISSING.TXT")), ERROR_FILE_NOT_FOUND);
    EXPECT_GT(HostCallCount("readdir"), 0u) << "the first miss reads the folder";
  }
  for (int d = 0; d < kFolders; ++d) {
    for (const char* name : {"F1.TXT", "OTHER.TXT", "f2.TXT"}) {
      HostCallCountReset();
      EXPECT_EQ(OpenResult(path(d, name)), name[0] == 'O' ? ERROR_FILE_NOT_FOUND : 0u);
      EXPECT_EQ(HostCallCount("readdir"), 0u) << path(d, name);
    }
  }
}

TEST_F(NameCacheTest, ChangesByAnotherProcessShowAtOnce) {
  ExpectFromTheListing({{"top\\big\\File0001.Txt", 0x01, 0}, {"top\\big\\FILE9999.TXT", 0x01, 2}});
  InAnotherProcess([this] {
    close(open(Linux("top/big/NewComer.Txt").c_str(), O_CREAT | O_WRONLY, 0644));
    unlink(Linux("top/big/file0002.txt").c_str());
    rename(Linux("top/big/file0003.txt").c_str(), Linux("top/big/Renamed.txt").c_str());
    mkdir(Linux("top/big/SubDir").c_str(), 0755);
  });
  ExpectFromTheListing({{"top\\big\\NEWCOMER.TXT", 0x01, 0},
                        {"top\\big\\newcomer.txt", 0x10, ERROR_FILE_EXISTS},
                        {"top\\big\\FILE0002.TXT", 0x01, ERROR_FILE_NOT_FOUND},
                        {"top\\big\\file0003.TXT", 0x01, ERROR_FILE_NOT_FOUND},
                        {"top\\big\\renamed.TXT", 0x01, 0}});
  // A folder made there is found too (the small folder itself is read).
  EXPECT_EQ(OpenResult("top\\big\\SUBDIR\\new.txt", 0x11), 0u);
  EXPECT_TRUE(Has("top/big/SubDir/new.txt"));
}

// Names that fold alike: the exact one wins, else the first in the folder's
// order, which only a reading of the folder can tell.
TEST_F(NameCacheTest, NamesThatFoldAlikeAnswerAsAReadingWould) {
  InAnotherProcess([this] {
    WriteFile(Linux("top/big/Twin.txt"), "Twin.txt");
    WriteFile(Linux("top/big/TWIN.TXT"), "TWIN.TXT");
  });
  std::string first;
  for (const std::string& name : ListInOrder(Linux("top/big"))) {
    if (name == "Twin.txt" || name == "TWIN.TXT") {
      first = name;
      break;
    }
  }
  for (const char* path : {"top\\big\\Twin.txt", "top\\big\\TWIN.TXT", "top\\big\\twin.txt"}) {
    HostHandle file = Open(path, 0, 0x01);
    char content[16] = {};
    uint32_t done = 0;
    EXPECT_EQ(HostRead(file, content, 0, sizeof content - 1, &done), 0u);
    EXPECT_EQ(HostClose(file), 0u);
    const std::string exact = std::string(path).substr(8);
    EXPECT_EQ(content, exact == "twin.txt" ? first : exact) << path;
  }
}

// A listing belongs to the folder, not to its path: when a folder above it
// is renamed away and another takes its place, the new folder is read.
TEST_F(NameCacheTest, AFolderReplacedFromAboveIsReadAfresh) {
  InAnotherProcess([this] {
    rename(Linux("top").c_str(), Linux("old").c_str());
    mkdir(Linux("top").c_str(), 0755);
    mkdir(Linux("top/big").c_str(), 0755);
    close(open(Linux("top/big/Only.txt").c_str(), O_CREAT | O_WRONLY, 0644));
  });
  EXPECT_EQ(OpenResult("top\\big\\FILE0001.TXT"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenResult("top\\big\\ONLY.TXT"), 0u);
  EXPECT_EQ(OpenResult("OLD\\BIG\\FILE0001.TXT"), 0u);
}

// A forked child that looks names up itself must not take the events that
// tell its parent what changed.
TEST_F(NameCacheTest, AForkedChildLeavesTheParentsEventsAlone) {
  InAnotherProcess([this] {
    close(open(Linux("top/big/Stolen.txt").c_str(), O_CREAT | O_WRONLY, 0644));
    if (OpenResult("top\\big\\STOLEN.TXT") != 0) _exit(1);
  });
  ExpectFromTheListing({{"top\\big\\STOLEN.TXT", 0x01, 0}});
}

}  // namespace
}  // namespace quorvel::test
