// Serving one connection: the peer check, the hello with its memfd, and the
// requests that come through the channel, each answered in turn through
// QuorvelIoControl exactly as an in-process caller would be, with the
// region as the caller's memory; call-gate requests go to the gate itself,
// which hands back its own copies of the out words.
//
// The client can write anything anywhere in the memfd at any time. So a
// request is copied out of the channel, its header first and then only as
// many bytes as that copy allows, and everything after works on the copy.
// What the server keeps (who owns which handle) comes from that copy, the
// result and the gate's copies; nothing read back from the region decides
// anything. frames.h lists every read of the memfd on this side.
//
// When the connection ends, for whatever reason, what it still owns is
// released before it counts as gone (see owners.h).
#include "device/server/connection.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "device/channel.h"
#include "device/frames.h"
#include "device/server/log.h"
#include "device/server/owners.h"
#include "device/server/regions.h"
#include "device/socket_io.h"
#include "quorvel/quorvel.h"
#include "shell/call_gate.h"

namespace quorvel {
namespace {

constexpr int32_t kDeviceClosed = -1;
constexpr int32_t kDeviceOpened = 0;
constexpr int32_t kCallGate = 2;

// How long the server polls the channel for the next request after it has
// answered one. A client that calls back to back posts it within a few
// microseconds; this leaves room for a little work of its own in between.
// An idle connection sleeps after this, so it costs this much CPU once, not
// for as long as it stays idle; a client whose requests come further apart
// than a few times this is not polled for at all (see Polling).
constexpr std::chrono::microseconds kRequestSpin{50};

struct Connection {
  int fd;
  const std::atomic<bool>* stopping;
  pid_t pid = 0;
  uid_t uid = 0;
  std::unique_ptr<Region> region;
  OwnerId owner = 0;
  uint32_t answered = 0;                // the requestSeq answered last
  unsigned char in[kMaxRequestBytes];   // the request being served
  unsigned char out[kMaxOutBytes];      // its output buffer
};

// The answer to the hello, which goes on the socket.
bool SendAnswer(Connection& c, uint32_t result, uint32_t ecx) {
  unsigned char bytes[kAnswerHeaderBytes];
  WriteHeader(AnswerHeader{result, ecx, 0}, bytes);
  return SendFully(c.fd, bytes, sizeof bytes);
}

// Only the server's own user, and root, may reach its volumes.
bool CheckPeer(Connection& c) {
  ucred peer;
  socklen_t length = sizeof peer;
  if (getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    Log(LogLevel::kWarning, "refused a connection: its peer's credentials cannot be read (%s)",
        strerror(errno));
    return false;
  }
  c.pid = peer.pid;
  c.uid = peer.uid;
  if (TrustedOwner(peer.uid)) return true;
  Log(LogLevel::kWarning, "refused a connection from pid %d: uid %u is not this server's user",
      peer.pid, peer.uid);
  SendAnswer(c, ERROR_ACCESS_DENIED, 0);
  return false;
}

// Takes the hello and maps the memfd it carries; answers a refusal itself.
bool TakeHello(Connection& c) {
  unsigned char bytes[kHelloBytes];
  int memfd;
  bool lost = false;
  const ssize_t got = ReceiveWithDescriptor(c.fd, bytes, sizeof bytes, &memfd, &lost);
  const bool whole = got > 0 && (got == static_cast<ssize_t>(sizeof bytes) ||
                                 ReceiveFully(c.fd, bytes + got, sizeof bytes - got));
  if (!whole) {
    if (memfd >= 0) close(memfd);
    Log(LogLevel::kWarning, "connection of pid %d ended before its hello", c.pid);
    return false;
  }
  const Hello hello = ReadHeader<Hello>(bytes);
  uint32_t result = ERROR_INVALID_PARAMETER;
  const char* why = "a malformed hello";
  if (lost) {
    result = ERROR_TOO_MANY_OPEN_FILES;
    why = "out of descriptors for its region";
  } else if (hello.magic == kHelloMagic && hello.version == kFrameVersion) {
    why = "no region";
    if (memfd >= 0) {
      result = MapRegion(memfd, hello.regionBytes, &c.region);
      why = "a region that is not sealed against shrinking, or of a wrong size";
      if (result == ERROR_NOT_ENOUGH_MEMORY) why = "a region that cannot be mapped";
    }
  }
  if (memfd >= 0) close(memfd);
  if (result == ERROR_SUCCESS) return true;
  Log(LogLevel::kWarning, "refused the connection of pid %d: %s", c.pid, why);
  SendAnswer(c, result, 0);
  return false;
}

// Runs a call-gate request and keeps the ledger of owners in step with it;
// a request whose record cannot be entered there is undone and fails.
uint32_t ServeGate(Connection& c, const unsigned char* input, uint32_t inBytes) {
  GateOutWords out;
  const uint32_t result = CallGate(input, inBytes, &c.region->memory, &out);
  uint32_t words[8] = {};
  const uint32_t count = inBytes / 4 < 8 ? inBytes / 4 : 8;
  std::memcpy(words, input, count * 4);
  if (OwnerNote(c.owner, words, count, result, out)) return result;
  UndoRequest(words, count, out);
  return ERROR_NOT_ENOUGH_MEMORY;
}

// Copies the request now in the channel into c.in: the header, and then as
// many bytes as that copy of it names. False when the header is malformed.
bool TakeRequest(Connection& c, RequestHeader* header) {
  const unsigned char* frame = c.region->channel + kChannelRequestAt;
  std::memcpy(c.in, frame, kRequestHeaderBytes);
  *header = ReadHeader<RequestHeader>(c.in);
  if (!RequestFits(*header)) return false;
  std::memcpy(c.in + kRequestHeaderBytes, frame + kRequestHeaderBytes,
              header->inBytes + header->outBytes);
  return true;
}

// Runs the request in c.in and posts its answer as the answer to seq.
bool Serve(Connection& c, const RequestHeader& header, uint32_t seq) {
  const unsigned char* input = c.in + kRequestHeaderBytes;
  const unsigned char* outBefore = input + header.inBytes;
  std::memcpy(c.out, outBefore, header.outBytes);
  DiocParams params = {};
  params.ioControlCode = header.ioControlCode;
  params.inBuffer = input;
  params.inBytes = header.inBytes;
  params.outBuffer = header.outBytes > 0 ? c.out : nullptr;
  params.outBytes = header.outBytes;
  params.callerMemory = &c.region->memory;
  params.ecx = header.ecx;
  const uint32_t result = header.ioControlCode == kCallGate
                              ? ServeGate(c, input, header.inBytes)
                              : QuorvelIoControl(&params);
  const bool changed =
      header.outBytes > 0 && std::memcmp(c.out, outBefore, header.outBytes) != 0;
  const uint32_t outBytes = changed ? header.outBytes : 0;
  unsigned char* answer = c.region->channel + kChannelAnswerAt;
  WriteHeader(AnswerHeader{result, params.ecx, outBytes}, answer);
  std::memcpy(answer + kAnswerHeaderBytes, c.out, outBytes);
  c.answered = seq;
  ChannelWords& words = WordsOf(c.region->channel);
  return Publish(c.fd, SharedWord(words.answerSeq), seq, SharedWord(words.clientSleeping));
}

// Serves requests until the client goes or the server stops; logs why when
// that is not by the client's choice. A request posted before the stop is
// still answered.
void ServeRequests(Connection& c) {
  ChannelWords& words = WordsOf(c.region->channel);
  const SharedWord requested(words.requestSeq);
  Polling polling{kRequestSpin};
  for (;;) {
    const bool awake = Await(c.fd, SharedWord(words.serverSleeping),
                             SharedWord(words.clientSleeping), polling, [&] {
      return requested.load() != c.answered || c.stopping->load(std::memory_order_relaxed);
    });
    const int waitError = errno;  // of a wait that ended with the socket
    const bool stop = c.stopping->load();
    const uint32_t seq = requested.load();
    if (seq != c.answered) {
      RequestHeader header;
      if (!TakeRequest(c, &header)) {
        Log(LogLevel::kWarning,
            "closed the connection of pid %d: a malformed frame (%u input, %u output bytes)",
            c.pid, header.inBytes, header.outBytes);
        return;
      }
      if (!Serve(c, header, seq)) {
        Log(LogLevel::kWarning, "connection of pid %d broke while answering (%s)", c.pid,
            strerror(errno));
        return;
      }
    }
    if (!awake) {
      if (waitError != 0) {
        Log(LogLevel::kWarning, "connection of pid %d broke (%s)", c.pid, strerror(waitError));
      }
      return;
    }
    if (stop) return;
  }
}

uint32_t SendCode(int32_t code, const CallerMemory* memory, uint32_t* ecx) {
  DiocParams params = {};
  params.ioControlCode = code;
  params.callerMemory = memory;
  const uint32_t result = QuorvelIoControl(&params);
  if (ecx != nullptr) *ecx = params.ecx;
  return result;
}

// Closes what the connection still owns, as its client should have.
void ReleaseLeftovers(const Connection& c) {
  const Holdings left = OwnerLeave(c.owner);
  if (left.empty()) return;
  Log(LogLevel::kInfo, "pid %d left %zu searches, %zu files and %zu volumes open: released",
      c.pid, left.finds.size(), left.files.size(), left.mounts.size());
  ReleaseHoldings(left);
}

}  // namespace

void ServeConnection(int fd, const std::atomic<bool>& stopping) {
  std::unique_ptr<Connection> c(new (std::nothrow) Connection);
  if (c == nullptr) {
    Log(LogLevel::kError, "closed a connection: no memory to serve it");
    return;
  }
  c->fd = fd;
  c->stopping = &stopping;
  if (!CheckPeer(*c) || !TakeHello(*c)) return;
  c->owner = OwnerJoin();
  Log(LogLevel::kDebug, "connection of pid %d opened", c->pid);
  // The platform's open and close of a device handle.
  uint32_t ecx = 0;
  const uint32_t opened = SendCode(kDeviceOpened, &c->region->memory, &ecx);
  if (!SendAnswer(*c, opened, ecx)) {
    Log(LogLevel::kWarning, "connection of pid %d broke before it was opened (%s)", c->pid,
        strerror(errno));
  } else if (opened == ERROR_SUCCESS) {
    ServeRequests(*c);
  }
  ReleaseLeftovers(*c);
  SendCode(kDeviceClosed, &c->region->memory, nullptr);
  Log(LogLevel::kDebug, "connection of pid %d closed", c->pid);
}

}  // namespace quorvel
