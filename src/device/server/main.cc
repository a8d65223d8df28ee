// quorveld: serves the device on a Unix stream socket, so that the processes
// of one user share one registry of mounted volumes. Each connection is one
// open device handle, served on its own thread; SIGTERM or SIGINT stops
// accepting, lets the requests under way finish, and exits 0.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "device/server/connections.h"
#include "device/server/listener.h"
#include "device/server/log.h"
#include "device/socket_io.h"

namespace quorvel {
namespace {

constexpr int kUsage = 2;

void PrintUsage(FILE* to) {
  std::fprintf(to,
               "usage: quorveld [--socket PATH]\n"
               "\n"
               "Serves the Quorvel device to the processes of this user.\n"
               "\n"
               "  --socket PATH  listen at PATH (default: %s)\n"
               "  --help         show this text\n"
               "\n"
               "Started by socket activation (LISTEN_FDS), it serves the socket it is given.\n",
               DefaultSocketPath().c_str());
}

// 0 to run, or the exit status.
int ParseArguments(int argc, char** argv, std::string* socketPath) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return -1;
    }
    if (arg == "--socket" && i + 1 < argc) {
      *socketPath = argv[++i];
    } else if (arg.rfind("--socket=", 0) == 0) {
      *socketPath = arg.substr(9);
    } else {
      std::fprintf(stderr, "quorveld: unknown or incomplete argument '%s'\n", argv[i]);
      PrintUsage(stderr);
      return kUsage;
    }
    if (socketPath->empty()) {
      std::fprintf(stderr, "quorveld: --socket needs a path\n");
      return kUsage;
    }
  }
  return 0;
}

// Waits for connections until a stop signal arrives on signals.
void AcceptUntilStopped(int listening, int signals) {
  pollfd waits[2] = {{signals, POLLIN, 0}, {listening, POLLIN, 0}};
  for (;;) {
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Log("stopping: cannot wait for connections (%s)", strerror(errno));
      return;
    }
    if (waits[0].revents != 0) return;
    if (waits[1].revents == 0) continue;
    const int fd = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      StartConnection(fd);
    } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors or memory: wait for connections to end rather
      // than spin on the one that cannot be taken.
      Log("cannot accept a connection (%s)", strerror(errno));
      poll(nullptr, 0, 100);
    }
  }
}

int Run(int argc, char** argv) {
  std::string socketPath;
  const int parsed = ParseArguments(argc, argv, &socketPath);
  if (parsed != 0) return parsed < 0 ? 0 : parsed;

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
    Log("cannot watch for stop signals (%s)", strerror(errno));
    return 1;
  }

  Listener listener;
  std::string error;
  if (!OpenListener(socketPath, &listener, &error)) {
    Log("%s", error.c_str());
    return 1;
  }
  Log("serving the device at %s", listener.path.c_str());
  AcceptUntilStopped(listener.fd, signals);
  CloseListener(&listener);
  StopConnections();
  return 0;
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) { return quorvel::Run(argc, argv); }
