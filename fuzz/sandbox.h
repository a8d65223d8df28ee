// The folder every fuzz target works in. Drive Z: is mapped to a fresh
// folder of its own and no other drive exists, so that no host path a
// fuzzer makes up can name anything outside it. Must run before the
// library's first use (it reads the drive map once).
#ifndef QUORVEL_FUZZ_SANDBOX_H
#define QUORVEL_FUZZ_SANDBOX_H

#include <stdlib.h>

#include <cstdio>
#include <string>

namespace quorvel::fuzz {

// The sandbox's Linux path; made at the first call, below $TMPDIR (an
// absolute path) or /tmp.
inline const std::string& Sandbox() {
  static const std::string path = [] {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base == '/' ? base : "/tmp") +
                          "/quorvel-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      abort();
    }
    setenv("QUORVEL_DRIVES", ("Z=" + pattern).c_str(), 1);
    return pattern;
  }();
  return path;
}

// A Linux path below the sandbox.
inline std::string InSandbox(const std::string& relative) { return Sandbox() + "/" + relative; }

}  // namespace quorvel::fuzz

#endif  // QUORVEL_FUZZ_SANDBOX_H
