// quorveld: serves the device on a Unix stream socket, so that the processes
// of one user share one registry of mounted volumes. Each connection is one
// open device handle, served on its own thread; SIGTERM or SIGINT, or
// --idle-exit's time without a connection, stops accepting, lets the
// requests under way finish, releases what the clients left open, and
// exits 0.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "device/frames.h"
#include "device/server/connections.h"
#include "device/server/listener.h"
#include "device/server/log.h"
#include "device/socket_io.h"
#include "quorvel/quorvel.h"

namespace quorvel {
namespace {

constexpr int kUsage = 2;

struct Options {
  std::string socketPath;  // empty: the default
  LogLevel level = LogLevel::kInfo;
  double idleExit = 0;  // seconds; 0 never
};

// 0 to run, -1 to exit 0 at once (help, version), or the exit status.
int ParseArguments(int argc, char** argv, Options* options) {
  CLI::App app{"quorveld: serves the Quorvel device to the processes of this user", "quorveld"};
  app.set_version_flag("--version", QUORVEL_VERSION_TEXT);
  app.add_option("--socket", options->socketPath,
                 "listen at PATH (default: " + DefaultSocketPath() + ")")
      ->type_name("PATH")
      ->check([](const std::string& path) {
        return path.empty() ? std::string("--socket needs a path") : std::string();
      });
  std::string level = LogLevelName(options->level);
  app.add_option("--log-level", level, "error, warning, info or debug (default: info)")
      ->type_name("LEVEL")
      ->check(CLI::IsMember({"error", "warning", "info", "debug"}));
  app.add_option("--idle-exit", options->idleExit,
                 "exit once no client has been connected for SECONDS")
      ->type_name("SECONDS")
      ->check(CLI::PositiveNumber);
  app.footer("Started by socket activation (LISTEN_FDS), it serves the socket it is given.");
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "quorveld: " + std::string(e.what()) + "\nRun 'quorveld --help' for more information.\n";
  });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? -1 : kUsage;
  }
  LogLevelFrom(level, &options->level);
  return 0;
}

// Answers a connection that cannot be taken for want of a descriptor: the
// one kept in reserve makes room to accept it, refuse it with a reason, and
// close it. False when there is no reserve to give.
bool RefuseForDescriptors(int listening, int* reserve) {
  if (*reserve < 0) return false;
  close(*reserve);
  const int fd = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    unsigned char answer[kAnswerHeaderBytes];
    WriteHeader(AnswerHeader{ERROR_TOO_MANY_OPEN_FILES, 0, 0}, answer);
    SendFully(fd, answer, sizeof answer);
    close(fd);
    Log(LogLevel::kWarning, "refused a connection: out of descriptors");
  }
  *reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return true;
}

// How long poll may wait before the idle time runs out: -1 without
// --idle-exit; 0 once it has run out.
int IdleTimeout(const Options& options) {
  if (options.idleExit <= 0) return -1;
  using namespace std::chrono;
  const auto idle = duration_cast<steady_clock::duration>(duration<double>(options.idleExit));
  steady_clock::time_point since;
  if (!IdleSince(&since)) return static_cast<int>(duration_cast<milliseconds>(idle).count()) + 1;
  const auto left = since + idle - steady_clock::now();
  if (left <= steady_clock::duration::zero()) return 0;
  return static_cast<int>(ceil<milliseconds>(left).count());
}

// Waits for connections until a stop signal arrives on signals or the idle
// time runs out; returns why it stopped, for the log.
std::string AcceptUntilStopped(int listening, int signals, const Options& options) {
  pollfd waits[2] = {{signals, POLLIN, 0}, {listening, POLLIN, 0}};
  int reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::string why;
  for (;;) {
    const int timeout = IdleTimeout(options);
    if (timeout == 0) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", options.idleExit);
      why = std::string("no client for ") + seconds + " s";
      break;
    }
    const int ready = poll(waits, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      why = std::string("cannot wait for connections (") + strerror(errno) + ")";
      break;
    }
    if (waits[0].revents != 0) {
      signalfd_siginfo info = {};
      why = read(signals, &info, sizeof info) == sizeof info ? strsignal(info.ssi_signo)
                                                               : "a stop signal";
      break;
    }
    if (waits[1].revents == 0) continue;
    const int fd = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    const int error = errno;
    if (fd >= 0) {
      StartConnection(fd);
      continue;
    }
    const bool noDescriptor = error == EMFILE || error == ENFILE;
    if (noDescriptor && RefuseForDescriptors(listening, &reserve)) continue;
    if (noDescriptor || error == ENOBUFS || error == ENOMEM) {
      // Out of descriptors or memory, and nothing to answer with: wait for
      // connections to end rather than spin on the one that cannot be taken.
      Log(LogLevel::kError, "cannot accept a connection (%s)", strerror(error));
      poll(nullptr, 0, 100);
    }
  }
  if (reserve >= 0) close(reserve);
  return why;
}

int Run(int argc, char** argv) {
  Options options;
  const int parsed = ParseArguments(argc, argv, &options);
  if (parsed != 0) return parsed < 0 ? 0 : parsed;
  SetLogLevel(options.level);

  // Blocked before any thread starts, so every thread inherits the mask and
  // the stop signals arrive only through the signalfd.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int signals = signalfd(-1, &stops, SFD_CLOEXEC);
  if (signals < 0) {
    Log(LogLevel::kError, "cannot watch for stop signals (%s)", strerror(errno));
    return 1;
  }

  Listener listener;
  std::string error;
  if (!OpenListener(options.socketPath, &listener, &error)) {
    Log(LogLevel::kError, "%s", error.c_str());
    return 1;
  }
  // The start and the stop are logged at every level. The socket ends the
  // line: the tests and scripts that start a server take it from there.
  Log(LogLevel::kError, "version %s, pid %d, serving the device at %s", QUORVEL_VERSION_TEXT,
      getpid(), listener.path.c_str());
  const std::string why = AcceptUntilStopped(listener.fd, signals, options);
  CloseListener(&listener);
  StopConnections();
  Log(LogLevel::kError, "stopped serving %s: %s", listener.path.c_str(), why.c_str());
  return 0;
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
  // Nothing throws out of the server: a failed allocation while parsing the
  // command line is one error line like any other.
  try {
    return quorvel::Run(argc, argv);
  } catch (const std::exception& e) {
    quorvel::Log(quorvel::LogLevel::kError, "internal error: %s", e.what());
    return 1;
  }
}
