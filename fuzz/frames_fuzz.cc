// Fuzzes the device frames: the fuzzer's bytes go through a live connection
// to the server's own connection code, run on a thread of this process with
// a socket pair in place of an accepted socket.
//
// Input: byte 0 picks the form. Bit 0 clear: a proper hello with a sealed
// memfd goes first, then the rest of the input is cut into request frames,
// each as long as its header says (or what is left), posted one by one
// through the channel, each waited for until it is answered or the server
// ends the connection. Bit 0 set: the rest is sent on the socket as it is,
// hello included, without a memfd. The region holds a few strings (the
// volume folder and a file name), so that requests can reach real
// operations in the sandbox.
//
// The connection must end with the server closing it (no hang), with no
// sanitizer report on the way.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "device/channel.h"
#include "device/frames.h"
#include "device/server/connection.h"
#include "device/server/regions.h"
#include "device/socket_io.h"
#include "files/file_handle.h"
#include "find/find_handle.h"
#include "fuzz/handle_sweep.h"
#include "fuzz/sandbox.h"
#include "volume/registry.h"
#include "volume/folders.h"

namespace {

constexpr uint32_t kRegionBytes = 1u << 16;

// Strings a request can name by their offsets in the region.
struct Preset {
  uint32_t offset;
  const char* text;
};
constexpr Preset kPresets[] = {{64, "Z:\\vol"}, {128, "a.txt"}, {192, "docs\\b.txt"},
                               {256, "*.*"}};

constexpr size_t kMemfdBytes = quorvel::kChannelBytes + kRegionBytes;

int MakeRegion() {
  const int fd = memfd_create("quorvel-fuzz-region", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ftruncate(fd, kMemfdBytes) != 0) abort();
  for (const Preset& p : kPresets) {
    if (pwrite(fd, p.text, std::strlen(p.text) + 1, quorvel::kChannelBytes + p.offset) < 0) {
      abort();
    }
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) abort();
  return fd;
}

// Posts the frames in bytes one after the other through the channel, each
// once the one before is answered; stops when the server ends the
// connection.
void PostFrames(int fd, unsigned char* channel, const uint8_t* bytes, size_t size) {
  using namespace quorvel;
  ChannelWords& words = WordsOf(channel);
  const SharedWord answered(words.answerSeq);
  uint32_t seq = 0;
  while (size > 0) {
    size_t frame = size;
    if (size >= kRequestHeaderBytes) {
      const RequestHeader header = ReadHeader<RequestHeader>(bytes);
      frame = std::min<uint64_t>(size, uint64_t{kRequestHeaderBytes} + header.inBytes +
                                           header.outBytes);
    }
    std::memset(channel + kChannelRequestAt, 0, kMaxRequestBytes);
    std::memcpy(channel + kChannelRequestAt, bytes, std::min<size_t>(frame, kMaxRequestBytes));
    bytes += frame;
    size -= frame;
    ++seq;
    if (!Publish(fd, SharedWord(words.requestSeq), seq, SharedWord(words.serverSleeping)) ||
        !Await(fd, SharedWord(words.clientSleeping), std::chrono::microseconds{20},
               [&] { return answered.load() == seq; })) {
      return;
    }
  }
}

}  // namespace

using namespace quorvel;
using namespace quorvel::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorvel::fuzz::Sandbox();
  signal(SIGPIPE, SIG_IGN);
  VolumeCreate("Z:\\vol", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t before = HandleMark();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
  static const std::atomic<bool> kNeverStopping{false};
  std::thread server([fd = pair[1]] {
    ServeConnection(fd, kNeverStopping);
    close(fd);
  });

  const int client = pair[0];
  if ((data[0] & 1) == 0) {
    const Hello hello = {kHelloMagic, kFrameVersion, kRegionBytes};
    unsigned char bytes[kHelloBytes];
    WriteHeader(hello, bytes);
    const int region = MakeRegion();
    void* channel = mmap(nullptr, kMemfdBytes, PROT_READ | PROT_WRITE, MAP_SHARED, region, 0);
    if (channel == MAP_FAILED) abort();
    SendWithDescriptor(client, bytes, sizeof bytes, region);
    close(region);
    unsigned char answer[kAnswerHeaderBytes];
    if (ReceiveFully(client, answer, sizeof answer) &&
        ReadHeader<AnswerHeader>(answer).result == 0) {
      PostFrames(client, static_cast<unsigned char*>(channel), data + 1, size - 1);
    }
    munmap(channel, kMemfdBytes);
  } else if (size > 1) {
    SendFully(client, data + 1, size - 1);
  }
  shutdown(client, SHUT_WR);
  // The server closing its end ends this.
  unsigned char sink[4096];
  while (ReceiveSome(client, sink, sizeof sink) > 0) {
  }
  server.join();
  close(client);

  // The server has released what the requests made when the connection
  // ended; whatever it missed would show here, and pile up.
  SweepHandles(before, HandleMark(), [](uint32_t h) {
    if (FindClose(h) == 0 || FileClose(h) == 0 || VolumeUnmount(h) == 0) abort();
  });
  return 0;
}
