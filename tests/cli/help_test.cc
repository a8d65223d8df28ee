// What the tool says about itself: the help of each command, and the manual
// page and shell completions that the build writes from the command table
// (quorvel --generate); none may leave out a command or an option.
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>

#include "cli/cli_fixture.h"

namespace quorvel::test {
namespace {

// The commands that `quorvel --help` lists, the table's rows.
std::vector<std::string> Commands(const TempDir& dir) {
  const ToolRun help = RunTool({"--help"}, dir);
  std::vector<std::string> names;
  const size_t at = help.out.find("Subcommands:\n");
  if (at == std::string::npos) return names;
  std::istringstream lines(help.out.substr(at + 13));
  std::string line;
  while (std::getline(lines, line) && line.rfind("  ", 0) == 0) {
    names.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  return names;
}

// The option spellings that a command's help lists ("-a", "--all"), but
// --help.
std::vector<std::string> OptionsOf(const std::string& help) {
  std::vector<std::string> options;
  const size_t at = help.find("Options:\n");
  if (at == std::string::npos) return options;
  std::istringstream lines(help.substr(at + 9));
  std::string line;
  const std::regex name(R"((^|[ ,])(--?[a-z][-a-z]*))");
  while (std::getline(lines, line) && line.rfind("  -", 0) == 0) {
    const std::string term = line.substr(2, line.find("  ", 2) - 2);
    for (std::sregex_iterator m(term.begin(), term.end(), name), end; m != end; ++m) {
      if ((*m)[2] != "-h" && (*m)[2] != "--help") options.push_back((*m)[2]);
    }
  }
  return options;
}

// quorvel --generate KIND FILE, as the build runs it (no road before it).
ToolRun Generate(const std::string& kind, const std::string& file, const TempDir& dir) {
  return WaitTool(StartTool({"--generate", kind, file}, dir), dir);
}

// Each command's help is its own: its usage and its one example, and none
// of the examples of the others.
TEST(Help, EachCommandShowsItsOwnUsageAndExample) {
  TempDir dir;
  const std::vector<std::string> commands = Commands(dir);
  ASSERT_GE(commands.size(), 10u);
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const ToolRun help = RunTool({command, "--help"}, dir);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: quorvel " + command + " "), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Example:\n  quorvel " + command + " "), std::string::npos)
        << help.out;
    for (const std::string& other : commands) {
      if (other != command) {
        EXPECT_EQ(help.out.find("\n  quorvel " + other + " "), std::string::npos)
            << other << " in\n" << help.out;
      }
    }
  }
}

// The manual page and both completions list every command, and each with
// every option its help lists.
TEST(Help, ManualPageAndCompletionsListEveryCommandAndOption) {
  TempDir dir;
  const std::vector<std::string> commands = Commands(dir);
  ASSERT_GE(commands.size(), 10u);
  std::map<std::string, std::string> written;
  for (const char* kind : {"man", "bash", "zsh"}) {
    const std::string file = dir.Linux(std::string("generated.") + kind);
    const ToolRun run = Generate(kind, file, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    written[kind] = ReadFile(file);
  }
  const std::string& man = written["man"];
  for (const char* section : {".SH NAME\n", ".SH SYNOPSIS\n", ".SH DESCRIPTION\n",
                              ".SH COMMANDS\n", ".SH OPTIONS\n", ".SH ENVIRONMENT\n",
                              ".SH EXIT STATUS\n", ".SH FILES\n"}) {
    EXPECT_NE(man.find(section), std::string::npos) << section;
  }
  for (const char* variable : {"QUORVEL_DRIVES", "XDG_RUNTIME_DIR"}) {
    EXPECT_NE(man.find(std::string("\\fB") + variable + "\\fR"), std::string::npos) << variable;
  }
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    // The command's part of the page: from its heading to the next.
    const size_t at = man.find(".SS " + command + "\n");
    ASSERT_NE(at, std::string::npos);
    const std::string part = man.substr(at, man.find(".SS ", at + 4) - at);
    // Its row in the bash completion, and its case in the zsh one.
    const std::string& bash = written["bash"];
    const size_t row = bash.find("\n    " + command + ") options='");
    ASSERT_NE(row, std::string::npos);
    std::string bashRow = bash.substr(row, bash.find('\n', row + 1) - row);
    std::replace(bashRow.begin(), bashRow.end(), '\'', ' ');
    const std::string& zsh = written["zsh"];
    EXPECT_NE(zsh.find("\n    '" + command + ":"), std::string::npos);
    const size_t branch = zsh.find("\n        " + command + ")\n");
    ASSERT_NE(branch, std::string::npos);
    const std::string zshBranch = zsh.substr(branch, zsh.find(" ;;", branch) - branch);

    for (const std::string& option : OptionsOf(RunTool({command, "--help"}, dir).out)) {
      std::string roff;
      for (char c : option) roff += c == '-' ? "\\-" : std::string(1, c);
      EXPECT_NE(part.find("\\fB" + roff + "\\fR"), std::string::npos) << option;
      EXPECT_NE((bashRow + " ").find(" " + option + " "), std::string::npos)
          << option << " in " << bashRow;
      EXPECT_NE(zshBranch.find("'" + option + "["), std::string::npos) << option;
    }
  }
  const std::regex commandList(R"(\$\(compgen -W "([^$]*) \$global")");
  std::smatch list;
  ASSERT_TRUE(std::regex_search(written["bash"], list, commandList));
  std::istringstream words(list[1].str());
  std::vector<std::string> listed{std::istream_iterator<std::string>(words), {}};
  EXPECT_EQ(listed, commands);
}

// The completions are scripts their shells accept.
TEST(Help, CompletionsParse) {
  TempDir dir;
  for (const char* shell : {"bash", "zsh"}) {
    SCOPED_TRACE(shell);
    const std::string program = std::string("/bin/") + shell;
    if (access(program.c_str(), X_OK) != 0) {
      std::printf("%s is not installed: its completion is not parsed\n", shell);
      continue;
    }
    const std::string file = dir.Linux(std::string("completion.") + shell);
    ASSERT_EQ(Generate(shell, file, dir).status, 0);
    EXPECT_EQ(std::system((program + " -n " + file).c_str()), 0);
  }
}

// --json may stand anywhere on the line, also among attrib's changes.
TEST(Help, JsonIsTakenAnywhere) {
  TempDir dir;
  const std::string vol = dir.Linux("vol");
  ASSERT_EQ(RunTool({"create", vol}, dir).status, 0);
  MakeFile(vol + "/a.txt", "a");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--json", "attrib", vol, "a.txt", "+x"},
           {"attrib", vol, "a.txt", "--json", "+x"},
           {"attrib", vol, "a.txt", "+x", "--json"},
           {"attrib", "--json", vol, "a.txt"},
           {"stat", vol, "a.txt", "--json"},
           {"info", vol, "--json"}}) {
    const ToolRun run = RunTool(args, dir);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(nlohmann::json::accept(run.out)) << run.out;
  }
  EXPECT_EQ(RunTool({"attrib", vol, "a.txt", "--json"}, dir).Json()["attributeLetters"],
            "----X");
}

}  // namespace
}  // namespace quorvel::test
