// Fixtures for the device tests: a quorveld of the test's own on a socket in
// a fresh folder, a raw connection that speaks the frames itself through a
// channel and region the test keeps mapped, and a cursor that places request
// data in a region.
#ifndef QUORVEL_TESTS_DEVICE_DEVICE_FIXTURE_H
#define QUORVEL_TESTS_DEVICE_DEVICE_FIXTURE_H

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "device/channel.h"
#include "device/frames.h"
#include "device/socket_io.h"
#include "quorvel/device.h"
#include "quorvel/quorvel.h"
#include "support/temp_dir.h"

namespace quorvel::test {

// A running quorveld. The constructor returns once the server has logged the
// line that names its socket (it listens from then on) or has exited.
class Server {
 public:
  struct Options {
    std::vector<std::string> args;  // after the program name
    int activatedFd = -1;           // handed over as descriptor 3 (socket activation)
    std::vector<std::string> env;   // NAME=VALUE set in the child
    rlim_t maxDescriptors = 0;      // RLIMIT_NOFILE of the child, when not 0
  };
  static Options Args(std::vector<std::string> args) {
    Options options;
    options.args = std::move(args);
    return options;
  }

  // On a socket in a fresh folder of its own.
  Server() { Start(Args({"--socket", SocketIn(folder_)})); }
  explicit Server(const Options& options) { Start(options); }

  ~Server() {
    if (pid_ > 0 && status_ == kRunning) Stop();
    if (log_fd_ >= 0) close(log_fd_);
    // A sanitizer build of the server reports its findings in the log.
    EXPECT_EQ(log_.find("Sanitizer"), std::string::npos) << log_;
    EXPECT_EQ(log_.find("runtime error"), std::string::npos) << log_;
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool started() const { return started_; }
  const std::string& socket() const { return socket_; }
  pid_t pid() const { return pid_; }

  // SIGTERM, then the exit status (-1 when a signal ended it); the whole log
  // is read by then.
  int Stop() { return Signal(SIGTERM); }
  int Kill() { return Signal(SIGKILL); }

  // Everything logged so far; after Stop or Kill, everything.
  const std::string& log() const { return log_; }

  // Whether the server still runs; a server that has died is reaped here.
  bool Alive() {
    if (pid_ <= 0 || status_ != kRunning) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }

  // How many descriptors the server has open.
  size_t Descriptors() const {
    size_t count = 0;
    std::error_code ec;
    const std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
    for (auto it = std::filesystem::directory_iterator(fds, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++count;
    }
    return count;
  }

  // The server's own mappings, as /proc shows them.
  std::string Maps() const {
    std::string maps;
    ReadAll("/proc/" + std::to_string(pid_) + "/maps", &maps);
    return maps;
  }

  static std::string SocketIn(const TempDir& dir) { return dir.linux_path() + "/device.sock"; }

 private:
  static constexpr int kRunning = -2;

  void Start(const Options& options) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDERR_FILENO);
      if (options.activatedFd >= 0) {
        // dup2 clears close-on-exec on the copy, but does nothing at all
        // when the descriptor is 3 already.
        if (options.activatedFd == 3) {
          fcntl(3, F_SETFD, 0);
        } else {
          dup2(options.activatedFd, 3);
        }
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
        setenv("LISTEN_FDS", "1", 1);
      }
      for (const std::string& e : options.env) putenv(strdup(e.c_str()));
      if (options.maxDescriptors != 0) {
        const rlimit limit = {options.maxDescriptors, options.maxDescriptors};
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      std::vector<char*> argv = {const_cast<char*>(QUORVELD_PATH)};
      for (const std::string& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(QUORVELD_PATH, argv.data());
      _exit(127);
    }
    close(out[1]);
    log_fd_ = out[0];
    // Up to the start line, or to the end when the server exits first.
    const std::string start = "serving the device at ";
    for (;;) {
      const size_t at = log_.find(start);
      const size_t end = at == std::string::npos ? at : log_.find('\n', at);
      if (end != std::string::npos) {
        socket_ = log_.substr(at + start.size(), end - at - start.size());
        started_ = true;
        return;
      }
      if (!ReadLog()) return;
    }
  }

  static void ReadAll(const std::string& path, std::string* into) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) into->append(chunk, n);
    close(fd);
  }

  bool ReadLog() {
    char chunk[512];
    const ssize_t n = read(log_fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    log_.append(chunk, n);
    return true;
  }

  int Signal(int signal) {
    if (pid_ <= 0) return -1;
    if (status_ == kRunning) kill(pid_, signal);
    while (ReadLog()) {
    }
    if (status_ == kRunning) {
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return status_;
  }

  TempDir folder_;
  pid_t pid_ = -1;
  int log_fd_ = -1;
  int status_ = kRunning;
  bool started_ = false;
  std::string socket_;
  std::string log_;
};

// Polls done() until it holds; false when it still does not after
// deadline. The deadline only bounds a failure, for what the server does on
// its own threads (releasing what a killed client left): a test goes on as
// soon as done() holds.
template <class Done>
bool Eventually(Done done, std::chrono::seconds deadline = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Places request data in a region at increasing offsets, never at 0 (the
// null word), and reads it back.
struct RegionCursor {
  unsigned char* base = nullptr;
  uint32_t size = 0;
  uint32_t next = 64;

  uint32_t Place(const void* data, uint32_t bytes) {
    const uint32_t at = next;
    std::memcpy(base + at, data, bytes);
    next += (bytes + 7) & ~7u;
    return at;
  }
  uint32_t PlaceString(const std::string& s) {
    return Place(s.c_str(), static_cast<uint32_t>(s.size() + 1));
  }
  uint32_t PlaceWord(uint32_t value) { return Place(&value, 4); }
  uint32_t Reserve(uint32_t bytes) {
    const uint32_t at = next;
    next += (bytes + 7) & ~7u;
    return at;
  }
  uint32_t WordAt(uint32_t offset) const {
    uint32_t value;
    std::memcpy(&value, base + offset, 4);
    return value;
  }
  EntryInfo EntryAt(uint32_t offset) const {
    EntryInfo info;
    std::memcpy(&info, base + offset, sizeof info);
    return info;
  }
};

// The words of an I/O-control code 2 request: the slot, then its arguments.
inline std::vector<uint32_t> GateRequest(uint32_t slot, std::initializer_list<uint32_t> args) {
  std::vector<uint32_t> words = {slot};
  words.insert(words.end(), args);
  return words;
}

// A device opened through the client library, with a cursor on its region.
class Device {
 public:
  explicit Device(const std::string& socket, uint32_t memoryBytes = 1u << 16) {
    device_ = QuorvelDeviceOpen(socket.c_str(), memoryBytes, &error_);
    if (device_ != nullptr) {
      region.base = static_cast<unsigned char*>(QuorvelDeviceMemory(device_, &region.size));
    }
  }
  ~Device() { Close(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  void Close() {
    QuorvelDeviceClose(device_);
    device_ = nullptr;
  }
  QuorvelDevice* get() const { return device_; }
  uint32_t error() const { return error_; }

  // A request to the call gate (code 2), or to the extension gate (code 3).
  uint32_t Gate(uint32_t slot, std::initializer_list<uint32_t> args, int32_t code = 2) {
    const std::vector<uint32_t> words = GateRequest(slot, args);
    DiocParams params = {};
    params.ioControlCode = code;
    params.inBuffer = words.data();
    params.inBytes = static_cast<uint32_t>(words.size() * 4);
    return QuorvelDeviceIoControl(device_, &params);
  }

  RegionCursor region;

 private:
  QuorvelDevice* device_ = nullptr;
  uint32_t error_ = 0;
};

// A connection that speaks the frames itself, with a memfd that the test
// makes (sealed or not, of any size) and keeps mapped after the connection
// ends, so that what the server writes there later can still be read. It
// always sleeps while it waits for an answer, so the server always wakes it.
class RawConnection {
 public:
  explicit RawConnection(const std::string& socket) {
    sockaddr_un address;
    socklen_t length;
    if (!SocketAddress(socket, &address, &length)) return;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
    if (memfd_ >= 0) close(memfd_);
    if (channel_ != nullptr) munmap(channel_, mapped_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // A memfd with the given seals for the channel and a region of bytes, or
  // of memfdBytes in all when that is given, mapped here when it is small
  // enough to map. The hello declares bytes as the region's size.
  void MakeRegion(uint32_t bytes, unsigned seals, const char* name = "quorvel-test-region",
                  int64_t memfdBytes = -1) {
    memfd_ = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(memfd_, 0);
    const uint64_t total =
        memfdBytes >= 0 ? uint64_t(memfdBytes) : uint64_t{kChannelBytes} + bytes;
    ASSERT_EQ(ftruncate(memfd_, static_cast<off_t>(total)), 0);
    declared_ = bytes;
    if (total >= kChannelBytes && total <= (64u << 20)) {
      void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_, 0);
      ASSERT_NE(base, MAP_FAILED);
      channel_ = static_cast<unsigned char*>(base);
      mapped_ = total;
      region.base = channel_ + kChannelBytes;
      region.size = static_cast<uint32_t>(total - kChannelBytes);
    }
    if (seals != 0) {
      ASSERT_EQ(fcntl(memfd_, F_ADD_SEALS, seals), 0);
    }
  }

  // Sends a hello (with the memfd, if any) and reads the answer; false when
  // no answer came. A server that refuses the peer answers without reading,
  // and may have closed before the hello is sent.
  bool Hello(AnswerHeader* answer, uint32_t magic = kHelloMagic,
             uint32_t version = kFrameVersion) {
    const quorvel::Hello hello = {magic, version, declared_};
    unsigned char bytes[kHelloBytes];
    WriteHeader(hello, bytes);
    if (memfd_ >= 0) {
      SendWithDescriptor(fd_, bytes, sizeof bytes, memfd_);
    } else {
      SendFully(fd_, bytes, sizeof bytes);
    }
    unsigned char head[kAnswerHeaderBytes];
    if (!ReceiveFully(fd_, head, sizeof head)) return false;
    *answer = ReadHeader<AnswerHeader>(head);
    return true;
  }

  // A request frame with the output buffer as zeros: posted, then waited for.
  bool Request(int32_t code, const void* in, uint32_t inBytes, uint32_t outBytes,
               AnswerHeader* answer, void* out = nullptr) {
    std::vector<unsigned char> frame(kRequestHeaderBytes + inBytes + outBytes, 0);
    WriteHeader(RequestHeader{code, 0, inBytes, outBytes}, frame.data());
    if (inBytes > 0) std::memcpy(frame.data() + kRequestHeaderBytes, in, inBytes);
    return Post(frame.data(), frame.size()) && ReadAnswer(answer, out, outBytes);
  }

  uint32_t Gate(uint32_t slot, std::initializer_list<uint32_t> args) {
    const std::vector<uint32_t> words = GateRequest(slot, args);
    AnswerHeader answer = {};
    if (!Request(2, words.data(), static_cast<uint32_t>(words.size() * 4), 0, &answer)) {
      return 0xFFFFFFFF;
    }
    return answer.result;
  }

  // Puts bytes where the request frame goes, and nothing more.
  void Write(const void* bytes, size_t length) {
    ASSERT_LE(length, kMaxRequestBytes);
    std::memcpy(channel_ + kChannelRequestAt, bytes, length);
  }

  // Writes bytes as the request frame and posts it, waking the server when
  // it sleeps; false when the wake-up cannot be sent.
  bool Post(const void* bytes, size_t length) {
    Write(bytes, length);
    return Publish(fd_, SharedWord(words().requestSeq), ++posted_,
                   SharedWord(words().serverSleeping));
  }

  // Waits (asleep) for the answer to the request posted last; false when the
  // connection ends first. The output goes to out when it fits outBytes.
  bool ReadAnswer(AnswerHeader* answer, void* out, uint32_t outBytes) {
    const SharedWord answered(words().answerSeq);
    const uint32_t seq = posted_;
    if (!Await(fd_, SharedWord(words().clientSleeping), std::chrono::nanoseconds::zero(),
               [&] { return answered.load() == seq; })) {
      return false;
    }
    TakeAnswer(answer, out, outBytes);
    return true;
  }

  // The answer now in the channel, taken as the answer to the request posted
  // last.
  void TakeAnswer(AnswerHeader* answer, void* out, uint32_t outBytes) {
    const unsigned char* back = channel_ + kChannelAnswerAt;
    *answer = ReadHeader<AnswerHeader>(back);
    if (out != nullptr && answer->outBytes <= outBytes) {
      std::memcpy(out, back + kAnswerHeaderBytes, answer->outBytes);
    }
    taken_ = posted_;
  }

  // Ends the sending side and waits until the server has closed the
  // connection; true when it did so without answering anything more. Once
  // this returns the server has let go of the connection's own hold on the
  // region.
  bool FinishAndWaitForClose() {
    shutdown(fd_, SHUT_WR);
    return ClosedByServer();
  }

  // Waits for the server to close the connection, reading past wake bytes;
  // true when it answered nothing more first.
  bool ClosedByServer() {
    char bytes[64];
    ssize_t n;
    do {
      n = recv(fd_, bytes, sizeof bytes, 0);
    } while (n > 0 || (n < 0 && errno == EINTR));
    const bool closed = n == 0 || errno == ECONNRESET;
    return closed && (channel_ == nullptr || SharedWord(words().answerSeq).load() == taken_);
  }

  ChannelWords& words() { return WordsOf(channel_); }
  unsigned char* channel() { return channel_; }
  uint32_t posted() const { return posted_; }

  RegionCursor region;

 private:
  int fd_ = -1;
  int memfd_ = -1;
  uint32_t declared_ = 0;
  unsigned char* channel_ = nullptr;
  uint64_t mapped_ = 0;
  uint32_t posted_ = 0;  // the requestSeq of the last request posted
  uint32_t taken_ = 0;   // the requestSeq of the last answer taken
};

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_DEVICE_DEVICE_FIXTURE_H
