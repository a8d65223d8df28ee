// Reads through the mount: those of one open file from many threads at once,
// which the daemon serves side by side on several handles of the file, each
// of which must still bring the bytes of its own range and see what was
// written through the mount; and the read-ahead that sends them together.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "fuse/mount_fixture.h"

namespace quorvel::test {
namespace {

using ReadsTest = MountTest;

constexpr size_t kFileBytes = 8u << 20;  // several read-ahead windows

// Every 8-byte word holds its own offset (plus a salt), so a byte read from
// anywhere else than asked shows.
uint8_t PatternAt(uint64_t offset, uint64_t salt) {
  const uint64_t word = (offset / 8) * 8 + salt * 0x0101010101010101ull;
  return static_cast<uint8_t>(word >> (8 * (offset % 8)));
}

std::vector<char> Pattern(size_t from, size_t count, uint64_t salt) {
  std::vector<char> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(PatternAt(from + i, salt));
  return bytes;
}

bool WriteAll(int fd, const std::vector<char>& bytes, off_t at) {
  return pwrite(fd, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size());
}

// Threads pread ranges of many sizes all over the file (some past its end)
// through one descriptor, with the mount's pages dropped first so that the
// reads reach the daemon together; the ranges that differ from what
// expected(offset) says.
template <class Expected>
int WrongRanges(int fd, Expected expected) {
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  constexpr int kThreads = 8;
  constexpr int kRangesEach = 48;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<char> got;
      for (int i = 0; i < kRangesEach; ++i) {
        const size_t seed = static_cast<size_t>(t * kRangesEach + i) * 2654435761u;
        const size_t offset = seed % (kFileBytes + 4096);
        const size_t count = 1 + (seed >> 7) % (600u << 10);
        got.resize(count);
        const ssize_t n = pread(fd, got.data(), count, static_cast<off_t>(offset));
        const size_t want = offset >= kFileBytes ? 0 : std::min(count, kFileBytes - offset);
        if (n != static_cast<ssize_t>(want)) {
          ++wrong[t];
          continue;
        }
        for (size_t k = 0; k < want; ++k) {
          if (static_cast<uint8_t>(got[k]) != expected(offset + k)) {
            ++wrong[t];
            break;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  int total = 0;
  for (int w : wrong) total += w;
  return total;
}

TEST_P(ReadsTest, ConcurrentReadsOfOneFileBringTheirOwnRanges) {
  const std::string path = Mnt("big.bin");
  const int writer = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(writer, 0);
  ASSERT_TRUE(WriteAll(writer, Pattern(0, kFileBytes, 0), 0));
  ASSERT_EQ(close(writer), 0);

  const int reader = open(path.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(WrongRanges(reader, [](uint64_t at) { return PatternAt(at, 0); }), 0);

  // A write through another open, in the middle of the file: the reader's
  // next reads, whichever of its handles serves them, see it.
  const size_t from = 3u << 20, count = 1u << 20;
  const int rewriter = open(path.c_str(), O_WRONLY);
  ASSERT_GE(rewriter, 0);
  ASSERT_TRUE(WriteAll(rewriter, Pattern(from, count, 1), static_cast<off_t>(from)));
  ASSERT_EQ(close(rewriter), 0);
  EXPECT_EQ(WrongRanges(reader,
                        [&](uint64_t at) {
                          return PatternAt(at, at >= from && at < from + count ? 1 : 0);
                        }),
            0);
  EXPECT_EQ(close(reader), 0);
}

// The kernel starts a mount's read-ahead at 128 KiB and never raises it to
// the daemon's own; the daemon sets it on the mount's device, so that a
// window's read requests reach it together.
TEST_P(ReadsTest, TheMountReadsAheadAWholeWindow) {
  struct stat top {};
  ASSERT_EQ(stat(Mnt("").c_str(), &top), 0);
  const std::string setting = "/sys/class/bdi/" + std::to_string(major(top.st_dev)) + ":" +
                              std::to_string(minor(top.st_dev)) + "/read_ahead_kb";
  FILE* file = fopen(setting.c_str(), "r");
  ASSERT_NE(file, nullptr) << setting;
  unsigned kib = 0;
  EXPECT_EQ(fscanf(file, "%u", &kib), 1);
  fclose(file);
  EXPECT_EQ(kib, 1024u);
}

INSTANTIATE_TEST_SUITE_P(Roads, ReadsTest,
                         ::testing::Values(MountRoad::kLocal, MountRoad::kDevice), MountRoadName);

}  // namespace
}  // namespace quorvel::test
