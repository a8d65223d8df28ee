// The tool's manual page and its bash and zsh completions, written from the
// command table and what each command declares on the command line, so that
// they can never name a command or an option that the tool does not have.
// The build runs `quorvel --generate KIND FILE` for each and installs what
// it wrote.
#ifndef QUORVEL_CLI_GENERATE_H
#define QUORVEL_CLI_GENERATE_H

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace quorvel::cli {

// One row of the command table, with the subcommand it declared.
struct CommandText {
  const char* name;
  const char* summary;
  const char* example;
  std::string notes;  // what the command's help says below its options
  const CLI::App* sub;
};

// Writes kind ("man", "bash" or "zsh") to file. Returns an exit status: 0,
// 1 when the file cannot be written, 2 for an unknown kind.
int Generate(const std::string& kind, const std::string& file, const CLI::App& app,
             const std::vector<CommandText>& commands);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_GENERATE_H
