// Listings through the tool on both roads: ls one level, -R, -l, -h, a
// pattern, a file, tree and stat, with names as stored and in name order;
// JSON that carries names which are not UTF-8; the recycle folder's
// listing with deletion times, restore of several paths and folders, purge
// by age, and info's exact recycle space.
#include <algorithm>
#include <filesystem>
#include <regex>

#include "cli/cli_fixture.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

class ListingTest : public ToolTest {
 protected:
  // A volume whose names are spelt otherwise than the tests type them, in
  // an order that no folder keeps: Docs\B.txt, Docs\z.txt, Docs\sub\c.dat,
  // a hidden h.txt, and a recycled file, so that DELETED exists.
  std::string Populated() {
    std::string vol = NewVolume();
    for (const char* name : {"c.txt", "A.txt", "b.txt", "a2.txt", "Docs/z.txt", "Docs/B.txt",
                             "Docs/sub/c.dat", "h.txt", "gone.txt"}) {
      MakeFile(vol + "/" + name, name);
    }
    Ok({"attrib", vol, "h.txt", "+h"});
    Ok({"rm", vol, "gone.txt"});
    return vol;
  }
};

TEST_P(ListingTest, ListsOneLevelOrAWalkSortedWithNamesAsStored) {
  std::string vol = Populated();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      // Folders end with "\"; the recycle folder is left out.
      {{"ls", vol}, "A.txt\na2.txt\nb.txt\nc.txt\nDocs\\\n"},
      {{"ls", "-a", vol}, "A.txt\na2.txt\nb.txt\nc.txt\nDocs\\\nh.txt\n"},
      {{"ls", vol, "DOCS"}, "B.txt\nsub\\\nz.txt\n"},
      {{"ls", vol, "docs/"}, "B.txt\nsub\\\nz.txt\n"},
      // A file, and a pattern (a search, into matching folders below too),
      // named by their volume paths.
      {{"ls", vol, "DOCS/Z.TXT"}, "Docs\\z.txt\n"},
      {{"ls", vol, "DOCS/*.txt"}, "Docs\\B.txt\nDocs\\z.txt\n"},
      {{"ls", "-R", vol},
       "\\:\nA.txt\na2.txt\nb.txt\nc.txt\nDocs\\\n\nDocs:\nB.txt\nsub\\\nz.txt\n\n"
       "Docs\\sub:\nc.dat\n"},
      {{"ls", "-R", vol, "docs/SUB"}, "Docs\\sub:\nc.dat\n"},
      {{"tree", vol, "docs"},
       "Docs\\\n"
       "├── B.txt\n"
       "├── sub\\\n"
       "│   └── c.dat\n"
       "└── z.txt\n"
       "\n1 folder, 3 files\n"},
      {{"tree", vol},
       vol + "\n├── A.txt\n├── a2.txt\n├── b.txt\n├── c.txt\n└── Docs\\\n    ├── B.txt\n"
             "    ├── sub\\\n    │   └── c.dat\n    └── z.txt\n\n2 folders, 7 files\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Ok(c.args).out, c.out) << Describe(c.args, {});

  // --json: the same entries in the same order, each under its volume path.
  std::vector<std::string> names;
  for (const auto& entry : Ok({"--json", "ls", "-R", vol}).Json()) names.push_back(entry["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"A.txt", "a2.txt", "b.txt", "c.txt", "Docs",
                                             "Docs\\B.txt", "Docs\\sub", "Docs\\sub\\c.dat",
                                             "Docs\\z.txt"}));
  nlohmann::json tree = Ok({"--json", "tree", vol, "docs"}).Json();
  ASSERT_EQ(tree.size(), 3u);
  EXPECT_EQ(tree[1]["name"], "Docs\\sub");
  EXPECT_EQ(tree[1]["children"][0]["name"], "Docs\\sub\\c.dat");

  // --marked keeps only the marked names.
  Ok({"attrib", vol, "docs/sub/c.dat", "+x"});
  EXPECT_EQ(Ok({"ls", "--marked", vol, "docs/sub"}).out, "c.dat\n");
  EXPECT_EQ(Ok({"ls", "--marked", vol, "docs"}).out, "");

  // What is not there, and a file where tree wants a folder.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"ls", vol, "docs/none"},
                                               {"tree", vol, "a.txt"},
                                               {"stat", vol, "none"}}) {
    ToolRun run = Tool(args);
    EXPECT_EQ(run.status, 1) << Describe(args, run);
    EXPECT_EQ(run.out, "") << Describe(args, run);
  }
}

// A folder below whose path is too long to name cannot be listed: the rest
// of the walk is printed (with --json still one document), the folder is
// reported on stderr, and the status is 1.
TEST_P(ListingTest, AFolderThatCannotBeListedIsReportedAfterTheRest) {
  std::string vol = NewVolume();
  MakeFile(vol + "/top.txt", "t");
  std::string deep = vol;
  for (char c : {'a', 'b', 'c'}) deep += "/" + std::string(100, c);
  MakeFile(deep + "/f.txt", "f");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"ls", "-R", vol},
                                               {"--json", "ls", "-R", vol}}) {
    ToolRun run = Tool(args);
    EXPECT_EQ(run.status, 1) << Describe(args, run);
    EXPECT_NE(run.out.find("top.txt"), std::string::npos) << Describe(args, run);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << Describe(args, run);
    if (args[0] == "--json") {
      EXPECT_EQ(run.Json().size(), 4u) << run.out;  // top.txt and the three folders
    }
  }
}

TEST_P(ListingTest, LongFormAndDocumentsCarryTheFields) {
  std::string vol = NewVolume();
  MakeFile(vol + "/docs/b.txt", std::string(1536, 'b'));
  MakeFile(vol + "/docs/sub/c.dat", "c");
  Ok({"attrib", vol, "docs/b.txt", "+x", "+a"});

  // attributes, size or <DIR>, local time with its offset, name
  const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)";
  const std::regex lines("---AX       1536  " + time + "  b\\.txt\n" +  //
                         "-----      <DIR>  " + time + "  sub\\\\\n");
  std::string text = Ok({"ls", "-l", vol, "docs"}).out;
  EXPECT_TRUE(std::regex_match(text, lines)) << text;
  EXPECT_NE(Ok({"ls", "-lh", vol, "docs"}).out.find("---AX    1.5 KiB  "), std::string::npos);

  nlohmann::json list = Ok({"--json", "ls", vol, "docs"}).Json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "docs\\b.txt");
  EXPECT_EQ(list[0]["folder"], false);
  EXPECT_EQ(list[0]["size"], 1536);
  EXPECT_EQ(list[0]["attributes"], 0xA0);
  EXPECT_EQ(list[0]["attributeLetters"], "---AX");
  EXPECT_EQ(list[1]["name"], "docs\\sub");
  EXPECT_EQ(list[1]["folder"], true);
  const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  for (const char* field : {"lastWriteTime", "lastAccessTime", "creationTime"}) {
    EXPECT_TRUE(std::regex_match(list[0][field].get<std::string>(), utc)) << field;
  }

  // stat describes files and folders alike.
  EXPECT_EQ(Ok({"--json", "stat", vol, "DOCS/SUB"}).Json()["name"], "docs\\sub");
  EXPECT_NE(Ok({"stat", vol, "docs/sub"}).out.find("size         <DIR>\n"), std::string::npos);
}

// Sizes for people are rounded up, so that nothing above 0 reads as 0 and
// no size reads as less than it is.
// The X column wherever a marked name lies: at the top, below, in a hidden
// folder, in a folder whose name begins with a dot (which searches do not
// enter), and on a folder; one level and walked.
TEST_P(ListingTest, TheExtraBitShowsWhereverTheNameLies) {
  std::string vol = NewVolume();
  for (const char* name : {"top.txt", "plain.txt", "d/e/deep.txt", "h/in.txt", ".git/cfg",
                           ".git/sub/obj", "d/e/f/leaf.txt"}) {
    MakeFile(vol + "/" + name, name);
  }
  Ok({"attrib", vol, "h", "+h"});
  for (const char* name : {"top.txt", "d/e/deep.txt", "h/in.txt", ".git/cfg", ".git/sub/obj", "d"}) {
    Ok({"attrib", vol, name, "+x"});
  }
  std::vector<std::string> marked;
  for (const nlohmann::json& row : Ok({"--json", "ls", "-aR", vol}).Json()) {
    if (row["attributeLetters"].get<std::string>().back() == 'X') marked.push_back(row["name"]);
  }
  EXPECT_EQ(marked, (std::vector<std::string>{".git\\cfg", ".git\\sub\\obj", "d",
                                              "d\\e\\deep.txt", "h\\in.txt", "top.txt"}));
  // One level, in a folder that holds a folder and in one that does not.
  for (const char* folder : {"d/e", "d/e/f", "h"}) {
    std::string letters;
    for (const nlohmann::json& row : Ok({"--json", "ls", "-l", vol, folder}).Json()) {
      letters += row["attributeLetters"].get<std::string>().back();
    }
    EXPECT_EQ(letters, std::string(folder) == "d/e" ? "X-" : std::string(folder) == "h" ? "X" : "-")
        << folder;
  }
}

TEST_P(ListingTest, HumanSizesRoundUp) {
  std::string vol = NewVolume();
  const struct {
    uint64_t bytes;
    const char* shown;
  } cases[] = {{0, "0 B"},          {1023, "1023 B"},        {1024, "1.0 KiB"},
               {1025, "1.1 KiB"},   {10239, "10 KiB"},       {1048575, "1.0 MiB"},
               {5242881, "5.1 MiB"}, {4294967295, "4.0 GiB"}};
  for (const auto& c : cases) {
    const std::string name = vol + "/f" + std::to_string(c.bytes);
    WriteFile(name, "");
    fs::resize_file(name, c.bytes);  // sparse: costs no disk
    std::string line = Ok({"ls", "-lh", vol, "f" + std::to_string(c.bytes)}).out;
    EXPECT_EQ(line.substr(6, 10), std::string(10 - std::strlen(c.shown), ' ') + c.shown) << line;
  }
}

// A name that is not UTF-8 goes into JSON as text with U+FFFD for each bad
// byte, and as its exact bytes in base64 beside it; others have no such
// field.
TEST_P(ListingTest, JsonCarriesNamesThatAreNotUtf8) {
  std::string vol = NewVolume();
  MakeFile(vol + "/caf\xe9.txt", "x");
  MakeFile(vol + "/ok\xc3\xa9.txt", "x");
  nlohmann::json list = Ok({"--json", "ls", vol}).Json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "caf\xef\xbf\xbd.txt");
  EXPECT_EQ(list[0]["nameBase64"], "Y2Fm6S50eHQ=");
  EXPECT_EQ(list[1]["name"], "ok\xc3\xa9.txt");
  EXPECT_FALSE(list[1].contains("nameBase64"));

  // The test for UTF-8 agrees with the text's replacement: base64 exactly
  // where a byte was replaced.
  const struct {
    const char* name;
    bool utf8;
  } cases[] = {{"smile\xf0\x9f\x98\x80", true}, {"euro\xe2\x82\xac", true},
               {"overlong\xc0\xaf", false},    {"surrogate\xed\xa0\x80", false},
               {"cut\xe2\x82", false},          {"past\xf4\x90\x80\x80", false}};
  for (const auto& c : cases) {
    const std::string folder = "f" + std::to_string(&c - cases);
    MakeFile(vol + "/" + folder + "/" + c.name, "x");
    nlohmann::json entry = Ok({"--json", "ls", vol, folder}).Json()[0];
    const std::string text = entry["name"];
    EXPECT_EQ(entry.contains("nameBase64"), !c.utf8) << c.name;
    EXPECT_EQ(text.find("\xef\xbf\xbd") == std::string::npos, c.utf8) << c.name;
  }

  Ok({"rm", vol, "caf\xe9.txt"});
  nlohmann::json deleted = Ok({"--json", "ls", "--deleted", vol}).Json();
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["nameBase64"], "REVMRVRFRFxjYWbpLnR4dA==");  // DELETED\caf\xe9.txt
  EXPECT_EQ(deleted[0]["restorePathBase64"], "Y2Fm6S50eHQ=");
}

// The deletion time is the moved file's change time, not any time the file
// kept: here its last write lies years back.
TEST_P(ListingTest, DeletedFilesShowWhenTheyWereDeleted) {
  std::string vol = NewVolume();
  MakeFile(vol + "/docs/old.txt", "old");
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 5);
  fs::last_write_time(vol + "/docs/old.txt", past);
  const std::string before = Ok({"--json", "ls", vol, "docs"}).Json()[0]["lastAccessTime"];
  Ok({"rm", vol, "docs/old.txt"});

  nlohmann::json deleted = Ok({"--json", "ls", "--deleted", vol}).Json();
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["restorePath"], "docs\\old.txt");
  const std::string when = deleted[0]["deletedTime"];
  EXPECT_GE(when, before) << "no earlier than a time read before the rm";
  EXPECT_GT(when, deleted[0]["lastWriteTime"].get<std::string>());
  std::string text = Ok({"ls", "--deleted", vol}).out;
  EXPECT_TRUE(text.ends_with("  docs\\old.txt\n")) << text;
}

TEST_P(ListingTest, RestoreTakesSeveralPathsAndFolders) {
  std::string vol = NewVolume();
  for (const char* name : {"docs/a.txt", "docs/sub/b.txt", "c.txt", "stays.txt"}) {
    MakeFile(vol + "/" + name, name);
    Ok({"rm", vol, name});
  }
  ToolRun run = Tool({"restore", vol, "DOCS", "c.txt", "none.txt"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "restored docs\\a.txt\nrestored docs\\sub\\b.txt\nrestored c.txt\n");
  EXPECT_TRUE(run.err.starts_with("quorvel: restore none.txt: it is not in the recycle folder (ERROR_FILE_NOT_FOUND, 2)"))
      << run.err;
  for (const char* name : {"docs/a.txt", "docs/sub/b.txt", "c.txt"}) {
    EXPECT_EQ(ReadFile(vol + "/" + name), name);
  }
  EXPECT_EQ(ReadFile(vol + "/DELETED/stays.txt"), "stays.txt");

  nlohmann::json doc = Ok({"--json", "restore", vol, "stays.txt"}).Json();
  EXPECT_EQ(doc["restored"][0]["path"], "stays.txt");
  EXPECT_EQ(doc["errors"], nlohmann::json::array());
}

// purge --older-than erases only what was deleted before the cut: a day
// keeps what was deleted just now, no time at all takes it.
TEST_P(ListingTest, PurgeOlderThanKeepsRecentDeletions) {
  std::string vol = NewVolume();
  for (const char* name : {"a.txt", "docs/b.txt"}) {
    MakeFile(vol + "/" + name, std::string(2048, 'x'));
    Ok({"rm", vol, name});
  }
  nlohmann::json kept = Ok({"--json", "purge", "--older-than", "1d", vol}).Json();
  EXPECT_EQ(kept["purged"], 0);
  EXPECT_EQ(kept["kept"], 2);
  EXPECT_EQ(kept["deletedBytes"], 4096);
  EXPECT_TRUE(Exists(vol + "/DELETED/docs/b.txt"));
  EXPECT_EQ(Ok({"purge", "--older-than", "0s", vol, "docs"}).out,
            "purged 1 file(s), kept 0 deleted within 0s; the recycle folder holds 2048 "
            "bytes (2.0 KiB) in 1 file (the volume counts 2 KiB)\n");
  EXPECT_FALSE(Exists(vol + "/DELETED/docs/b.txt"));
  EXPECT_TRUE(Exists(vol + "/DELETED/a.txt"));

  // A link in the recycle folder has no deletion time of its own to read
  // (the lookup follows none): it stays, and so does what it points to.
  MakeFile(Path("outside/secret.txt"), "secret");
  fs::create_symlink(Path("outside/secret.txt"), vol + "/DELETED/link.txt");
  nlohmann::json undated = Ok({"--json", "purge", "--older-than", "0s", vol}).Json();
  EXPECT_EQ(undated["purged"], 1);
  EXPECT_EQ(undated["undated"], 1);
  EXPECT_TRUE(fs::is_symlink(vol + "/DELETED/link.txt"));
  EXPECT_EQ(ReadFile(Path("outside/secret.txt")), "secret");

  // A duration that is not one is a usage error, and nothing is erased.
  MakeFile(vol + "/b.txt", "b");
  Ok({"rm", vol, "b.txt"});

  for (const char* bad : {"30", "d", "3x", "-1d", "1.5h"}) {
    EXPECT_EQ(Tool({"purge", "--older-than", bad, vol}).status, 2) << bad;
  }
  EXPECT_TRUE(Exists(vol + "/DELETED/b.txt"));
}

// info: the volume by its Linux path, sizes for people, and the recycle
// space exact, so that a 14-byte deletion shows.
TEST_P(ListingTest, InfoShowsTheRecycleSpaceExactly) {
  std::string vol = NewVolume();
  MakeFile(vol + "/small.txt", "fourteen bytes");
  Ok({"rm", vol, "small.txt"});
  std::string text = Ok({"info", vol}).out;
  EXPECT_NE(text.find("recycle space  14 bytes in 1 file (the volume counts 0 KiB)\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(drive size     \d+(\.\d)? [KMGTPE]iB\n)")))
      << text;
  EXPECT_EQ(text.find(":\\"), std::string::npos) << "no host path: " << text;
  nlohmann::json info = Ok({"--json", "info", vol}).Json();
  EXPECT_EQ(info["deletedBytes"], 14);
  EXPECT_EQ(info["deletedFiles"], 1);
  EXPECT_EQ(info["deletedKb"], 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, ListingTest, ::testing::Values(Road::kInProcess, Road::kDevice),
                         RoadName);

}  // namespace
}  // namespace quorvel::test
