// quorvel-fuse: a volume as a Linux file system.
//
//   quorvel-fuse [--local | --socket SOCKET] [-f] [-d] [-o OPTIONS] FOLDER MOUNTPOINT
//
// Through the device server (quorveld) by default, as a client like any
// other, so that the mount, the tool and every other program see one
// volume; in this process with --local. Without -f the daemon goes to the
// background once the mount is ready, and the command returns then, or
// fails with the reason. It stops on SIGTERM, SIGINT or SIGHUP and when the
// file system is unmounted (`quorvel unmount`, `fusermount3 -u`): it closes
// every file still open and unmounts the volume.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "filesystem.h"
#include "volume_names.h"

namespace quorvel::fuse {
namespace {

struct Options {
  bool local = false;
  bool foreground = false;
  bool debug = false;
  std::string socket;
  std::string mountOptions;
  std::string folder;
  std::string mountpoint;
};

const char kUsage[] =
    "usage: quorvel-fuse [--local | --socket SOCKET] [-f] [-d] [-o OPTIONS] FOLDER MOUNTPOINT\n"
    "  --local          use the volume in this process instead of through quorveld\n"
    "  --socket SOCKET  the device server's socket (default: its usual one)\n"
    "  -f               stay in the foreground\n"
    "  -d               print every FUSE request (implies -f)\n"
    "  -o OPTIONS       more mount options (allow_other, ...)\n";

bool ParseOptions(int argc, char** argv, Options* o) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--local") {
      o->local = true;
    } else if (a == "--socket" && i + 1 < argc) {
      o->socket = argv[++i];
    } else if (a == "-f" || a == "--foreground") {
      o->foreground = true;
    } else if (a == "-d" || a == "--debug") {
      o->debug = o->foreground = true;
    } else if (a == "-o" && i + 1 < argc) {
      o->mountOptions += std::string(o->mountOptions.empty() ? "" : ",") + argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      return false;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2 || (o->local && !o->socket.empty())) return false;
  o->folder = positional[0];
  o->mountpoint = positional[1];
  return true;
}

// Where the outcome of the start goes: stderr, or the pipe to the waiting
// parent when the daemon goes to the background.
int reportFd = STDERR_FILENO;

int Fail(const std::string& message) {
  const std::string line = "quorvel-fuse: " + message + "\n";
  if (write(reportFd, line.data(), line.size()) < 0) return 1;
  return 1;
}

std::string Describe(uint32_t error) {
  return std::string(QuorvelErrorName(error)) + " (" + std::to_string(error) + "): " +
         QuorvelErrorMessage(error);
}

// Forks: the parent waits for the child's word on the pipe and exits with
// it; the child goes on, in a session of its own. A zero byte means ready;
// anything else is the error text.
void Background() {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return;
  const pid_t child = fork();
  if (child < 0) return;
  if (child > 0) {
    close(pipeFds[1]);
    std::string said;
    char chunk[512];
    ssize_t n;
    while ((n = read(pipeFds[0], chunk, sizeof chunk)) > 0) said.append(chunk, n);
    if (said.size() == 1 && said[0] == '\0') _exit(0);
    if (said.empty()) said = "quorvel-fuse: the daemon ended before the mount was ready\n";
    std::fputs(said.c_str(), stderr);
    int status = 0;
    waitpid(child, &status, 0);
    _exit(1);
  }
  close(pipeFds[0]);
  reportFd = pipeFds[1];
  setsid();
}

// Tells the waiting parent that the mount is ready and lets go of the
// terminal.
void Ready() {
  if (reportFd == STDERR_FILENO) return;
  const char ready = '\0';
  if (write(reportFd, &ready, 1) < 0) {
    // The parent is gone; the mount serves all the same.
  }
  close(reportFd);
  reportFd = STDERR_FILENO;
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) close(null);
  }
  if (chdir("/") != 0) {
    // Nothing depends on the working folder.
  }
}

// A folder is a volume when it holds the attribute store; a mount of any
// other folder would make it one, which is `quorvel create`'s to do.
bool IsVolume(const std::string& linuxFolder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(linuxFolder, ec)) {
    if (SameName(entry.path().filename().string(), "$XATTR")) return true;
  }
  return false;
}

std::unique_ptr<Road> OpenRoad(const Options& o, std::string* why) {
  if (o.local) return OpenLocalRoad();
  uint32_t error = 0;
  std::unique_ptr<Road> road = OpenDeviceRoad(o.socket, &error);
  if (road) return road;
  const std::string where = o.socket.empty() ? "the default socket" : o.socket;
  if (error == ERROR_INVALID_FUNCTION) {
    *why = "the device server at " + where +
           " does not serve the extension operations (I/O-control code 3); "
           "run a quorveld that does, or mount with --local";
  } else if (error == ERROR_FILE_NOT_FOUND) {
    *why = "no device server answers at " + where + " (start one with quorveld, or mount with --local)";
  } else {
    *why = "cannot reach the device server at " + where + ": " + Describe(error);
  }
  return nullptr;
}

uint64_t Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return FiletimeOf(now);
}

constexpr unsigned kLoopThreads = 32;

int Serve(const Options& o) {
  char folder[PATH_MAX], mountpoint[PATH_MAX];
  if (realpath(o.folder.c_str(), folder) == nullptr) return Fail(o.folder + ": no such folder");
  if (realpath(o.mountpoint.c_str(), mountpoint) == nullptr) {
    return Fail(o.mountpoint + ": no such mount point");
  }
  if (!IsVolume(folder)) {
    return Fail(o.folder + ": not a volume (make one with quorvel create)");
  }
  char host[1024];
  uint32_t error = QuorvelHostPathFromLinux(folder, host, sizeof host);
  if (error != ERROR_SUCCESS) return Fail(o.folder + ": " + Describe(error));

  std::string why;
  std::unique_ptr<Road> road = OpenRoad(o, &why);
  if (!road) return Fail(why);

  Mounted m(o.local);
  m.road = road.get();
  m.uid = getuid();
  m.gid = getgid();
  m.mountTime = Now();
  error = road->VolumeMount(host, &m.volume);
  if (error != ERROR_SUCCESS) {
    std::string hint;
    if (error == ERROR_SHARING_VIOLATION) {
      hint = o.local ? " (another process holds it: mount through quorveld instead of --local)"
                     : " (another process holds it)";
    }
    return Fail(o.folder + ": " + Describe(error) + hint);
  }
  VolumeInfo info{};
  info.size = sizeof info;
  if (road->VolumeQueryInfo(m.volume, &info) == ERROR_SUCCESS) {
    m.readOnly = (info.reserved1 & QUORVEL_VOLUME_READ_ONLY) != 0;
  }

  // max_read is the connection's too (fs_operations.cc); libfuse wants the
  // two to agree.
  std::string mountOptions = "fsname=" + std::string(folder) +
                             ",subtype=quorvel,default_permissions,max_read=" +
                             std::to_string(kReadRequestBytes);
  if (m.readOnly) mountOptions += ",ro";
  if (!o.mountOptions.empty()) mountOptions += "," + o.mountOptions;
  std::vector<std::string> words = {"quorvel-fuse", "-o", mountOptions};
  if (o.debug) words.push_back("-d");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());

  int status = 1;
  fuse_session* se = fuse_session_new(&args, &Operations(), sizeof(fuse_lowlevel_ops), &m);
  if (se == nullptr) {
    Fail("the FUSE session could not be made (mount options: " + mountOptions + ")");
  } else if (fuse_set_signal_handlers(se) != 0) {
    Fail("the signal handlers could not be set");
  } else if (fuse_session_mount(se, mountpoint) != 0) {
    Fail(std::string(mountpoint) + ": the mount failed (is /dev/fuse there, and fusermount3?)");
    fuse_remove_signal_handlers(se);
  } else {
    RaiseReadAhead(mountpoint);
    Ready();
    fuse_loop_config* config = fuse_loop_cfg_create();
    // Threads for the kernel's read-ahead and write-back requests, which
    // come several at a time, besides the programs' own.
    fuse_loop_cfg_set_max_threads(config, kLoopThreads);
    status = fuse_session_loop_mt(se, config) == 0 ? 0 : 1;
    fuse_loop_cfg_destroy(config);
    fuse_session_unmount(se);
    fuse_remove_signal_handlers(se);
  }
  if (se != nullptr) fuse_session_destroy(se);
  fuse_opt_free_args(&args);
  CloseAll(m);
  error = road->VolumeUnmount(m.volume);
  if (error != ERROR_SUCCESS) {
    Fail(o.folder + ": the volume did not unmount: " + Describe(error));
    status = 1;
  }
  return status;
}

}  // namespace
}  // namespace quorvel::fuse

int main(int argc, char** argv) {
  using namespace quorvel::fuse;
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (!options.foreground) Background();
  return Serve(options);
}
