// quorvel: the command-line tool for volumes.
//
//   quorvel [--local | --device [SOCKET]] [--json] COMMAND ARGS
//
// One table names every command with its summary, an example, its
// arguments and its handler; it drives both the dispatch and the help. The
// work on volumes goes through the library's public C++ API only: through
// the user's device server by default, or in this process with --local
// (see road.h).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "cli/commands.h"
#include "cli/generate.h"
#include "cli/interrupt.h"
#include "cli/output.h"
#include "cli/road.h"
#include "quorvel/device.h"
#include "quorvel/quorvel.hpp"

namespace quorvel::cli {
namespace {

struct Command {
  const char* name;
  const char* summary;
  const char* example;
  Declare declare;
  Handler run;
  bool reachesVolumes;  // false: works on the folder itself, needs no road
};

constexpr Command kCommands[] = {
    {"create", "Create a volume folder (and the folders above it)",
     "quorvel create ~/vols/alpha", DeclareCreate, RunCreate, false},
    {"destroy", "Remove a volume folder and every file in it",
     "quorvel destroy --yes ~/vols/alpha", DeclareDestroy, RunDestroy, true},
    {"info", "Show a volume's mount count, drive size, free and recycle space",
     "quorvel info ~/vols/alpha", DeclareInfo, RunInfo, true},
    {"ls", "List a folder, sorted by name (-l attributes, size, time; -R every folder below)",
     "quorvel ls -l ~/vols/alpha docs", DeclareLs, RunLs, true},
    {"tree", "Draw the folders and files below a folder", "quorvel tree ~/vols/alpha",
     DeclareTree, RunTree, true},
    {"stat", "Describe one file or folder", "quorvel stat ~/vols/alpha docs/a.txt", DeclareStat,
     RunStat, true},
    {"attrib", "Show or change attributes (R H S A and the extra bit X) of a file or pattern",
     "quorvel attrib ~/vols/alpha 'docs/*.txt' +x -r", DeclareAttrib, RunAttrib, true},
    {"cat", "Write a file to stdout", "quorvel cat ~/vols/alpha docs/a.txt", DeclareCat, RunCat,
     true},
    {"get", "Copy files, patterns or folders (-r) out of a volume, times and holes kept",
     "quorvel get -r ~/vols/alpha docs 'notes/*.txt' ./out", DeclareGet, RunGet, true},
    {"put", "Copy local files or directories (-r) into a volume, times and holes kept",
     "quorvel put -r ~/vols/alpha ./a.txt ./photos docs/", DeclarePut, RunPut, true},
    {"mv", "Rename or move a file or folder", "quorvel mv ~/vols/alpha docs/a.txt old/a.txt",
     DeclareMv, RunMv, true},
    {"rm", "Delete files, patterns or folders (-r) into the recycle folder",
     "quorvel rm -r ~/vols/alpha 'docs/*.txt' old", DeclareRm, RunRm, true},
    {"mkdir", "Make a folder (and the missing folders on the way)",
     "quorvel mkdir ~/vols/alpha docs/drafts", DeclareMkdir, RunMkdir, true},
    {"rmdir", "Remove an empty folder", "quorvel rmdir ~/vols/alpha docs/drafts", DeclareRmdir,
     RunRmdir, true},
    {"restore", "Bring a deleted file back to its path",
     "quorvel restore ~/vols/alpha docs/a.txt", DeclareRestore, RunRestore, true},
    {"purge", "Erase files from the recycle folder (all of them without PATH)",
     "quorvel purge ~/vols/alpha docs/a.txt", DeclarePurge, RunPurge, true},
    {"check", "Verify a volume's attribute store, read only, or --repair the records a crash "
              "left out of use (exit 0 clean, 1 damaged, 3 unreadable)",
     "quorvel check --json ~/vols/alpha", DeclareCheck, RunCheck, false},
    {"mount", "Show a volume as a Linux file system at MOUNTPOINT (served by quorvel-fuse)",
     "quorvel mount ~/vols/alpha ~/mnt/alpha", DeclareMount, RunMount, true},
    {"unmount", "End a file system that mount started, once its daemon has let the volume go",
     "quorvel unmount ~/mnt/alpha", DeclareUnmount, RunUnmount, false},
};

std::string ExamplesFooter() {
  std::string text = "Examples:\n";
  for (const Command& command : kCommands) text += std::string("  ") + command.example + "\n";
  text +=
      "\nVolumes are reached through the user's device server, quorveld, started when none "
      "runs; --local works in this process instead.\nFOLDER is a Linux path, or a host path (C:\\VOLS\\A), taken as spelled; every command "
      "but create needs a volume there. Paths inside a volume take \"/\" or \"\\\" and "
      "any letter case.\nExit status: 0 success, 1 a failed operation, 2 a usage error, 3 a "
      "store that check cannot read.";
  return text;
}

// Whether the command line asks for JSON, wherever --json stands; also
// when it could not be parsed.
bool WantsJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

// A command line that cannot be parsed, reported as every error is: one
// line, or with --json one document. Returns kExitUsage.
int ReportUsage(const CLI::App* command, const CLI::Error& error, bool json) {
  Session session;
  session.json = json;
  const std::string name = command != nullptr ? command->get_name() : "";
  session.command = name.c_str();
  std::string what = error.what();
  // CLI11 begins its sentences with a capital; an error line here does not,
  // but a name in capitals stays as it is ("PATH is required").
  const std::string first = what.substr(0, what.find(' '));
  if (first.size() == 1 || std::any_of(first.begin(), first.end(), [](unsigned char c) {
        return std::islower(c) != 0;
      })) {
    what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
  }
  // What CLI11 calls a subcommand is a command here.
  for (size_t at; (at = what.find("subcommand")) != std::string::npos;) what.erase(at, 3);
  ReportFailure(session, "", "USAGE", what,
                "see: quorvel " + (name.empty() ? std::string() : name + " ") + "--help");
  return kExitUsage;
}

int Main(int argc, char** argv) {
  CLI::App app{"quorvel: use volumes, private file stores kept in ordinary folders", "quorvel"};
  app.set_version_flag("--version", QUORVEL_VERSION_TEXT);
  app.require_subcommand(1, 1);
  std::string socket;
  bool json = false;
  bool local = false;
  CLI::Option* device =
      app.add_option("--device", socket,
                     "work through the device server (quorveld) at SOCKET, by default its "
                     "usual socket, and start none")
          ->expected(0, 1)
          ->type_name("SOCKET");
  app.add_flag("--local", local,
               "work in this process, without a device server (then no other process can "
               "use a volume while this command has it)")
      ->excludes(device);
  app.add_flag("--json", json, "print one JSON document per command, errors included");

  Args args;
  CLI::App* subcommands[std::size(kCommands)];
  std::vector<CommandText> texts;
  for (size_t i = 0; i < std::size(kCommands); ++i) {
    const Command& command = kCommands[i];
    CLI::App* sub = app.add_subcommand(command.name, command.summary);
    sub->fallthrough();  // the options of the tool may follow the command too
    command.declare(*sub, args);
    texts.push_back({command.name, command.summary, command.example, sub->get_footer(), sub});
    sub->footer((sub->get_footer().empty() ? "" : sub->get_footer() + "\n") + "Example:\n  " +
                command.example);
    subcommands[i] = sub;
  }
  // Set after the commands, which would inherit it: each command's help
  // shows its own example only.
  app.footer(ExamplesFooter());
  // The build's own use: quorvel --generate man|bash|zsh FILE.
  if (argc == 4 && std::strcmp(argv[1], "--generate") == 0) {
    return Generate(argv[2], argv[3], app, texts);
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    const CLI::App* chosen = nullptr;
    for (const CLI::App* sub : subcommands) {
      if (sub->parsed()) chosen = sub;
    }
    std::vector<std::string> rest = app.remaining();
    if (chosen == nullptr && !rest.empty() && rest[0][0] != '-') {
      CLI::ExtrasError unknown("unknown command " + rest[0],
                               CLI::ExitCodes::ExtrasError);
      return ReportUsage(chosen, unknown, WantsJson(argc, argv));
    }
    return ReportUsage(chosen, e, WantsJson(argc, argv));
  }

  size_t chosen = 0;
  while (!subcommands[chosen]->parsed()) ++chosen;
  const Command& command = kCommands[chosen];
  // Arguments that a command takes as written (attrib's changes), where the
  // tool's own flags may stand too.
  for (const std::string& arg : subcommands[chosen]->remaining()) {
    if (arg == "--json") {
      json = true;
    } else if (arg == "--local" && device->count() == 0) {
      local = true;
    } else {
      args.changes.push_back(arg);
    }
  }

  Session session;
  session.json = json;
  session.command = command.name;
  session.socket = socket;
  session.local = local;
  session.explicitSocket = device->count() > 0;
  if (command.reachesVolumes) {
    if (int status = OpenRoad(session)) return status;
  }
  CatchInterrupts();
  const int status = command.run(session, args);
  // Output that did not reach its reader (a full disk, a closed pipe) is a
  // failure, whatever the command made of its own work.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "quorvel: %s: the output could not be written: %s\n", command.name,
                 std::strerror(errno));
    return status == kExitOk ? kExitFailed : status;
  }
  return status;
}

}  // namespace
}  // namespace quorvel::cli

int main(int argc, char** argv) {
  // Nothing throws across the tool's boundary: a failed allocation or a
  // library exception is one error line like any other.
  try {
    return quorvel::cli::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvel: internal error: %s\n", e.what());
    return quorvel::cli::kExitFailed;
  }
}
