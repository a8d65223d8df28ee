// The commands of the quorvel tool: what each one is given, what it works
// with, and its handler. main.cc holds the one table that names them; each
// commands_*.cc file holds the handlers of one kind of work.
#ifndef QUORVEL_CLI_COMMANDS_H
#define QUORVEL_CLI_COMMANDS_H

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "quorvel/quorvel.hpp"

namespace CLI {
class App;
}

namespace quorvel::cli {

// Exit statuses: success, a failed operation, a usage error.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnreadable = 3;  // check: the store cannot be read
// A command stopped by Ctrl-C or SIGTERM, as the shell counts it.
constexpr int kExitInterrupted = 130;

// Everything a command line can carry. Each command declares the fields it
// uses (its positionals and flags) and reads only those.
struct Args {
  std::string folder;                // FOLDER, as typed
  std::string path;                  // PATH, OLD or PATTERN, as typed
  std::string target;                // NEW, or put's PATH
  std::string local;                 // LOCALFILE
  std::vector<std::string> paths;    // rm, restore and purge: PATH...; put and get: SOURCE... DEST
  std::vector<std::string> changes;  // attrib: +r -h ...
  bool all = false;                  // ls -a
  bool marked = false;               // ls --marked
  bool deleted = false;              // ls --deleted
  bool recursive = false;            // ls -R
  bool longForm = false;             // ls -l
  bool human = false;                // ls -h
  std::string olderThan;             // purge --older-than DURATION
  bool yes = false;                  // destroy --yes
  bool repair = false;               // check --repair
  bool recurse = false;              // put, get, rm -r
  bool preserve = false;             // put, get -p
  std::string mountpoint;            // mount and unmount: MOUNTPOINT
};

// What one run of the tool works with.
struct Session {
  Device device;  // the road; empty for commands that reach no volume
  bool json = false;
  const char* command = "";  // the command's name, for messages
  std::string socket;        // --device's SOCKET (empty: the usual one)
  bool explicitSocket = false;  // --device given: that server, none started
  bool local = false;           // --local: volumes in this process, no server
  // Set once the command's own output has begun on stdout, so that a later
  // error document goes to stderr and never into the middle of it.
  bool stdoutUsed = false;
};

// A command declares its arguments on its CLI11 subcommand; the handler
// runs it and returns the exit status.
using Declare = void (*)(CLI::App& sub, Args& args);
using Handler = int (*)(Session& session, const Args& args);

// The tool reports and weighs errors by their Win32 number (0: none), as the
// operations give them; this is that number of an API result.
inline uint32_t ErrorNumber(const std::error_code& error) {
  return static_cast<uint32_t>(error.value());
}

// Volumes (commands_volume.cc).
void DeclareCreate(CLI::App& sub, Args& args);
int RunCreate(Session& session, const Args& args);
void DeclareDestroy(CLI::App& sub, Args& args);
int RunDestroy(Session& session, const Args& args);
void DeclareInfo(CLI::App& sub, Args& args);
int RunInfo(Session& session, const Args& args);
void DeclareCheck(CLI::App& sub, Args& args);
int RunCheck(Session& session, const Args& args);

// Listings (commands_listing.cc).
void DeclareLs(CLI::App& sub, Args& args);
int RunLs(Session& session, const Args& args);
void DeclareStat(CLI::App& sub, Args& args);
int RunStat(Session& session, const Args& args);
void DeclareTree(CLI::App& sub, Args& args);
int RunTree(Session& session, const Args& args);

// Files (commands_files.cc; cat, get and put in commands_transfer.cc).
void DeclareAttrib(CLI::App& sub, Args& args);
int RunAttrib(Session& session, const Args& args);
void DeclareCat(CLI::App& sub, Args& args);
int RunCat(Session& session, const Args& args);
void DeclareGet(CLI::App& sub, Args& args);
int RunGet(Session& session, const Args& args);
void DeclarePut(CLI::App& sub, Args& args);
int RunPut(Session& session, const Args& args);
void DeclareMv(CLI::App& sub, Args& args);
int RunMv(Session& session, const Args& args);
void DeclareRm(CLI::App& sub, Args& args);
int RunRm(Session& session, const Args& args);

// The recycle folder (commands_recycle.cc).
void DeclareRestore(CLI::App& sub, Args& args);
int RunRestore(Session& session, const Args& args);
void DeclarePurge(CLI::App& sub, Args& args);
int RunPurge(Session& session, const Args& args);

// Folders (commands_folders.cc).
void DeclareMkdir(CLI::App& sub, Args& args);
int RunMkdir(Session& session, const Args& args);
void DeclareRmdir(CLI::App& sub, Args& args);
int RunRmdir(Session& session, const Args& args);

// A volume as a Linux file system (commands_mount.cc).
void DeclareMount(CLI::App& sub, Args& args);
int RunMount(Session& session, const Args& args);
void DeclareUnmount(CLI::App& sub, Args& args);
int RunUnmount(Session& session, const Args& args);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_COMMANDS_H
