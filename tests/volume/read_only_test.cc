// Read-only volumes: a volume whose medium or store cannot be written
// mounts for reading; everything that reads works, every change gives
// ERROR_WRITE_PROTECT and touches nothing, and readers do not exclude each
// other.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "files/deletion.h"
#include "files/file_handle.h"
#include "files/names.h"
#include "quorvel/extension.h"
#include "find/find_handle.h"
#include "support/temp_dir.h"
#include "volume/folders.h"
#include "volume/info.h"
#include "volume/mapped_drives.h"
#include "volume/registry.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

// Prepares a volume while it can still be written, withdraws write access, and mounts it again to
// see that reads succeed and changes are refused. The fixture does the preparation and undoes it
// at the end; the test skips itself when the fixture gives a reason in why(). Folder creation,
// folder removal and setting times are reached through the extension table fetched here, the other
// operations by direct calls. After the refused changes the Linux side of the folder is inspected
// for traces.
const ExtensionTable& Extension() {
  const ExtensionTable* table = nullptr;
  QuorvelGetExtensionTable(&table);
  return *table;
}

// A volume with one file and one extra bit, then made unwritable: as root
// by a read-only bind mount of its folder (root writes through
// permissions), else by taking away the write permissions.
class ReadOnlyVolume {
 public:
  // The file and its extra bit must be in place before access is withdrawn. The unmount closes the
  // store, so that the test's own mount has to open it under the new restrictions.
  ReadOnlyVolume() {
    folder_ = dir_.Linux("vol");
    uint32_t volume = 0;
    EXPECT_EQ(VolumeCreate(HostPathOf(folder_).c_str(), 0), 0u);
    MakeFile(folder_ + "/docs/a.txt", "alpha");
    EXPECT_EQ(VolumeMount(HostPathOf(folder_).c_str(), 0, &volume), 0u);
    uint32_t word = 0x80;
    EXPECT_EQ(NameAttributes(volume, "docs\\a.txt", 1, &word), 0u);
    EXPECT_EQ(VolumeUnmount(volume), 0u);
    if (geteuid() == 0) {
      // Two calls are needed because Linux ignores the read-only flag when a bind mount is first
      // made; the remount applies it.
      bound_ = mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
               mount(nullptr, folder_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                     nullptr) == 0;
      if (!bound_) why_ = "a read-only bind mount failed";
    } else {
      // Directories keep their execute permission (0555), so paths through them still resolve, but
      // entries can no longer be added, renamed or removed.
      chmod((folder_ + "/$xattr").c_str(), 0444);
      chmod((folder_ + "/docs/a.txt").c_str(), 0444);
      chmod((folder_ + "/docs").c_str(), 0555);
      chmod(folder_.c_str(), 0555);
    }
  }
  // The order matters: while the read-only mount is in place, chmod through it fails. Members are
  // destroyed after this body, so dir_ is cleaned up once the write permissions are back.
  ~ReadOnlyVolume() {
    if (bound_) umount2(folder_.c_str(), MNT_DETACH);
    chmod(folder_.c_str(), 0755);
    chmod((folder_ + "/docs").c_str(), 0755);
  }
  const std::string& why() const { return why_; }
  std::string host() const { return HostPathOf(folder_); }
  std::string Linux(const std::string& relative) const { return folder_ + "/" + relative; }

 private:
  TempDir dir_;
  std::string folder_;
  std::string why_;
  bool bound_ = false;
};

TEST(ReadOnlyVolumes, ReadsWorkAndEveryChangeIsRefused) {
  ReadOnlyVolume fixture;
  if (!fixture.why().empty()) GTEST_SKIP() << fixture.why();
  uint32_t volume = 0;
  ASSERT_EQ(VolumeMount(fixture.host().c_str(), 0, &volume), 0u);

  VolumeInfo info{};
  // The query refuses a record whose size field is too small, so it is set first.
  info.size = sizeof info;
  ASSERT_EQ(VolumeQueryInfo(volume, &info), 0u);
  // This field is 0 for a writable volume and carries the read-only flag here.
  EXPECT_EQ(info.reserved1, QUORVEL_VOLUME_READ_ONLY);

  // What reads works.
  uint32_t file = 0;
  uint32_t taken = 0;
  // Opens an existing file for reading, in upper case although it was created in lower case.
  ASSERT_EQ(FileOpen(volume, "DOCS\\A.TXT", 0, 0x01, 0, &file, &taken), 0u);
  char buffer[8] = {};
  uint32_t done = 0;
  EXPECT_EQ(FileRead(file, buffer, sizeof buffer, &done), 0u);
  // The buffer has 8 bytes and the file 5, so the string is built from the count returned, not
  // from the buffer's size.
  EXPECT_EQ(std::string(buffer, done), "alpha");
  EXPECT_EQ(FileClose(file), 0u);
  uint32_t word = 0;
  // The third argument chooses between reading (0) and setting (1). The bit set before the volume
  // became read-only must still be there.
  EXPECT_EQ(NameAttributes(volume, "docs\\a.txt", 0, &word), 0u);
  EXPECT_EQ(word & 0x80, 0x80u);
  EntryInfo entry{};
  uint32_t find = 0;
  // The search asks for the extra bit 0x80 and reaches into subfolders, so the name comes back
  // relative to the volume's root.
  ASSERT_EQ(FindFirst(volume, "*.*", 0x80, &entry, &find), 0u);
  EXPECT_STREQ(entry.name, "docs\\a.txt");
  EXPECT_EQ(FindClose(find), 0u);

  // Readers do not exclude each other: another process mounts it too.
  pid_t child = fork();
  if (child == 0) {
    uint32_t other = 0;
    // _exit leaves without running destructors. A normal return would run the fixture's destructor
    // in the child and take the mount or the permissions away from under the parent.
    _exit(VolumeMount(fixture.host().c_str(), 0, &other) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Asking for write access is not the only ground for refusal. The first open asks for it with
  // mode 2, but the second and third use mode 0, like the successful read above, and are refused
  // for their actions 0x12 and 0x11.
  const std::function<uint32_t()> changes[] = {
      [&] { return FileOpen(volume, "docs\\a.txt", 2, 0x01, 0, &file, &taken); },
      [&] { return FileOpen(volume, "docs\\a.txt", 0, 0x12, 0, &file, &taken); },
      [&] { return FileOpen(volume, "new.txt", 0, 0x11, 0, &file, &taken); },
      [&] { return FileOpen(volume, "new.txt", 2, 0x10, 0, &file, &taken); },
      [&] { return NameRename(volume, "docs\\a.txt", "b.txt"); },
      [&] { return NameDelete(volume, "docs\\a.txt"); },
      [&] {
        uint32_t set = 0x01;
        return NameAttributes(volume, "docs\\a.txt", 1, &set);
      },
      [&] { return Extension().FolderCreate(volume, "new"); },
      [&] { return Extension().FolderRemove(volume, "docs"); },
      [&] {
        // Opening for reading is allowed, so only the result of setting the times is returned. The
        // handle is closed first, so no file stays open at the unmount.
        uint32_t opened = 0;
        EXPECT_EQ(FileOpen(volume, "docs\\a.txt", 0, 0x01, 0, &opened, &taken), 0u);
        uint32_t result = Extension().FileSetTimes(opened, 126227808000000000u, 0);
        FileClose(opened);
        return result;
      },
  };
  // The calls run in order on one mount, so a refusal must also leave the volume usable for the
  // next one.
  for (const auto& change : changes) EXPECT_EQ(change(), ERROR_WRITE_PROTECT);
  EXPECT_EQ(ReadFile(fixture.Linux("docs/a.txt")), "alpha");
  EXPECT_FALSE(Exists(fixture.Linux("new.txt")));
  EXPECT_FALSE(Exists(fixture.Linux("new")));
  // Deleting must be refused before the folder for deleted files is created.
  EXPECT_FALSE(Exists(fixture.Linux("DELETED")));
  // Has to come before the fixture's destructor, which detaches the mount or restores the
  // permissions.
  EXPECT_EQ(VolumeUnmount(volume), 0u);
}

}  // namespace
}  // namespace quorvel::test
