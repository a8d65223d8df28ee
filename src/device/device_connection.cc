// The device client: one connection to a device server and the memfd that
// goes with it, the channel and then the caller's region. Every request is
// one frame into the channel and one answer back, under the device's lock,
// so that the calls of several threads are answered one at a time and never
// overwrite each other's frames.
//
// A connection that fails once is never trusted again: the socket is shut
// down and every later call returns ERROR_GEN_FAILURE at once, so a caller
// never waits on a peer that has gone.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "device/channel.h"
#include "device/frames.h"
#include "device/socket_io.h"
#include "quorvel/device.h"
#include "shell/device.h"

namespace quorvel {
namespace {

// How long a call polls the channel for its answer, while the server is at
// work on it, before it sleeps (channel.h says when it polls). Calls
// served from memory are answered within it even on a busy machine (a 4 KiB
// read in a few microseconds, a 1 MiB read into the region in 70 to 130 us),
// and a sleep and wake-up would add 5 to 10 us to each of them; shorter
// spins missed the slower of those reads. The price is CPU only: the client
// polls through the whole of such a call (a durable write of about 80 us
// included), and one that takes longer (a search of a big folder) costs it
// this much beyond the sleep.
constexpr std::chrono::microseconds kAnswerSpin{200};

}  // namespace
}  // namespace quorvel

struct QuorvelDevice {
  int socket = -1;
  unsigned char* channel = nullptr;  // the mapping; the caller's region follows
  uint32_t size = 0;                 // of the caller's region
  std::mutex lock;
  bool broken = false;  // under lock
  uint32_t seq = 0;     // of the last request, under lock
  quorvel::Polling polling{quorvel::kAnswerSpin};  // for answers, under lock
};

namespace quorvel {
namespace {

constexpr uint32_t kBroken = ERROR_GEN_FAILURE;

uint32_t ConnectError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    default:
      return ERROR_GEN_FAILURE;
  }
}

uint32_t Connect(const char* socketPath, int* out) {
  const std::string path =
      socketPath != nullptr && *socketPath != '\0' ? socketPath : DefaultSocketPath();
  sockaddr_un address;
  socklen_t length;
  if (!SocketAddress(path, &address, &length)) return ERROR_FILENAME_EXCED_RANGE;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ERROR_GEN_FAILURE;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const uint32_t error = ConnectError(errno);
    close(fd);
    return error;
  }
  // Paths, data and handles go only to a server of this user or of root; a
  // socket put in the way by anyone else (the fallback folder is in /tmp) is
  // not talked to.
  ucred peer;
  socklen_t peerLength = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 ||
      !TrustedOwner(peer.uid)) {
    close(fd);
    return ERROR_ACCESS_DENIED;
  }
  *out = fd;
  return ERROR_SUCCESS;
}

// A zero-filled memfd for the channel and a region of bytes, sealed so that
// neither side can resize it under the other's mapping.
uint32_t MakeRegion(uint32_t bytes, int* memfd, unsigned char** channel) {
  const int fd = memfd_create("quorvel-device", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
  const size_t total = size_t{kChannelBytes} + bytes;
  if (ftruncate(fd, static_cast<off_t>(total)) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    close(fd);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  void* mapped = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    close(fd);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  *memfd = fd;
  *channel = static_cast<unsigned char*>(mapped);
  return ERROR_SUCCESS;
}

// Sends the hello with the memfd and reads the server's verdict.
uint32_t Greet(QuorvelDevice* device, int memfd) {
  const Hello hello = {kHelloMagic, kFrameVersion, device->size};
  unsigned char bytes[kHelloBytes];
  WriteHeader(hello, bytes);
  // A server that refuses the connection answers before it reads the hello
  // and closes; its answer is still there to read when the send fails.
  const bool sent = SendWithDescriptor(device->socket, bytes, sizeof bytes, memfd);
  unsigned char answer[kAnswerHeaderBytes];
  if (!ReceiveFully(device->socket, answer, sizeof answer)) return kBroken;
  const AnswerHeader header = ReadHeader<AnswerHeader>(answer);
  if (header.outBytes != 0 || (!sent && header.result == ERROR_SUCCESS)) return kBroken;
  return header.result;
}

void Free(QuorvelDevice* device) {
  if (device->socket >= 0) close(device->socket);
  if (device->channel != nullptr) munmap(device->channel, size_t{kChannelBytes} + device->size);
  delete device;
}

uint32_t Break(QuorvelDevice* device) {
  device->broken = true;
  shutdown(device->socket, SHUT_RDWR);
  return kBroken;
}

// One request and its answer; the device's lock is held.
uint32_t Exchange(QuorvelDevice* device, DiocParams* params) {
  if (device->broken) return kBroken;
  const RequestHeader request = {params->ioControlCode, params->ecx, params->inBytes,
                                 params->outBytes};
  unsigned char* frame = device->channel + kChannelRequestAt;
  WriteHeader(request, frame);
  if (request.inBytes > 0) {
    std::memcpy(frame + kRequestHeaderBytes, params->inBuffer, request.inBytes);
  }
  if (request.outBytes > 0) {
    std::memcpy(frame + kRequestHeaderBytes + request.inBytes, params->outBuffer,
                request.outBytes);
  }
  ChannelWords& words = WordsOf(device->channel);
  const uint32_t seq = ++device->seq;
  if (!Publish(device->socket, SharedWord(words.requestSeq), seq,
               SharedWord(words.serverSleeping))) {
    return Break(device);
  }
  const SharedWord answered(words.answerSeq);
  if (!Await(device->socket, SharedWord(words.clientSleeping), SharedWord(words.serverSleeping),
             device->polling, [&] { return answered.load() == seq; })) {
    return Break(device);
  }
  const unsigned char* back = device->channel + kChannelAnswerAt;
  const AnswerHeader answer = ReadHeader<AnswerHeader>(back);
  if (answer.outBytes != 0) {
    if (answer.outBytes != request.outBytes) return Break(device);
    std::memcpy(params->outBuffer, back + kAnswerHeaderBytes, answer.outBytes);
  }
  params->ecx = answer.ecx;
  return answer.result;
}

}  // namespace
}  // namespace quorvel

extern "C" QuorvelDevice* QuorvelDeviceOpen(const char* socketPath, uint32_t memoryBytes,
                                            uint32_t* error) {
  using namespace quorvel;
  DeviceInit();
  uint32_t ignored;
  if (error == nullptr) error = &ignored;
  if (memoryBytes == 0) memoryBytes = QUORVEL_DEVICE_DEFAULT_MEMORY;
  if (memoryBytes > kMaxRegionBytes) {
    *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  auto* device = new (std::nothrow) QuorvelDevice;
  if (device == nullptr) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  device->size = memoryBytes;
  int memfd = -1;
  uint32_t result = Connect(socketPath, &device->socket);
  if (result == ERROR_SUCCESS) result = MakeRegion(memoryBytes, &memfd, &device->channel);
  if (result == ERROR_SUCCESS) {
    result = Greet(device, memfd);
    close(memfd);  // the server holds its own reference from here on
  }
  if (result != ERROR_SUCCESS) {
    Free(device);
    *error = result;
    return nullptr;
  }
  *error = ERROR_SUCCESS;
  return device;
}

extern "C" uint32_t QuorvelDeviceIoControl(QuorvelDevice* device, DiocParams* params) {
  using namespace quorvel;
  if (device == nullptr || params == nullptr) return ERROR_INVALID_PARAMETER;
  if (params->inBytes > kMaxInBytes || params->outBytes > kMaxOutBytes) {
    return ERROR_INVALID_PARAMETER;
  }
  if ((params->inBytes > 0 && params->inBuffer == nullptr) ||
      (params->outBytes > 0 && params->outBuffer == nullptr)) {
    return ERROR_NOACCESS;
  }
  std::lock_guard<std::mutex> hold(device->lock);
  return Exchange(device, params);
}

extern "C" void* QuorvelDeviceMemory(QuorvelDevice* device, uint32_t* size) {
  if (device == nullptr) {
    if (size != nullptr) *size = 0;
    return nullptr;
  }
  if (size != nullptr) *size = device->size;
  return device->channel + quorvel::kChannelBytes;
}

extern "C" void QuorvelDeviceClose(QuorvelDevice* device) {
  if (device != nullptr) quorvel::Free(device);
}

extern "C" uint32_t QuorvelDeviceOpenErrorText(const char* socketPath, uint32_t error,
                                               char* text, uint32_t bytes) {
  using namespace quorvel;
  const std::string at =
      socketPath != nullptr && *socketPath != '\0' ? socketPath : DefaultSocketPath();
  std::string why;
  switch (error) {
    case ERROR_SUCCESS: why = "the device at " + at + " is open"; break;
    case ERROR_FILE_NOT_FOUND: why = "no device server answers at " + at; break;
    case ERROR_ACCESS_DENIED: why = "the server at " + at + " belongs to another user"; break;
    case ERROR_TOO_MANY_OPEN_FILES:
      why = "the server at " + at + " refused the connection: out of descriptors";
      break;
    case ERROR_INVALID_PARAMETER:
      why = "the server at " + at + " refused the connection: a bad hello";
      break;
    case ERROR_FILENAME_EXCED_RANGE: why = "the socket path " + at + " is too long"; break;
    case ERROR_NOT_ENOUGH_MEMORY: why = "no memory for the device's shared region"; break;
    default: why = "the connection to the server at " + at + " failed"; break;
  }
  if (text != nullptr && bytes > 0) {
    const size_t n = why.size() < bytes - 1 ? why.size() : bytes - 1;
    std::memcpy(text, why.data(), n);
    text[n] = '\0';
  }
  return static_cast<uint32_t>(why.size());
}
