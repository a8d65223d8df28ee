// The matcher walks pattern and name once, going back only to the last "*"
// seen, so it never takes more than length(pattern) x length(name) steps.
#include "host/wildcards.h"

#include <cstring>

#include "text/strings.h"

namespace quorvel {
namespace {

bool Matches(const char* pattern, const char* end, const char* name) {
  const char* star = nullptr;    // just after the last "*"
  const char* resume = nullptr;  // where that "*" stopped matching in name
  while (*name != '\0') {
    if (pattern < end && *pattern == '*') {
      star = ++pattern;
      resume = name;
    } else if (pattern < end &&
               (*pattern == '?' || ToUpper(static_cast<unsigned char>(*pattern)) ==
                                       ToUpper(static_cast<unsigned char>(*name)))) {
      ++pattern;
      ++name;
    } else if (star != nullptr) {
      pattern = star;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (pattern < end && *pattern == '*') ++pattern;
  return pattern == end;
}

}  // namespace

bool WildcardMatch(const char* pattern, const char* name) {
  const char* end = pattern + std::strlen(pattern);
  if (Matches(pattern, end, name)) return true;
  bool dotStar = end - pattern >= 2 && end[-2] == '.' && end[-1] == '*';
  return dotStar && Matches(pattern, end - 2, name);
}

}  // namespace quorvel
