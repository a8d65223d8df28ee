// The recycle folder through the tool: rm puts files there, ls --deleted
// lists them, restore brings them back, purge erases them; the recycle
// space follows.
#include <filesystem>

#include "cli/cli_fixture.h"

namespace quorvel::test {
namespace {

class RecycleTest : public ToolTest {
 protected:
  uint32_t RecycleKb(const std::string& vol) {
    return Ok({"--json", "info", vol}).Json()["deletedKb"].get<uint32_t>();
  }
};

TEST_P(RecycleTest, RestoreBringsBackADeletedFile) {
  std::string vol = NewVolume();
  std::string data(3000, 'd');
  WriteFile(Path("a"), data);
  Ok({"put", vol, Path("a"), "docs/a.txt"});
  Ok({"rm", vol, "docs/a.txt"});
  EXPECT_EQ(RecycleKb(vol), 3u);
  EXPECT_EQ(Ok({"ls", vol}).out, "docs\\\n") << "a plain listing leaves the recycle folder out";

  // Listed under the path that restore takes.
  std::string listed = Ok({"ls", "--deleted", vol}).out;
  EXPECT_NE(listed.find("  docs\\a.txt\n"), std::string::npos) << listed;
  nlohmann::json deleted = Ok({"--json", "ls", "--deleted", vol}).Json();
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["name"], "DELETED\\docs\\a.txt");
  EXPECT_EQ(deleted[0]["restorePath"], "docs\\a.txt");

  EXPECT_EQ(Ok({"restore", vol, "docs/a.txt"}).out, "restored docs\\a.txt\n");
  EXPECT_EQ(Ok({"cat", vol, "docs/a.txt"}).out, data);
  EXPECT_EQ(Ok({"--json", "ls", "--deleted", vol}).Json(), nlohmann::json::array());
  // A rename out of the recycle folder is counted at the next mount, and
  // every command mounts afresh.
  EXPECT_EQ(RecycleKb(vol), 0u);
}

// A name typed in another letter case goes to the recycle folder, and comes
// back, spelt as stored; a pattern's folder part too.
TEST_P(RecycleTest, DeletionKeepsTheStoredSpelling) {
  std::string vol = NewVolume();
  WriteFile(Path("a"), "a");
  Ok({"put", vol, Path("a"), "Docs/Hello.txt"});
  Ok({"put", vol, Path("a"), "Docs/Other.txt"});
  Ok({"rm", vol, "DOCS/HELLO.TXT"});
  Ok({"rm", vol, "docs/o*.TXT"});
  nlohmann::json deleted = Ok({"--json", "ls", "--deleted", vol}).Json();
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(deleted[0]["restorePath"], "Docs\\Hello.txt");
  EXPECT_EQ(deleted[1]["restorePath"], "Docs\\Other.txt");
  Ok({"restore", vol, "docs/hello.txt"});
  EXPECT_EQ(Ok({"ls", vol, "docs"}).out, "Hello.txt\n");
}

TEST_P(RecycleTest, RestoreRefusesWhatItCannotDoCleanly) {
  std::string vol = NewVolume();
  WriteFile(Path("old"), "old");
  WriteFile(Path("new"), "new");
  Ok({"put", vol, Path("old"), "a.txt"});
  Ok({"rm", vol, "a.txt"});
  Ok({"put", vol, Path("new"), "a.txt"});

  ToolRun exists = Tool({"restore", vol, "a.txt"});
  EXPECT_EQ(exists.status, 1);
  EXPECT_EQ(exists.err.rfind("quorvel: restore a.txt: \"a.txt\" exists (ERROR_ALREADY_EXISTS, 183); ", 0), 0u)
      << exists.err;
  EXPECT_EQ(Ok({"cat", vol, "a.txt"}).out, "new");
  EXPECT_EQ(Ok({"cat", vol, "DELETED/a.txt"}).out, "old");

  // Nothing to restore: no folder of the path is made on the way.
  ToolRun missing = Tool({"restore", vol, "no/such.txt"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("quorvel: restore no/such.txt: it is not in the recycle folder "
                                  "(ERROR_FILE_NOT_FOUND, 2); ", 0), 0u)
      << missing.err;
  EXPECT_FALSE(Exists(vol + "/no"));
}

TEST_P(RecycleTest, PurgeErasesFromTheRecycleFolder) {
  std::string vol = NewVolume();
  WriteFile(Path("k"), std::string(2048, 'k'));
  for (const char* name : {"a.txt", "docs/b.txt", "docs/c.txt", "ro.txt"}) {
    Ok({"put", vol, Path("k"), name});
    Ok({"rm", vol, name});
  }
  EXPECT_EQ(RecycleKb(vol), 8u);

  EXPECT_EQ(Ok({"purge", vol, "a.txt"}).out,
            "purged 1 file(s); the recycle folder holds 6144 bytes (6.0 KiB) in 3 files (the "
            "volume counts 6 KiB)\n");
  EXPECT_FALSE(Exists(vol + "/DELETED/a.txt"));
  nlohmann::json folder = Ok({"--json", "purge", vol, "docs"}).Json();
  EXPECT_EQ(folder["purged"], 2);
  EXPECT_EQ(folder["deletedKb"], 2);

  // A read-only file stays, with a hint; the rest goes.
  Ok({"put", vol, Path("k"), "more.txt"});
  Ok({"rm", vol, "more.txt"});
  Ok({"attrib", vol, "DELETED/ro.txt", "+r"});
  ToolRun all = Tool({"purge", vol});
  EXPECT_EQ(all.status, 1);
  EXPECT_EQ(all.err.rfind("quorvel: purge ro.txt: it is read-only (ERROR_ACCESS_DENIED, 5); ", 0), 0u) << all.err;
  EXPECT_NE(all.err.find("attrib " + vol + " DELETED/ro.txt -r"), std::string::npos) << all.err;
  EXPECT_FALSE(Exists(vol + "/DELETED/more.txt"));

  Ok({"attrib", vol, "DELETED/ro.txt", "-r"});
  EXPECT_EQ(Ok({"--json", "purge", vol}).Json()["purged"], 1);
  EXPECT_EQ(Ok({"--json", "ls", "--deleted", "-a", vol}).Json(), nlohmann::json::array());
  EXPECT_EQ(RecycleKb(vol), 0u);
}

// A refused rename or restore says what is in the way and what to do.
TEST_P(RecycleTest, RefusalsSayWhatToDo) {
  std::string vol = NewVolume();
  WriteFile(Path("k"), "k");
  for (const char* name : {"a.txt", "b.txt", "docs", "d/e/f.txt", "back/t.txt"}) {
    Ok({"put", vol, Path("k"), name});
  }
  // A recycled back\t.txt whose folder has become a file since.
  Ok({"rm", vol, "back/t.txt"});
  std::filesystem::remove(vol + "/back");
  WriteFile(vol + "/back", "a file now");

  struct Case {
    std::vector<std::string> args;
    std::string hint;  // how stderr ends: the problem, the error, what to do
  } cases[] = {
      {{"mv", vol, "a.txt", "b.txt"},
       ": \"b.txt\" exists (ERROR_ALREADY_EXISTS, 183); mv never replaces; rm it first, or "
       "choose another name\n"},
      {{"mv", vol, "a.txt", "docs/x/a.txt"},
       ": \"docs\" is a file, so it cannot be a folder of \"docs\\x\\a.txt\" "
       "(ERROR_PATH_NOT_FOUND, 3)\n"},
      {{"mv", vol, "d", "d/e/g"},
       ": a folder cannot move into itself (ERROR_INVALID_PARAMETER, 87)\n"},
      {{"rm", vol, "d"},
       ": it is a folder (ERROR_ACCESS_DENIED, 5); rm -r deletes a folder and all it "
       "holds; rmdir removes an empty one\n"},
      {{"cat", vol, "d"}, ": it is a folder (ERROR_ACCESS_DENIED, 5); only files are copied (get -r copies a folder)\n"},
      {{"rmdir", vol, "d"},
       ": the directory is not empty (ERROR_DIR_NOT_EMPTY, 145); rmdir removes empty folders "
       "only; rm or mv what is in it first\n"},
      {{"rmdir", vol, "deleted"},
       ": the recycle folder itself stays (ERROR_ACCESS_DENIED, 5); empty it with: quorvel "
       "purge " + vol + "\n"},
      {{"get", vol, "d", Path("got")},
       ": it is a folder (ERROR_ACCESS_DENIED, 5); only files are copied (get -r copies a folder)\n"},
      {{"cat", vol, std::string(300, 'n')},
       ": name too long (ERROR_FILENAME_EXCED_RANGE, 206); the folder's host path, a "
       "backslash and the path inside it may hold 259 characters, and this holds " +
           std::to_string(HostPathOf(vol).size() + 301) + "\n"},
      {{"restore", vol, "back/t.txt"},
       ": \"back\" is a file, so \"back\\t.txt\" cannot come back there "
       "(ERROR_PATH_NOT_FOUND, 3); move it out of the way first\n"},
  };
  for (const Case& c : cases) {
    ToolRun run = Tool(c.args);
    EXPECT_EQ(run.status, 1) << Describe(c.args, run);
    EXPECT_TRUE(run.err.ends_with(c.hint)) << Describe(c.args, run);
  }
  // mkdir and rmdir through this road.
  EXPECT_EQ(Tool({"mkdir", vol, "new/inner"}).out, "made folder new\\inner\n");
  EXPECT_TRUE(std::filesystem::is_directory(vol + "/new/inner"));
  EXPECT_EQ(Tool({"rmdir", vol, "NEW/INNER"}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(vol + "/new/inner"));
  EXPECT_EQ(ReadFile(vol + "/a.txt"), "k");
  EXPECT_EQ(ReadFile(vol + "/DELETED/back/t.txt"), "k");
}

// A file whose move into the recycle folder is blocked, by a recycled file
// where a folder of its recycle path would be, stays where it is; rm and put
// say what blocks it and how to clear that.
TEST_P(RecycleTest, BlockedRecyclePathIsExplained) {
  std::string vol = NewVolume();
  WriteFile(Path("old"), "old");
  WriteFile(Path("new"), "new");
  Ok({"put", vol, Path("old"), "docs/thesis.txt"});
  MakeFile(vol + "/DELETED/docs", "a recycled file docs");

  ToolRun rm = Tool({"rm", vol, "docs/thesis.txt"});
  const std::string hint = ": a recycled file \"docs\" blocks \"docs\\thesis.txt\" "
                           "(ERROR_PATH_NOT_FOUND, 3); purge it with: quorvel purge " + vol +
                           " docs\n";
  EXPECT_EQ(rm.status, 1);
  EXPECT_TRUE(rm.err.ends_with(hint)) << rm.err;
  ToolRun put = Tool({"put", vol, Path("new"), "docs/thesis.txt"});
  EXPECT_EQ(put.status, 1);
  EXPECT_TRUE(put.err.ends_with(hint)) << put.err;
  EXPECT_EQ(ReadFile(vol + "/docs/thesis.txt"), "old");
  EXPECT_EQ(Ok({"--json", "ls", vol, "docs"}).Json().size(), 1u) << "no temporary is left";

  // The advice works.
  Ok({"purge", vol, "docs"});
  Ok({"put", vol, Path("new"), "docs/thesis.txt"});
  EXPECT_EQ(ReadFile(vol + "/DELETED/docs/thesis.txt"), "old");
  EXPECT_EQ(ReadFile(vol + "/docs/thesis.txt"), "new");
}

INSTANTIATE_TEST_SUITE_P(Roads, RecycleTest, ::testing::Values(Road::kInProcess, Road::kDevice),
                         RoadName);

}  // namespace
}  // namespace quorvel::test
