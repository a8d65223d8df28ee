// Unix stream socket calls shared by the device client and server.
#include "device/socket_io.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace quorvel {

// Wraps the stream socket calls so that callers need not handle interruptions: a call stopped by a
// signal is made again, and the whole-buffer loops move a pointer forward after each short
// transfer until no bytes are left. A descriptor travels as SCM_RIGHTS control data beside the
// bytes. The remaining functions build socket addresses and choose the default path.
bool SendFully(int fd, const void* data, size_t bytes) {
  const auto* at = static_cast<const unsigned char*>(data);
  while (bytes > 0) {
    const ssize_t sent = send(fd, at, bytes, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += sent;
    bytes -= static_cast<size_t>(sent);
  }
  return true;
}

bool SendWithDescriptor(int fd, const void* data, size_t bytes, int passFd) {
  iovec part = {const_cast<void*>(data), bytes};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message = {};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // CMSG_FIRSTHDR reads msg_control and msg_controllen, so both must be set before this.
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &passFd, sizeof(int));
  ssize_t sent;
  do {
    sent = sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return false;
  const size_t done = static_cast<size_t>(sent);
  // The descriptor went with the first sendmsg, so a short send is finished without it: if 12 of
  // 20 bytes were taken, the last 8 follow from offset 12. Repeating sendmsg would pass the
  // descriptor twice.
  return SendFully(fd, static_cast<const unsigned char*>(data) + done, bytes - done);
}

bool SendWake(int fd) {
  const unsigned char wake = 1;
  for (;;) {
    if (send(fd, &wake, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) return true;
    // A full socket still holds bytes the peer has not read, so its next receive returns at once
    // without this one.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    if (errno != EINTR) return false;
  }
}

ssize_t ReceiveSome(int fd, void* data, size_t bytes) {
  for (;;) {
    const ssize_t got = recv(fd, data, bytes, 0);
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool ReceiveFully(int fd, void* data, size_t bytes) {
  auto* at = static_cast<unsigned char*>(data);
  while (bytes > 0) {
    const ssize_t got = ReceiveSome(fd, at, bytes);
    if (got <= 0) {
      // recv does not set errno at the end of the stream; clearing it lets the caller tell a
      // closed peer from an error.
      if (got == 0) errno = 0;
      return false;
    }
    at += got;
    bytes -= static_cast<size_t>(got);
  }
  return true;
}

ssize_t ReceiveWithDescriptor(int fd, void* data, size_t bytes, int* received, bool* lost) {
  *received = -1;
  if (lost != nullptr) *lost = false;
  iovec part = {data, bytes};
  // Room for a few descriptors, so that a sender of more than one does not
  // leave any of them open in this process: the kernel closes what does not
  // fit, and the extras that fit are closed below.
  constexpr int kRoom = 8;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(kRoom * sizeof(int))];
  msghdr message = {};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return got;
  for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
    if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the header too. With three 4-byte descriptors and a 16-byte header it is 28,
    // which gives (28 - 16) / 4 = 3: the first goes to the caller, who must close it, and the
    // other two are closed here.
    const size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int passed;
      std::memcpy(&passed, CMSG_DATA(h) + i * sizeof(int), sizeof(int));
      if (*received < 0) {
        *received = passed;
      } else {
        close(passed);
      }
    }
  }
  // The kernel drops what it cannot install and says so with MSG_CTRUNC.
  if (lost != nullptr) *lost = (message.msg_flags & MSG_CTRUNC) != 0 && *received < 0;
  return got;
}

bool SocketAddress(const std::string& path, sockaddr_un* address, socklen_t* length) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the memset above supplies: with a
  // 108-byte sun_path, 107 characters fit and 108 are refused. A zero inside the path would end
  // the name early.
  if (path.empty() || path.size() >= sizeof address->sun_path ||
      path.find('\0') != std::string::npos) {
    return false;
  }
  std::memcpy(address->sun_path, path.data(), path.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

bool TrustedOwner(uid_t uid) { return uid == geteuid() || uid == 0; }

// A non-empty runtimeDir is used without looking at the disk. userRunDir must be a directory owned
// by the effective user, otherwise the path falls back to /tmp, for uid 1000
// /tmp/quorvel-1000/device.sock. No folder is created here.
std::string DefaultSocketPathFrom(const char* runtimeDir, const std::string& userRunDir) {
  if (runtimeDir != nullptr && *runtimeDir != '\0') {
    return std::string(runtimeDir) + "/quorvel/device.sock";
  }
  struct stat st;
  if (stat(userRunDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
    return userRunDir + "/quorvel/device.sock";
  }
  return "/tmp/quorvel-" + std::to_string(geteuid()) + "/device.sock";
}

std::string DefaultSocketPath() {
  return DefaultSocketPathFrom(getenv("XDG_RUNTIME_DIR"),
                               "/run/user/" + std::to_string(geteuid()));
}

}  // namespace quorvel
