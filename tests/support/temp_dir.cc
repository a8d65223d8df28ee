// Temporary folders for tests. Removal clears the read-only bits the system
// sets (owner write permission) so that a test's leftovers always go.
#include "support/temp_dir.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvel::test {
namespace fs = std::filesystem;

// An empty TMPDIR counts as unset. mkdtemp fills in the X's inside pattern itself, and canonical
// then resolves links in the base, so linux_ and the host_ derived from it name the real folder.
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quorvel-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  linux_ = fs::canonical(pattern).string();
  host_ = HostPathOf(linux_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // A folder gets its owner bits in the loop body, before increment opens it to descend; in the
  // other order a folder without read or search permission would stop the walk. The error_code
  // overloads report failures through ec instead of throwing from a destructor.
  for (auto it = fs::recursive_directory_iterator(linux_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(linux_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(linux_, ec);
}

std::string TempDir::Host(const std::string& relative) const {
  std::string out = host_ + "\\" + relative;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string TempDir::Linux(const std::string& relative) const {
  std::string out = linux_ + "/" + relative;
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string HostPathOf(const std::string& linux_path) {
  std::string out = "Z:";
  for (char c : linux_path) out += (c == '/') ? '\\' : c;
  // Only an empty path gets here as a bare "Z:", since "/" has already become "Z:\" in the loop.
  if (out == "Z:") out = "Z:\\";
  return out;
}

void MapTestDrives(const std::string& entries) {
  std::string value = entries;
  const char* before = getenv("QUORVEL_DRIVES");
  // With "C=/a" already set, adding "Y=/b" gives "C=/a;Y=/b". An empty variable is treated as
  // unset, which avoids a leading ";".
  if (before != nullptr && *before != '\0') value = std::string(before) + ";" + value;
  setenv("QUORVEL_DRIVES", value.c_str(), 1);
}

void WriteFile(const std::string& linux_path, const std::string& content) {
  std::ofstream out(linux_path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + linux_path);
}

void MakeFile(const std::string& linux_path, const std::string& content) {
  fs::create_directories(fs::path(linux_path).parent_path());
  WriteFile(linux_path, content);
}

std::string ReadFile(const std::string& linux_path) {
  std::ifstream in(linux_path, std::ios::binary);
  std::stringstream buffer;
  // A file that cannot be opened gives an empty string, just as an empty file does.
  buffer << in.rdbuf();
  return buffer.str();
}

bool Exists(const std::string& linux_path) {
  struct stat st;
  // lstat does not follow a final link, so a dangling link still exists here.
  return lstat(linux_path.c_str(), &st) == 0;
}

std::vector<std::string> ListInOrder(const std::string& linux_path) {
  std::vector<std::string> names;
  DIR* dir = opendir(linux_path.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

}  // namespace quorvel::test
