// The mistakes people make, on both roads: each is one line that says the
// person's problem first, then the error's name and number, then what to do,
// with its exit status; and --json carries the same fields, from which the
// very same line can be told.
#include "cli/cli_fixture.h"

namespace quorvel::test {
namespace {

// Runs a table of failing commands against one volume and compares the whole of stderr, the exit
// status and the empty stdout with what each case expects. Each command then runs again with
// --json, where the streams change places: the error document is on stdout and stderr stays empty.
// LineOf turns that document back into text, which must equal the same expected line, so the two
// forms cannot drift apart. Because every case runs twice on shared files, a mistake must leave
// the volume as it found it.
class MistakesTest : public ToolTest {};

// The line that an error document stands for.
std::string LineOf(const nlohmann::json& error) {
  std::string line = "quorvel";
  const std::string command = error["command"];
  const std::string path = error["path"];
  // Command and path must be strings, empty when there is none. The unknown command case has
  // neither, so its line goes straight from "quorvel" to ": unknown command frob".
  if (!command.empty()) line += ": " + command;
  if (!path.empty()) line += (command.empty() ? ": " : " ") + path;
  line += ": " + error["message"].get<std::string>() + " (" + error["name"].get<std::string>();
  // The number is null for errors that have only a name: NOT_A_VOLUME prints as "(NOT_A_VOLUME)",
  // while a missing file prints "(ERROR_FILE_NOT_FOUND, 2)".
  if (!error["number"].is_null()) line += ", " + std::to_string(error["number"].get<int>());
  line += ")";
  if (error.contains("hint")) line += "; " + error["hint"].get<std::string>();
  return line + "\n";
}

TEST_P(MistakesTest, EachSaysTheProblemThenTheNumberThenWhatToDo) {
  const std::string vol = NewVolume();
  const std::string plain = Path("plain");
  const std::string missing = Path("missing");
  MakeFile(plain + "/note.txt", "n");
  WriteFile(Path("local"), "local");
  for (const char* name : {"a.txt", "b.txt", "docs/c.txt", "ro.txt"}) {
    Ok({"put", vol, Path("local"), name});
  }
  // This has to follow the puts, since a put onto a read-only name is refused, as a case below
  // expects.
  Ok({"attrib", vol, "ro.txt", "+r"});
  const std::string tooLong(300, 'n');
  // The 1 is the backslash between folder and name. The name alone exceeds 259, so the case fails
  // whatever the length of the host path; a path of 20 would give 321.
  const size_t joined = HostPathOf(vol).size() + 1 + tooLong.size();

  struct Case {
    const char* mistake;
    std::vector<std::string> args;
    int status;
    std::string line;  // all of stderr
  } cases[] = {
      {"a missing folder", {"ls", missing}, 1,
       "quorvel: ls " + missing + ": no such volume folder (ERROR_PATH_NOT_FOUND, 3); make one "
       "with: quorvel create " + missing + "\n"},
      {"a folder that is not a volume", {"ls", plain}, 1,
       "quorvel: ls " + plain + ": not a volume: it holds no $XATTR store file (NOT_A_VOLUME); "
       "make it one with: quorvel create " + plain + "\n"},
      {"a missing file", {"cat", vol, "nope.txt"}, 1,
       "quorvel: cat nope.txt: the file does not exist (ERROR_FILE_NOT_FOUND, 2)\n"},
      {"an existing target", {"mv", vol, "a.txt", "b.txt"}, 1,
       "quorvel: mv a.txt: \"b.txt\" exists (ERROR_ALREADY_EXISTS, 183); mv never replaces; rm "
       "it first, or choose another name\n"},
      {"a read-only target", {"put", vol, Path("local"), "ro.txt"}, 1,
       "quorvel: put ro.txt: it is read-only (ERROR_ACCESS_DENIED, 5); clear that with: "
       "quorvel attrib " + vol + " ro.txt -r\n"},
      {"a name too long", {"cat", vol, tooLong}, 1,
       "quorvel: cat " + tooLong + ": name too long (ERROR_FILENAME_EXCED_RANGE, 206); the "
       "folder's host path, a backslash and the path inside it may hold 259 characters, and "
       "this holds " + std::to_string(joined) + "\n"},
      {"a folder where a file is expected", {"get", vol, "docs", Path("out")}, 1,
       "quorvel: get docs: it is a folder (ERROR_ACCESS_DENIED, 5); only files are copied (get -r copies a folder)\n"},
      {"an unknown option", {"ls", "--frob", vol}, 2,
       "quorvel: ls: the following argument was not expected: --frob (USAGE); see: quorvel ls "
       "--help\n"},
      {"an unknown command", {"frob", vol}, 2,
       "quorvel: unknown command frob (USAGE); see: quorvel --help\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mistake);
    ToolRun run = Tool(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.line);

    std::vector<std::string> json = c.args;
    json.push_back("--json");  // at the end: --json is taken anywhere
    ToolRun document = Tool(json);
    EXPECT_EQ(document.status, c.status);
    EXPECT_EQ(document.err, "");
    ASSERT_TRUE(nlohmann::json::accept(document.out)) << document.out;
    const nlohmann::json error = document.Json()["error"];
    // The number must be present even when null. The hint is left out here because some errors,
    // such as the missing file, have none.
    for (const char* field : {"command", "path", "number", "name", "message"}) {
      EXPECT_TRUE(error.contains(field)) << field << " in " << document.out;
    }
    EXPECT_EQ(LineOf(error), c.line) << document.out;
  }
  // The refused commands left nothing behind: ls did not create the folder or a store, and get
  // wrote no output.
  EXPECT_FALSE(Exists(missing));
  EXPECT_FALSE(Exists(plain + "/$xattr"));
  EXPECT_FALSE(Exists(Path("out")));
  EXPECT_EQ(ReadFile(vol + "/b.txt"), "local");
}

INSTANTIATE_TEST_SUITE_P(Roads, MistakesTest, ::testing::Values(Road::kInProcess, Road::kDevice),
                         RoadName);

}  // namespace
}  // namespace quorvel::test
