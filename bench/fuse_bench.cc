// A volume through its FUSE mount against the same work on the host folder
// directly: sequential write and read of 1 GiB, find with a stat of 10,000
// files, and the cost of a lookup by another letter case. The mount is
// served by quorvel-fuse in process (--local) and, where the device server
// serves the extension gate, through quorveld too.
//
// Both sides of each comparison start from the same state of the caches:
// every write from no dirty pages (sync first); a read "pages dropped" from
// none of the file's pages kept, on the mount both the mount's own and the
// host file's beneath it; a "cold" find from a tree that the daemon has not
// seen (made in the volume's folder directly) and the kernel's names and
// inodes dropped (vm.drop_caches=2), which the host folder's find gets too.
// Needs root and /dev/fuse; without them it says so and reports nothing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "bench_support.h"

extern char** environ;

namespace quorvel::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kBigBytes = 1ull << 30;
constexpr size_t kChunk = 1u << 20;
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Beside(const char* name) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path = n > 0 ? std::string(self, n) : std::string();
  path = path.substr(0, path.rfind('/'));        // .../bench
  return path.substr(0, path.rfind('/') + 1) + name;  // the build folder
}

int Run(const std::vector<std::string>& args, bool quiet = true) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int status = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One mount of a volume by quorvel-fuse, ended (and waited for) on leaving.
// The daemon tells why when it cannot mount (a server without the
// extension gate, say); the mount is then not there.
class Mount {
 public:
  Mount(const std::string& volume, const std::string& mountpoint, const std::string& socket)
      : mountpoint_(mountpoint) {
    std::vector<std::string> args = {Beside("quorvel-fuse")};
    if (socket.empty()) {
      args.push_back("--local");
    } else {
      args.insert(args.end(), {"--socket", socket});
    }
    args.insert(args.end(), {volume, mountpoint});
    mounted_ = Run(args, false) == 0;
  }
  bool mounted() const { return mounted_; }
  ~Mount() {
    if (!mounted_) return;
    char number[32] = {};
    getxattr(mountpoint_.c_str(), "user.quorvel.daemon", number, sizeof number - 1);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, atoi(number), 0));
    Run({"fusermount3", "-u", mountpoint_});
    pollfd ended = {pidfd, POLLIN, 0};
    if (pidfd >= 0) poll(&ended, 1, 60000);
  }

 private:
  std::string mountpoint_;
  bool mounted_ = false;
};

void WriteBig(const std::string& path) {
  static std::vector<char> data = [] {
    std::vector<char> d(kChunk);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(i * 7 + 1);
    return d;
  }();
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) Fail("open " + path);
  for (uint64_t done = 0; done < kBigBytes; done += kChunk) {
    if (write(fd, data.data(), kChunk) != static_cast<ssize_t>(kChunk)) Fail("write " + path);
  }
  if (close(fd) != 0) Fail("close " + path);
}

// Writes the file's dirty pages out and lets go of all its cached pages, so
// that the next read of it comes from the disk.
void DropPages(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) Fail("open " + path);
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

// The kernel's cached names and inodes, of every file system.
void DropNamesAndInodes() {
  sync();
  const int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
  if (fd < 0 || write(fd, "2", 1) != 1) Fail("cannot write /proc/sys/vm/drop_caches");
  close(fd);
}

void ReadBig(const std::string& path) {
  static std::vector<char> buffer(kChunk);
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) Fail("open " + path);
  uint64_t total = 0;
  ssize_t n;
  while ((n = read(fd, buffer.data(), kChunk)) > 0) total += n;
  close(fd);
  if (total != kBigBytes) Fail("short read of " + path);
}

double Timed(const std::function<void()>& pass) {
  const auto start = Clock::now();
  pass();
  return Since(start);
}

void MakeTree(const std::string& root) {
  if (mkdir(root.c_str(), 0755) != 0) Fail("mkdir " + root);
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = root + "/dir" + std::to_string(d);
    if (mkdir(folder.c_str(), 0755) != 0) Fail("mkdir " + folder);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const std::string file = folder + "/file" + std::to_string(f) + ".txt";
      const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0 || write(fd, "x", 1) != 1) Fail("create " + file);
      close(fd);
    }
  }
}

// stat of every file of the tree by name, its names in capitals or not.
void StatTree(const std::string& root, bool capitals) {
  struct stat st;
  for (int d = 0; d < kFolders; ++d) {
    for (int f = 0; f < kFilesPerFolder; ++f) {
      std::string name = "/dir" + std::to_string(d) + "/file" + std::to_string(f) + ".txt";
      if (capitals) {
        for (char& c : name) c = static_cast<char>(toupper(c));
      }
      if (stat((root + name).c_str(), &st) != 0) Fail("stat " + root + name);
    }
  }
}

// One road's comparison.
struct Setup {
  std::string road;  // as the rows name it
  std::string volume, mnt, direct;
};

// Each round's seconds of the two sides of one comparison, taken one
// right after the other.
struct Pairs {
  std::vector<double> mount, direct;
  // The median over the rounds of each round's direct/mount ratio: a round
  // compares two passes of the same minute, so the machine's drift between
  // rounds (the virtual disk's rate moves 2x and more) stays out of it.
  double Ratio() const { return MedianRatio(mount, direct); }
};

// Runs the two passes of a round, in an order that swaps from round to
// round: the side that goes second may find what the first left behind.
void Round(int round, Pairs* pairs, const std::function<double()>& mount,
           const std::function<double()>& direct) {
  if (round % 2 == 0) {
    pairs->mount.push_back(mount());
    pairs->direct.push_back(direct());
  } else {
    pairs->direct.push_back(direct());
    pairs->mount.push_back(mount());
  }
}

void Compare(const Setup& s) {
  const int rounds = Rounds(3);
  const std::string big = "/big.bin";
  // The reads of both sides are of one file, the volume's: the same blocks
  // of the same disk, from the same state of the caches. The host folder's
  // side reads it in the volume's folder directly.
  const std::string beneath = s.volume + big;
  Pairs writes, cold, hostKept, kept;
  for (int r = 0; r < rounds; ++r) {
    Round(r, &writes,
          [&] {
            sync();
            return Timed([&] { WriteBig(s.mnt + big); });
          },
          [&] {
            sync();
            return Timed([&] { WriteBig(s.direct + big); });
          });
    Round(r, &cold,
          [&] {
            DropPages(s.mnt + big);
            DropPages(beneath);
            return Timed([&] { ReadBig(s.mnt + big); });
          },
          [&] {
            DropPages(beneath);
            return Timed([&] { ReadBig(beneath); });
          });
    // The host file's pages kept (the passes before read it whole).
    Round(r, &hostKept,
          [&] {
            DropPages(s.mnt + big);
            ReadBig(beneath);
            return Timed([&] { ReadBig(s.mnt + big); });
          },
          [&] {
            ReadBig(beneath);
            return Timed([&] { ReadBig(beneath); });
          });
    Round(r, &kept, [&] { return Timed([&] { ReadBig(s.mnt + big); }); },
          [&] { return Timed([&] { ReadBig(beneath); }); });
    auto rate = [](double seconds) { return kBigBytes / seconds / 1e9; };
    std::fprintf(stderr,
                 "fuse_bench: %s, round %d (GB/s, mount/direct): write %.2f/%.2f, read pages "
                 "dropped %.2f/%.2f, host file's kept %.2f/%.2f, again %.2f/%.2f\n",
                 s.road.c_str(), r + 1, rate(writes.mount[r]), rate(writes.direct[r]),
                 rate(cold.mount[r]), rate(cold.direct[r]), rate(hostKept.mount[r]),
                 rate(hostKept.direct[r]), rate(kept.mount[r]), rate(kept.direct[r]));
  }
  unlink((s.direct + big).c_str());
  unlink((s.mnt + big).c_str());
  auto rate = [](double seconds) { return Figure(kBigBytes / seconds / 1e9, "GB/s"); };
  auto row = [&](const std::string& what, const Pairs& pairs, const std::string& target) {
    Row(what, rate(Median(pairs.mount)), rate(Median(pairs.direct)), pairs.Ratio(), target);
  };
  const std::string through = "through the mount (" + s.road + ")";
  row("sequential write of 1 GiB " + through + " vs the host folder, from no dirty pages",
      writes, ">= 0.50");
  row("sequential read of 1 GiB " + through +
          " vs the same file on the host folder, pages dropped on both",
      cold, ">= 0.50");
  row("sequential read of 1 GiB " + through +
          ", the mount's pages dropped, the host file's kept, vs the host folder's kept",
      hostKept, "-");
  row("sequential read of 1 GiB again " + through + ", pages kept, vs the host folder's kept",
      kept, "-");

  std::vector<double> findColdMount, findColdDirect, findWarmMount, findWarmDirect, exact, other,
      plain;
  for (int r = 0; r < rounds; ++r) {
    // A new tree each round, made beside the daemon: none of its folders
    // has been listed by it.
    const std::string name = "/tree" + std::to_string(r);
    MakeTree(s.volume + name);
    const std::string tree = s.volume + name;
    const std::vector<std::string> findMount = {"find", s.mnt + name, "-printf", "%s %T@\n"};
    const std::vector<std::string> findDirect = {"find", tree, "-printf", "%s %T@\n"};
    DropNamesAndInodes();
    findColdDirect.push_back(Timed([&] { Run(findDirect); }));
    DropNamesAndInodes();
    findColdMount.push_back(Timed([&] { Run(findMount); }));
    findWarmDirect.push_back(Timed([&] { Run(findDirect); }));
    findWarmMount.push_back(Timed([&] { Run(findMount); }));
    // Lookups that the kernel cannot answer itself, against the daemon's
    // kept listings.
    DropNamesAndInodes();
    plain.push_back(Timed([&] { StatTree(tree, false); }));
    DropNamesAndInodes();
    exact.push_back(Timed([&] { StatTree(s.mnt + name, false); }));
    DropNamesAndInodes();
    other.push_back(Timed([&] { StatTree(s.mnt + name, true); }));
  }
  const double files = kFolders * kFilesPerFolder;
  auto perFile = [&](double seconds) { return Micros(seconds / files) + "/file"; };
  auto findRow = [&](const std::string& what, const std::vector<double>& first,
                     const std::vector<double>& second, const std::string& target) {
    Row(what, perFile(Median(first)), perFile(Median(second)), Median(first) / Median(second),
        target);
  };
  findRow("find + stat of 10,000 files " + through +
              " vs the host folder, cold (a tree new to the daemon, names and inodes dropped"
              " on both)",
          findColdMount, findColdDirect, "<= 3.00");
  findRow("find + stat of 10,000 files again within the cache time " + through +
              " vs the host folder again",
          findWarmMount, findWarmDirect, "<= 3.00");
  findRow("stat by another letter case vs by the stored name, 10,000 files " + through +
              ", names dropped",
          other, exact, "-");
  findRow("stat by the stored name " + through + " vs stat on the host folder, names dropped",
          exact, plain, "-");
}

}  // namespace
}  // namespace quorvel::bench

int main() {
  using namespace quorvel::bench;
  const int fuse = open("/dev/fuse", O_RDWR);
  if (geteuid() != 0 || fuse < 0 || access(Beside("quorvel-fuse").c_str(), X_OK) != 0) {
    std::fprintf(stderr, "fuse_bench: needs root, /dev/fuse and quorvel-fuse; nothing measured\n");
    return 0;
  }
  close(fuse);
  Scratch scratch;
  const std::string volume = scratch.path() + "/vol";
  const std::string mnt = scratch.path() + "/mnt";
  const std::string direct = scratch.path() + "/direct";
  if (Run({Beside("quorvel"), "create", volume}) != 0 || mkdir(mnt.c_str(), 0755) != 0 ||
      mkdir(direct.c_str(), 0755) != 0) {
    Fail("cannot make the volume and folders in " + scratch.path());
  }
  {
    Mount mount(volume, mnt, "");
    if (!mount.mounted()) Fail("quorvel-fuse did not mount " + volume);
    Compare({"in process", volume, mnt, direct});
  }
  for (int r = 0; r < Rounds(3); ++r) Run({"rm", "-rf", volume + "/tree" + std::to_string(r)});
#ifdef QUORVELD_PATH
  const std::string socket = scratch.path() + "/device.sock";
  const pid_t server = StartQuorveld(socket);
  {
    // The daemon before may hold the volume a while after its unmount (while
    // a mount namespace made meanwhile keeps its mount).
    std::optional<Mount> mount;
    for (int tries = 0; tries < 120 && !(mount && mount->mounted()); ++tries) {
      if (tries > 0) sleep(1);
      mount.emplace(volume, mnt, socket);
    }
    if (mount->mounted()) {
      Compare({"through quorveld", volume, mnt, direct});
    } else {
      std::fprintf(stderr, "fuse_bench: no mount through quorveld; that road is not measured\n");
    }
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
#endif
  return 0;
}
