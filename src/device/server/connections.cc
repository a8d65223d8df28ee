// The set of live connections: what StopConnections needs to end them all.
// A connection thread leaves the set before it closes its descriptor, so a
// stop never shuts down a descriptor that has been reused for something else.
#include "device/server/connections.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "device/server/connection.h"
#include "device/server/log.h"

namespace quorvel {
namespace {

// How long a stop waits for answers that clients are slow to take.
constexpr std::chrono::seconds kAnswerGrace{5};

struct Live {
  std::mutex lock;
  std::condition_variable emptied;
  std::set<int> fds;
  bool stopping = false;
};

Live& TheLive() {
  static Live* live = new Live;  // outlives every connection thread
  return *live;
}

void Run(int fd) {
  ServeConnection(fd);
  Live& live = TheLive();
  {
    std::lock_guard<std::mutex> hold(live.lock);
    live.fds.erase(fd);
    close(fd);
  }
  live.emptied.notify_all();
}

}  // namespace

void StartConnection(int fd) {
  Live& live = TheLive();
  std::lock_guard<std::mutex> hold(live.lock);
  if (live.stopping) {
    close(fd);
    return;
  }
  try {
    live.fds.insert(fd);
    std::thread(Run, fd).detach();
  } catch (const std::exception&) {
    live.fds.erase(fd);
    close(fd);
    Log("closed a connection: no thread could be started for it");
  }
}

void StopConnections() {
  Live& live = TheLive();
  std::unique_lock<std::mutex> hold(live.lock);
  live.stopping = true;
  // A thread waiting for its next request sees the end of the stream; one
  // running a request answers it first, then sees the end.
  for (int fd : live.fds) shutdown(fd, SHUT_RD);
  auto ended = [&] { return live.fds.empty(); };
  if (live.emptied.wait_for(hold, kAnswerGrace, ended)) return;
  // What is left is stuck sending an answer to a client that reads nothing.
  for (int fd : live.fds) shutdown(fd, SHUT_RDWR);
  live.emptied.wait(hold, ended);
}

}  // namespace quorvel
