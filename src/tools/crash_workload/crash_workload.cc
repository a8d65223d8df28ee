// crash_workload: the client side of the crash test (scripts/crash_test.sh).
//
//   crash_workload run    SOCKET FOLDER JOURNAL ROUND CLIENTS
//   crash_workload verify SOCKET FOLDER JOURNAL
//
// run: CLIENTS threads, each on a device connection of its own, work on one
// volume folder (a Linux path) until the server goes away: they write new
// files, set and clear their extra bit, rename, delete into DELETED and
// restore. Before each request a client appends what it is about to do to
// its journal (JOURNAL/ROUND-CLIENT.log) and after the answer the result, so
// that after a kill the one request without a result is known to be the one
// that may or may not have happened.
//
// verify: replays every journal and, through a fresh server, checks that
// each finished file is where its history allows, with its whole contents,
// that each name's extra bit is as last set, and that deletedKb after the
// mount equals the recycle folder's space by the counting rule. Prints what
// it checked; exits 1 on the first round of mismatches, 0 when all holds.
//
// Paths are unique per client and file, so nothing a client does can touch
// another's files and no deletion replaces a kept copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/client.hpp"
#include "quorvel/quorvel.h"

namespace {
namespace fs = std::filesystem;
using quorvel::Client;

constexpr auto kMaxRun = std::chrono::seconds(60);  // a client stops by itself after this

// The bytes of a file written with seed: a cheap stream that differs for
// every seed and position.
std::string Contents(uint32_t seed, uint32_t size) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (uint32_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

std::string HostPath(const std::string& linuxPath) {
  char buffer[260];
  if (QuorvelHostPathFromLinux(linuxPath.c_str(), buffer, sizeof buffer) != 0) return "";
  return buffer;
}

// One client's journal: lines appended with one write each, straight to the
// file, so that what was written survives whatever happens to the server.
class Journal {
 public:
  explicit Journal(const std::string& path)
      : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {}
  ~Journal() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void Line(const std::string& text) {
    const std::string line = text + "\n";
    if (write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::perror("crash_workload: journal");
      std::exit(2);
    }
  }

 private:
  int fd_;
};

// ---- run ---------------------------------------------------------------------

struct LiveFile {
  std::string path;  // where it is now: its own name, a new name, or DELETED\ + either
  bool deleted = false;
};

class Worker {
 public:
  Worker(std::string tag, std::unique_ptr<Client> client, uint32_t volume, Journal* journal)
      : tag_(std::move(tag)),
        client_(std::move(client)),
        volume_(volume),
        journal_(journal),
        random_(std::hash<std::string>()(tag_)) {}

  // Runs until the connection breaks; false on an answer that no live server
  // should give.
  bool Run() {
    const auto end = std::chrono::steady_clock::now() + kMaxRun;
    while (std::chrono::steady_clock::now() < end) {
      const uint32_t result = Step();
      if (result == ERROR_GEN_FAILURE) return true;  // the server has gone
      if (result != 0) {
        std::fprintf(stderr, "crash_workload: %s: unexpected %s (%u)\n", tag_.c_str(),
                     QuorvelErrorName(result), result);
        return false;
      }
    }
    return true;
  }

 private:
  uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }

  // Journals the request, runs it, journals its result. A broken connection
  // is no answer: whether the request ran is not known, and the journal
  // says so by having no result for it.
  template <class Request>
  uint32_t Journaled(const std::string& what, Request request) {
    journal_->Line("B " + what);
    const uint32_t result = request();
    if (result != ERROR_GEN_FAILURE) journal_->Line("E " + std::to_string(result));
    return result;
  }

  uint32_t Step() {
    if (files_.empty() || Pick(4) == 0) return Write();
    LiveFile& f = files_[Pick(static_cast<uint32_t>(files_.size()))];
    switch (Pick(4)) {
      case 0: return f.deleted ? Restore(f) : Delete(f);
      case 1: return f.deleted ? 0 : Rename(f);
      default: return f.deleted ? 0 : Mark(f);
    }
  }

  uint32_t Write() {
    const std::string path = tag_ + "\\f" + std::to_string(next_++) + ".dat";
    const uint32_t seed = static_cast<uint32_t>(random_());
    const uint32_t size = Pick(3) == 0 ? Pick(2000) : Pick(24000);
    const std::string data = Contents(seed, size);
    const uint32_t result = Journaled(
        "write " + path + " " + std::to_string(seed) + " " + std::to_string(size), [&] {
          uint32_t file = 0;
          uint32_t taken = 0;
          uint32_t r = client_->FileOpen(volume_, path, OPEN_ACCESS_READWRITE,
                                         ACTION_CREATENEW | ACTION_REPLACEEXISTING, 0, file,
                                         taken);
          if (r != 0) return r;
          for (uint32_t at = 0; r == 0 && at < size;) {
            const uint32_t count = std::min(size - at, client_->MaxTransfer());
            uint32_t done = 0;
            r = client_->FileWrite(file, data.data() + at, count, done);
            if (r == 0 && done != count) r = ERROR_DISK_FULL;
            at += done;
          }
          const uint32_t closed = client_->FileClose(file);
          return r != 0 ? r : closed;
        });
    if (result == 0) files_.push_back({path, false});
    return result;
  }

  uint32_t Delete(LiveFile& f) {
    const uint32_t result =
        Journaled("delete " + f.path, [&] { return client_->NameDelete(volume_, f.path); });
    if (result == 0) f.deleted = true;
    return result;
  }

  uint32_t Restore(LiveFile& f) {
    const uint32_t result = Journaled("restore " + f.path, [&] {
      return client_->NameRename(volume_, "DELETED\\" + f.path, f.path);
    });
    if (result == 0) f.deleted = false;
    return result;
  }

  uint32_t Rename(LiveFile& f) {
    const std::string to = f.path + ".r";
    const uint32_t result =
        Journaled("rename " + f.path + " " + to, [&] { return client_->NameRename(volume_, f.path, to); });
    if (result == 0) f.path = to;
    return result;
  }

  uint32_t Mark(LiveFile& f) {
    const uint32_t bit = Pick(2);
    return Journaled("mark " + f.path + " " + std::to_string(bit), [&] {
      uint32_t attributes = FILE_ATTRIBUTE_ARCHIVE | (bit ? QUORVEL_ATTRIBUTE_EXTRA : 0);
      return client_->NameAttributes(volume_, f.path, 1, attributes);
    });
  }

  std::string tag_;
  std::unique_ptr<Client> client_;
  uint32_t volume_;
  Journal* journal_;
  std::mt19937 random_;
  std::vector<LiveFile> files_;
  uint32_t next_ = 0;
};

int Run(const std::string& socket, const std::string& folder, const std::string& journalDir,
        const std::string& round, int clients) {
  const std::string host = HostPath(folder);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const std::string tag = "r" + round + "c" + std::to_string(c);
      Journal journal(journalDir + "/" + tag + ".log");
      if (!journal.ok()) {
        ++failures;
        return;
      }
      uint32_t error = 0;
      std::unique_ptr<Client> client = Client::OpenDevice(socket.c_str(), 0, &error);
      if (!client) return;  // the server went before this client came
      uint32_t volume = 0;
      if (client->VolumeMount(host, volume) != 0) return;
      Worker worker(tag, std::move(client), volume, &journal);
      if (!worker.Run()) ++failures;
    });
  }
  for (std::thread& t : threads) t.join();
  return failures == 0 ? 0 : 1;
}

// ---- verify ------------------------------------------------------------------

// What the journals say of one file: where it may be now, and its contents.
struct History {
  uint32_t seed = 0;
  uint32_t size = 0;
  std::set<std::string> places;  // more than one only after a request without its answer
};

struct Expectations {
  std::map<std::string, History> files;  // by the name the file was written under
  std::map<std::string, std::set<uint32_t>> bits;  // by name: the values it may hold
  size_t unfinished = 0;                  // requests cut off by a kill
};

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Applies one request to the expectations: certainly (its result was 0), or
// as a possibility (no result came back).
void Apply(const std::vector<std::string>& b, bool certain, Expectations* e,
           std::map<std::string, std::string>* nameToFile) {
  const std::string& op = b[1];
  if (op == "write") {
    if (!certain) return;  // an unfinished write promises nothing
    History h;
    h.seed = static_cast<uint32_t>(std::stoul(b[3]));
    h.size = static_cast<uint32_t>(std::stoul(b[4]));
    h.places = {b[2]};
    e->files[b[2]] = h;
    (*nameToFile)[b[2]] = b[2];
    return;
  }
  if (op == "mark") {
    const uint32_t bit = static_cast<uint32_t>(std::stoul(b[3]));
    std::set<uint32_t>& values = e->bits[b[2]];
    if (values.empty()) values.insert(0);
    if (certain) values.clear();
    values.insert(bit);
    return;
  }
  std::string from = b[2];
  std::string to;
  if (op == "delete") to = "DELETED\\" + from;
  if (op == "restore") {
    to = from;
    from = "DELETED\\" + from;
  }
  if (op == "rename") to = b[3];
  const std::string key = nameToFile->count(b[2]) ? (*nameToFile)[b[2]] : "";
  if (key.empty()) return;
  History& h = e->files[key];
  if (certain) h.places.erase(from);
  h.places.insert(to);
  if (op == "rename") {
    if (certain) nameToFile->erase(b[2]);
    (*nameToFile)[to] = key;
  }
}

bool Replay(const std::string& journalDir, Expectations* e) {
  std::vector<fs::path> logs;
  for (const fs::directory_entry& entry : fs::directory_iterator(journalDir)) {
    if (entry.path().extension() == ".log") logs.push_back(entry.path());
  }
  for (const fs::path& log : logs) {
    std::ifstream in(log);
    std::map<std::string, std::string> nameToFile;
    std::vector<std::string> pending;
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> w = Words(line);
      if (w.empty()) continue;
      if (w[0] == "B") {
        if (!pending.empty()) {
          std::fprintf(stderr, "crash_workload: %s: a request without a result in the middle\n",
                       log.c_str());
          return false;
        }
        pending = w;
      } else if (w[0] == "E" && !pending.empty()) {
        if (w.size() > 1 && w[1] == "0") Apply(pending, true, e, &nameToFile);
        pending.clear();
      }
    }
    if (!pending.empty()) {
      Apply(pending, false, e, &nameToFile);
      ++e->unfinished;
    }
  }
  return true;
}

uint32_t UnitsOnDisk(const fs::path& folder) {
  uint32_t units = 0;
  std::error_code ec;
  const fs::path deleted = folder / "DELETED";
  if (!fs::is_directory(deleted, ec)) return 0;
  for (auto it = fs::recursive_directory_iterator(deleted, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      units += static_cast<uint32_t>((static_cast<uint64_t>(st.st_size) + 512) / 1024);
    }
  }
  return units;
}

std::string LinuxOf(const std::string& folder, const std::string& relative) {
  std::string out = folder + "/" + relative;
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string ReadAll(const std::string& path, bool* exists) {
  std::ifstream in(path, std::ios::binary);
  *exists = static_cast<bool>(in);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

int Verify(const std::string& socket, const std::string& folder, const std::string& journalDir) {
  Expectations e;
  if (!Replay(journalDir, &e)) return 1;
  int problems = 0;
  size_t checked = 0;
  for (const auto& [name, h] : e.files) {
    const std::string want = Contents(h.seed, h.size);
    bool found = false;
    for (const std::string& place : h.places) {
      bool exists = false;
      const std::string have = ReadAll(LinuxOf(folder, place), &exists);
      if (exists && have == want) found = true;
    }
    ++checked;
    if (!found) {
      ++problems;
      std::string where;
      for (const std::string& place : h.places) where += " " + place;
      std::fprintf(stderr, "crash_workload: %s (%u bytes) is lost: not whole at%s\n",
                   name.c_str(), h.size, where.c_str());
    }
  }

  uint32_t error = 0;
  std::unique_ptr<Client> client = Client::OpenDevice(socket.c_str(), 0, &error);
  if (!client) {
    std::fprintf(stderr, "crash_workload: cannot reach the server (%s)\n", QuorvelErrorName(error));
    return 1;
  }
  uint32_t volume = 0;
  uint32_t result = client->VolumeMount(HostPath(folder), volume);
  if (result != 0) {
    std::fprintf(stderr, "crash_workload: mount: %s\n", QuorvelErrorName(result));
    return 1;
  }
  VolumeInfo info{};
  info.size = sizeof info;
  result = client->VolumeQueryInfo(volume, info);
  const uint32_t onDisk = UnitsOnDisk(folder);
  if (result != 0 || info.refCount != 1 || info.deletedKb != onDisk) {
    ++problems;
    std::fprintf(stderr, "crash_workload: deletedKb %u after mount, DELETED holds %u (%s)\n",
                 info.deletedKb, onDisk, QuorvelErrorName(result));
  }

  // A name's bit, where the name is a file now (the bit is kept by name).
  size_t bits = 0;
  for (const auto& [name, values] : e.bits) {
    uint32_t attributes = 0;
    if (client->NameAttributes(volume, name, 0, attributes) != 0) continue;
    ++bits;
    const uint32_t bit = (attributes & QUORVEL_ATTRIBUTE_EXTRA) ? 1 : 0;
    if (values.count(bit) == 0) {
      ++problems;
      std::fprintf(stderr, "crash_workload: %s has the extra bit %u, last set otherwise\n",
                   name.c_str(), bit);
    }
  }
  client->VolumeUnmount(volume);
  std::printf("verified %zu finished files, %zu extra bits, deletedKb %u, %zu requests cut off\n",
              checked, bits, info.deletedKb, e.unfinished);
  return problems == 0 ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: crash_workload run SOCKET FOLDER JOURNAL ROUND CLIENTS\n"
               "       crash_workload verify SOCKET FOLDER JOURNAL\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "run") == 0) {
    return Run(argv[2], fs::absolute(argv[3]).string(), argv[4], argv[5], std::atoi(argv[6]));
  }
  if (argc == 5 && std::strcmp(argv[1], "verify") == 0) {
    return Verify(argv[2], fs::absolute(argv[3]).string(), argv[4]);
  }
  return Usage();
}
