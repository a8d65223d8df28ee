// Every error number the public header defines has its own name and message.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "quorvel/quorvel.h"

namespace quorvel {
namespace {

// "#define ERROR_X 12u" lines of the public header, name to number.
std::map<std::string, uint32_t> HeaderErrors() {
  const std::string self = __FILE__;
  // The path is cut at the last "/tests/", so /src/q/tests/shell/errors_test.cc leads to
  // /src/q/include/quorvel/quorvel.h. This needs a __FILE__ with a directory before "tests". A
  // header that cannot be opened raises no error here and leaves the map empty.
  const std::string header = self.substr(0, self.rfind("/tests/")) + "/include/quorvel/quorvel.h";
  std::ifstream in(header);
  std::stringstream text;
  text << in.rdbuf();
  std::map<std::string, uint32_t> errors;
  // Group 1 is the name and group 2 its decimal digits. A value written any other way, such as in
  // parentheses, would not be collected.
  const std::regex define(R"(#define\s+(ERROR_\w+)\s+(\d+)u?)");
  const std::string s = text.str();
  for (auto it = std::sregex_iterator(s.begin(), s.end(), define); it != std::sregex_iterator();
       ++it) {
    errors[(*it)[1]] = static_cast<uint32_t>(std::stoul((*it)[2]));
  }
  return errors;
}

TEST(ErrorNames, EveryHeaderNumberHasItsNameAndAMessage) {
  const std::map<std::string, uint32_t> errors = HeaderErrors();
  // An empty map would let the loop below pass without checking anything, so a short list stops
  // the test here.
  ASSERT_GE(errors.size(), 20u) << "the header's error list was not read";
  std::set<std::string> messages;
  for (const auto& [name, number] : errors) {
    EXPECT_EQ(QuorvelErrorName(number), name) << number;
    const std::string message = QuorvelErrorMessage(number);
    EXPECT_NE(message, "unknown error") << name;
    // insert reports false in second when the message is already in the set, which catches two
    // numbers sharing one text.
    EXPECT_TRUE(messages.insert(message).second) << name << " repeats \"" << message << "\"";
  }
}

TEST(ErrorNames, KnownMessagesAndUnknownNumbers) {
  EXPECT_STREQ(QuorvelErrorMessage(ERROR_FILE_NOT_FOUND), "the file does not exist");
  EXPECT_STREQ(QuorvelErrorMessage(ERROR_SHARING_VIOLATION),
               "the file is in use by another process");
  // 7 lies among the small numbers, so a gap inside the range is tested as well as values far
  // above it.
  for (uint32_t unknown : {7u, 999u, 0xFFFFFFFFu}) {
    EXPECT_STREQ(QuorvelErrorName(unknown), "ERROR_UNKNOWN") << unknown;
    EXPECT_STREQ(QuorvelErrorMessage(unknown), "unknown error") << unknown;
  }
}

}  // namespace
}  // namespace quorvel
