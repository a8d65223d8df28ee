// The string order is the on-disk order of the attribute tree: these cases
// pin it byte for byte.
#include "text/strings.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quorvel {
namespace {

TEST(StrICmp, OrderTable) {
  struct Case {
    const char* a;
    const char* b;
    int32_t expected;
  } cases[] = {
      {"docs\\a.txt", "DOCS\\A.TXT", 0},
      {"A\\B", "AB", 26},   // the separator sorts after letters
      {"a_", "AZ", 5},
      {"ab", "abc", -67},   // a prefix sorts first
      {"a", "B", -1},
      {"b", "A", 1},
      {"\xE9", "\xC9", 32},  // bytes above 0x7F are not folded
      {"", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StrICmp(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(StrNICmp, CountAndCommonEnd) {
  EXPECT_EQ(StrNICmp("deleted\\x.txt", "DELETED\\", 8), 0);
  EXPECT_EQ(StrNICmp("DELETE", "DELETED\\", 8), -68);
  EXPECT_EQ(StrNICmp("ab", "ab", 10), 0);
  EXPECT_EQ(StrNICmp("abc", "abd", 2), 0);
  EXPECT_EQ(StrNICmp("x", "y", 0), 0);
}

TEST(ToUpper, FoldsOnlyLowerCaseLetters) {
  EXPECT_EQ(ToUpper(0x7B), 0x7B);
  EXPECT_EQ(ToUpper(0x40), 0x40);
  EXPECT_EQ(ToUpper(0x60), 0x60);
  EXPECT_EQ(ToUpper(0xE0), 0xE0);
  EXPECT_EQ(ToUpper(0x61), 0x41);
  EXPECT_EQ(ToUpper(0x7A), 0x5A);
}

TEST(Copies, ResultsAndEmptyStrings) {
  char buffer[16];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(StrCopy(buffer, ""), buffer);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(StrCat(buffer, "ab"), buffer + 2);
  EXPECT_STREQ(buffer, "ab");
  EXPECT_EQ(StrCat(buffer, "cd"), buffer + 4);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(StrLen(buffer), 4u);

  char target[4] = {'q', 'q', 'q', 'q'};
  EXPECT_EQ(MemCopy(target, "zz", 0), target);
  EXPECT_EQ(target[0], 'q');
  EXPECT_EQ(MemCopy(target, "zz", 2), target + 2);
  EXPECT_EQ(target[1], 'z');
  EXPECT_EQ(target[2], 'q');
}

}  // namespace
}  // namespace quorvel
