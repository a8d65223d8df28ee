// Making or taking quorveld's listening socket.
#include "device/server/listener.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "device/socket_io.h"

namespace quorvel {
namespace {

constexpr int kFirstActivatedFd = 3;  // SD_LISTEN_FDS_START

// Reads errno at the moment of the call, so a failure must be described before cleanup such as
// close can overwrite it; ClearPath puts its saved value back first for this reason.
std::string Describe(const std::string& what) { return what + ": " + strerror(errno); }

// Accepts only text that is a number to its end: "12" passes, "12x" fails because end stops at the
// x. strtol reports overflow through errno alone, hence the reset before it. On null or empty text
// the value is left unset, so callers must test the result first.
bool IntOf(const char* text, long* value) {
  if (text == nullptr || *text == '\0') return false;
  char* end;
  errno = 0;
  *value = strtol(text, &end, 10);
  return errno == 0 && *end == '\0';
}

// "name (uid N)", or "uid N" for a user without a name.
std::string UserName(uid_t uid) {
  const std::string number = "uid " + std::to_string(uid);
  char buffer[1024];
  passwd entry;
  passwd* found = nullptr;
  // An unknown uid gives return value 0 with found still null, and an entry too big for the buffer
  // gives an error; both fall back to the bare number.
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return number;
  }
  return std::string(found->pw_name) + " (" + number + ")";
}

bool IsListeningUnixStream(int fd) {
  int value;
  socklen_t length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &length) != 0 || value != AF_UNIX) {
    return false;
  }
  // getsockopt overwrites length with the size it wrote, so it is set again before each query.
  length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_STREAM) {
    return false;
  }
  length = sizeof value;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) == 0 && value == 1;
}

// Whether the service manager started this process for a socket: 1 yes,
// 0 no, -1 yes but unusable (error set).
int TakeActivated(Listener* listener, std::string* error) {
  long pid, count;
  // The variables can be inherited from a parent they were meant for, so a LISTEN_PID other than
  // this process counts as no activation and leaves the environment untouched.
  if (!IntOf(getenv("LISTEN_PID"), &pid) || pid != getpid()) return 0;
  const bool counted = IntOf(getenv("LISTEN_FDS"), &count);
  // Not passed on to anything this process might start.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (!counted || count != 1) {
    *error = "socket activation must pass exactly one socket (LISTEN_FDS)";
    return -1;
  }
  if (!IsListeningUnixStream(kFirstActivatedFd)) {
    *error = "the activated socket (descriptor 3) is not a listening Unix stream socket";
    return -1;
  }
  // A descriptor handed over across exec cannot have close-on-exec set, so it is set here.
  fcntl(kFirstActivatedFd, F_SETFD, FD_CLOEXEC);
  listener->fd = kFirstActivatedFd;
  listener->activated = true;
  sockaddr_un address;
  socklen_t length = sizeof address;
  // An unnamed socket returns a length that ends before sun_path, and an abstract one has a NUL as
  // its first byte; neither has a file to name.
  if (getsockname(kFirstActivatedFd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      length > offsetof(sockaddr_un, sun_path) && address.sun_path[0] != '\0') {
    listener->path.assign(address.sun_path,
                          strnlen(address.sun_path, length - offsetof(sockaddr_un, sun_path)));
  } else {
    listener->path = "(activated socket)";
  }
  return 1;
}

// Creates the missing folders of path with mode 0700, then checks that the
// last one is a folder of this user or of root, whose socket nobody else can
// replace.
bool PrepareFolder(const std::string& folder, std::string* error) {
  bool created = false;
  // For "/run/a/b" this tries "/run", "/run/a" and "/run/a/b". Starting at 1 keeps a leading slash
  // from yielding an empty prefix.
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at < folder.size() && folder[at] != '/') continue;
    const std::string prefix = folder.substr(0, at);
    if (mkdir(prefix.c_str(), 0700) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      *error = Describe("cannot create " + prefix);
      return false;
    } else {
      // Only the last prefix may leave created true, so a folder that already existed keeps its
      // mode.
      created = false;
    }
  }
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) {
    *error = Describe(folder);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = folder + " is not a folder";
    return false;
  }
  if (!TrustedOwner(st.st_uid)) {
    *error = folder + " belongs to another user, " + UserName(st.st_uid) +
             ", who may replace the socket; set XDG_RUNTIME_DIR to a folder of your own, or "
             "give --socket PATH in one";
    return false;
  }
  // The umask can strip bits from the mode given to mkdir; this restores the full 0700.
  if (created && chmod(folder.c_str(), 0700) != 0) {
    *error = Describe("cannot set the mode of " + folder);
    return false;
  }
  return true;
}

// Removes a stale socket at path; refuses a live one and anything else.
bool ClearPath(const std::string& path, const sockaddr_un& address, socklen_t length,
               std::string* error) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link at path is refused as not a socket, whatever
  // it points to.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    *error = Describe(path);
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    *error = path + " exists and is not a socket";
    return false;
  }
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    *error = Describe("socket");
    return false;
  }
  const int answered = connect(probe, reinterpret_cast<const sockaddr*>(&address), length);
  const int why = errno;
  close(probe);
  if (answered == 0) {
    *error = "a server already answers at " + path;
    return false;
  }
  // Only a refused connect shows that nobody listens behind the file. Any other error, such as
  // missing permission, proves nothing, so the file stays.
  if (why != ECONNREFUSED) {
    errno = why;
    *error = Describe(path);
    return false;
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    *error = Describe("cannot remove the stale socket " + path);
    return false;
  }
  return true;
}

bool Listen(const std::string& path, Listener* listener, std::string* error) {
  sockaddr_un address;
  socklen_t length;
  if (!SocketAddress(path, &address, &length)) {
    *error = "the socket path is empty or too long: " + path;
    return false;
  }
  const size_t slash = path.rfind('/');
  // "q.sock" gives ".", "/q.sock" gives "/", and "/run/q/q.sock" gives "/run/q".
  const std::string folder =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (!PrepareFolder(folder, error) || !ClearPath(path, address, length, error)) return false;

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Describe("socket");
    return false;
  }
  // The file is born with mode 0600: there is no moment when another user
  // could connect. (Startup is single-threaded, so the umask is ours.)
  const mode_t before = umask(0177);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), length);
  umask(before);
  struct stat st;
  if (bound != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd, SOMAXCONN) != 0 ||
      lstat(path.c_str(), &st) != 0) {
    *error = Describe(path);
    close(fd);
    // The file is removed only if this bind created it; after a failed bind, whatever is at path
    // belongs to someone else.
    if (bound == 0) unlink(path.c_str());
    return false;
  }
  listener->fd = fd;
  listener->path = path;
  // Device and inode identify this very file, so that CloseListener can tell it from a later one
  // at the same path.
  listener->device = st.st_dev;
  listener->inode = st.st_ino;
  return true;
}

}  // namespace

bool OpenListener(const std::string& socketPath, Listener* listener, std::string* error) {
  const int activated = TakeActivated(listener, error);
  // A broken activation (-1) fails here instead of falling back to a socket of our own.
  if (activated != 0) return activated > 0;
  return Listen(socketPath.empty() ? DefaultSocketPath() : socketPath, listener, error);
}

// Setting fd to -1 makes a second call do nothing. The path of an activated socket is left in
// place, since this process did not create it.
void CloseListener(Listener* listener) {
  if (listener->fd < 0) return;
  close(listener->fd);
  listener->fd = -1;
  if (listener->activated) return;
  struct stat st;
  if (lstat(listener->path.c_str(), &st) == 0 && st.st_dev == listener->device &&
      st.st_ino == listener->inode) {
    unlink(listener->path.c_str());
  }
}

}  // namespace quorvel
