// OS calls per operation, counted by the host layer's own table (the one
// that failure injection uses, so the counts are exact and the same on every
// run), for every operation of an end-to-end scenario: a volume created and
// mounted, a file created in a missing folder, written, read, described,
// marked, found, renamed, deleted, and the volume unmounted and destroyed.
// Not a timing: one pass, printed as "CALLS" lines for scripts/bench.sh.
#include <fcntl.h>
#include <unistd.h>

#include <initializer_list>

#include "bench_support.h"
#include "host/faults.h"
#include "store/store_file.h"

namespace quorvel::bench {
namespace {

// The entries of the table (host/os_calls.cc), for the breakdown.
constexpr const char* kEntries[] = {
    "open",      "close",     "pread",         "pwrite",            "fstat",
    "fstatat",   "statx",     "ftruncate",     "fchmod",            "fchmodat",
    "fgetxattr", "fsetxattr", "lgetxattr",     "lsetxattr",         "mkdirat",
    "unlinkat",  "renameat2", "fdopendir",     "readdir",           "closedir",
    "statvfs",   "fcntl",     "getcwd",        "fstatfs",           "inotify_init1",
    "inotify_add_watch",      "inotify_rm_watch", "read",           "malloc",
    "mutex",     "openat",    "openat2",       "getxattr",          "setxattr",
    "getxattrat", "linkat",   "futimens",      "faccessat"};

// The store's own calls in an operation that looks a name up in it: the
// check of the file (fstat), the record reads that reach the file (pread),
// and the record cache's first allocation (malloc). The limits of such
// operations hold what is left, the host's part.
const std::initializer_list<const char*> kStoreCalls = {"pread", "fstat", "malloc"};

// Prints the calls made since the last reset as one line, with the limit
// the operation is held to, if any, over its calls but those of except.
// per divides the counts among the files of a run of calls, and uncounted
// calls of every kind are left out of what is held to the limit.
void Report(const std::string& operation, uint32_t result, const char* limit = nullptr,
            std::initializer_list<const char*> except = {}, double per = 1,
            double uncounted = 0) {
  if (result != 0 && result != ERROR_NO_MORE_FILES) {
    Fail(operation + " failed with " + QuorvelErrorName(result));
  }
  std::string breakdown;
  for (const char* entry : kEntries) {
    if (uint64_t n = HostCallCount(entry)) {
      char part[64];
      std::snprintf(part, sizeof part, "%s%s %g", breakdown.empty() ? "" : ", ", entry, n / per);
      breakdown += part;
    }
  }
  const double all = HostCallCount("*") / per;
  double held = all - uncounted / per;
  for (const char* entry : except) held -= HostCallCount(entry) / per;
  std::string verdict = "-";
  std::string target = "-";
  if (limit != nullptr) {
    target = limit;
    for (const char* entry : except) {
      target += std::string(entry == *except.begin() ? " + " : ", ") + entry;
    }
    const double bound = atof(limit + 3);
    verdict = (limit[0] == '=' ? held == bound : held <= bound) ? "met" : "MISSED";
  }
  std::printf("CALLS\t%s\t%g\t%s\t%s\t%s\n", operation.c_str(), all,
              breakdown.empty() ? "none" : breakdown.c_str(), target.c_str(), verdict.c_str());
  HostCallCountReset();
  StoreAccessCountReset();
}

// An operation's name with the store records it read, and how many of those
// reads reached the file, since the last report.
std::string WithRecordReads(const std::string& operation) {
  return operation + " (" + std::to_string(StoreAccessCount().reads) + " record reads, " +
         std::to_string(HostCallCount("pread")) + " from the file)";
}

}  // namespace
}  // namespace quorvel::bench

int main() {
  using namespace quorvel;
  using namespace quorvel::bench;
  const FunctionTable& t = Table();
  Scratch scratch;
  const std::string folder = HostPath(scratch.path() + "/scenario");
  uint32_t volume = 0, file = 0, find = 0, taken = 0, done = 0, value = 0;
  std::vector<char> block(4096, 'x');
  EntryInfo info;
  VolumeInfo volumeInfo;
  volumeInfo.size = sizeof volumeInfo;

  HostCallCountReset();
  Report("VolumeCreate", t.VolumeCreate(folder.c_str(), 0));
  // Ten files to list, made directly.
  for (int i = 0; i < 10; ++i) {
    const std::string path = scratch.path() + "/scenario/list/f" + std::to_string(i) + ".txt";
    std::filesystem::create_directories(scratch.path() + "/scenario/list");
    close(open(path.c_str(), O_CREAT | O_WRONLY, 0644));
  }
  HostCallCountReset();
  Report("VolumeMount", t.VolumeMount(folder.c_str(), 0, &volume));
  Report("FileOpen docs\\a.txt, create (0x11), docs missing",
         t.FileOpen(volume, "docs\\a.txt", OPEN_ACCESS_READWRITE, 0x11, 0, &file, &taken));
  Report("FileWrite 4 KiB", t.FileWrite(file, block.data(), 4096, &done), "== 1");
  Report("FileSeek", t.FileSeek(file, 0, FILE_BEGIN));
  Report("FileGetPosition", t.FileGetPosition(file, &value));
  Report("FileRead 4 KiB", t.FileRead(file, block.data(), 4096, &done), "== 1");
  Report("FileGetSize", t.FileGetSize(file, &value));
  Report("FileQueryInfo", t.FileQueryInfo(file, &info));
  Report("FileClose", t.FileClose(file));
  Report("FileOpen docs\\a.txt, exact name, read",
         t.FileOpen(volume, "docs\\a.txt", OPEN_ACCESS_READONLY, ACTION_OPENEXISTING, 0, &file,
                    &taken),
         "<= 3");
  Report("FileClose", t.FileClose(file));
  Report("FileOpen DOCS\\A.TXT, other case, read",
         t.FileOpen(volume, "DOCS\\A.TXT", OPEN_ACCESS_READONLY, ACTION_OPENEXISTING, 0, &file,
                    &taken));
  Report("FileClose", t.FileClose(file));
  value = 0;
  uint32_t result = t.NameAttributes(volume, "docs\\a.txt", 0, &value);
  Report(WithRecordReads("NameAttributes get, no record"), result, "<= 2", kStoreCalls);
  value = 0x20 | QUORVEL_ATTRIBUTE_EXTRA;
  result = t.NameAttributes(volume, "docs\\a.txt", 1, &value);
  Report(WithRecordReads("NameAttributes set 0xA0 (archive, extra bit), new record"), result);
  result = t.NameAttributes(volume, "docs\\a.txt", 0, &value);
  Report(WithRecordReads("NameAttributes get, with record"), result, "<= 2", kStoreCalls);
  Report("NameQueryInfo", t.NameQueryInfo(volume, "docs\\a.txt", &info));
  Report("FindFirst list\\*.*", t.FindFirst(volume, "list\\*.*", 0, &info, &find));
  result = 0;
  for (int i = 1; i < 10; ++i) result |= t.FindNext(find);
  // The listing also holds "." and "..": two readdir calls that deliver
  // nothing, which the host search passes over.
  Report("FindNext, per delivered file (9 files, '.' and '..' not held)", result, "<= 3", {}, 9,
         2);
  Report("FindNext, at the end", t.FindNext(find));
  Report("FindClose", t.FindClose(find));
  Report("FindFirst *.* with 0x80", t.FindFirst(volume, "*.*", QUORVEL_ATTRIBUTE_EXTRA, &info, &find));
  Report("FindNext with 0x80, to the end", t.FindNext(find));
  Report("FindClose", t.FindClose(find));
  Report("NameRename docs\\a.txt to docs\\b.txt", t.NameRename(volume, "docs\\a.txt", "docs\\b.txt"));
  Report("NameDelete docs\\b.txt", t.NameDelete(volume, "docs\\b.txt"));
  Report("PathNoop", t.PathNoop(volume, "docs", 0, 0));
  Report("StubUnsupported", t.StubUnsupported(0, 0, 0, &value) == ERROR_INVALID_FUNCTION ? 0 : 1);
  Report("StubZero", t.StubZero(0, &value));
  Report("StubOk", t.StubOk(0));
  Report("VolumeQueryInfo", t.VolumeQueryInfo(volume, &volumeInfo));
  Report("VolumeUnmount", t.VolumeUnmount(volume));
  Report("VolumeDestroy", t.VolumeDestroy(folder.c_str()));
  return 0;
}
