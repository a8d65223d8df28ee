// The device client: one connection to a device server and the shared
// region that goes with it. Every request is one frame out and one answer
// back, under the device's lock, so that the calls of several threads are
// answered one at a time and never interleave on the socket.
//
// A connection that fails once is never trusted again: the socket is shut
// down and every later call returns ERROR_GEN_FAILURE at once, so a caller
// never waits on a peer that has gone.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "device/frames.h"
#include "device/socket_io.h"
#include "quorvel/device.h"
#include "shell/device.h"

struct QuorvelDevice {
  int socket = -1;
  void* base = nullptr;
  uint32_t size = 0;
  std::mutex lock;
  bool broken = false;                         // under lock
  unsigned char frame[quorvel::kMaxRequestBytes];  // under lock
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
      (peer.uid != geteuid() && peer.uid != 0)) {
    close(fd);
    return ERROR_ACCESS_DENIED;
  }
  *out = fd;
  return ERROR_SUCCESS;
}

// A zero-filled region of bytes, sealed so that neither side can resize it
// under the other's mapping.
uint32_t MakeRegion(uint32_t bytes, int* memfd, void** base) {
  const int fd = memfd_create("quorvel-device", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
  if (ftruncate(fd, bytes) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    close(fd);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    close(fd);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  *memfd = fd;
  *base = mapped;
  return ERROR_SUCCESS;
}

// Sends the hello with the region and reads the server's verdict.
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
  if (device->base != nullptr) munmap(device->base, device->size);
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
  unsigned char* frame = device->frame;
  WriteHeader(request, frame);
  if (request.inBytes > 0) {
    std::memcpy(frame + kRequestHeaderBytes, params->inBuffer, request.inBytes);
  }
  if (request.outBytes > 0) {
    std::memcpy(frame + kRequestHeaderBytes + request.inBytes, params->outBuffer,
                request.outBytes);
  }
  const size_t frameBytes = kRequestHeaderBytes + request.inBytes + request.outBytes;
  if (!SendFully(device->socket, frame, frameBytes)) return Break(device);

  unsigned char head[kAnswerHeaderBytes];
  if (!ReceiveFully(device->socket, head, sizeof head, kAnswerSpin)) return Break(device);
  const AnswerHeader answer = ReadHeader<AnswerHeader>(head);
  if (answer.outBytes != 0) {
    if (answer.outBytes != request.outBytes) return Break(device);
    // The output follows its header in the same send.
    if (!ReceiveFully(device->socket, frame, answer.outBytes, kAnswerSpin)) {
      return Break(device);
    }
    std::memcpy(params->outBuffer, frame, answer.outBytes);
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
  if (result == ERROR_SUCCESS) result = MakeRegion(memoryBytes, &memfd, &device->base);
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
  return device->base;
}

extern "C" void QuorvelDeviceClose(QuorvelDevice* device) {
  if (device != nullptr) quorvel::Free(device);
}
