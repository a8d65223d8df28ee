// Uses the installed C++ API as any application would: the exported pieces
// it relies on (the error category, the in-process road) are reached across
// the shared library's boundary.
#include <cstdio>
#include <cstring>
#include <quorvel/quorvel.hpp>

int main() {
  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "outside_cpp: %s\n", what);
      ++failures;
    }
  };
  check(QuorvelVersion() == QUORVEL_VERSION, "library and header versions");
  const std::error_code missing = quorvel::toError(ERROR_PATH_NOT_FOUND);
  check(std::strcmp(missing.category().name(), "quorvel") == 0, "category name");
  check(missing == std::errc::no_such_file_or_directory, "portable condition");
  check(missing == quorvel::Errc::path_not_found, "named error");
  quorvel::Result<quorvel::Volume> volume =
      quorvel::Device::inProcess().mount("Z:\\nonexistent-quorvel-folder\\vol");
  check(volume.error() == quorvel::Errc::path_not_found, "mount of a missing folder");
  if (failures == 0) std::printf("outside_cpp: ok\n");
  return failures == 0 ? 0 : 1;
}
