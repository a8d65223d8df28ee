// mount and unmount: a volume as a Linux file system, served by the daemon
// quorvel-fuse. mount starts the daemon and returns once the file system is
// ready (or with the daemon's reason); unmount ends the file system and
// waits until the daemon has closed its files and unmounted the volume, so
// that the volume is free when it returns.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/road.h"
#include "cli/volume_paths.h"

namespace quorvel::cli {
namespace {

constexpr char kDaemon[] = "quorvel-fuse";
// The daemon answers this attribute on the file system's top with its
// process number.
constexpr char kDaemonAttribute[] = "user.quorvel.daemon";
constexpr int kDaemonEndMs = 60000;

// Runs a program with its stdout on the tool's stderr and its stderr
// taken; its exit status (-1 when it could not run or a signal ended it).
int RunProgram(const std::vector<std::string>& args, std::string* said) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(pipeFds[1], STDERR_FILENO);
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "%s: cannot run it\n", argv[0]);
    _exit(127);
  }
  close(pipeFds[1]);
  char chunk[512];
  ssize_t n;
  while ((n = read(pipeFds[0], chunk, sizeof chunk)) > 0) said->append(chunk, n);
  close(pipeFds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  while (!said->empty() && said->back() == '\n') said->pop_back();
  return WEXITSTATUS(status);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int Done(Session& session, const char* verb, const std::string& mountpoint,
         const std::string& folder) {
  if (session.json) {
    nlohmann::json doc = {{"mountpoint", mountpoint}, {verb, true}};
    if (!folder.empty()) doc["folder"] = folder;
    PrintJson(doc);
  } else if (folder.empty()) {
    std::printf("%s %s\n", verb, mountpoint.c_str());
  } else {
    std::printf("%s %s on %s\n", verb, folder.c_str(), mountpoint.c_str());
  }
  return kExitOk;
}

}  // namespace

void DeclareMount(CLI::App& sub, Args& args) {
  DeclareFolder(sub, args);
  sub.add_option("MOUNTPOINT", args.mountpoint, "an existing folder to show the volume in")
      ->required();
  sub.footer(
      "Through the device server (quorveld) by default, at --device's SOCKET when given; "
      "with --local the daemon serves the volume in its own process (then no other process "
      "can use it while it is mounted).\n"
      "Ends with 'quorvel unmount MOUNTPOINT' or 'fusermount3 -u MOUNTPOINT'.");
}

int RunMount(Session& session, const Args& args) {
  Folder folder;
  const uint32_t error = ResolveFolder(args.folder, &folder);
  if (error != 0) return ReportError(session, args.folder, error);
  if (FindStoreFile(folder.linuxPath) != 0) return ReportNotAVolume(session, args.folder);
  if (!IsDirectory(args.mountpoint)) {
    return ReportFailure(session, args.mountpoint, "MOUNTPOINT_NOT_A_FOLDER",
                         "the mount point must be an existing folder");
  }
  // Through a server, the daemon needs one that answers and sees this
  // folder where the tool does.
  if (!session.local) {
    MountedVolume probe;
    if (int status = OpenRoad(session)) return status;
    if (int status = probe.Mount(session, args.folder)) return status;
  }
  std::vector<std::string> command = {ProgramPath(kDaemon)};
  if (session.local) {
    command.push_back("--local");
  } else if (!session.socket.empty()) {
    command.insert(command.end(), {"--socket", session.socket});
  }
  command.insert(command.end(), {folder.linuxPath, args.mountpoint});
  std::string said;
  const int status = RunProgram(command, &said);
  if (status != 0) {
    return ReportFailure(session, args.mountpoint, "MOUNT_FAILED",
                         said.empty() ? "the daemon " + command[0] + " did not start" : said);
  }
  return Done(session, "mounted", args.mountpoint, folder.linuxPath);
}

void DeclareUnmount(CLI::App& sub, Args& args) {
  sub.add_option("MOUNTPOINT", args.mountpoint, "where quorvel mount showed the volume")
      ->required();
}

int RunUnmount(Session& session, const Args& args) {
  char number[32] = {};
  const ssize_t n =
      getxattr(args.mountpoint.c_str(), kDaemonAttribute, number, sizeof number - 1);
  const pid_t daemon = n > 0 ? static_cast<pid_t>(std::atol(number)) : 0;
  if (daemon <= 0) {
    return ReportFailure(session, args.mountpoint, "NOT_A_QUORVEL_MOUNT",
                         "no volume is mounted there");
  }
  // Held before the unmount, so that the process waited for is the daemon
  // even if its number were given to another afterwards.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, daemon, 0));
  std::string said;
  if (RunProgram({"fusermount3", "-u", args.mountpoint}, &said) != 0) {
    if (pidfd >= 0) close(pidfd);
    return ReportFailure(session, args.mountpoint, "UNMOUNT_FAILED",
                         said.empty() ? "fusermount3 -u failed" : said);
  }
  if (pidfd >= 0) {
    pollfd ended = {pidfd, POLLIN, 0};
    const int ready = poll(&ended, 1, kDaemonEndMs);
    close(pidfd);
    if (ready <= 0) {
      return ReportFailure(session, args.mountpoint, "DAEMON_STILL_RUNNING",
                           "unmounted, but the daemon (process " + std::to_string(daemon) +
                               ") has not ended yet; the volume stays mounted until it does");
    }
  }
  return Done(session, "unmounted", args.mountpoint, "");
}

}  // namespace quorvel::cli
