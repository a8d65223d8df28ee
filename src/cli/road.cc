// The road to the volumes: in process, or through a device server, started
// here when none answers; and the check that a server sees the folder the
// tool was named.
#include "cli/road.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "cli/output.h"
#include "quorvel/device.h"

namespace quorvel::cli {
namespace {

constexpr char kServer[] = "quorveld";
// How long a server started here may take to answer before the tool gives
// up on it; it answers within milliseconds.
constexpr std::chrono::seconds kServerStartLimit{10};

// Errors of a connection to the usual socket that a fresh server cures:
// nobody listens, or a server was just then stopping for want of clients.
bool NobodyAnswers(uint32_t error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_GEN_FAILURE;
}

// Where a server started here logs: a file in the user's runtime folder,
// beside the socket, when there is one; else nowhere.
std::string ServerLogPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return "";
  const std::string folder = std::string(runtime) + "/quorvel";
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return "";
  return folder + "/" + kServer + ".log";
}

// Starts the server in a session of its own, so that the terminal's Ctrl-C
// never reaches it and it outlives the tool, with nothing of the tool's
// open: no terminal, no pipe of the tool's caller, not its working folder.
pid_t StartServer(const std::string& log) {
  const std::string program = ProgramPath(kServer);
  const std::string idle = std::to_string(kIdleExitSeconds);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  setsid();
  const int null = open("/dev/null", O_RDWR);
  const int out = log.empty() ? -1 : open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  dup2(null, STDIN_FILENO);
  dup2(out >= 0 ? out : null, STDOUT_FILENO);
  dup2(out >= 0 ? out : null, STDERR_FILENO);
  close_range(3, ~0u, 0);
  if (chdir("/") != 0) _exit(126);
  execlp(program.c_str(), program.c_str(), "--idle-exit", idle.c_str(), nullptr);
  _exit(127);
}

// The last line a server logged, for a report of why it did not answer.
std::string LastLogLine(const std::string& log) {
  std::ifstream in(log);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

// Starts a server and connects to it once it answers, polling: it answers
// as soon as it listens, and a server that another tool started at the same
// moment answers as well. *why says what went wrong otherwise.
Result<Device> StartAndConnect(std::string* why) {
  const std::string log = ServerLogPath();
  const pid_t child = StartServer(log);
  if (child < 0) {
    *why = "quorveld could not be started (" + std::string(std::strerror(errno)) + ")";
    return Errc::gen_failure;
  }
  const auto until = std::chrono::steady_clock::now() + kServerStartLimit;
  auto pause = std::chrono::milliseconds(1);
  bool exited = false;
  int status = 0;
  for (;;) {
    Result<Device> server = Device::connect();
    if (server || !NobodyAnswers(ErrorNumber(server.error()))) return server;
    if (exited) break;  // that was the last try, after the server ended
    exited = waitpid(child, &status, WNOHANG) == child;
    if (exited) continue;
    if (std::chrono::steady_clock::now() > until) {
      *why = "the quorveld started for it did not answer within " +
             std::to_string(kServerStartLimit.count()) + " s";
      return server;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    *why = "quorveld was found neither beside quorvel nor on PATH";
  } else {
    const std::string said = log.empty() ? "" : LastLogLine(log);
    *why = "the quorveld started for it exited" + (said.empty() ? "" : ": " + said);
  }
  return Errc::file_not_found;
}

// FILETIME of a statx time, as the library gives times.
uint64_t FileTime(const struct statx_timestamp& t) {
  constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
  return static_cast<uint64_t>(t.tv_sec + kSecondsFrom1601To1970) * 10000000u + t.tv_nsec / 100;
}

// The creation time that the library tells for a file: its birth time where
// the file system keeps one, else its last write time; 0 when it cannot be
// read.
uint64_t CreationTime(const std::string& path) {
  struct statx sx;
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) != 0) {
    return 0;
  }
  return FileTime((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime);
}

}  // namespace

std::string ProgramPath(const char* name) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string path(self, n);
    path = path.substr(0, path.rfind('/') + 1) + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

int OpenRoad(Session& session) {
  if (session.local) {
    session.device = Device::inProcess();
    return kExitOk;
  }
  Result<Device> server = Device::connect(session.socket);
  std::string why;
  if (!server && !session.explicitSocket && NobodyAnswers(ErrorNumber(server.error()))) {
    server = StartAndConnect(&why);
  }
  if (server) {
    session.device = *server;
    return kExitOk;
  }
  const uint32_t error = ErrorNumber(server.error());
  char text[1024];
  QuorvelDeviceOpenErrorText(session.socket.empty() ? nullptr : session.socket.c_str(), error, text, sizeof text);
  if (!session.explicitSocket) {
    // A server that answers but refuses (another version, a full table)
    // says why itself.
    return ReportFailure(session, "", "NO_DEVICE_SERVER",
                         why.empty() ? std::string(text)
                                     : "no device server answers at the usual socket, and " + why,
                         "use --local to work in this process");
  }
  return ReportError(session, "", error,
                     Problem(text, error == ERROR_FILE_NOT_FOUND ? "start one with quorveld" : ""));
}

bool SameFolder(Volume& volume, const std::string& linuxFolder, const std::string& storeName) {
  const std::string path = linuxFolder + (linuxFolder == "/" ? "" : "/") + storeName;
  // A birth time never changes; a last write time may change between the
  // two readings here, so the server's answer is taken between two of them.
  for (int round = 0; round < 3; ++round) {
    const uint64_t before = CreationTime(path);
    Result<Entry> store = volume.query("$XATTR");
    if (!store) return false;
    const uint64_t after = CreationTime(path);
    if (before != 0 && (store->creationTime() == before || store->creationTime() == after)) {
      return true;
    }
    if (before == after) return false;
  }
  return false;
}

int ReportOtherFolder(Session& session, const std::string& typed) {
  const char* drives = std::getenv("QUORVEL_DRIVES");
  const std::string here =
      drives == nullptr ? "unset here" : "\"" + std::string(drives) + "\" here";
  return ReportFailure(session, typed, "DRIVE_MAP_DIFFERS",
                       "the device server finds another folder, or none, where this volume "
                       "is: its drive map differs from this one (QUORVEL_DRIVES is " +
                           here + ")",
                       "start quorveld with the same QUORVEL_DRIVES, or use --local");
}

}  // namespace quorvel::cli
