// The kept listings of folders: after a first reading, a name looked up in
// other letter case, found or missing, is answered without reading the
// folder again, in folders of any size and in many of them; and what another
// process does to a folder shows at the very next lookup, exactly as a fresh
// reading would.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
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

  // Each path's content, or for null that it is missing.
  void ExpectOpens(std::initializer_list<std::pair<const char*, const char*>> cases) {
    for (const auto& [path, content] : cases) {
      HostHandle handle = 0;
      uint32_t taken = 0;
      const uint32_t result = HostOpen(Host(path).c_str(), 0, 0x01, 0, &handle, &taken);
      EXPECT_EQ(result, content != nullptr ? 0u : 2u) << path;
      if (result != 0) continue;
      char text[32] = {};
      uint32_t done = 0;
      EXPECT_EQ(HostRead(handle, text, 0, sizeof text - 1, &done), 0u);
      EXPECT_STREQ(text, content) << path;
      EXPECT_EQ(HostClose(handle), 0u);
    }
  }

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

// Two names exchanged in place, and a name moved over another: each name
// is found where a reading finds it.
TEST_F(NameCacheTest, NamesExchangedOrReplacedAnswerAsAReadingWould) {
  InAnotherProcess([this] {
    WriteFile(Linux("top/big/Left.txt"), "left");
    WriteFile(Linux("top/big/Right.txt"), "right");
  });
  ExpectFromTheListing({{"top\\big\\LEFT.TXT", 0x01, 0}, {"top\\big\\RIGHT.TXT", 0x01, 0}});
  InAnotherProcess([this] {
    syscall(SYS_renameat2, AT_FDCWD, Linux("top/big/Left.txt").c_str(), AT_FDCWD,
            Linux("top/big/Right.txt").c_str(), RENAME_EXCHANGE);
  });
  ExpectOpens({{"top\\big\\LEFT.TXT", "right"}, {"top\\big\\RIGHT.TXT", "left"}});
  InAnotherProcess([this] {
    rename(Linux("top/big/Left.txt").c_str(), Linux("top/big/Right.txt").c_str());
  });
  ExpectOpens({{"top\\big\\LEFT.TXT", nullptr}, {"top\\big\\RIGHT.TXT", "right"}});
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

// The folder's rights are not watched (a watch for them would see every
// transfer of a file in it) but compared at each lookup: once they change,
// the folder is read again, found or missed.
TEST_F(NameCacheTest, AFolderWhoseRightsChangeIsReadAgain) {
  ExpectFromTheListing({{"top\\big\\FILE0001.TXT", 0x01, 0}});
  ASSERT_EQ(chmod(Linux("top/big").c_str(), 0700), 0);
  for (const char* path : {"top\\big\\FILE0002.TXT", "top\\big\\MISSING.TXT"}) {
    HostCallCountReset();
    EXPECT_EQ(OpenResult(path), path[8] == 'F' ? 0u : 2u) << path;
    EXPECT_GT(HostCallCount("readdir"), 0u) << path;
    ASSERT_EQ(chmod(Linux("top/big").c_str(), 0750), 0);
  }
  ExpectFromTheListing({{"top\\big\\FILE0003.TXT", 0x01, 0}});
}

// Beneath a volume's folder, the kept listings spell a whole path at once:
// once the folders on the way have been read, an open in other case walks
// no component, and a change on the way shows as a walk would see it.
class RespelledOpenTest : public NameCacheTest {
 protected:
  void SetUp() override {
    NameCacheTest::SetUp();
    if (IsSkipped()) return;
    Make("top/big/Sub/Leaf.txt", "leaf");
    ASSERT_EQ(HostRootOpen(Host("").c_str(), &root_), 0u);
    // The walk reads each folder once, and the next one learns the inodes
    // of folders made since their parent was read.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(OpenIn("TOP\\BIG\\SUB\\MISSING.TXT"), 2u);
  }
  void TearDown() override {
    if (root_ != 0) {
      EXPECT_EQ(HostRootClose(root_), 0u);
    }
    NameCacheTest::TearDown();
  }

  // The result of opening relative beneath the root; the file's content
  // into *content.
  uint32_t OpenIn(const std::string& relative, uint32_t action = 0x01,
                  std::string* content = nullptr) {
    HostHandle handle = 0;
    uint32_t taken = 0;
    uint32_t result = HostOpenIn(root_, relative.c_str(), 0, action, 0, &handle, &taken);
    if (result != 0) return result;
    char text[64] = {};
    uint32_t done = 0;
    EXPECT_EQ(HostRead(handle, text, 0, sizeof text - 1, &done), 0u);
    if (content != nullptr) *content = text;
    EXPECT_EQ(HostClose(handle), 0u);
    return 0;
  }

  // Each case's result and content, with no component walked: one read of
  // the change queue, then one open, of the path as respelled (of its
  // folder for a missing name). The open of the path as given comes first
  // only when its first component, "top", is spelled as on disk; otherwise
  // the listings say it would fail, and it is left out.
  void ExpectRespelled(std::initializer_list<std::pair<const char*, const char*>> cases) {
    for (const auto& [path, content] : cases) {
      const bool firstAsOnDisk = std::string(path).rfind("top\\", 0) == 0;
      HostCallCountReset();
      std::string found;
      EXPECT_EQ(OpenIn(path, 0x01, &found), content != nullptr ? 0u : 2u) << path;
      if (content != nullptr) {
        EXPECT_EQ(found, content) << path;
      }
      EXPECT_EQ(HostCallCount("openat") + HostCallCount("fstatat") + HostCallCount("readdir"), 0u)
          << path;
      EXPECT_EQ(HostCallCount("openat2"), firstAsOnDisk ? 2u : 1u) << path;
      EXPECT_EQ(HostCallCount("read"), 1u) << path;
    }
  }

  // The calls of a create of relative, which must succeed.
  std::string CreateCalls(const std::string& relative) {
    HostCallCountReset();
    EXPECT_EQ(OpenIn(relative, 0x12), 0u) << relative;
    std::string calls;
    for (const char* call : {"openat2", "read", "fstat", "openat", "fstatat", "readdir"}) {
      calls += std::string(call) + " " + std::to_string(HostCallCount(call)) + ", ";
    }
    return calls;
  }

  HostRoot root_ = 0;
};

TEST_F(RespelledOpenTest, AWholePathInOtherCaseIsOneOpen) {
  ExpectRespelled({{"TOP\\BIG\\SUB\\LEAF.TXT", "leaf"},
                   {"top\\Big\\sub\\leaf.txt", "leaf"},
                   {"TOP\\BIG\\FILE0007.TXT", ""},
                   {"TOP\\BIG\\SUB\\NONE.TXT", nullptr}});
  // A new name is made in the folders as spelled on disk, no walk either.
  HostCallCountReset();
  EXPECT_EQ(OpenIn("TOP\\BIG\\SUB\\New.txt", 0x10), 0u);
  EXPECT_EQ(HostCallCount("fstatat") + HostCallCount("readdir"), 0u);
  EXPECT_TRUE(Has("top/big/Sub/New.txt"));
  EXPECT_EQ(OpenIn("TOP\\BIG\\SUB\\LEAF.TXT", 0x10), static_cast<uint32_t>(ERROR_FILE_EXISTS));
}

TEST_F(RespelledOpenTest, FoldersChangedOnTheWayAnswerAsAWalkWould) {
  InAnotherProcess([this] {
    rename(Linux("top/big/Sub").c_str(), Linux("top/big/Old").c_str());
    mkdir(Linux("top/big/SUB").c_str(), 0755);
    WriteFile(Linux("top/big/SUB/leaf.TXT"), "new");
    mkdir(Linux("top/big/Twin").c_str(), 0755);
    mkdir(Linux("top/big/TWIN").c_str(), 0755);
    WriteFile(Linux("top/big/Twin/x"), "Twin");
    WriteFile(Linux("top/big/TWIN/x"), "TWIN");
  });
  std::string first;
  for (const std::string& name : ListInOrder(Linux("top/big"))) {
    if (name == "Twin" || name == "TWIN") {
      first = name;
      break;
    }
  }
  struct Case {
    const char* path;
    std::string content;
  };
  for (const Case& c : {Case{"top\\big\\sub\\LEAF.TXT", "new"}, Case{"TOP\\BIG\\OLD\\LEAF.TXT", "leaf"},
                        Case{"top\\big\\Twin\\X", "Twin"}, Case{"top\\big\\TWIN\\X", "TWIN"},
                        Case{"top\\big\\twin\\X", first}}) {
    for (int i = 0; i < 2; ++i) {
      std::string content;
      EXPECT_EQ(OpenIn(c.path, 0x01, &content), 0u) << c.path;
      EXPECT_EQ(content, c.content) << c.path;
    }
  }
  // Once walked, the folders made meanwhile are respelled too.
  ExpectRespelled({{"top\\big\\sub\\LEAF.TXT", "new"}, {"TOP\\BIG\\OLD\\LEAF.TXT", "leaf"}});
}

// The listings are asked before the open of the path as given, as the last
// reading of the change queue left them; names made since by another
// process, in the spelling asked for or folding like a new name, still win
// as a reading of the folder would have them.
TEST_F(RespelledOpenTest, NamesMadeSinceTheLastLookupWin) {
  ExpectRespelled({{"TOP\\BIG\\SUB\\LEAF.TXT", "leaf"}});
  InAnotherProcess([this] {
    WriteFile(Linux("top/big/Sub/LEAF.TXT"), "exact");
    WriteFile(Linux("top/big/Sub/Later.txt"), "later");
  });
  std::string content;
  EXPECT_EQ(OpenIn("TOP\\BIG\\SUB\\LEAF.TXT", 0x01, &content), 0u);
  EXPECT_EQ(content, "exact");
  EXPECT_EQ(OpenIn("top\\big\\Sub\\Leaf.txt", 0x01, &content), 0u);
  EXPECT_EQ(content, "leaf");
  EXPECT_EQ(OpenIn("TOP\\BIG\\SUB\\LATER.TXT", 0x10), static_cast<uint32_t>(ERROR_FILE_EXISTS));
  EXPECT_EQ(OpenIn("top\\big\\sub\\later.txt", 0x12, &content), 0u);
  EXPECT_EQ(content, "");  // replaced: the file there, emptied
  EXPECT_FALSE(Has("top/big/Sub/later.txt"));
}

// A new name in a kept folder: one read of the change queue, one fstat of
// the folder (kept open since the first create there) for its rights, the
// create by the whole path, and the fstat of the new file. A change of the
// folder's rights has it read again; a folder put in its place is read as
// the new folder it is.
TEST_F(RespelledOpenTest, CreatesInAKeptFolderShowItsRightsAndItsChanges) {
  CreateCalls("TOP\\BIG\\SUB\\A1.TXT");
  const std::string fast = "openat2 1, read 1, fstat 2, openat 0, fstatat 0, readdir 0, ";
  EXPECT_EQ(CreateCalls("TOP\\BIG\\SUB\\A2.TXT"), fast);
  EXPECT_TRUE(Has("top/big/Sub/A2.TXT"));

  ASSERT_EQ(chmod(Linux("top/big/Sub").c_str(), 0700), 0);
  const std::string again = CreateCalls("top\\big\\sub\\A3.TXT");
  EXPECT_EQ(again.find("readdir 0,"), std::string::npos) << "read again: " << again;
  EXPECT_EQ(CreateCalls("top\\big\\sub\\A4.TXT"), fast);

  InAnotherProcess([this] {
    rename(Linux("top/big/Sub").c_str(), Linux("top/big/Gone").c_str());
    mkdir(Linux("top/big/Sub").c_str(), 0755);
    WriteFile(Linux("top/big/Sub/A5.txt"), "new folder");
  });
  EXPECT_EQ(OpenIn("TOP\\BIG\\SUB\\A5.TXT", 0x10), static_cast<uint32_t>(ERROR_FILE_EXISTS));
  std::string content;
  EXPECT_EQ(OpenIn("TOP\\BIG\\SUB\\A1.TXT", 0x01, &content), 2u);
  CreateCalls("TOP\\BIG\\SUB\\A6.TXT");
  EXPECT_TRUE(Has("top/big/Sub/A6.TXT"));
  EXPECT_FALSE(Has("top/big/Gone/A6.TXT"));
  EXPECT_EQ(CreateCalls("TOP\\BIG\\SUB\\A7.TXT"), fast);
}

// A kept folder moved out of the root, and a link to it put in its place:
// the descriptor kept of it never leads a create there, which meets the
// link (refused) or nothing (a walk that finds no folder).
TEST_F(RespelledOpenTest, AKeptFolderMovedOutOfTheRootTakesNoCreate) {
  HostRoot top = 0;
  ASSERT_EQ(HostRootOpen(Host("top").c_str(), &top), 0u);
  const auto create = [top](const char* relative) {
    HostHandle handle = 0;
    uint32_t taken = 0;
    uint32_t result = HostOpenIn(top, relative, 2, 0x12, 0, &handle, &taken);
    if (result == 0) {
      EXPECT_EQ(HostClose(handle), 0u);
    }
    return result;
  };
  for (const char* name : {"BIG\\SUB\\B1.TXT", "BIG\\SUB\\B2.TXT"}) EXPECT_EQ(create(name), 0u);
  MakeDir("away");
  InAnotherProcess([this] {
    rename(Linux("top/big/Sub").c_str(), Linux("away/Sub").c_str());
  });
  EXPECT_EQ(create("BIG\\SUB\\B3.TXT"), static_cast<uint32_t>(ERROR_PATH_NOT_FOUND));
  InAnotherProcess([this] { symlink("../../away/Sub", Linux("top/big/Sub").c_str()); });
  EXPECT_EQ(create("BIG\\SUB\\B4.TXT"), static_cast<uint32_t>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(ListInOrder(Linux("away/Sub")).size(), 3u);  // Leaf.txt, B1.TXT, B2.TXT
  EXPECT_FALSE(Has("away/Sub/B3.TXT"));
  EXPECT_FALSE(Has("away/Sub/B4.TXT"));
  EXPECT_EQ(HostRootClose(top), 0u);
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
