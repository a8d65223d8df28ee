// The set of live connections: what StopConnections needs to end them all.
// A connection thread leaves the set before it closes its descriptor, so a
// stop never shuts down a descriptor that has been reused for something else.
#include "device/server/connections.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

struct Live {
  std::mutex lock;
  std::condition_variable emptied;
  std::set<int> fds;
  std::chrono::steady_clock::time_point idleSince = std::chrono::steady_clock::now();
  // Set under lock; read without it by the connections, which see it
  // between requests: a client that calls back to back never leaves its
  // connection asleep on the socket, where the shutdown below would end it.
  std::atomic<bool> stopping{false};
};

Live& TheLive() {
  static Live* live = new Live;  // outlives every connection thread
  return *live;
}

void Run(int fd) {
  Live& live = TheLive();
  ServeConnection(fd, live.stopping);
  {
    std::lock_guard<std::mutex> hold(live.lock);
    live.fds.erase(fd);
    close(fd);
    if (live.fds.empty()) live.idleSince = std::chrono::steady_clock::now();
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
    Log(LogLevel::kError, "closed a connection: no thread could be started for it");
  }
}

bool IdleSince(std::chrono::steady_clock::time_point* since) {
  Live& live = TheLive();
  std::lock_guard<std::mutex> hold(live.lock);
  *since = live.idleSince;
  return live.fds.empty();
}

void StopConnections() {
  Live& live = TheLive();
  std::unique_lock<std::mutex> hold(live.lock);
  live.stopping = true;
  // A thread asleep waiting for its next request, or for a hello, sees the
  // end of the stream; one that is awake sees the flag, once it has
  // answered the request it is running. Answers go through the channel and
  // wake bytes never wait for room, so no thread is stuck sending.
  for (int fd : live.fds) shutdown(fd, SHUT_RD);
  live.emptied.wait(hold, [&] { return live.fds.empty(); });
}

}  // namespace quorvel
