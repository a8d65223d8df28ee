// Writes through the mount of a file opened only for writing, which go from
// the program's pages straight into the daemon's requests (no page of the
// mount on the way): every byte must land at its own offset in the host
// file, whatever the sizes and offsets of the writes, sequential or not.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "fuse/mount_fixture.h"

namespace quorvel::test {
namespace {

using WritesTest = MountTest;

// A byte that tells its offset and which write put it there.
char ByteAt(uint64_t offset, unsigned salt) {
  return static_cast<char>((offset * 131 + offset / 4093 + salt * 71) & 0xff);
}

std::vector<char> Bytes(uint64_t from, size_t count, unsigned salt) {
  std::vector<char> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = ByteAt(from + i, salt);
  return bytes;
}

std::vector<char> ReadWhole(const std::string& path) {
  std::vector<char> bytes;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return bytes;
  char chunk[1 << 16];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  close(fd);
  return bytes;
}

// The first offset where two files' bytes differ, or -1.
long FirstDifference(const std::vector<char>& got, const std::vector<char>& want) {
  if (got.size() != want.size()) return static_cast<long>(std::min(got.size(), want.size()));
  const auto at = std::mismatch(got.begin(), got.end(), want.begin());
  return at.first == got.end() ? -1 : static_cast<long>(at.first - got.begin());
}

TEST_P(WritesTest, LargeWritesOfAWriteOnlyOpenLandAtTheirOffsets) {
  const std::string name = "big.bin";
  const int fd = open(Mnt(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::vector<char> want;
  // Sequential writes of whole, odd and small sizes, then overwrites at
  // offsets that are not on a page, one running past the end.
  const size_t sizes[] = {1u << 20, (1u << 20) + 1, (600u << 10) + 3, 3, (1u << 20) - 5,
                          (2u << 20) + 4097, 512u << 10, 777};
  for (size_t size : sizes) {
    const std::vector<char> bytes = Bytes(want.size(), size, 0);
    ASSERT_EQ(write(fd, bytes.data(), size), static_cast<ssize_t>(size)) << size;
    want.insert(want.end(), bytes.begin(), bytes.end());
  }
  const struct {
    uint64_t offset;
    size_t count;
  } overwrites[] = {{12345, 900u << 10}, {(3u << 20) + 17, (1u << 20) + 999},
                    {want.size() - (700u << 10) - 1, 1u << 20}};
  unsigned salt = 1;
  for (const auto& o : overwrites) {
    const std::vector<char> bytes = Bytes(o.offset, o.count, salt++);
    ASSERT_EQ(pwrite(fd, bytes.data(), o.count, static_cast<off_t>(o.offset)),
              static_cast<ssize_t>(o.count));
    if (want.size() < o.offset + o.count) want.resize(o.offset + o.count);
    std::memcpy(want.data() + o.offset, bytes.data(), o.count);
  }
  ASSERT_EQ(close(fd), 0);

  EXPECT_EQ(FirstDifference(ReadWhole(Vol(name)), want), -1);
  EXPECT_EQ(FirstDifference(ReadWhole(Mnt(name)), want), -1);
}

INSTANTIATE_TEST_SUITE_P(Roads, WritesTest,
                         ::testing::Values(MountRoad::kLocal, MountRoad::kDevice), MountRoadName);

}  // namespace
}  // namespace quorvel::test
