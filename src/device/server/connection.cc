// Serving one connection: the peer check, the hello with its memfd, and the
// requests that come through the channel, each answered in turn through
// QuorvelIoControl exactly as an in-process caller would be, with the
// region as the caller's memory.
//
// The client can write anything anywhere in the memfd at any time. So a
// request is copied out of the channel, its header first and then only as
// many bytes as that copy allows, and everything after works on the copy;
// the server reads nothing else of the client's but the region its
// operations are given, with one exception: a successful FindFirst or
// FindClose tells which search keeps which region mapped (see regions.h).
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
#include "device/server/regions.h"
#include "device/socket_io.h"
#include "quorvel/quorvel.h"

namespace quorvel {
namespace {

constexpr int32_t kDeviceClosed = -1;
constexpr int32_t kDeviceOpened = 0;
constexpr int32_t kCallGate = 2;

// How long the server polls the channel for the next request after it has
// answered one. A client that calls back to back posts it within a few
// microseconds; this leaves room for a little work of its own in between.
// An idle connection sleeps after this, so it costs this much CPU once, not
// for as long as it stays idle.
constexpr std::chrono::microseconds kRequestSpin{50};

struct Connection {
  int fd;
  const std::atomic<bool>* stopping;
  pid_t pid = 0;
  uid_t uid = 0;
  std::shared_ptr<Region> region;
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

uint32_t WordAt(const unsigned char* bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Only the server's own user, and root, may reach its volumes.
bool CheckPeer(Connection& c) {
  ucred peer;
  socklen_t length = sizeof peer;
  if (getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    Log("refused a connection: its peer's credentials cannot be read (%s)", strerror(errno));
    return false;
  }
  c.pid = peer.pid;
  c.uid = peer.uid;
  if (TrustedOwner(peer.uid)) return true;
  Log("refused a connection from pid %d: uid %u is not this server's user", peer.pid,
      peer.uid);
  SendAnswer(c, ERROR_ACCESS_DENIED, 0);
  return false;
}

// Takes the hello and maps the memfd it carries; answers a refusal itself.
bool TakeHello(Connection& c) {
  unsigned char bytes[kHelloBytes];
  int memfd;
  const ssize_t got = ReceiveWithDescriptor(c.fd, bytes, sizeof bytes, &memfd);
  const bool whole = got > 0 && (got == static_cast<ssize_t>(sizeof bytes) ||
                                 ReceiveFully(c.fd, bytes + got, sizeof bytes - got));
  if (!whole) {
    if (memfd >= 0) close(memfd);
    Log("connection of pid %d ended before its hello", c.pid);
    return false;
  }
  const Hello hello = ReadHeader<Hello>(bytes);
  uint32_t result = ERROR_INVALID_PARAMETER;
  const char* why = "a malformed hello";
  if (hello.magic == kHelloMagic && hello.version == kFrameVersion) {
    why = "no region";
    if (memfd >= 0) {
      result = MapRegion(memfd, hello.regionBytes, &c.region);
      why = "a region that is not sealed against shrinking, or of a wrong size";
      if (result == ERROR_NOT_ENOUGH_MEMORY) why = "a region that cannot be mapped";
    }
  }
  if (memfd >= 0) close(memfd);
  if (result == ERROR_SUCCESS) return true;
  Log("refused the connection of pid %d: %s", c.pid, why);
  SendAnswer(c, result, 0);
  return false;
}

// Keeps the pins of the searches in step with a request that has just been
// answered by result; may turn result into a failure.
uint32_t TrackSearches(Connection& c, const unsigned char* request, uint32_t bytes,
                       uint32_t result) {
  if (result != ERROR_SUCCESS || bytes < 4) return result;
  const uint32_t slot = WordAt(request);
  if (slot == SLOT_FIND_CLOSE && bytes == 8) {
    UnpinRegion(WordAt(request + 4));
    return result;
  }
  if (slot != SLOT_FIND_FIRST || bytes != 24) return result;
  const CallerMemory& memory = c.region->memory;
  const uint32_t at = WordAt(request + 20);  // the out word of the handle
  if (at == 0 || uint64_t{at} + 4 > memory.size) return result;
  const uint32_t find = WordAt(static_cast<unsigned char*>(memory.base) + at);
  if (find == 0 || PinRegion(find, c.region)) return result;
  // Without its pin the search could outlive the region it writes into.
  const uint32_t closing[2] = {SLOT_FIND_CLOSE, find};
  DiocParams params = {};
  params.ioControlCode = kCallGate;
  params.inBuffer = closing;
  params.inBytes = sizeof closing;
  params.callerMemory = &memory;
  QuorvelIoControl(&params);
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
  uint32_t result = QuorvelIoControl(&params);
  if (header.ioControlCode == kCallGate) {
    result = TrackSearches(c, input, header.inBytes, result);
  }
  const bool changed = std::memcmp(c.out, outBefore, header.outBytes) != 0;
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
  for (;;) {
    const bool awake = Await(c.fd, SharedWord(words.serverSleeping), kRequestSpin, [&] {
      return requested.load() != c.answered || c.stopping->load(std::memory_order_relaxed);
    });
    const int waitError = errno;  // of a wait that ended with the socket
    const bool stop = c.stopping->load();
    const uint32_t seq = requested.load();
    if (seq != c.answered) {
      RequestHeader header;
      if (!TakeRequest(c, &header)) {
        Log("closed the connection of pid %d: a malformed frame (%u input, %u output bytes)",
            c.pid, header.inBytes, header.outBytes);
        return;
      }
      if (!Serve(c, header, seq)) {
        Log("connection of pid %d broke while answering (%s)", c.pid, strerror(errno));
        return;
      }
    }
    if (!awake) {
      if (waitError != 0) Log("connection of pid %d broke (%s)", c.pid, strerror(waitError));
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

}  // namespace

void ServeConnection(int fd, const std::atomic<bool>& stopping) {
  std::unique_ptr<Connection> c(new (std::nothrow) Connection);
  if (c == nullptr) {
    Log("closed a connection: no memory to serve it");
    return;
  }
  c->fd = fd;
  c->stopping = &stopping;
  if (!CheckPeer(*c) || !TakeHello(*c)) return;
  // The platform's open and close of a device handle.
  uint32_t ecx = 0;
  const uint32_t opened = SendCode(kDeviceOpened, &c->region->memory, &ecx);
  if (!SendAnswer(*c, opened, ecx)) {
    Log("connection of pid %d broke before it was opened (%s)", c->pid, strerror(errno));
  } else if (opened == ERROR_SUCCESS) {
    ServeRequests(*c);
  }
  SendCode(kDeviceClosed, &c->region->memory, nullptr);
}

}  // namespace quorvel
