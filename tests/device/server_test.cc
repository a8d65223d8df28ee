// quorveld as a program: where it listens, whom it lets in, what ends a
// connection (and only that connection), and how it stops.
#include <grp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/device_fixture.h"

namespace quorvel::test {
namespace {

constexpr uid_t kNobody = 65534;

bool VersionAnswers(RawConnection& c) {
  AnswerHeader answer = {};
  uint32_t out[2] = {};
  return c.Request(1, nullptr, 0, 8, &answer, out) && answer.result == 0 &&
         out[1] == QUORVEL_DEVICE_SIGNATURE;
}

// A connection that has been let in, with a sealed region of its own.
struct Greeted {
  explicit Greeted(const std::string& socket, uint32_t bytes = 1u << 16) : c(socket) {
    c.MakeRegion(bytes, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    ok = c.connected() && c.Hello(&answer) && answer.result == 0;
  }
  RawConnection c;
  AnswerHeader answer = {};
  bool ok = false;
};

// A listening socket whose file anyone may connect to, as a service manager
// might hand one over: only the server's own peer check stands in the way.
int OpenSocketForAnyone(const std::string& path) {
  sockaddr_un address;
  socklen_t length;
  if (!SocketAddress(path, &address, &length)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      chmod(path.c_str(), 0777) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Runs body in a child process that has become uid/gid 65534; returns its
// exit status.
template <class Body>
int AsNobody(Body body) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The reason for the user, from the path tried and the error number.
std::string OpenErrorText(const std::string& path, uint32_t error) {
  char text[512];
  const uint32_t length = QuorvelDeviceOpenErrorText(path.c_str(), error, text, sizeof text);
  EXPECT_EQ(length, std::strlen(text));
  return text;
}

TEST(ServerSocket, DefaultPathIsAPrivateFolderAndSocket) {
  TempDir runtime;
  Server::Options options;
  options.env = {"XDG_RUNTIME_DIR=" + runtime.linux_path()};
  Server server(options);
  ASSERT_TRUE(server.started()) << server.log();
  const std::string folder = runtime.linux_path() + "/quorvel";
  EXPECT_EQ(server.socket(), folder + "/device.sock");
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(lstat(server.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The client's default is the same path.
  const char* before = getenv("XDG_RUNTIME_DIR");
  const std::string saved = before != nullptr ? before : "";
  setenv("XDG_RUNTIME_DIR", runtime.linux_path().c_str(), 1);
  uint32_t error = 1;
  QuorvelDevice* device = QuorvelDeviceOpen(nullptr, 0, &error);
  EXPECT_NE(device, nullptr) << error;
  QuorvelDeviceClose(device);
  if (before != nullptr) {
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }

  EXPECT_EQ(server.Stop(), 0);
  EXPECT_FALSE(Exists(server.socket())) << "the server removes the socket it made";
}

TEST(ServerSocket, RefusesALiveServerAndReplacesAStaleSocket) {
  TempDir dir;
  const std::string path = Server::SocketIn(dir);
  {
    Server first(Server::Args({"--socket", path}));
    ASSERT_TRUE(first.started()) << first.log();
    Server second(Server::Args({"--socket", path}));
    EXPECT_FALSE(second.started());
    EXPECT_EQ(second.Stop(), 1);
    EXPECT_NE(second.log().find("already answers"), std::string::npos) << second.log();
    RawConnection still(path);
    EXPECT_TRUE(still.connected()) << "the first server keeps its socket";
  }

  // A socket file nobody listens on any more.
  const int stale = OpenSocketForAnyone(path);
  ASSERT_GE(stale, 0);
  close(stale);
  ASSERT_TRUE(Exists(path));
  Server replacing(Server::Args({"--socket", path}));
  ASSERT_TRUE(replacing.started()) << replacing.log();
  Greeted greeted(path);
  EXPECT_TRUE(greeted.ok);
}

TEST(ServerSocket, LeavesAnythingButASocketAlone) {
  TempDir dir;
  const std::string path = Server::SocketIn(dir);
  WriteFile(path, "not a socket");
  Server server(Server::Args({"--socket", path}));
  EXPECT_FALSE(server.started());
  EXPECT_EQ(server.Stop(), 1);
  EXPECT_NE(server.log().find("not a socket"), std::string::npos) << server.log();
  EXPECT_EQ(ReadFile(path), "not a socket");
}

TEST(ServerSocket, RefusesAFolderOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  TempDir dir;
  const std::string folder = dir.linux_path() + "/theirs";
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
  Server server(Server::Args({"--socket", folder + "/device.sock"}));
  EXPECT_FALSE(server.started());
  EXPECT_EQ(server.Stop(), 1);
  // Who made the folder, and what to do instead.
  EXPECT_NE(server.log().find("belongs to another user, "), std::string::npos) << server.log();
  EXPECT_NE(server.log().find("(uid 65534)"), std::string::npos) << server.log();
  EXPECT_NE(server.log().find("set XDG_RUNTIME_DIR"), std::string::npos) << server.log();
  EXPECT_FALSE(Exists(folder + "/device.sock"));
}

// Without XDG_RUNTIME_DIR, the user's folder under /run/user when it is
// there and theirs, else one in /tmp.
TEST(ServerSocket, DefaultPathWithoutARuntimeFolder) {
  TempDir run;
  const std::string tmp = "/tmp/quorvel-" + std::to_string(geteuid()) + "/device.sock";
  EXPECT_EQ(DefaultSocketPathFrom("/x", run.linux_path()), "/x/quorvel/device.sock");
  EXPECT_EQ(DefaultSocketPathFrom(nullptr, run.linux_path()),
            run.linux_path() + "/quorvel/device.sock");
  EXPECT_EQ(DefaultSocketPathFrom("", run.linux_path()),
            run.linux_path() + "/quorvel/device.sock");
  EXPECT_EQ(DefaultSocketPathFrom(nullptr, run.linux_path() + "/missing"), tmp);
  WriteFile(run.Linux("file"), "");
  EXPECT_EQ(DefaultSocketPathFrom(nullptr, run.Linux("file")), tmp);
  if (geteuid() != 0) return;  // only root can give a folder away
  ASSERT_EQ(chown(run.linux_path().c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(DefaultSocketPathFrom(nullptr, run.linux_path()), tmp);
}

TEST(ServerOptions, UsageErrorsExitTwo) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--bogus"}, {"--socket"}, {"--socket="}, {"--log-level", "loud"},
        {"--idle-exit", "0"}, {"--idle-exit", "soon"}}) {
    Server server(Server::Args(args));
    EXPECT_FALSE(server.started()) << args[0];
    EXPECT_EQ(server.Stop(), 2) << args[0];
    EXPECT_NE(server.log().find("quorveld --help"), std::string::npos) << server.log();
  }
}

// The output of quorveld with args, which exits by itself; its status goes
// to status.
std::string Output(const std::vector<std::string>& args, int* status) {
  int out[2];
  if (pipe(out) != 0) return "";
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    std::vector<char*> argv = {const_cast<char*>(QUORVELD_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(QUORVELD_PATH, argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char chunk[512];
  ssize_t n;
  while ((n = read(out[0], chunk, sizeof chunk)) > 0) text.append(chunk, n);
  close(out[0]);
  waitpid(child, status, 0);
  return text;
}

TEST(ServerOptions, HelpAndVersion) {
  int status = -1;
  const std::string help = Output({"--help"}, &status);
  EXPECT_EQ(status, 0);
  for (const char* option : {"--socket", "--log-level", "--idle-exit", "--version"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option << "\n" << help;
  }
  EXPECT_NE(help.find("LISTEN_FDS"), std::string::npos) << help;
  // The version alone, as the tool prints its own.
  const std::string version = Output({"--version"}, &status);
  EXPECT_EQ(status, 0);
  ASSERT_FALSE(version.empty());
  EXPECT_TRUE(isdigit(static_cast<unsigned char>(version[0]))) << version;
  EXPECT_EQ(version.find('\n'), version.size() - 1) << version;
}

// One line at the start and one at the stop whatever the level; refusals
// from warning on; each connection's opening and closing only at debug.
TEST(ServerOptions, LogLevelsChooseTheLines) {
  struct Row {
    const char* level;
    bool refusals;
    bool connections;
  };
  for (const Row row : {Row{"error", false, false}, Row{"warning", true, false},
                        Row{"info", true, false}, Row{"debug", true, true}}) {
    SCOPED_TRACE(row.level);
    TempDir dir;
    Server server(Server::Args({"--socket", Server::SocketIn(dir), "--log-level", row.level}));
    ASSERT_TRUE(server.started()) << server.log();
    {
      RawConnection bad(server.socket());
      AnswerHeader answer = {};
      ASSERT_TRUE(bad.Hello(&answer, 0x12345678));
      EXPECT_TRUE(bad.ClosedByServer());
      Device good(server.socket());
      ASSERT_NE(good.get(), nullptr);
      EXPECT_EQ(good.Gate(SLOT_STUB_OK, {0}), 0u);
    }
    EXPECT_EQ(server.Stop(), 0);
    const std::string& log = server.log();
    EXPECT_NE(log.find("serving the device at " + server.socket() + "\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("stopped serving " + server.socket() + ": Terminated"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("refused the connection") != std::string::npos, row.refusals) << log;
    EXPECT_EQ(log.find(" opened") != std::string::npos, row.connections) << log;
  }
}

TEST(ServerOptions, IdleExitEndsAServerWithoutClients) {
  TempDir dir;
  Server server(Server::Args({"--socket", Server::SocketIn(dir), "--idle-exit", "0.5"}));
  ASSERT_TRUE(server.started()) << server.log();
  {
    Device held(server.socket());
    ASSERT_NE(held.get(), nullptr) << held.error();
    // Longer than the idle time: a client that is connected keeps the
    // server, however long it does nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(held.Gate(SLOT_STUB_OK, {0}), 0u);
  }
  EXPECT_TRUE(Eventually([&] { return !server.Alive(); }));
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_NE(server.log().find("stopped serving " + server.socket() + ": no client for 0.5 s"),
            std::string::npos)
      << server.log();
  EXPECT_FALSE(Exists(server.socket()));
}

TEST(ServerStop, AnswersTheRequestsPostedThenExitsZero) {
  Server server;
  ASSERT_TRUE(server.started()) << server.log();
  // Several connections, each with a request posted, then the stop signal:
  // every request already posted is answered before its connection ends.
  constexpr int kConnections = 8;
  std::vector<std::unique_ptr<Greeted>> greeted;
  for (int i = 0; i < kConnections; ++i) {
    greeted.push_back(std::make_unique<Greeted>(server.socket()));
    ASSERT_TRUE(greeted.back()->ok) << i;
  }
  unsigned char frame[kRequestHeaderBytes + 8] = {};
  WriteHeader(RequestHeader{1, 0, 0, 8}, frame);
  for (auto& g : greeted) ASSERT_TRUE(g->c.Post(frame, sizeof frame));
  kill(server.pid(), SIGTERM);
  for (auto& g : greeted) {
    AnswerHeader answer;
    uint32_t out[2] = {};
    ASSERT_TRUE(g->c.ReadAnswer(&answer, out, 8));
    EXPECT_EQ(answer.result, 0u);
    EXPECT_EQ(out[1], QUORVEL_DEVICE_SIGNATURE);
    EXPECT_TRUE(g->c.ClosedByServer());
  }
  EXPECT_EQ(server.Stop(), 0);
}

// A client that calls back to back keeps its connection from ever sleeping
// on the socket; the stop still ends it between two requests.
TEST(ServerStop, EndsAClientThatNeverPauses) {
  Server server;
  ASSERT_TRUE(server.started()) << server.log();
  Device device(server.socket());
  ASSERT_NE(device.get(), nullptr) << device.error();
  EXPECT_EQ(device.Gate(SLOT_STUB_OK, {0}), 0u);
  kill(server.pid(), SIGTERM);
  while (device.Gate(SLOT_STUB_OK, {0}) == 0) {
  }
  EXPECT_EQ(device.Gate(SLOT_STUB_OK, {0}), ERROR_GEN_FAILURE);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServerConnections, AMalformedFrameEndsOnlyItsOwnConnection) {
  Server server;
  ASSERT_TRUE(server.started()) << server.log();
  Greeted bystander(server.socket());
  ASSERT_TRUE(bystander.ok);
  struct Bad {
    const char* name;
    RequestHeader header;
  };
  const Bad bad[] = {
      {"input too long", {2, 0, kMaxInBytes + 1, 0}},
      {"output too long", {1, 0, 0, kMaxOutBytes + 1}},
      {"sizes from garbage", {0x41414141, 0x41414141, 0x41414141, 0x41414141}},
      {"sizes whose sum wraps", {2, 0, 0xFFFFFFF0, 0x20}},
  };
  for (const Bad& b : bad) {
    Greeted sender(server.socket());
    ASSERT_TRUE(sender.ok) << b.name;
    unsigned char bytes[kRequestHeaderBytes];
    WriteHeader(b.header, bytes);
    ASSERT_TRUE(sender.c.Post(bytes, sizeof bytes)) << b.name;
    EXPECT_TRUE(sender.c.ClosedByServer()) << b.name;
    EXPECT_TRUE(VersionAnswers(bystander.c)) << b.name;
  }
  EXPECT_EQ(server.Stop(), 0);
  size_t lines = 0;
  for (size_t at = 0; (at = server.log().find("malformed frame", at)) != std::string::npos; ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, std::size(bad)) << server.log();
}

// True while the server has not closed fd.
bool StillOpen(int fd) {
  char byte;
  return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
}

// The client may overwrite the channel at any time, also while the server
// serves what it posted. The server takes the request as it found it when
// it copied it out: overwritten before that, the lengths make a malformed
// frame that ends the connection; overwritten after, they change nothing.
TEST(ServerChannel, LengthsOverwrittenAfterPostingChangeNothing) {
  Server server;
  ASSERT_TRUE(server.started()) << server.log();
  Greeted bystander(server.socket());
  ASSERT_TRUE(bystander.ok);
  struct Field {
    const char* name;
    uint32_t offset;  // in the request frame
  };
  const Field fields[] = {{"inBytes", 8}, {"outBytes", 12}};
  constexpr int kPosts = 200;
  for (const Field& f : fields) {
    auto g = std::make_unique<Greeted>(server.socket());
    for (int i = 0; i < kPosts; ++i) {
      ASSERT_TRUE(g->ok) << f.name << " " << i;
      RawConnection& c = g->c;
      unsigned char frame[kRequestHeaderBytes + 8] = {};
      WriteHeader(RequestHeader{1, 0, 0, 8}, frame);
      ASSERT_TRUE(c.Post(frame, sizeof frame));
      SharedWord field(*reinterpret_cast<uint32_t*>(c.channel() + kChannelRequestAt + f.offset));
      const SharedWord answered(c.words().answerSeq);
      bool open = true;
      do {
        field.store(0xFFFFFFF0, std::memory_order_relaxed);
      } while (answered.load() != c.posted() && (open = StillOpen(c.fd())));
      if (!open && answered.load() != c.posted()) {
        g = std::make_unique<Greeted>(server.socket());
        continue;
      }
      AnswerHeader answer = {};
      uint32_t out[2] = {};
      c.TakeAnswer(&answer, out, sizeof out);
      ASSERT_EQ(answer.result, 0u) << f.name << " " << i;
      ASSERT_EQ(answer.outBytes, 8u) << f.name << " " << i;
      ASSERT_EQ(out[1], QUORVEL_DEVICE_SIGNATURE) << f.name << " " << i;
    }
    EXPECT_TRUE(VersionAnswers(bystander.c)) << f.name;
  }
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// A server that has found no request for a while sleeps on the socket; a
// request posted then wakes it with one byte.
TEST(ServerChannel, ASleepingServerIsWokenByTheWakeByte) {
  Server server;
  ASSERT_TRUE(server.started()) << server.log();
  Greeted g(server.socket());
  ASSERT_TRUE(g.ok);
  const SharedWord sleeping(g.c.words().serverSleeping);
  for (int i = 0; i < 3; ++i) {
    while (sleeping.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(VersionAnswers(g.c)) << i;
  }
}

TEST(ServerConnections, ABadRegionIsRefusedWithoutHarmToOthers) {
  Server server;
  ASSERT_TRUE(server.started()) << server.log();
  Greeted bystander(server.socket());
  ASSERT_TRUE(bystander.ok);
  struct Bad {
    const char* name;
    uint32_t bytes;
    unsigned seals;
    bool withRegion;
    uint32_t magic = kHelloMagic;
    uint32_t version = kFrameVersion;
    int64_t memfdBytes = -1;  // the channel and the region
  };
  const Bad bad[] = {
      {"unsealed", 1u << 16, 0, true},
      {"sealed against growing only", 1u << 16, F_SEAL_GROW, true},
      {"over 1 GiB", kMaxRegionBytes + 4096, F_SEAL_SHRINK, true},
      {"empty", 0, F_SEAL_SHRINK, true},
      {"no region", 0, 0, false},
      {"not a hello", 1u << 16, F_SEAL_SHRINK, true, 0x12345678},
      {"the first version", 1u << 16, F_SEAL_SHRINK, true, kHelloMagic, 1},
      {"no room for the channel", 1u << 16, F_SEAL_SHRINK, true, kHelloMagic, kFrameVersion,
       1u << 16},
      {"a page short", 1u << 16, F_SEAL_SHRINK, true, kHelloMagic, kFrameVersion,
       kChannelBytes + (1u << 16) - 4096},
      {"a page over", 1u << 16, F_SEAL_SHRINK, true, kHelloMagic, kFrameVersion,
       kChannelBytes + (1u << 16) + 4096},
  };
  for (const Bad& b : bad) {
    RawConnection c(server.socket());
    ASSERT_TRUE(c.connected()) << b.name;
    if (b.withRegion) c.MakeRegion(b.bytes, b.seals, "quorvel-test-region", b.memfdBytes);
    AnswerHeader answer = {};
    ASSERT_TRUE(c.Hello(&answer, b.magic, b.version)) << b.name;
    EXPECT_EQ(answer.result, ERROR_INVALID_PARAMETER) << b.name;
    EXPECT_TRUE(c.ClosedByServer()) << b.name;
    EXPECT_TRUE(VersionAnswers(bystander.c)) << b.name;
  }
  // A region sealed against shrinking alone is enough.
  RawConnection minimal(server.socket());
  minimal.MakeRegion(4096, F_SEAL_SHRINK);
  AnswerHeader answer = {};
  ASSERT_TRUE(minimal.Hello(&answer));
  EXPECT_EQ(answer.result, 0u);
  EXPECT_EQ(answer.ecx, QUORVEL_INTERFACE_VERSION);
  EXPECT_TRUE(VersionAnswers(minimal));
}

TEST(ServerConnections, OtherUsersAreRefusedAndLogged) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.linux_path().c_str(), 0755), 0);
  const std::string path = Server::SocketIn(dir);
  const int listening = OpenSocketForAnyone(path);
  ASSERT_GE(listening, 0);
  Server::Options options;
  options.activatedFd = listening;
  Server server(options);
  close(listening);
  ASSERT_TRUE(server.started()) << server.log();
  EXPECT_EQ(server.socket(), path) << "an activated server names the socket it was given";

  // Through the client library, and by hand: either way, refused.
  const int library = AsNobody([&] {
    uint32_t error = 0;
    QuorvelDevice* device = QuorvelDeviceOpen(path.c_str(), 0, &error);
    if (device != nullptr) return 1;
    return error == ERROR_ACCESS_DENIED ? 0 : 2;
  });
  EXPECT_EQ(library, 0);
  const int raw = AsNobody([&] {
    RawConnection c(path);
    if (!c.connected()) return 3;
    // With a hello sent, a server that wrongly let this peer in answers 0
    // rather than leaving it waiting.
    c.MakeRegion(4096, F_SEAL_SHRINK);
    AnswerHeader answer = {};
    if (!c.Hello(&answer)) return 4;
    if (answer.result != ERROR_ACCESS_DENIED) return 5;
    return c.ClosedByServer() ? 0 : 6;
  });
  EXPECT_EQ(raw, 0);

  Greeted own(path);
  EXPECT_TRUE(own.ok) << "the server's own user still gets in";
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_NE(server.log().find("uid 65534 is not this server's user"), std::string::npos)
      << server.log();
}

TEST(ServerConnections, TheClientRefusesAServerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.linux_path().c_str(), 0777), 0);
  const std::string path = Server::SocketIn(dir);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t impostor = fork();
  if (impostor == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
    const int fd = OpenSocketForAnyone(path);
    char byte = fd >= 0 ? 'y' : 'n';
    ssize_t ignored = write(ready[1], &byte, 1);
    (void)ignored;
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  EXPECT_EQ(byte, 'y');
  uint32_t error = 0;
  QuorvelDevice* device = QuorvelDeviceOpen(path.c_str(), 0, &error);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenErrorText(path, error), "the server at " + path + " belongs to another user");
  QuorvelDeviceClose(device);
  kill(impostor, SIGKILL);
  waitpid(impostor, nullptr, 0);
}

TEST(ClientConnection, OpenFailuresHaveTheirNumbersAndReasons) {
  TempDir dir;
  uint32_t error = 0;
  EXPECT_EQ(QuorvelDeviceOpen(Server::SocketIn(dir).c_str(), 0, &error), nullptr);
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenErrorText(Server::SocketIn(dir), error),
            "no device server answers at " + Server::SocketIn(dir));
  EXPECT_EQ(OpenErrorText("/s", ERROR_ACCESS_DENIED), "the server at /s belongs to another user");
  EXPECT_EQ(OpenErrorText("/s", ERROR_INVALID_PARAMETER),
            "the server at /s refused the connection: a bad hello");
  char shortText[8];
  EXPECT_EQ(QuorvelDeviceOpenErrorText("/s", ERROR_ACCESS_DENIED, shortText, sizeof shortText),
            40u);
  EXPECT_STREQ(shortText, "the ser");
  EXPECT_EQ(QuorvelDeviceOpen(("/tmp/" + std::string(200, 'x')).c_str(), 0, &error), nullptr);
  EXPECT_EQ(error, ERROR_FILENAME_EXCED_RANGE);

  Server server;
  ASSERT_TRUE(server.started()) << server.log();
  EXPECT_EQ(QuorvelDeviceOpen(server.socket().c_str(), QUORVEL_DEVICE_MAX_MEMORY + 1, &error),
            nullptr);
  EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
  QuorvelDevice* device = QuorvelDeviceOpen(server.socket().c_str(), 0, &error);
  ASSERT_NE(device, nullptr) << error;
  uint32_t size = 0;
  EXPECT_NE(QuorvelDeviceMemory(device, &size), nullptr);
  EXPECT_EQ(size, QUORVEL_DEVICE_DEFAULT_MEMORY);
  QuorvelDeviceClose(device);
}

// A server at its limit of descriptors refuses a client with that reason,
// and takes clients again once one has gone.
TEST(ServerConnections, OutOfDescriptorsIsRefusedWithItsReason) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens a pipe to check memory before it reports
  // (or rules out) a fault, and finds none in a process at its limit.
  GTEST_SKIP() << "a sanitized server cannot run out of descriptors";
#endif
  TempDir dir;
  Server::Options options = Server::Args({"--socket", Server::SocketIn(dir)});
  options.maxDescriptors = 32;
  Server server(options);
  ASSERT_TRUE(server.started()) << server.log();
  std::vector<std::unique_ptr<Device>> devices;
  uint32_t error = 0;
  while (devices.size() < 64) {
    devices.push_back(std::make_unique<Device>(server.socket()));
    error = devices.back()->error();
    if (devices.back()->get() == nullptr) break;
  }
  ASSERT_EQ(error, ERROR_TOO_MANY_OPEN_FILES) << devices.size() << " devices";
  EXPECT_EQ(OpenErrorText(server.socket(), error),
            "the server at " + server.socket() + " refused the connection: out of descriptors");
  devices.pop_back();
  devices.front()->Close();
  EXPECT_TRUE(Eventually([&] { return Device(server.socket()).get() != nullptr; }));
  EXPECT_TRUE(server.Alive());
  devices.clear();
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_NE(server.log().find("out of descriptors"), std::string::npos) << server.log();
}

TEST(ClientConnection, ABrokenConnectionFailsEveryLaterCallAtOnce) {
  Server server;
  ASSERT_TRUE(server.started()) << server.log();
  Device device(server.socket());
  ASSERT_NE(device.get(), nullptr) << device.error();
  EXPECT_EQ(device.Gate(SLOT_STUB_OK, {0}), 0u);
  server.Kill();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(device.Gate(SLOT_STUB_OK, {0}), ERROR_GEN_FAILURE) << i;
  }
}

}  // namespace
}  // namespace quorvel::test
