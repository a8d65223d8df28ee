// DOS wildcards in rm and attrib, resolved by the volume's own search in
// the pattern's folder, and rm -r of a folder, on both roads.
#include <algorithm>
#include <filesystem>

#include "cli/cli_fixture.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

// Every file below a folder, as "path" relative to it with "/".
std::vector<std::string> FilesBelow(const std::string& root) {
  std::vector<std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string relative = fs::relative(entry.path(), root).string();
    if (entry.is_regular_file() && relative != "$xattr") files.push_back(relative);
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> Sorted(const nlohmann::json& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.is_object() ? p["path"] : p);
  std::sort(out.begin(), out.end());
  return out;
}

// The lines of an output, sorted.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

class PatternsTest : public ToolTest {
 protected:
  // A few files at the top and in docs, one of them hidden.
  std::string MakeVolume() {
    std::string vol = NewVolume();
    WriteFile(Path("x"), "x");
    for (const char* name : {"A.TXT", "b.txt", "c.dat", "hid.txt", "docs/d.txt", "docs/e.TXT",
                             "docs/sub/f.txt", "docs.txt/g.txt"}) {
      Ok({"put", vol, Path("x"), name});
    }
    Ok({"attrib", vol, "hid.txt", "+h"});
    return vol;
  }
};

// A pattern names the files it matches in its own folder, letters without
// case, hidden ones left out as a listing leaves them.
TEST_P(PatternsTest, APatternNamesTheFilesOfItsFolder) {
  std::string vol = MakeVolume();
  struct Case {
    std::string pattern;
    std::vector<std::string> files;
  } cases[] = {
      {"*.TXT", {"A.TXT", "b.txt"}},
      {"*.dat", {"c.dat"}},
      {"docs\\*", {"docs\\d.txt", "docs\\e.TXT"}},
      {"docs/?.txt", {"docs\\d.txt", "docs\\e.TXT"}},
  };
  for (const Case& c : cases) {
    nlohmann::json doc = Ok({"--json", "attrib", vol, c.pattern, "+x"}).Json();
    EXPECT_EQ(Sorted(doc["files"]), c.files) << c.pattern;
    for (const auto& file : doc["files"]) EXPECT_EQ(file["attributeLetters"], "---AX");
    Ok({"attrib", vol, c.pattern, "-x"});
  }
  EXPECT_EQ(Ok({"attrib", vol, "*.dat", "+r"}).out, "R--A-  c.dat\n");

  EXPECT_EQ(Lines(Ok({"rm", vol, "*.txt"}).out),
            std::vector<std::string>({"deleted A.TXT", "deleted b.txt"}));
  EXPECT_EQ(FilesBelow(vol + "/DELETED"), std::vector<std::string>({"A.TXT", "b.txt"}));
  EXPECT_EQ(FilesBelow(vol + "/docs"), std::vector<std::string>({"d.txt", "e.TXT", "sub/f.txt"}));
  EXPECT_TRUE(Exists(vol + "/hid.txt"));
  EXPECT_TRUE(Exists(vol + "/docs.txt/g.txt"));
}

// A pattern that matches nothing is an error, and so is a wildcard in a
// folder on the way, which the search would not expand; nothing changes.
TEST_P(PatternsTest, APatternThatMatchesNothingIsAnError) {
  std::string vol = MakeVolume();
  std::vector<std::string> before = FilesBelow(vol);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"rm", vol, "*.none"}, "no file matches *.none (ERROR_FILE_NOT_FOUND, 2)\n"},
      {{"attrib", vol, "docs/*.none", "+r"}, "no file matches docs/*.none (ERROR_FILE_NOT_FOUND, 2)\n"},
      {{"rm", vol, "d*/d.txt"}, "wildcards match names in the last component only"},
      {{"rm", vol, "nodir/*"}, "ERROR_PATH_NOT_FOUND"},
  };
  for (const Case& c : cases) {
    ToolRun run = Tool(c.args);
    EXPECT_EQ(run.status, 1) << Describe(c.args, run);
    EXPECT_EQ(run.err.rfind("quorvel: " + c.args[0] + " " + c.args[2] + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << Describe(c.args, run);
  }
  EXPECT_EQ(FilesBelow(vol), before);
}

// rm -r moves every file below a folder into the recycle folder, hidden
// and system ones too, and removes the emptied folders; inside the recycle
// folder it erases. The volume's top and the recycle folder itself are
// refused before anything goes.
TEST_P(PatternsTest, RmRecursiveEmptiesAFolder) {
  std::string vol = MakeVolume();
  Ok({"attrib", vol, "docs/d.txt", "+h", "+s"});
  Ok({"mkdir", vol, "docs/empty/deeper"});

  nlohmann::json doc = Ok({"--json", "rm", "-r", vol, "docs"}).Json();
  EXPECT_EQ(Sorted(doc["deleted"]),
            std::vector<std::string>({"docs\\d.txt", "docs\\e.TXT", "docs\\sub\\f.txt"}));
  EXPECT_EQ(Sorted(doc["removedFolders"]),
            std::vector<std::string>({"docs", "docs\\empty", "docs\\empty\\deeper", "docs\\sub"}));
  EXPECT_FALSE(Exists(vol + "/docs"));
  EXPECT_EQ(FilesBelow(vol + "/DELETED"),
            std::vector<std::string>({"docs/d.txt", "docs/e.TXT", "docs/sub/f.txt"}));
  Ok({"restore", vol, "docs/sub/f.txt"});

  std::vector<std::string> before = FilesBelow(vol);
  for (const char* refused : {"/", "DELETED", "deleted/"}) {
    ToolRun run = Tool({"rm", "-r", vol, refused});
    EXPECT_EQ(run.status, 1) << refused;
    EXPECT_NE(run.err.find("ERROR_ACCESS_DENIED"), std::string::npos) << run.err;
  }
  EXPECT_EQ(FilesBelow(vol), before);

  EXPECT_EQ(Ok({"rm", "-r", vol, "DELETED/docs"}).out,
            "erased DELETED\\docs\\d.txt\nerased DELETED\\docs\\e.TXT\n"
            "removed folder DELETED\\docs\\sub\nremoved folder DELETED\\docs\n");
  EXPECT_EQ(FilesBelow(vol + "/DELETED"), std::vector<std::string>());
  EXPECT_TRUE(fs::is_directory(vol + "/DELETED"));
}

// A file that cannot go (an earlier recycled copy of it is read-only)
// keeps its folders; the rest goes, and the status tells.
TEST_P(PatternsTest, RmRecursiveKeepsWhatCannotGo) {
  std::string vol = MakeVolume();
  Ok({"put", vol, Path("x"), "DELETED/docs/sub/f.txt"});
  Ok({"attrib", vol, "DELETED/docs/sub/f.txt", "+r"});
  ToolRun run = Tool({"rm", "-r", vol, "docs"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(run.err.rfind("quorvel: rm docs\\sub\\f.txt: ", 0), 0u) << run.err;
  EXPECT_EQ(FilesBelow(vol + "/docs"), std::vector<std::string>({"sub/f.txt"}));
  // Without -r a folder is refused, as before.
  EXPECT_EQ(Tool({"rm", vol, "docs"}).status, 1);
  EXPECT_TRUE(Exists(vol + "/docs/sub/f.txt"));
}

INSTANTIATE_TEST_SUITE_P(Roads, PatternsTest, ::testing::Values(Road::kInProcess, Road::kDevice),
                         RoadName);

}  // namespace
}  // namespace quorvel::test
