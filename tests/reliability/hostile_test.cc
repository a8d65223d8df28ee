// Hostile input: paths that try to leave the volume or overrun a buffer,
// links inside a volume folder, and requests through the device that name
// what they should not. Each is refused or kept inside the volume; nothing
// outside it is read, written or created, and other clients go on.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/device_fixture.h"
#include "files/deletion.h"
#include "files/file_handle.h"
#include "files/names.h"
#include "find/find_handle.h"
#include "reliability/reliability_fixture.h"

namespace quorvel::test {
namespace {
namespace fs = std::filesystem;

// Drive Q: is a fresh folder, so that a volume rooted at "Q:" lets relative
// paths reach the length limits. The library reads QUORVEL_DRIVES at its
// first use, so this runs before any test.
struct ShortDrive {
  TempDir q;
  ShortDrive() {
    std::string value = "Z=/;Q=" + q.linux_path();
    setenv("QUORVEL_DRIVES", value.c_str(), 1);
  }
};
ShortDrive shortDrive;

// Every file and folder below linuxDir with its contents ("" for folders).
std::map<std::string, std::string> Snapshot(const std::string& linuxDir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(linuxDir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    out[path] = it->is_regular_file() && !it->is_symlink() ? ReadFile(path) : "";
  }
  return out;
}

size_t hostileInputs = 0;  // counted for the report line of each test

// ---- Paths ------------------------------------------------------------------

// A volume at dir/vol beside files it must never reach, and a current
// directory that must stay empty (a path without a drive must not land there).
class HostilePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_.Linux("secret.txt"), "outside");
    fs::create_directories(dir_.Linux("outside"));
    WriteFile(dir_.Linux("outside/x.txt"), "outside too");
    ASSERT_EQ(VolumeCreate(Host().c_str(), 0), 0u);
    ASSERT_EQ(VolumeMount(Host().c_str(), 0, &volume_), 0u);
    WriteFile(dir_.Linux("vol/inside.txt"), "inside");
    before_ = Outside();
    cwd_ = fs::current_path();
    fs::current_path(cwd_dir_.linux_path());
  }
  void TearDown() override {
    fs::current_path(cwd_);
    if (volume_ != 0) {
      EXPECT_EQ(VolumeUnmount(volume_), 0u);
    }
    EXPECT_TRUE(fs::is_empty(cwd_dir_.linux_path()));
  }

  std::string Host() const { return dir_.Host("vol"); }
  std::map<std::string, std::string> Outside() const {
    std::map<std::string, std::string> all = Snapshot(dir_.linux_path());
    for (auto it = all.begin(); it != all.end();) {
      it = it->first.rfind(dir_.Linux("vol"), 0) == 0 ? all.erase(it) : std::next(it);
    }
    return all;
  }

  // Every operation that takes a relative path, given path; returns the
  // results in a fixed order (open existing, open or create, delete, rename
  // from, rename to, attributes get, attributes set, query, find, no-op).
  std::vector<uint32_t> Every(const std::string& path) {
    const char* p = path.c_str();
    std::vector<uint32_t> results;
    uint32_t file = 0;
    uint32_t taken = 0;
    results.push_back(FileOpen(volume_, p, 0, 0x01, 0, &file, &taken));
    if (results.back() == 0) {
      char buffer[64] = {};
      uint32_t done = 0;
      FileRead(file, buffer, sizeof buffer - 1, &done);
      EXPECT_NE(std::string(buffer), "outside") << path;
      FileClose(file);
    }
    results.push_back(FileOpen(volume_, p, 2, 0x11, 0, &file, &taken));
    if (results.back() == 0) FileClose(file);
    results.push_back(NameDelete(volume_, p));
    results.push_back(NameRename(volume_, p, "renamed.txt"));
    results.push_back(NameRename(volume_, "inside.txt", p));
    if (results.back() == 0) NameRename(volume_, p, "inside.txt");
    uint32_t attributes = 0;
    results.push_back(NameAttributes(volume_, p, 0, &attributes));
    attributes = QUORVEL_ATTRIBUTE_EXTRA | FILE_ATTRIBUTE_HIDDEN;
    results.push_back(NameAttributes(volume_, p, 1, &attributes));
    EntryInfo info;
    results.push_back(NameQueryInfo(volume_, p, &info));
    uint32_t find = 0;
    results.push_back(FindFirst(volume_, p, 0x06, &info, &find));
    if (results.back() == 0) FindClose(find);
    results.push_back(PathNoop(volume_, p, 0, 0));
    hostileInputs += results.size();
    return results;
  }

  TempDir dir_;
  TempDir cwd_dir_;
  fs::path cwd_;
  uint32_t volume_ = 0;
  std::map<std::string, std::string> before_;
};

TEST_F(HostilePaths, PathsThatLeaveTheVolumeAreRefusedEverywhere) {
  const std::string leaving[] = {"..",           "..\\..",        "a\\..\\..",  "..\\secret.txt",
                                 "../secret.txt", "x/../../secret.txt", "C:x",   "Z:\\etc\\passwd",
                                 "vol\\..\\..\\outside\\x.txt", "a\\b:c"};
  for (const std::string& path : leaving) {
    SCOPED_TRACE(path);
    for (uint32_t result : Every(path)) {
      EXPECT_EQ(result, ERROR_ACCESS_DENIED);
    }
  }
  EXPECT_EQ(Outside(), before_);
  EXPECT_EQ(ReadFile(dir_.Linux("vol/inside.txt")), "inside");
}

// A leading separator is one more separator after the root: such a path
// stays inside the volume, and never reaches the real /etc.
TEST_F(HostilePaths, AbsoluteLookingPathsStayInsideTheVolume) {
  const std::string passwd = ReadFile("/etc/passwd");
  for (const std::string path : {"/etc/passwd", "\\etc\\passwd", "\\\\server\\share\\x"}) {
    SCOPED_TRACE(path);
    std::vector<uint32_t> results = Every(path);
    EXPECT_TRUE(results[0] == ERROR_FILE_NOT_FOUND || results[0] == ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(results[1], 0u);  // created inside the volume (and then deleted into DELETED)
  }
  EXPECT_TRUE(fs::is_directory(dir_.Linux("vol/etc")));
  EXPECT_EQ(ReadFile("/etc/passwd"), passwd);
  EXPECT_EQ(Outside(), before_);
}

// Names of 259, 260 and 1,000 characters do not fit beside the root; the
// empty path names the volume folder itself, which is no file.
TEST_F(HostilePaths, LongAndEmptyPathsAreRefused) {
  for (size_t length : {259u, 260u, 1000u}) {
    SCOPED_TRACE(length);
    for (uint32_t result : Every(std::string(length, 'n'))) {
      EXPECT_EQ(result, ERROR_FILE_NOT_FOUND);
    }
  }
  std::vector<uint32_t> empty = Every("");
  EXPECT_EQ(empty[0], ERROR_ACCESS_DENIED);  // a directory is not opened
  EXPECT_EQ(empty[1], ERROR_ACCESS_DENIED);
  EXPECT_NE(empty[2], 0u);  // the folder is not deleted
  EXPECT_NE(empty[3], 0u);  // nor renamed
  EXPECT_NE(empty[4], 0u);  // nor replaced by a file
  EXPECT_TRUE(fs::is_directory(dir_.Linux("vol")));
  EXPECT_EQ(ReadFile(dir_.Linux("vol/inside.txt")), "inside");
  EXPECT_EQ(Outside(), before_);

  // Folders without a drive letter are refused; none is made in the
  // current directory (checked on the way out).
  uint32_t volume = 0;
  for (const char* folder : {"", "rel", "rel\\vol", "\\vol"}) {
    EXPECT_EQ(VolumeCreate(folder, 0), ERROR_PATH_NOT_FOUND) << folder;
    EXPECT_NE(VolumeMount(folder, 0, &volume), 0u) << folder;
    EXPECT_NE(VolumeDestroy(folder), 0u) << folder;
    hostileInputs += 3;
  }
}

// The limits themselves, one byte on either side: the joined host path, the
// DELETED path and the host path of a search level.
TEST_F(HostilePaths, OneByteTooLongAtEachLimit) {
  // Joined host path: root, "\", relative, within 259 characters.
  const size_t fits = 259 - (Host().size() + 1);
  uint32_t file = 0;
  uint32_t taken = 0;
  EXPECT_EQ(FileOpen(volume_, std::string(fits, 'r').c_str(), 2, 0x11, 0, &file, &taken), 0u);
  EXPECT_EQ(FileClose(file), 0u);
  file = 0;
  EXPECT_EQ(FileOpen(volume_, std::string(fits + 1, 's').c_str(), 2, 0x11, 0, &file, &taken),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(file, 0u);
  EXPECT_FALSE(Exists(dir_.Linux("vol/" + std::string(fits + 1, 's'))));

  // DELETED path: "DELETED\" and the path within 259 characters; a path one
  // longer leaves the buffer alone.
  char out[261];
  std::memset(out, '#', sizeof out);
  const std::string longest(251, 'd');
  EXPECT_EQ(MakeDeletedPath(longest.c_str(), out), 1u);
  EXPECT_EQ(std::string(out), "DELETED\\" + longest);
  EXPECT_EQ(out[260], '#');
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(MakeDeletedPath(std::string(252, 'd').c_str(), out), 0u);
  EXPECT_EQ(out[0], '#');
  hostileInputs += 4;
  EXPECT_EQ(Outside(), before_);
}

TEST(HostileSearch, ALevelOneByteTooLongEndsTheWalkThere) {
  // Rooted at "Q:", a level's host path is "Q:\", the directories, "\*.*".
  const std::string x(200, 'x');
  const std::string y(200, 'y');
  const std::string fitting = x + "\\" + std::string(51, 'b');  // level path of 259
  const std::string tooLong = y + "\\" + std::string(52, 'c');  // level path of 260
  fs::create_directories(shortDrive.q.Linux(fitting));
  fs::create_directories(shortDrive.q.Linux(tooLong));
  WriteFile(shortDrive.q.Linux(fitting + "\\f"), "f");
  WriteFile(shortDrive.q.Linux(tooLong + "\\g"), "g");
  ASSERT_EQ(VolumeCreate("Q:", 0), 0u);
  uint32_t volume = 0;
  ASSERT_EQ(VolumeMount("Q:", 0, &volume), 0u);
  EntryInfo info;
  uint32_t find = 0;
  ASSERT_EQ(FindFirst(volume, (x + "\\*.*").c_str(), 0, &info, &find), 0u);
  EXPECT_EQ(std::string(info.name), fitting + "\\f");
  EXPECT_EQ(FindClose(find), 0u);
  EXPECT_EQ(FindFirst(volume, (y + "\\*.*").c_str(), 0, &info, &find), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(find, 0u);
  EXPECT_EQ(VolumeUnmount(volume), 0u);
  hostileInputs += 2;
}

// ---- Links in a volume folder ----------------------------------------------

TEST(HostileLinks, SearchesDoNotFollowAndDestroyRemovesOnlyTheLinks) {
  TempDir dir;
  fs::create_directories(dir.Linux("outside/deep"));
  WriteFile(dir.Linux("outside/deep/secret.txt"), "outside");
  const std::string folder = dir.Host("vol");
  ASSERT_EQ(VolumeCreate(folder.c_str(), 0), 0u);
  WriteFile(dir.Linux("vol/a.txt"), "a");
  fs::create_directory_symlink(dir.Linux("outside"), dir.Linux("vol/out"));
  fs::create_directory_symlink(dir.Linux("vol"), dir.Linux("vol/self"));
  fs::create_directory_symlink(".", dir.Linux("vol/dot"));
  const auto outsideBefore = Snapshot(dir.Linux("outside"));

  uint32_t volume = 0;
  ASSERT_EQ(VolumeMount(folder.c_str(), 0, &volume), 0u);
  EntryInfo info;
  uint32_t find = 0;
  std::vector<std::string> names;
  uint32_t result = FindFirst(volume, "*.*", 0x06, &info, &find);
  while (result == 0 && names.size() < 100) {
    names.push_back(info.name);
    EXPECT_EQ(info.attributes & FILE_ATTRIBUTE_DIRECTORY, 0u) << info.name;
    result = FindNext(find);
  }
  EXPECT_EQ(result, ERROR_NO_MORE_FILES);
  FindClose(find);
  for (const std::string& name : names) {
    EXPECT_EQ(name.find('\\'), std::string::npos) << "entered a link: " << name;
  }
  EXPECT_EQ(VolumeUnmount(volume), 0u);

  EXPECT_EQ(VolumeDestroy(folder.c_str()), 0u);
  EXPECT_FALSE(Exists(dir.Linux("vol")));
  EXPECT_EQ(Snapshot(dir.Linux("outside")), outsideBefore);
  hostileInputs += 4;
}

// ---- Through the device -----------------------------------------------------

// A client with a volume mounted, a file open and a search at its end, whose
// every handle must still work after each hostile act of another client, and
// whose region nobody else's search may write into.
class Bystander {
 public:
  Bystander(const std::string& socket, const std::string& folder) : d_(socket) {
    RegionCursor& r = d_.region;
    const uint32_t out = r.PlaceWord(0);
    EXPECT_EQ(d_.Gate(SLOT_VOLUME_MOUNT, {r.PlaceString(folder), 0, out}), 0u);
    volume_ = r.WordAt(out);
    const uint32_t file = r.PlaceWord(0);
    const uint32_t taken = r.PlaceWord(0);
    EXPECT_EQ(d_.Gate(SLOT_FILE_OPEN, {volume_, r.PlaceString("mine.txt"), 2, 0x12 | 0x10, 0,
                                       file, taken}),
              0u);
    file_ = r.WordAt(file);
    const uint32_t done = r.PlaceWord(0);
    EXPECT_EQ(d_.Gate(SLOT_FILE_WRITE, {file_, r.Place("bystander", 9), 9, done}), 0u);
    entry_ = r.Reserve(sizeof(EntryInfo));
    const uint32_t find = r.PlaceWord(0);
    EXPECT_EQ(d_.Gate(SLOT_FIND_FIRST, {volume_, r.PlaceString("*"), 0, entry_, find}), 0u);
    find_ = r.WordAt(find);
    while (d_.Gate(SLOT_FIND_NEXT, {find_}) == 0) {
    }
    std::memcpy(&last_, r.base + entry_, sizeof last_);
    buffer_ = r.Reserve(16);
    done_ = r.PlaceWord(0);
    info_ = r.Reserve(sizeof(VolumeInfo));
  }

  // Reads the file back from its start, queries the volume, finds the search
  // still at its end and its record as it left it.
  bool Works() {
    if (d_.Gate(SLOT_FILE_SEEK, {file_, 0, 0}) != 0) return false;
    if (d_.Gate(SLOT_FILE_READ, {file_, buffer_, 9, done_}) != 0) return false;
    if (std::memcmp(d_.region.base + buffer_, "bystander", 9) != 0) return false;
    VolumeInfo info = {};
    info.size = sizeof info;
    std::memcpy(d_.region.base + info_, &info, sizeof info);
    if (d_.Gate(SLOT_VOLUME_QUERY_INFO, {volume_, info_}) != 0) return false;
    if (d_.Gate(SLOT_FIND_NEXT, {find_}) != ERROR_NO_MORE_FILES) return false;
    return std::memcmp(&last_, d_.region.base + entry_, sizeof last_) == 0;
  }
  uint32_t volume() const { return volume_; }
  uint32_t file() const { return file_; }
  uint32_t find() const { return find_; }
  Device& device() { return d_; }

  void Finish() {
    EXPECT_EQ(d_.Gate(SLOT_FIND_CLOSE, {find_}), 0u);
    EXPECT_EQ(d_.Gate(SLOT_FILE_CLOSE, {file_}), 0u);
    EXPECT_EQ(d_.Gate(SLOT_VOLUME_UNMOUNT, {volume_}), 0u);
  }

 private:
  Device d_;
  uint32_t volume_ = 0, file_ = 0, find_ = 0;
  uint32_t entry_ = 0, buffer_ = 0, done_ = 0, info_ = 0;
  EntryInfo last_;
};

TEST(HostileDevice, BadHandlesAndAddressesAreRefusedAndOthersGoOn) {
  Server server;
  ASSERT_TRUE(server.started()) << server.log();
  TempDir dir;
  ASSERT_EQ(VolumeCreate(dir.host_path().c_str(), 0), 0u);
  Bystander bystander(server.socket(), dir.host_path());
  ASSERT_TRUE(bystander.Works());

  Device h(server.socket(), 1u << 16);
  ASSERT_NE(h.get(), nullptr);
  RegionCursor& r = h.region;
  const uint32_t size = r.size;
  const uint32_t out = r.PlaceWord(0);
  const uint32_t taken = r.PlaceWord(0);
  const uint32_t buffer = r.Reserve(256);
  const uint32_t name = r.PlaceString("h.txt");
  ASSERT_EQ(h.Gate(SLOT_VOLUME_MOUNT, {r.PlaceString(dir.host_path()), 0, out}), 0u);
  const uint32_t volume = r.WordAt(out);
  ASSERT_EQ(h.Gate(SLOT_FILE_OPEN, {volume, name, 2, 0x11, 0, out, taken}), 0u);
  const uint32_t stale = r.WordAt(out);
  ASSERT_EQ(h.Gate(SLOT_FILE_CLOSE, {stale}), 0u);
  // A path whose NUL would lie past the region's end.
  std::memset(r.base + size - 8, 'p', 8);

  struct Case {
    const char* name;
    uint32_t slot;
    std::vector<uint32_t> args;
    uint32_t expected;
  };
  const Case cases[] = {
      {"forged file handle", SLOT_FILE_READ, {0x13572468, buffer, 16, out}, ERROR_INVALID_HANDLE},
      {"forged search", SLOT_FIND_NEXT, {0xFFFFFFFF}, ERROR_INVALID_HANDLE},
      {"forged volume", SLOT_VOLUME_UNMOUNT, {0x00C0FFEE}, ERROR_INVALID_HANDLE},
      {"stale file handle", SLOT_FILE_READ, {stale, buffer, 16, out}, ERROR_INVALID_HANDLE},
      {"stale close", SLOT_FILE_CLOSE, {stale}, ERROR_INVALID_HANDLE},
      {"a volume as a file", SLOT_FILE_READ, {volume, buffer, 16, out}, ERROR_INVALID_HANDLE},
      {"another's file as a volume", SLOT_VOLUME_UNMOUNT, {bystander.file()},
       ERROR_INVALID_HANDLE},
      {"a file as a search", SLOT_FIND_CLOSE, {bystander.file()}, ERROR_INVALID_HANDLE},
      {"buffer past the region", SLOT_FILE_READ, {bystander.file(), size, 16, out},
       ERROR_NOACCESS},
      {"count past the region", SLOT_FILE_READ, {bystander.file(), buffer, size, out},
       ERROR_NOACCESS},
      {"count of 4 GiB", SLOT_FILE_WRITE, {bystander.file(), buffer, 0xFFFFFFFF, out},
       ERROR_NOACCESS},
      {"out word across the end", SLOT_FILE_GET_POSITION, {bystander.file(), size - 2},
       ERROR_NOACCESS},
      {"out word at 0", SLOT_FILE_GET_POSITION, {bystander.file(), 0}, ERROR_NOACCESS},
      {"path without its NUL", SLOT_NAME_DELETE, {bystander.volume(), size - 8}, ERROR_NOACCESS},
      {"path past the region", SLOT_NAME_DELETE, {bystander.volume(), size + 100},
       ERROR_NOACCESS},
      {"entry record across the end", SLOT_NAME_QUERY_INFO,
       {bystander.volume(), name, size - 100}, ERROR_NOACCESS},
      {"search writing across the end", SLOT_FIND_FIRST,
       {bystander.volume(), r.PlaceString("*.*"), 0, size - 4, out}, ERROR_NOACCESS},
      {"slot out of range", 0x7FFFFFFF, {}, ERROR_INVALID_FUNCTION},
      {"slot 23 from outside", SLOT_FILE_GET_SIZE, {bystander.file(), out},
       ERROR_INVALID_FUNCTION},
      {"a word short", SLOT_FILE_READ, {bystander.file(), buffer, 16}, ERROR_INVALID_PARAMETER},
      {"another's volume, leaving it", SLOT_FILE_OPEN,
       {bystander.volume(), r.PlaceString("..\\..\\x"), 2, 0x11, 0, out, taken},
       ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> words = {c.slot};
    words.insert(words.end(), c.args.begin(), c.args.end());
    DiocParams params = {};
    params.ioControlCode = 2;
    params.inBuffer = words.data();
    params.inBytes = static_cast<uint32_t>(words.size() * 4);
    EXPECT_EQ(QuorvelDeviceIoControl(h.get(), &params), c.expected);
    EXPECT_TRUE(bystander.Works());
    ++hostileInputs;
  }
  EXPECT_EQ(h.Gate(SLOT_VOLUME_UNMOUNT, {volume}), 0u);
  bystander.Finish();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// ---- Hostile clients ---------------------------------------------------------

// The handles a hostile client held when it went, and the volume folder of
// its own that it mounted.
struct Dead {
  uint32_t volume = 0;
  uint32_t file = 0;
  uint32_t find = 0;
  std::string folder;
};

// What a hostile client gets: the server, the bystander to aim at, and a
// fresh volume folder of its own.
struct Stage {
  Server& server;
  Bystander& bystander;
  std::string folder;
};

// Mounts the folder, creates and opens a file in it and begins a search
// there, through a raw connection; the handles go into dead.
void Hold(RawConnection& c, const std::string& folder, Dead* dead) {
  RegionCursor& r = c.region;
  const uint32_t out = r.PlaceWord(0);
  const uint32_t taken = r.PlaceWord(0);
  ASSERT_EQ(c.Gate(SLOT_VOLUME_MOUNT, {r.PlaceString(folder), 0, out}), 0u);
  dead->volume = r.WordAt(out);
  ASSERT_EQ(c.Gate(SLOT_FILE_OPEN, {dead->volume, r.PlaceString("held.txt"), 2, 0x12, 0, out,
                                    taken}),
            0u);
  dead->file = r.WordAt(out);
  const uint32_t entry = r.Reserve(sizeof(EntryInfo));
  ASSERT_EQ(c.Gate(SLOT_FIND_FIRST, {dead->volume, r.PlaceString("*"), 0, entry, out}), 0u);
  dead->find = r.WordAt(out);
}

std::unique_ptr<RawConnection> Connect(const Stage& stage) {
  auto c = std::make_unique<RawConnection>(stage.server.socket());
  c->MakeRegion(1u << 16, F_SEAL_SHRINK);
  AnswerHeader answer = {};
  EXPECT_TRUE(c->Hello(&answer));
  EXPECT_EQ(answer.result, 0u);
  return c;
}

// Posts a request and, until its answer comes, keeps writing over the out
// word at word and the record at record: zeros, all ones, the bystander's
// handles, noise.
uint32_t GateWhileRewriting(RawConnection& c, std::initializer_list<uint32_t> request,
                            uint32_t word, uint32_t record, const Bystander& bystander) {
  const std::vector<uint32_t> all(request);
  std::vector<unsigned char> frame(kRequestHeaderBytes + all.size() * 4);
  WriteHeader(RequestHeader{2, 0, static_cast<uint32_t>(all.size() * 4), 0}, frame.data());
  std::memcpy(frame.data() + kRequestHeaderBytes, all.data(), all.size() * 4);
  EXPECT_TRUE(c.Post(frame.data(), frame.size()));
  const uint32_t lies[] = {0, 0xFFFFFFFF, bystander.volume(), bystander.file(), bystander.find()};
  SharedWord out(*reinterpret_cast<uint32_t*>(c.region.base + word));
  uint32_t noise = 0x2545F491;
  const SharedWord answered(c.words().answerSeq);
  for (uint32_t i = 0; answered.load() != c.posted(); ++i) {
    char byte;
    if (i % 1024 == 0 && recv(c.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
      ADD_FAILURE() << "the server closed the connection";
      return ERROR_GEN_FAILURE;
    }
    out.store(lies[i % std::size(lies)], std::memory_order_relaxed);
    noise = noise * 1664525 + 1013904223;
    std::memcpy(c.region.base + record + (noise % 64) * 4, &noise, 4);
  }
  AnswerHeader answer = {};
  c.TakeAnswer(&answer, nullptr, 0);
  return answer.result;
}

// Makes files, searches, mounts and volume queries while it rewrites their
// out words and records, then one of each left alone, and goes.
Dead RewritesOutWordsAndRecords(Stage& stage) {
  Dead dead;
  auto c = Connect(stage);
  Hold(*c, stage.folder, &dead);
  RegionCursor& r = c->region;
  const uint32_t word = r.PlaceWord(0);
  const uint32_t taken = r.PlaceWord(0);
  const uint32_t record = r.Reserve(sizeof(EntryInfo));
  const uint32_t all = r.PlaceString("*");
  const uint32_t folder = r.PlaceString(stage.folder);
  for (int i = 0; i < 100; ++i) {
    const uint32_t name = r.PlaceString("r" + std::to_string(i) + ".txt");
    GateWhileRewriting(*c, {SLOT_FILE_OPEN, dead.volume, name, 2, 0x12, 0, word, taken}, word,
                       record, stage.bystander);
    GateWhileRewriting(*c, {SLOT_FIND_FIRST, dead.volume, all, 0, record, word}, word, record,
                       stage.bystander);
    GateWhileRewriting(*c, {SLOT_VOLUME_MOUNT, folder, 0, word}, word, record, stage.bystander);
    GateWhileRewriting(*c, {SLOT_VOLUME_QUERY_INFO, dead.volume, record}, word, record,
                       stage.bystander);
    hostileInputs += 4;
  }
  EXPECT_TRUE(c->FinishAndWaitForClose());
  return dead;
}

// Holds its handles and then goes, four ways, each with a 60,000-byte write
// through the bystander's file in the frame: written but not posted; posted
// without waiting for the answer; after posting it, bumping the request
// sequence at random while flooding the socket with wake-up bytes; or with
// nothing in the frame at all.
Dead DisconnectsMidRequest(Stage& stage, int way) {
  Dead dead;
  auto c = Connect(stage);
  Hold(*c, stage.folder, &dead);
  const std::vector<uint32_t> write = {SLOT_FILE_WRITE, stage.bystander.file(), 64, 60000, 8};
  unsigned char frame[kRequestHeaderBytes + 20];
  WriteHeader(RequestHeader{2, 0, 20, 0}, frame);
  std::memcpy(frame + kRequestHeaderBytes, write.data(), 20);
  if (way == 0) c->Write(frame, sizeof frame);
  if (way == 1) c->Post(frame, sizeof frame);
  if (way == 2) {
    c->Post(frame, sizeof frame);
    SharedWord seq(c->words().requestSeq);
    uint32_t noise = 0x9E3779B9;
    for (int i = 0; i < 1000; ++i) {
      noise = noise * 1664525 + 1013904223;
      seq.store(noise);
      SendWake(c->fd());
    }
  }
  // Gone without a word: the server finds out by itself.
  shutdown(c->fd(), SHUT_RDWR);
  ++hostileInputs;
  return dead;
}

// Runs in a child process that the test kills while it holds a mount, a
// file and a search: the handles come back through a pipe.
Dead KilledWhileHolding(Stage& stage) {
  Dead dead;
  int report[2];
  EXPECT_EQ(pipe(report), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    RawConnection c(stage.server.socket());
    c.MakeRegion(1u << 16, F_SEAL_SHRINK);
    AnswerHeader answer = {};
    Dead held;
    if (c.Hello(&answer) && answer.result == 0) Hold(c, stage.folder, &held);
    const uint32_t handles[3] = {held.volume, held.file, held.find};
    if (write(report[1], handles, sizeof handles) != sizeof handles) _exit(1);
    pause();
    _exit(0);
  }
  close(report[1]);
  uint32_t handles[3] = {};
  EXPECT_EQ(read(report[0], handles, sizeof handles), static_cast<ssize_t>(sizeof handles));
  close(report[0]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  dead.volume = handles[0];
  dead.file = handles[1];
  dead.find = handles[2];
  EXPECT_NE(dead.find, 0u) << "the child got its handles";
  ++hostileInputs;
  return dead;
}

// Counts through the 65,536 lowest handle values with every close there
// is, as a program that guesses would; none of them names a live handle.
Dead SweepsHandleValues(Stage& stage) {
  Dead dead;
  Device sweeper(stage.server.socket());
  EXPECT_NE(sweeper.get(), nullptr);
  uint32_t hits = 0;
  for (uint32_t value = 0; value < 65536; ++value) {
    for (uint32_t slot : {SLOT_FILE_CLOSE, SLOT_FIND_CLOSE, SLOT_VOLUME_UNMOUNT}) {
      if (sweeper.Gate(slot, {value}) != ERROR_INVALID_HANDLE) ++hits;
    }
  }
  EXPECT_EQ(hits, 0u);
  hostileInputs += 3 * 65536;
  return dead;
}

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started()) << server_.log();
    ASSERT_EQ(VolumeCreate(shared_.host_path().c_str(), 0), 0u);
    bystander_ = std::make_unique<Bystander>(server_.socket(), shared_.host_path());
    ASSERT_TRUE(bystander_->Works());
  }

  // After a hostile client: once the server has released what the client
  // held, the server runs, its descriptors are back to what they were, the
  // bystander's handles all work, and the client's folder is mounted by
  // nobody, so that it can be destroyed.
  void ExpectAftermath(const Dead& dead, const std::string& folder, size_t descriptors) {
    Device probe(server_.socket());
    ASSERT_NE(probe.get(), nullptr) << probe.error();
    RegionCursor& r = probe.region;
    const uint32_t out = r.PlaceWord(0);
    const uint32_t info = r.Reserve(sizeof(VolumeInfo));
    auto gone = [&](uint32_t slot, std::initializer_list<uint32_t> args) {
      return std::data(args)[0] == 0 || probe.Gate(slot, args) == ERROR_INVALID_HANDLE;
    };
    EXPECT_TRUE(Eventually([&] {
      return gone(SLOT_FILE_GET_POSITION, {dead.file, out}) &&
             gone(SLOT_FIND_NEXT, {dead.find}) &&
             gone(SLOT_VOLUME_QUERY_INFO, {dead.volume, info}) &&
             server_.Descriptors() == descriptors + 1;  // the probe's connection
    })) << "descriptors " << server_.Descriptors() << ", before " << descriptors;
    EXPECT_TRUE(server_.Alive());
    EXPECT_TRUE(bystander_->Works());
    EXPECT_EQ(probe.Gate(SLOT_VOLUME_DESTROY, {r.PlaceString(folder)}), 0u);
  }

  Server server_;
  TempDir shared_;
  std::unique_ptr<Bystander> bystander_;
};

TEST_F(HostileClients, NoneBreaksTheServerOrTheOthers) {
  struct Row {
    const char* name;
    std::function<Dead(Stage&)> act;
  };
  const Row rows[] = {
      {"rewrites out words and records during calls", RewritesOutWordsAndRecords},
      {"disconnects with a frame not posted", [](Stage& s) { return DisconnectsMidRequest(s, 0); }},
      {"disconnects mid-request", [](Stage& s) { return DisconnectsMidRequest(s, 1); }},
      {"disconnects bumping the sequence", [](Stage& s) { return DisconnectsMidRequest(s, 2); }},
      {"disconnects after holding", [](Stage& s) { return DisconnectsMidRequest(s, 3); }},
      {"SIGKILLed holding a mount, a file and a search", KilledWhileHolding},
      {"sweeps 65,536 handle values", SweepsHandleValues},
  };
  // The server closes its side of the last row's probe once it sees the
  // probe go, which may be after the next row has begun: each row starts
  // from the count before the first, not from one that still holds it.
  const size_t descriptors = server_.Descriptors();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir own;
    ASSERT_EQ(VolumeCreate(own.host_path().c_str(), 0), 0u);
    ASSERT_TRUE(Eventually([&] { return server_.Descriptors() == descriptors; }))
        << "descriptors " << server_.Descriptors() << ", at the start " << descriptors;
    Stage stage{server_, *bystander_, own.host_path()};
    const Dead dead = row.act(stage);
    ExpectAftermath(dead, own.host_path(), descriptors);
  }
  bystander_->Finish();
  EXPECT_EQ(server_.Stop(), 0) << server_.log();
  EXPECT_NE(server_.log().find("left 1 searches, 1 files and 1 volumes open: released"),
            std::string::npos)
      << server_.log();
  std::printf("hostile inputs tried: %zu\n", hostileInputs);
}

}  // namespace
}  // namespace quorvel::test
