// Requests through quorveld against real volumes: the road of one request,
// handles that work through every connection while the one that made them
// lives and are released when it goes, searches that write into the region
// of the connection that began them, and clients served side by side.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/device_fixture.h"
#include "quorvel/client.hpp"
#include "quorvel/extension.h"

namespace quorvel::test {
namespace {

class DeviceRoad : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests need not check the server
  // again.
  void SetUp() override { ASSERT_TRUE(server_.started()) << server_.log(); }

  // Mounts dir_ through device; 0 on failure.
  template <class Connection>
  uint32_t Mount(Connection& c) {
    // The mount call returns its handle through this word in the connection's own region, so the
    // word must be placed before the call and read back after it.
    const uint32_t out = c.region.PlaceWord(0);
    if (c.Gate(SLOT_VOLUME_MOUNT, {c.region.PlaceString(dir_.host_path()), 0, out}) != 0) {
      return 0;
    }
    return c.region.WordAt(out);
  }

  Server server_;
  TempDir dir_;
};

TEST_F(DeviceRoad, OneRequestCreatesItsFolderAndWritesTheFile) {
  Device app(server_.socket());
  ASSERT_NE(app.get(), nullptr) << app.error();
  RegionCursor& r = app.region;
  const uint32_t volume = Mount(app);
  ASSERT_NE(volume, 0u);

  const uint32_t file = r.PlaceWord(0);
  const uint32_t taken = r.PlaceWord(0);
  // Neither the folder docs nor the file exists yet: this single call has to make both.
  ASSERT_EQ(app.Gate(SLOT_FILE_OPEN, {volume, r.PlaceString("docs\\a.txt"), OPEN_ACCESS_READWRITE,
                                      ACTION_CREATENEW | ACTION_OPENEXISTING, 0, file, taken}),
            0u);
  EXPECT_NE(r.WordAt(file), 0u);
  EXPECT_EQ(r.WordAt(taken), 1u) << "a created file is reported as opened";
  const uint32_t done = r.PlaceWord(0);
  EXPECT_EQ(app.Gate(SLOT_FILE_WRITE, {r.WordAt(file), r.Place("hello", 5), 5, done}), 0u);
  EXPECT_EQ(r.WordAt(done), 5u);
  const uint32_t position = r.PlaceWord(0);
  // The handle's position has moved on by the five bytes written.
  EXPECT_EQ(app.Gate(SLOT_FILE_GET_POSITION, {r.WordAt(file), position}), 0u);
  EXPECT_EQ(r.WordAt(position), 5u);
  EXPECT_EQ(app.Gate(SLOT_FILE_CLOSE, {r.WordAt(file)}), 0u);
  // Read from the Linux side of the mounted folder, after the close, so this checks what reached
  // the real file and not what the server reports.
  EXPECT_EQ(ReadFile(dir_.Linux("docs/a.txt")), "hello");
  EXPECT_EQ(app.Gate(SLOT_VOLUME_UNMOUNT, {volume}), 0u);
}

// The extension operations through the server: the extension gate of code
// 3, with the region as the caller's memory.
TEST_F(DeviceRoad, TheExtensionGateWorksThroughTheServer) {
  Device app(server_.socket());
  ASSERT_NE(app.get(), nullptr) << app.error();
  RegionCursor& r = app.region;
  const uint32_t volume = Mount(app);
  ASSERT_NE(volume, 0u);
  // Passed as the last argument of Gate to choose the extension gate; calls without it, such as
  // the mount and the unmount, use the ordinary one.
  constexpr int32_t kExtension = QUORVEL_IOCTL_EXTENSION_GATE;
  EXPECT_EQ(app.Gate(EXTENSION_FOLDER_CREATE, {volume, r.PlaceString("a\\b")}, kExtension), 0u);
  EXPECT_TRUE(Exists(dir_.Linux("a/b")));
  const uint32_t cookie = r.PlaceWord(0);
  const uint32_t info = r.Reserve(sizeof(EntryInfo));
  // The folder was created as "a" and is listed as "A", so the lookup has to ignore case. The
  // cookie goes in as 0 and comes back as 1 after the one entry, "b".
  ASSERT_EQ(app.Gate(EXTENSION_FOLDER_LIST, {volume, r.PlaceString("A"), cookie, info}, kExtension),
            0u);
  EXPECT_STREQ(r.EntryAt(info).name, "b");
  EXPECT_EQ(r.WordAt(cookie), 1u);
  EXPECT_EQ(app.Gate(EXTENSION_FOLDER_REMOVE, {volume, r.PlaceString("a\\b")}, kExtension), 0u);
  // The count itself, used as an operation number, must be refused as unknown.
  EXPECT_EQ(app.Gate(EXTENSION_COUNT, {volume, 0}, kExtension), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(app.Gate(SLOT_VOLUME_UNMOUNT, {volume}), 0u);
}

// A connection of the test's own, let in with a region it keeps mapped.
struct Owner {
  explicit Owner(const std::string& socket, const char* regionName = "quorvel-test-region")
      : c(socket) {
    // The region has to exist before Hello, which presents it to the server. Its name lets a test
    // look for the mapping in the server's memory map.
    c.MakeRegion(1u << 16, F_SEAL_SHRINK | F_SEAL_GROW, regionName);
    AnswerHeader hello = {};
    ok = c.Hello(&hello) && hello.result == 0;
  }
  RawConnection c;
  // Stays false when the hello gets no answer or is refused; tests check it before using the
  // connection.
  bool ok = false;
};

TEST_F(DeviceRoad, AHandleWorksEverywhereWhileItsOwnerLivesAndGoesWithIt) {
  Owner first(server_.socket());
  ASSERT_TRUE(first.ok);
  RegionCursor& r = first.c.region;
  const uint32_t volume = Mount(first.c);
  ASSERT_NE(volume, 0u);
  const uint32_t fileAt = r.PlaceWord(0);
  const uint32_t taken = r.PlaceWord(0);
  ASSERT_EQ(first.c.Gate(SLOT_FILE_OPEN, {volume, r.PlaceString("kept.txt"),
                                          OPEN_ACCESS_READWRITE, ACTION_CREATENEW, 0, fileAt,
                                          taken}),
            0u);
  const uint32_t file = r.WordAt(fileAt);
  // Six bytes, with the trailing space, leave the file position at 6, where the second connection
  // goes on.
  ASSERT_EQ(first.c.Gate(SLOT_FILE_WRITE, {file, r.Place("first ", 6), 6, r.PlaceWord(0)}), 0u);

  Device second(server_.socket());
  ASSERT_NE(second.get(), nullptr) << second.error();
  RegionCursor& s = second.region;
  const uint32_t done = s.PlaceWord(0);
  // The position belongs to the handle and not to the connection: these six bytes land at 6 to 11,
  // after "first ", with no seek in between.
  EXPECT_EQ(second.Gate(SLOT_FILE_WRITE, {file, s.Place("second", 6), 6, done}), 0u);
  // Without this the read would start at 12, the end of the file, and return nothing.
  EXPECT_EQ(second.Gate(SLOT_FILE_SEEK, {file, 0, FILE_BEGIN}), 0u);
  const uint32_t buffer = s.Reserve(64);
  EXPECT_EQ(second.Gate(SLOT_FILE_READ, {file, buffer, 64, done}), 0u);
  // The length comes from the done word, 12 here, because a read puts no NUL after the data.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s.base + buffer), s.WordAt(done)),
            "first second");

  // Once the server has closed the first connection, it has released what
  // that connection owned: the file is closed and the volume unmounted.
  ASSERT_TRUE(first.c.FinishAndWaitForClose());
  // The same handle and buffer worked a moment ago, so the only change is that the owner has gone.
  EXPECT_EQ(second.Gate(SLOT_FILE_READ, {file, buffer, 64, done}), ERROR_INVALID_HANDLE);
  EXPECT_EQ(second.Gate(SLOT_VOLUME_UNMOUNT, {volume}), ERROR_INVALID_HANDLE);
  EXPECT_EQ(ReadFile(dir_.Linux("kept.txt")), "first second");
  EXPECT_EQ(second.Gate(SLOT_VOLUME_DESTROY, {s.PlaceString(dir_.host_path())}), 0u)
      << "no mount is left behind";
  EXPECT_EQ(server_.Stop(), 0);
  // The log is searched after Stop. The one file and one volume are those the first connection
  // never closed; the second used them without owning them.
  EXPECT_NE(server_.log().find("left 0 searches, 1 files and 1 volumes open"), std::string::npos)
      << server_.log();
}

TEST_F(DeviceRoad, ASearchWritesIntoItsOwnersRegionAndClosesWithIt) {
  // Three files, so that the search still has an entry to deliver after the first call has taken
  // one.
  const std::set<std::string> files = {"a.txt", "b.txt", "c.txt"};
  for (const std::string& f : files) WriteFile(dir_.Linux(f), f);
  const char* kRegionName = "quorvel-search-region";

  Owner first(server_.socket(), kRegionName);
  ASSERT_TRUE(first.ok);
  RegionCursor& r = first.c.region;
  const uint32_t volume = Mount(first.c);
  ASSERT_NE(volume, 0u);
  const uint32_t entry = r.Reserve(sizeof(EntryInfo));
  const uint32_t findAt = r.PlaceWord(0);
  ASSERT_EQ(first.c.Gate(SLOT_FIND_FIRST, {volume, r.PlaceString("*"), 0, entry, findAt}), 0u);
  const uint32_t find = r.WordAt(findAt);
  // The name is copied into the set at once, because the next result overwrites the same entry.
  std::set<std::string> seen = {r.EntryAt(entry).name};

  // Through another connection, the search delivers into the first one's
  // region.
  Device second(server_.socket());
  ASSERT_NE(second.get(), nullptr) << second.error();
  // Only the handle is passed: the search remembers the entry address given to SLOT_FIND_FIRST,
  // which is an offset in the first connection's region.
  ASSERT_EQ(second.Gate(SLOT_FIND_NEXT, {find}), 0u);
  // insert reports false for a name already seen, so this fails if the entry was left unchanged or
  // the same file came twice.
  EXPECT_TRUE(seen.insert(r.EntryAt(entry).name).second) << r.EntryAt(entry).name;

  ASSERT_TRUE(first.c.FinishAndWaitForClose());
  EXPECT_EQ(server_.Maps().find(kRegionName), std::string::npos)
      << "the region goes with its connection";
  // Copied before the late calls, to compare with afterwards. The test's own mapping is still
  // readable, although the server has dropped its side.
  const EntryInfo last = r.EntryAt(entry);
  EXPECT_EQ(second.Gate(SLOT_FIND_NEXT, {find}), ERROR_INVALID_HANDLE);
  EXPECT_EQ(second.Gate(SLOT_FIND_CLOSE, {find}), ERROR_INVALID_HANDLE);
  EXPECT_EQ(std::memcmp(&last, r.base + entry, sizeof last), 0) << "nothing written after";
}

TEST_F(DeviceRoad, TwoClientsWorkOnTwoVolumesAtOnce) {
  TempDir other;
  const std::string folders[2] = {dir_.host_path(), other.host_path()};
  uint32_t failures[2] = {0, 0};
  // Runs once on each thread with its own client, and touches only failures[who], so the two share
  // no counter. A setup failure counts once and ends that client's work.
  auto work = [&](int who) {
    uint32_t error = 0;
    std::unique_ptr<Client> client = Client::OpenDevice(server_.socket().c_str(), 0, &error);
    if (client == nullptr) {
      ++failures[who];
      return;
    }
    uint32_t volume = 0, file = 0, taken = 0, done = 0;
    // The order matters: FileOpen needs the volume that the mount fills in, and the || skips it
    // when the mount has failed.
    if (client->VolumeMount(folders[who], volume) != 0 ||
        client->FileOpen(volume, "data.bin", OPEN_ACCESS_READWRITE, 0x12, 0, file, taken) != 0) {
      ++failures[who];
      return;
    }
    std::vector<unsigned char> block(4096), back(4096);
    for (uint32_t i = 0; i < 200; ++i) {
      // At the same i the two clients' bytes differ by 100, so a block that strays into the
      // other's file or answer is noticed. The cast wraps: client 1 at i = 199 writes 299 - 256 =
      // 43. With 200 blocks, no byte value repeats within one file.
      std::fill(block.begin(), block.end(), static_cast<unsigned char>(who * 100 + i));
      // The write moves the position on by 4096, hence the second seek before reading the block
      // back. The largest offset is 199 * 4096 = 815104.
      if (client->FileSeek(file, static_cast<int32_t>(i * 4096), FILE_BEGIN) != 0 ||
          client->FileWrite(file, block.data(), 4096, done) != 0 || done != 4096 ||
          client->FileSeek(file, static_cast<int32_t>(i * 4096), FILE_BEGIN) != 0 ||
          client->FileRead(file, back.data(), 4096, done) != 0 || back != block) {
        ++failures[who];
      }
    }
    if (client->FileClose(file) != 0 || client->VolumeUnmount(volume) != 0) ++failures[who];
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  EXPECT_EQ(failures[0], 0u);
  EXPECT_EQ(failures[1], 0u);
  // Each file must hold exactly its 200 blocks, 819200 bytes; a write at a wrong offset past the
  // end would make one longer.
  EXPECT_EQ(std::filesystem::file_size(dir_.Linux("data.bin")), 200u * 4096);
  EXPECT_EQ(std::filesystem::file_size(other.Linux("data.bin")), 200u * 4096);
}

}  // namespace
}  // namespace quorvel::test
