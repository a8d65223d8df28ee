// The C++ API (quorvel/quorvel.hpp) on both roads: the owning types close
// what they hold exactly once, results and errors arrive as the operations
// gave them, and a search is a range.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "device/device_fixture.h"
#include "quorvel/quorvel.hpp"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

// The two ways a test reaches the operations: straight into the library in this process, or over
// the socket of a server that the test starts for itself.
enum class RoadKind { kInProcess, kDevice };

// Runs each TEST_P body once per road on a freshly created and mounted volume. The bodies speak
// only to road_ and volume_, so one set of expectations holds both roads to the same results.
class ApiTest : public ::testing::TestWithParam<RoadKind> {
 protected:
  // Sets up in the order things depend on each other: server, road, volume folder, mount. A failed
  // ASSERT here makes gtest skip the test body, so no test runs on an unmounted volume_.
  void SetUp() override {
    if (GetParam() == RoadKind::kDevice) {
      server_ = std::make_unique<test::Server>();
      ASSERT_TRUE(server_->started()) << server_->log();
      Result<Device> device = Device::connect(server_->socket());
      ASSERT_TRUE(device) << device.error().message();
      road_ = *device;
    } else {
      road_ = Device::inProcess();
    }
    // ASSERT_FALSE reads as "no error" throughout: these calls return an error value that tests
    // true only when something went wrong.
    ASSERT_FALSE(road_.createVolume(dir_.host_path()));
    Result<Volume> volume = road_.mount(dir_.host_path());
    ASSERT_TRUE(volume) << volume.error().message();
    volume_ = std::move(*volume);
  }

  // Writes content to path, replacing what is there, and hands back the still open File. Callers
  // close it themselves and test the result, so an error from closing is seen too.
  File Create(const std::string& path, std::string_view content) {
    Result<File> file =
        volume_.open(path, {.access = Access::write, .action = Action::replaceOrCreate});
    EXPECT_TRUE(file) << path << ": " << file.error().message();
    // EXPECT_TRUE does not leave the function, and ASSERT cannot be used in one that returns a
    // value, so the failed case returns an empty File by hand before file is dereferenced.
    if (!file) return {};
    Result<size_t> done = file->write(content);
    EXPECT_TRUE(done && *done == content.size()) << path;
    return std::move(*file);
  }

  // Collects the paths a search gives, sorted so that expectations don't depend on the order of
  // the listing.
  std::vector<std::string> Found(const std::string& pattern, Attributes attributes) {
    std::vector<std::string> paths;
    Search search = volume_.find(pattern, attributes);
    for (const Entry& e : search) paths.emplace_back(e.path());
    // Read after the loop, since a search that fails also ends its range: without this test an
    // error would look like few or no matches.
    EXPECT_FALSE(search.error()) << search.error().message();
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  // Members are destroyed in reverse order, so volume_ gives its handle back while road_ and
  // server_ still live, and the folder goes last. Keep this order when adding members.
  test::TempDir dir_;
  std::unique_ptr<test::Server> server_;
  Device road_;
  Volume volume_;
};

// The generator names the runs by road, for example
// Roads/ApiTest.SearchesAreRangesAndFilterOnTheMark/Device, instead of by index.
INSTANTIATE_TEST_SUITE_P(Roads, ApiTest, ::testing::Values(RoadKind::kInProcess, RoadKind::kDevice),
                         [](const auto& info) {
                           return info.param == RoadKind::kDevice ? "Device" : "InProcess";
                         });

// More than one device transfer (1 MiB by default) each way, so the File
// splits and joins the calls.
TEST_P(ApiTest, FilesRoundTripAcrossTransferLimits) {
  std::string content(road_.client().MaxTransfer() + 12345, '\0');
  // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern so that misplaced pieces show.
  // At offset 1048576 the first term is 0 modulo 256 and the second is 4177, giving byte 81, where
  // offset 0 holds 0.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_FALSE(Create("DOCS\\BIG.BIN", content).close());

  Result<File> file = volume_.open("DOCS\\BIG.BIN");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->actionTaken(), ActionTaken::opened);
  EXPECT_EQ(file->size().valueOr(0), content.size());
  Result<std::vector<std::byte>> all = file->readAll();
  ASSERT_TRUE(all);
  // The four-iterator form also compares lengths, so a result cut short fails as well.
  EXPECT_TRUE(std::equal(all->begin(), all->end(), content.begin(), content.end(),
                         [](std::byte b, char c) { return b == std::byte(c); }));
  EXPECT_EQ(file->position().valueOr(0), content.size());

  // Four bytes before the end with room for eight: the read must give the 4 that remain without an
  // error, which puts the file's last byte in tail[3].
  ASSERT_FALSE(file->seek(-4, Seek::end));
  std::byte tail[8];
  Result<size_t> got = file->read(tail);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 4u);
  EXPECT_EQ(tail[3], std::byte(content.back()));

  Result<File> again =
      volume_.open("DOCS\\BIG.BIN", {.access = Access::write, .action = Action::replaceOrCreate});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->actionTaken(), ActionTaken::replaced);
  // The fallback is 1 because 0 is the expected size; a failed size() must not pass for an emptied
  // file.
  EXPECT_EQ(again->size().valueOr(1), 0u);
}

TEST_P(ApiTest, SearchesAreRangesAndFilterOnTheMark) {
  for (const char* path : {"A.TXT", "B.TXT", "SUB\\C.TXT", "SUB\\D.DAT"}) {
    // Each file holds its own path as content, so its size is the path's length.
    ASSERT_FALSE(Create(path, path).close());
  }
  ASSERT_FALSE(volume_.setAttributes("B.TXT", Attributes::archive | Attributes::extra));
  ASSERT_FALSE(volume_.setAttributes("SUB\\D.DAT", Attributes::hidden | Attributes::extra));
  EXPECT_EQ(volume_.attributes("SUB\\D.DAT").valueOr(Attributes::none),
            Attributes::hidden | Attributes::extra);

  // A subdirectory is entered only when its name matches the pattern too.
  EXPECT_EQ(Found("*.TXT", Attributes::none), (std::vector<std::string>{"A.TXT", "B.TXT"}));
  // SUB has no dot, yet "*.*" matches it and it is entered. D.DAT is left out for being hidden,
  // while the extra mark on B.TXT does not matter here.
  EXPECT_EQ(Found("*.*", Attributes::none),
            (std::vector<std::string>{"A.TXT", "B.TXT", "SUB\\C.TXT"}));
  // The two bits work differently: hidden lets hidden files in beside the others, extra keeps only
  // files that carry it. So B.TXT stays though it is not hidden, and A.TXT and SUB\C.TXT drop out.
  EXPECT_EQ(Found("*.*", Attributes::hidden | Attributes::extra),
            (std::vector<std::string>{"B.TXT", "SUB\\D.DAT"}));
  for (const Entry& e : volume_.find("*.*", Attributes::hidden | Attributes::extra)) {
    EXPECT_TRUE(e.is(Attributes::extra)) << e.path();
  }
  // Nothing found is an empty range, not an error.
  EXPECT_EQ(Found("*.NONE", Attributes::none), std::vector<std::string>{});

  Result<Entry> entry = volume_.query("SUB\\C.TXT");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->size(), 9u);
  EXPECT_EQ(entry->path(), "SUB\\C.TXT");
}

TEST_P(ApiTest, NamesMoveAndDeleteIntoTheRecycleFolder) {
  ASSERT_FALSE(Create("OLD.TXT", "x").close());
  ASSERT_FALSE(volume_.rename("OLD.TXT", "NEW\\NAME.TXT"));
  ASSERT_FALSE(volume_.remove("NEW\\NAME.TXT"));
  std::vector<std::string> paths = Found("*.*", Attributes::none);
  ASSERT_EQ(paths, std::vector<std::string>{"DELETED\\NEW\\NAME.TXT"});
  EXPECT_TRUE(inRecycle(paths[0]));
  // As NameDelete tells them: "/" is no separator for the recycle folder.
  EXPECT_TRUE(inRecycle("deleted\\x"));
  EXPECT_FALSE(inRecycle("DELETED/x"));
  EXPECT_FALSE(inRecycle("DELETEDX\\A"));
  EXPECT_EQ(compareNames("abc", "ABC"), 0);
  EXPECT_LT(compareNames("ab", "ABC"), 0);
  EXPECT_GT(compareNames("b", "A"), 0);
  EXPECT_NE(compareNames("\xE4", "\xC4"), 0);  // only a to z fold
  // Removing a file already in the recycle folder deletes it for good, so the search below finds
  // nothing.
  ASSERT_FALSE(volume_.remove(paths[0]));
  EXPECT_EQ(Found("*.*", Attributes::none), std::vector<std::string>{});
}

// The extension operations on both roads: folders made, listed one level
// and removed, a file's length and write time set.
TEST_P(ApiTest, FoldersAndFileChangesThroughTheExtension) {
  ASSERT_FALSE(volume_.makeFolder("a\\b"));
  ASSERT_FALSE(Create("a\\f.txt", "abcdef").close());
  // Asks for "A" though the folder was made as "a": names match without regard to case. The
  // entries come back named relative to the listed folder.
  Result<std::vector<Entry>> listed = volume_.listFolder("A");
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> names;
  for (const Entry& e : *listed) {
    names.push_back(std::string(e.path()) + (e.isDirectory() ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b/", "f.txt"}));
  EXPECT_EQ(volume_.removeFolder("a"), Errc::dir_not_empty);
  EXPECT_FALSE(volume_.removeFolder("a\\b"));

  Result<File> file = volume_.open("a\\f.txt", {.access = Access::readWrite});
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_FALSE(file->setSize(2));
  // Counted in 100 ns units from 1601-01-01: 400 years are 146097 days, times 86400 seconds, times
  // 10000000.
  constexpr uint64_t kWrite = 126227808000000000u;  // 2001-01-01 00:00:00 UTC
  // Set after the size, since changing a file's length can itself move its write time.
  EXPECT_FALSE(file->setTimes(kWrite));
  ASSERT_FALSE(file->close());
  Result<Entry> entry = volume_.query("a\\f.txt");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->size(), 2u);
  EXPECT_EQ(entry->lastWriteTime(), kWrite);
}

// Each error as the category tells it, and as the portable condition.
TEST_P(ApiTest, ErrorsCarryTheirNumberNameAndCondition) {
  Result<File> missing = volume_.open("NOPE.TXT");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Errc::file_not_found);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().value(), 2);
  EXPECT_STREQ(missing.error().category().name(), "quorvel");
  EXPECT_STREQ(errorName(missing.error()), "ERROR_FILE_NOT_FOUND");
  EXPECT_EQ(missing.error().message(), "the file does not exist");
  EXPECT_THROW(missing.value(), std::system_error);

  ASSERT_FALSE(Create("ONCE.TXT", "1").close());
  Result<File> twice =
      volume_.open("ONCE.TXT", {.access = Access::write, .action = Action::createNew});
  EXPECT_EQ(twice.error(), std::errc::file_exists);

  // A missing folder also gives an empty range; only error() tells it from a pattern that matched
  // nothing.
  Search search = volume_.find("NODIR\\*.*");
  EXPECT_EQ(search.begin(), search.end());
  EXPECT_EQ(search.error(), Errc::path_not_found);

  EXPECT_EQ(road_.mount(dir_.host_path() + "\\NOT-THERE").error(), Errc::path_not_found);
}

// A File, Search or Volume gives its handle back once: in close(), in its
// destructor, or in the object it was moved to; never twice.
TEST_P(ApiTest, OwningTypesCloseOnceWherever) {
  Client& client = road_.client();
  ASSERT_FALSE(Create("F.TXT", "f").close());
  // Kept outside the block so that the raw client can try the handle after its owners are gone.
  // ERROR_INVALID_HANDLE then proves that it was already given back.
  uint32_t handle = 0;
  {
    Result<File> file = volume_.open("F.TXT");
    ASSERT_TRUE(file);
    handle = file->handle();
    File moved = std::move(*file);
    EXPECT_FALSE(file->close());  // moved from: nothing to give back
    EXPECT_EQ(moved.handle(), handle);
  }
  EXPECT_EQ(client.FileClose(handle), ERROR_INVALID_HANDLE);

  Result<File> file = volume_.open("F.TXT");
  ASSERT_TRUE(file);
  handle = file->handle();
  EXPECT_FALSE(file->close());
  EXPECT_FALSE(file->close());
  EXPECT_EQ(file->seek(0), Errc::invalid_handle);
  EXPECT_EQ(client.FileClose(handle), ERROR_INVALID_HANDLE);

  Search search = volume_.find("*.*");
  const uint32_t find = search.handle();
  ASSERT_NE(find, 0u);
  // Assigning over a Search must close the one it held.
  search = Search();
  EXPECT_EQ(client.FindClose(find), ERROR_INVALID_HANDLE);

  {
    Result<Volume> second = road_.mount(dir_.host_path());
    ASSERT_TRUE(second);
    // Mounting the same folder again raises the count of the one volume, and the end of the block
    // lowers it through second's destructor.
    EXPECT_EQ(volume_.figures().value().mounts, 2u);
  }
  EXPECT_EQ(volume_.figures().value().mounts, 1u);
  const uint32_t volume = volume_.handle();
  EXPECT_FALSE(volume_.close());
  EXPECT_EQ(client.VolumeUnmount(volume), ERROR_INVALID_HANDLE);
}

TEST(ApiLibrary, VersionStoreCheckAndPaths) {
  EXPECT_EQ(QuorvelVersion(), QUORVEL_VERSION);

  test::TempDir dir;
  Device road = Device::inProcess();
  ASSERT_FALSE(road.createVolume(dir.host_path()));
  StoreReport report;
  // No error means only that the check ran; the verdict is in report.status. The volume is never
  // mounted here, so no mount holds its store.
  EXPECT_FALSE(checkStore(dir.host_path(), report));
  EXPECT_EQ(report.status, StoreStatus::clean);
  EXPECT_NE(report.text.find("clean"), std::string::npos) << report.text;

  // A store cut inside its header cannot be checked as a tree.
  test::WriteFile(dir.Linux("$xattr"), "short");
  EXPECT_FALSE(checkStore(dir.host_path(), report));
  EXPECT_EQ(report.status, StoreStatus::damaged);
  EXPECT_FALSE(report.findings.empty());

  // With no store to read, the call itself fails and the status says so too, unlike the damaged
  // store above, which is reported without an error.
  EXPECT_EQ(checkStore(dir.host_path() + "\\NONE", report), std::errc::no_such_file_or_directory);
  EXPECT_EQ(report.status, StoreStatus::unreadable);

  EXPECT_EQ(hostPath(dir.linux_path()).valueOr(""), dir.host_path());
  EXPECT_EQ(linuxPath(dir.host_path()).valueOr(""), dir.linux_path());
}

}  // namespace
}  // namespace quorvel
