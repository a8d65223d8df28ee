// A fresh temporary folder for one test, removed afterwards, with its Linux
// path and its host path (on drive Z:, which maps to "/").
#ifndef QUORVEL_TESTS_SUPPORT_TEMP_DIR_H
#define QUORVEL_TESTS_SUPPORT_TEMP_DIR_H

#include <string>
#include <vector>

namespace quorvel::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // "/tmp/quorvel-test-XXXXXX"
  const std::string& linux_path() const { return linux_; }
  // "Z:\tmp\quorvel-test-XXXXXX"
  const std::string& host_path() const { return host_; }

  // Host and Linux paths of a name below the folder; "/" or "\" in relative
  // both separate.
  std::string Host(const std::string& relative) const;
  std::string Linux(const std::string& relative) const;

 private:
  std::string linux_;
  std::string host_;
};

// Linux <-> host path for drive Z: ("/"), without touching the library.
std::string HostPathOf(const std::string& linux_path);

// Adds entries ("Y=/tmp/x;D=/tmp/y") to QUORVEL_DRIVES, after any mapping
// already in the environment. The library reads the variable once, at its
// first use, so a test program calls this from a static initialiser.
void MapTestDrives(const std::string& entries);

// Small file helpers working directly on Linux paths, for setting up and
// checking fixtures.
void WriteFile(const std::string& linux_path, const std::string& content);
// WriteFile, after creating the directories above the file.
void MakeFile(const std::string& linux_path, const std::string& content);
std::string ReadFile(const std::string& linux_path);
bool Exists(const std::string& linux_path);

// A directory's names in the order readdir gives them, "." and ".." left
// out; none when it cannot be opened.
std::vector<std::string> ListInOrder(const std::string& linux_path);

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_SUPPORT_TEMP_DIR_H
