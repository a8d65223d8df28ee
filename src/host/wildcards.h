// Wildcard patterns of host searches, matched without regard to the case of
// a-z: "*" matches any run of characters (dots included), "?" any one
// character, and a pattern that ends in ".*" also matches the names its part
// before ".*" matches, so "*.*" matches every name and "a.*" matches "a".
#ifndef QUORVEL_HOST_WILDCARDS_H
#define QUORVEL_HOST_WILDCARDS_H

namespace quorvel {

bool WildcardMatch(const char* pattern, const char* name);

}  // namespace quorvel

#endif  // QUORVEL_HOST_WILDCARDS_H
