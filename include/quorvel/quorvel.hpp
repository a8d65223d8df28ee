// The C++20 API of Quorvel: owning, move-only types over the 24 operations,
// the same on both roads (in process, and through a device server).
//
//   quorvel::Device road = quorvel::Device::inProcess();   // or Device::connect()
//   quorvel::Result<quorvel::Volume> volume = road.mount("Z:\\srv\\vol");
//   if (!volume) return volume.error();                   // a std::error_code
//   for (const quorvel::Entry& e : volume->find("*.*", quorvel::Attributes::hidden))
//     std::cout << e.path() << '\n';
//
// Errors are std::error_code values in the quorvel category
// (quorvel::category()), whose value is the operation's Win32 error number;
// they compare equal to the nearest std::errc condition
// (ERROR_FILE_NOT_FOUND == std::errc::no_such_file_or_directory). Nothing
// here throws except Result::value() on an error, and allocation failure.
//
// Ownership: a Volume unmounts in its destructor, a File and a Search close in
// theirs; close() does the same early and returns its error. A closed object
// answers ERROR_INVALID_HANDLE; a default-made or moved-from one may only be
// closed, assigned to or destroyed. Close a volume's files and searches
// before the volume: each object owns its own handle only, and nothing closes
// a volume's files for it. Each object keeps its road alive.
//
// Thread safety: distinct objects may be used from any threads at once; one
// object from several threads needs the caller's own lock (the operations are
// safe, but a File's position and a Search's current entry are shared state).
#ifndef QUORVEL_QUORVEL_HPP
#define QUORVEL_QUORVEL_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorvel/client.hpp"
#include "quorvel/quorvel.h"

// The API lives in an inline namespace: its names are quorvel::Volume and so
// on in source, and its symbols are apart from the library's own.
namespace quorvel {
inline namespace v1 {

// ---- Errors ---------------------------------------------------------------

// The error numbers of quorvel.h by name.
enum class Errc : uint32_t {
  success = ERROR_SUCCESS,
  invalid_function = ERROR_INVALID_FUNCTION,
  file_not_found = ERROR_FILE_NOT_FOUND,
  path_not_found = ERROR_PATH_NOT_FOUND,
  too_many_open_files = ERROR_TOO_MANY_OPEN_FILES,
  access_denied = ERROR_ACCESS_DENIED,
  invalid_handle = ERROR_INVALID_HANDLE,
  not_enough_memory = ERROR_NOT_ENOUGH_MEMORY,
  invalid_access = ERROR_INVALID_ACCESS,
  not_same_device = ERROR_NOT_SAME_DEVICE,
  no_more_files = ERROR_NO_MORE_FILES,
  write_protect = ERROR_WRITE_PROTECT,
  bad_length = ERROR_BAD_LENGTH,
  gen_failure = ERROR_GEN_FAILURE,
  sharing_violation = ERROR_SHARING_VIOLATION,
  handle_eof = ERROR_HANDLE_EOF,
  not_supported = ERROR_NOT_SUPPORTED,
  file_exists = ERROR_FILE_EXISTS,
  invalid_parameter = ERROR_INVALID_PARAMETER,
  disk_full = ERROR_DISK_FULL,
  dir_not_empty = ERROR_DIR_NOT_EMPTY,
  already_exists = ERROR_ALREADY_EXISTS,
  filename_exced_range = ERROR_FILENAME_EXCED_RANGE,
  noaccess = ERROR_NOACCESS,
  file_corrupt = ERROR_FILE_CORRUPT,
};

}  // namespace v1
}  // namespace quorvel

template <>
struct std::is_error_code_enum<quorvel::v1::Errc> : std::true_type {};

namespace quorvel {
inline namespace v1 {

// The "quorvel" category: message() is QuorvelErrorMessage, and each number
// maps to the nearest std::errc. One instance for the whole process.
QUORVEL_API const std::error_category& category() noexcept;

inline std::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), category()};
}
// An operation's result as an error code (0 is no error).
inline std::error_code toError(uint32_t error) noexcept {
  return {static_cast<int>(error), category()};
}
// "ERROR_FILE_NOT_FOUND" for a quorvel error; "ERROR_UNKNOWN" for any other.
inline const char* errorName(const std::error_code& error) noexcept {
  return error.category() == category() ? QuorvelErrorName(static_cast<uint32_t>(error.value()))
                                        : QuorvelErrorName(0xFFFFFFFFu);
}

// A value or the error that kept it from being made.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(std::error_code error) : error_(error) {}
  Result(Errc error) : error_(make_error_code(error)) {}

  bool ok() const noexcept { return !error_; }
  explicit operator bool() const noexcept { return ok(); }
  const std::error_code& error() const noexcept { return error_; }

  // Unchecked access: only after ok().
  T& operator*() & noexcept { return value_; }
  const T& operator*() const& noexcept { return value_; }
  T&& operator*() && noexcept { return std::move(value_); }
  T* operator->() noexcept { return &value_; }
  const T* operator->() const noexcept { return &value_; }

  // Checked access: throws std::system_error on an error.
  T& value() & { return Check(), value_; }
  T&& value() && { return Check(), std::move(value_); }
  T valueOr(T other) const& { return ok() ? value_ : std::move(other); }

 private:
  void Check() const {
    if (error_) throw std::system_error(error_);
  }
  T value_{};
  std::error_code error_;
};

// ---- Named options ----------------------------------------------------------

// Flag operators for the enums that are bit sets.
#define QUORVEL_FLAGS(E)                                                                    \
  constexpr E operator|(E a, E b) noexcept {                                                \
    return static_cast<E>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));             \
  }                                                                                         \
  constexpr E operator&(E a, E b) noexcept {                                                \
    return static_cast<E>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));             \
  }                                                                                         \
  constexpr E operator~(E a) noexcept { return static_cast<E>(~static_cast<uint32_t>(a)); } \
  constexpr E& operator|=(E& a, E b) noexcept { return a = a | b; }                         \
  constexpr E& operator&=(E& a, E b) noexcept { return a = a & b; }                         \
  constexpr bool any(E a) noexcept { return static_cast<uint32_t>(a) != 0; }

// DOS attributes, and the extra bit that the attribute store keeps (a mark
// for the application's own use). As search attributes: hidden and system
// add those files to what is found (read-only and archive files are always
// found), and extra keeps only the marked files.
enum class Attributes : uint32_t {
  none = 0,
  readOnly = FILE_ATTRIBUTE_READONLY,
  hidden = FILE_ATTRIBUTE_HIDDEN,
  system = FILE_ATTRIBUTE_SYSTEM,
  directory = FILE_ATTRIBUTE_DIRECTORY,
  archive = FILE_ATTRIBUTE_ARCHIVE,
  extra = QUORVEL_ATTRIBUTE_EXTRA,
};
QUORVEL_FLAGS(Attributes)

// What an open may do with the file.
enum class Access : uint32_t {
  read = OPEN_ACCESS_READONLY,
  write = OPEN_ACCESS_WRITEONLY,
  readWrite = OPEN_ACCESS_READWRITE,
};

// DOS sharing modes, bits 0x70 of the open mode. They travel to the host
// unchanged; the Linux host does not hold other openers to them (a volume's
// store file is the one file it keeps to itself: ERROR_SHARING_VIOLATION).
enum class Share : uint32_t {
  compatibility = 0x00,
  denyAll = 0x10,
  denyWrite = 0x20,
  denyRead = 0x30,
  denyNone = 0x40,
};

// everyWrite: each write reaches the disk before it returns.
enum class Commit : uint32_t { none = 0, everyWrite = OPEN_FLAGS_COMMIT };

// What an open does with an existing and with a missing file. Without
// createNew a missing file fails (ERROR_FILE_NOT_FOUND); without
// openExisting or replaceExisting an existing one fails (ERROR_FILE_EXISTS).
enum class Action : uint32_t {
  openExisting = ACTION_OPENEXISTING,
  replaceExisting = ACTION_REPLACEEXISTING,  // truncates it to 0 bytes
  createNew = ACTION_CREATENEW,
  openOrCreate = ACTION_CREATENEW | ACTION_OPENEXISTING,
  replaceOrCreate = ACTION_CREATENEW | ACTION_REPLACEEXISTING,
};
QUORVEL_FLAGS(Action)

// What an open did: 1 opened (also a file it created), 3 replaced.
enum class ActionTaken : uint32_t { none = 0, opened = 1, replaced = 3 };

enum class Seek : uint32_t { begin = FILE_BEGIN, current = FILE_CURRENT, end = FILE_END };

// The op argument of NameAttributes.
enum class AttributeOp : uint32_t { read = 0, set = 1 };

#undef QUORVEL_FLAGS

// How to open a file, with designated initialisers:
//   volume.open("LOG.TXT", {.access = Access::write, .action = Action::replaceOrCreate})
struct OpenOptions {
  Access access = Access::read;
  Share share = Share::compatibility;
  Commit commit = Commit::none;
  Action action = Action::openExisting;
  Attributes attributes = Attributes::none;  // those a created file gets

  constexpr uint32_t mode() const noexcept {
    return static_cast<uint32_t>(access) | static_cast<uint32_t>(share) |
           static_cast<uint32_t>(commit);
  }
};

// ---- Records ------------------------------------------------------------------

// One file as a search or a query describes it. path() is its
// volume-relative path; the view lives as long as this Entry.
struct Entry {
  EntryInfo info{};

  std::string_view path() const noexcept {
    return {info.name, ::strnlen(info.name, sizeof info.name)};
  }
  Attributes attributes() const noexcept { return static_cast<Attributes>(info.attributes); }
  bool is(Attributes a) const noexcept { return any(attributes() & a); }
  bool isDirectory() const noexcept { return is(Attributes::directory); }
  uint32_t size() const noexcept { return info.size; }
  // FILETIMEs: 100 ns units since 1601-01-01 UTC.
  uint64_t lastWriteTime() const noexcept { return info.lastWriteTime; }
  uint64_t lastAccessTime() const noexcept { return info.lastAccessTime; }
  uint64_t creationTime() const noexcept { return info.creationTime; }
};

// A mounted volume's figures (VolumeQueryInfo).
struct VolumeFigures {
  std::string root;  // host path of the folder
  uint32_t mounts = 0;
  bool readOnly = false;
  uint32_t totalKb = 0;
  uint32_t freeKb = 0;
  uint32_t deletedKb = 0;  // held by the recycle folder DELETED
  uint32_t version = 0;    // of the VolumeInfo record the operation filled (1)
};

// Compares two names as volumes do: byte by byte with the letters a to z
// taken as A to Z. Less than, equal to or greater than 0.
inline int compareNames(std::string_view a, std::string_view b) noexcept {
  auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : int{c}; };
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int d = upper(static_cast<unsigned char>(a[i])) - upper(static_cast<unsigned char>(b[i]));
    if (d != 0) return d;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// True for the volume paths that NameDelete erases instead of moving: those
// beginning with the recycle folder, "DELETED\" in any letter case.
inline bool inRecycle(std::string_view path) noexcept {
  constexpr std::string_view kFolder = "DELETED\\";
  return path.size() >= kFolder.size() &&
         compareNames(path.substr(0, kFolder.size()), kFolder) == 0;
}

// Host paths: "Z:\srv\vol" for the Linux "/srv/vol" under the drive map
// (QUORVEL_DRIVES; Z: is "/" by default), and back.
inline Result<std::string> hostPath(const std::string& linuxPath) {
  char out[260];
  const uint32_t error = QuorvelHostPathFromLinux(linuxPath.c_str(), out, sizeof out);
  if (error != 0) return toError(error);
  return std::string(out);
}
inline Result<std::string> linuxPath(const std::string& hostPath) {
  std::vector<char> out(4096);
  const uint32_t error =
      QuorvelLinuxPathFromHost(hostPath.c_str(), out.data(), static_cast<uint32_t>(out.size()));
  if (error != 0) return toError(error);
  return std::string(out.data());
}

// ---- The store check ---------------------------------------------------------

// What checkStore found in a volume's attribute store ("$XATTR").
enum class StoreStatus { clean, damaged, unreadable };
struct StoreReport {
  struct Finding {
    uint32_t record = 0;   // the record it is about
    bool warning = false;  // false: an error, the store is damaged
    std::string text;
  };
  StoreStatus status = StoreStatus::unreadable;
  std::error_code error;          // why it could not be read (unreadable)
  uint32_t records = 0;           // whole records, the header included
  uint32_t treeRecords = 0;       // reached from the root
  uint32_t freeRecords = 0;       // on the free list
  uint32_t unusedRecords = 0;     // neither (a warning; an error if one holds a name)
  bool partialRecord = false;     // the file ends inside a record (a warning)
  std::vector<Finding> findings;  // in the order found
  std::string text;               // a summary line, then a line per finding
  // Of repairStore: the records it gave back to the free list, in that order,
  // with the name and value each held ("" when none: only a record cut off
  // from the tree holds one); and whether it refused for other damage.
  struct Freed {
    uint32_t record = 0;
    std::string name;
    uint32_t value = 0;
  };
  std::vector<Freed> freed;
  bool refused = false;
};

// Reads the whole store of the volume folder hostFolder (a host path) without
// writing anything, and tells whether its tree and free
// list are whole: links outside the file, records reached twice, names out
// of order or equal, wrong parent fields, a record both in the tree and
// free, a name without its NUL, a file shorter than its header, a record
// out of use that holds a name (cut off from the tree). Returns no
// error when the file was read through (report.status is then clean or
// damaged); otherwise the open's error, ERROR_NOT_ENOUGH_MEMORY, or
// ERROR_FILENAME_EXCED_RANGE, also in report.error with status unreadable.
// A volume this process has mounted gives ERROR_SHARING_VIOLATION; one that
// another process is changing may be seen half way. Thread-safe.
QUORVEL_API std::error_code checkStore(const std::string& hostFolder, StoreReport& report);

// Mounts the volume folder hostFolder in this process, which must be its only
// holder, and gives every record out of use (cut off from the tree, named or
// not) back to the free list; records in the tree are never written, and a
// partial record at the end stays. Then checks again: report is that check,
// with report.freed what was given back and report.text the lines of each
// record freed before the check's. A store with damage besides records out
// of use is left untouched: report.refused, and report is the check that
// found it. Returns no error when the repair went through or was refused;
// ERROR_SHARING_VIOLATION when the volume is mounted elsewhere, in this
// process or another; ERROR_WRITE_PROTECT when there was something to free
// but the store cannot be written; otherwise checkStore's errors, or a
// write's (report.freed then says what was given back before it, and report
// is the check after).
QUORVEL_API std::error_code repairStore(const std::string& hostFolder, StoreReport& report);

// ---- Owning types ---------------------------------------------------------------

namespace detail {
using Road = std::shared_ptr<Client>;

// A query's entry; the empty search of a missing name as file_not_found.
inline Result<Entry> Found(uint32_t error, const Entry& entry) {
  if (error == ERROR_NO_MORE_FILES) error = ERROR_FILE_NOT_FOUND;
  if (error != 0) return toError(error);
  return entry;
}

// Holds one handle of a road and gives it back exactly once.
class Owned {
 public:
  Owned() = default;
  Owned(Road road, uint32_t handle) : road_(std::move(road)), handle_(handle) {}
  Owned(Owned&& other) noexcept
      : road_(std::move(other.road_)), handle_(std::exchange(other.handle_, 0)) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  uint32_t handle() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != 0; }
  Client& client() const noexcept { return *road_; }
  const Road& road() const noexcept { return road_; }
  // Forgets the handle without giving it back; the caller now owns it.
  uint32_t release() noexcept { return std::exchange(handle_, 0); }

 protected:
  ~Owned() = default;
  // The handle of other, whose own has been given back by the caller.
  void TakeFrom(Owned& other) noexcept {
    road_ = std::move(other.road_);
    handle_ = std::exchange(other.handle_, 0);
  }
  Road road_;
  uint32_t handle_ = 0;
};
}  // namespace detail

// An open file. read() and write() move any amount, in as many calls as the
// road needs, from and at the current position, which they advance.
class File : public detail::Owned {
 public:
  File() = default;
  File(detail::Road road, uint32_t handle, ActionTaken taken)
      : Owned(std::move(road), handle), taken_(taken) {}
  File(File&&) noexcept = default;
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      close();
      TakeFrom(other);
      taken_ = other.taken_;
    }
    return *this;
  }
  ~File() { close(); }

  // FileClose; closing a closed File does nothing and gives no error.
  std::error_code close() noexcept {
    if (handle_ == 0) return {};
    return toError(road_->FileClose(std::exchange(handle_, 0)));
  }
  ActionTaken actionTaken() const noexcept { return taken_; }

  // The count read; fewer than asked at the end of the file.
  Result<size_t> read(std::span<std::byte> into) {
    return Transfer(into.size(), [&](size_t at, uint32_t n, uint32_t& done) {
      return road_->FileRead(handle_, into.data() + at, n, done);
    });
  }
  Result<size_t> write(std::span<const std::byte> from) {
    return Transfer(from.size(), [&](size_t at, uint32_t n, uint32_t& done) {
      return road_->FileWrite(handle_, from.data() + at, n, done);
    });
  }
  Result<size_t> write(std::string_view text) { return write(std::as_bytes(std::span(text))); }
  // The rest of the file from the current position.
  Result<std::vector<std::byte>> readAll() {
    std::vector<std::byte> data;
    std::byte chunk[65536];
    for (;;) {
      Result<size_t> got = read(chunk);
      if (!got) return got.error();
      data.insert(data.end(), chunk, chunk + *got);
      if (*got < sizeof chunk) return data;
    }
  }

  std::error_code seek(int32_t offset, Seek from = Seek::begin) noexcept {
    return toError(road_->FileSeek(handle_, offset, static_cast<uint32_t>(from)));
  }
  Result<uint32_t> position() {
    uint32_t at = 0;
    const uint32_t error = road_->FileGetPosition(handle_, at);
    return Value(error, at);
  }
  // FileSetSize: cuts or extends the file (needs write access).
  std::error_code setSize(uint32_t size) noexcept {
    return toError(road_->FileSetSize(handle_, size));
  }
  // FileSetTimes: FILETIME values, 0 leaves that time as it is.
  std::error_code setTimes(uint64_t lastWrite, uint64_t lastAccess = 0) noexcept {
    return toError(road_->FileSetTimes(handle_, lastWrite, lastAccess));
  }
  // The size now: FileGetSize in process; on a device, which refuses that
  // slot, the size that FileQueryInfo finds under the name it was opened by.
  Result<uint32_t> size() {
    if (road_->IsDevice()) {
      Result<Entry> entry = info();
      if (!entry) return entry.error();
      return entry->size();
    }
    uint32_t bytes = 0;
    const uint32_t error = road_->FileGetSize(handle_, bytes);
    return Value(error, bytes);
  }
  // FileQueryInfo: the entry of the name it was opened by (as
  // Volume::query).
  Result<Entry> info() {
    Entry entry;
    return detail::Found(road_->FileQueryInfo(handle_, entry.info), entry);
  }

 private:
  template <class T>
  static Result<T> Value(uint32_t error, T value) {
    if (error != 0) return toError(error);
    return value;
  }
  template <class Step>
  Result<size_t> Transfer(size_t count, Step step) {
    const uint32_t most = road_->MaxTransfer();
    size_t total = 0;
    while (total < count) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(count - total, most));
      uint32_t done = 0;
      const uint32_t error = step(total, n, done);
      total += done;
      if (error != 0) return toError(error);
      if (done < n) break;
    }
    return total;
  }
  ActionTaken taken_ = ActionTaken::none;
};

// A search, and a range over its entries: FindFirst gives the first one,
// each step FindNext, into the one Entry the range hands out (copy it to keep
// it past a step). A search that finds nothing is an empty range without an
// error; ERROR_NO_MORE_FILES ends it; any other failure, such as a
// subdirectory too deep to name, ends it too and is kept in error(). Iterate
// once.
class Search : public detail::Owned {
 public:
  Search() = default;
  Search(detail::Road road, uint32_t handle, const Entry& first, std::error_code error)
      : Owned(std::move(road), handle),
        entry_(first),
        error_(error),
        more_(handle != 0 && !error) {}
  Search(Search&& other) noexcept
      : Owned(std::move(other)),
        entry_(other.entry_),
        error_(other.error_),
        more_(std::exchange(other.more_, false)) {}
  Search& operator=(Search&& other) noexcept {
    if (this != &other) {
      close();
      TakeFrom(other);
      entry_ = other.entry_;
      error_ = other.error_;
      more_ = std::exchange(other.more_, false);
    }
    return *this;
  }
  ~Search() { close(); }

  // FindClose.
  std::error_code close() noexcept {
    more_ = false;
    if (handle_ == 0) return {};
    return toError(road_->FindClose(std::exchange(handle_, 0)));
  }
  const std::error_code& error() const noexcept { return error_; }

  // The entry at hand, and a step to the next one (false at the end).
  bool more() const noexcept { return more_; }
  const Entry& entry() const noexcept { return entry_; }
  bool next() {
    if (!more_) return false;
    const uint32_t error = road_->FindNext(handle_, entry_.info);
    if (error != 0) {
      more_ = false;
      if (error != ERROR_NO_MORE_FILES) error_ = toError(error);
    }
    return more_;
  }

  class iterator {
   public:
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(Search* search) : search_(search) {}
    const Entry& operator*() const noexcept { return search_->entry(); }
    const Entry* operator->() const noexcept { return &search_->entry(); }
    iterator& operator++() {
      search_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const noexcept { return !search_->more(); }

   private:
    Search* search_ = nullptr;
  };
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  Entry entry_;
  std::error_code error_;
  bool more_ = false;
};

// A mounted volume. Paths are volume-relative ("DOCS\\A.TXT"; "/" works as
// a separator too), at most 259 bytes.
class Volume : public detail::Owned {
 public:
  Volume() = default;
  Volume(detail::Road road, uint32_t handle) : Owned(std::move(road), handle) {}
  Volume(Volume&&) noexcept = default;
  Volume& operator=(Volume&& other) noexcept {
    if (this != &other) {
      close();
      TakeFrom(other);
    }
    return *this;
  }
  ~Volume() { close(); }

  // In process: the same as Device::inProcess().mount(hostFolder).
  static Result<Volume> mount(const std::string& hostFolder);

  // VolumeUnmount.
  std::error_code close() noexcept {
    if (handle_ == 0) return {};
    return toError(road_->VolumeUnmount(std::exchange(handle_, 0)));
  }

  Result<File> open(const std::string& path, const OpenOptions& options = {}) {
    uint32_t file = 0;
    uint32_t taken = 0;
    const uint32_t error =
        road_->FileOpen(handle_, path, options.mode(), static_cast<uint32_t>(options.action),
                        static_cast<uint32_t>(options.attributes), file, taken);
    if (error != 0) return toError(error);
    return File(road_, file, static_cast<ActionTaken>(taken));
  }
  // The files matching pattern ("*.*", "DOCS\\*.TXT"; "*" and "?" in the
  // last component) in its directory and every subdirectory whose name
  // matches too, depth first, each under its volume-relative path.
  // Directories themselves are never delivered. attributes: see Attributes.
  Search find(const std::string& pattern, Attributes attributes = Attributes::none) {
    Entry first;
    uint32_t find = 0;
    uint32_t error =
        road_->FindFirst(handle_, pattern, static_cast<uint32_t>(attributes), first.info, find);
    // Nothing found is an empty range. ERROR_FILE_NOT_FOUND is no such
    // answer: the pattern, or a folder on the way, was too long to name.
    if (error == ERROR_NO_MORE_FILES) error = 0;
    return Search(road_, find, first, toError(error));
  }
  // NameQueryInfo (hidden and system files included). No such file, which
  // the operation tells as an empty search, is Errc::file_not_found here.
  Result<Entry> query(const std::string& path) {
    Entry entry;
    return detail::Found(road_->NameQueryInfo(handle_, path, entry.info), entry);
  }
  // NameRename; the directories above to are made as needed.
  std::error_code rename(const std::string& from, const std::string& to) {
    return toError(road_->NameRename(handle_, from, to));
  }
  // NameDelete: into the recycle folder, or erased when already there.
  std::error_code remove(const std::string& path) {
    return toError(road_->NameDelete(handle_, path));
  }
  // NameAttributes: the DOS attributes with the extra bit, read or set.
  Result<Attributes> attributes(const std::string& path) {
    uint32_t word = 0;
    const uint32_t error =
        road_->NameAttributes(handle_, path, static_cast<uint32_t>(AttributeOp::read), word);
    if (error != 0) return toError(error);
    return static_cast<Attributes>(word);
  }
  std::error_code setAttributes(const std::string& path, Attributes attributes) {
    uint32_t word = static_cast<uint32_t>(attributes);
    return toError(
        road_->NameAttributes(handle_, path, static_cast<uint32_t>(AttributeOp::set), word));
  }
  // FolderCreate: the folder and every missing one on the way.
  std::error_code makeFolder(const std::string& path) {
    return toError(road_->FolderCreate(handle_, path));
  }
  // FolderRemove: an empty folder only (ERROR_DIR_NOT_EMPTY otherwise).
  std::error_code removeFolder(const std::string& path) {
    return toError(road_->FolderRemove(handle_, path));
  }
  // FolderList: one level of path ("" for the volume's folder), folders
  // included, each Entry named as stored without its folder part.
  Result<std::vector<Entry>> listFolder(const std::string& path) {
    std::vector<Entry> entries;
    uint32_t cookie = 0;
    for (;;) {
      Entry entry;
      const uint32_t error = road_->FolderList(handle_, path, cookie, entry.info);
      if (error == ERROR_NO_MORE_FILES) return entries;
      if (error != 0) return toError(error);
      entries.push_back(entry);
    }
  }
  // PathNoop: whether path resolves inside the volume.
  std::error_code checkPath(const std::string& path) {
    return toError(road_->PathNoop(handle_, path));
  }
  // VolumeQueryInfo.
  Result<VolumeFigures> figures() {
    VolumeInfo info{};
    info.size = sizeof info;
    const uint32_t error = road_->VolumeQueryInfo(handle_, info);
    if (error != 0) return toError(error);
    VolumeFigures f;
    f.root.assign(info.root, ::strnlen(info.root, sizeof info.root));
    f.mounts = info.refCount;
    f.readOnly = (info.reserved1 & QUORVEL_VOLUME_READ_ONLY) != 0;
    f.totalKb = info.totalKb;
    f.freeKb = info.freeKb;
    f.deletedKb = info.deletedKb;
    f.version = info.version;
    return f;
  }
};

// A road to the operations: this process's own library, or a device server
// (quorveld) that holds the volumes of all its user's processes. The same
// Volume, File and Search come from both. Copies share one road; it stays
// open while any Device copy or object made through it lives.
class Device {
 public:
  // The in-process road. Never fails.
  static Device inProcess() { return Device(std::shared_ptr<Client>(Client::OpenInProcess())); }
  // Connects to the server at socketPath (empty: the default socket) with a
  // shared region of memoryBytes (0: a default holding 1 MiB transfers).
  // Errors: those of QuorvelDeviceOpen (quorvel/device.h), such as
  // ERROR_FILE_NOT_FOUND when no server listens there.
  static Result<Device> connect(const std::string& socketPath = {}, uint32_t memoryBytes = 0) {
    uint32_t error = 0;
    std::unique_ptr<Client> client =
        Client::OpenDevice(socketPath.empty() ? nullptr : socketPath.c_str(), memoryBytes, &error);
    if (!client) return toError(error != 0 ? error : ERROR_GEN_FAILURE);
    return Device(std::shared_ptr<Client>(std::move(client)));
  }
  // An empty Device, good only for assigning to; its calls give
  // ERROR_INVALID_HANDLE.
  Device() = default;
  explicit operator bool() const noexcept { return road_ != nullptr; }

  bool isDevice() const noexcept { return road_ && road_->IsDevice(); }
  // The typed client underneath, for the raw handle calls.
  Client& client() const noexcept { return *road_; }

  // VolumeMount of a host folder path ("Z:\\srv\\vol").
  Result<Volume> mount(const std::string& hostFolder) const {
    if (!road_) return Errc::invalid_handle;
    uint32_t volume = 0;
    const uint32_t error = road_->VolumeMount(hostFolder, volume);
    if (error != 0) return toError(error);
    return Volume(road_, volume);
  }
  // VolumeCreate: makes the folder (and the folders above it) and writes it
  // an empty store. On a folder that is a volume already this starts its
  // store anew and every mark (the extra bit) is lost, so mount first and
  // create only a missing folder (mount gives ERROR_PATH_NOT_FOUND). A
  // mounted volume gives ERROR_SHARING_VIOLATION.
  std::error_code createVolume(const std::string& hostFolder) const {
    return road_ ? toError(road_->VolumeCreate(hostFolder)) : make_error_code(Errc::invalid_handle);
  }
  // VolumeDestroy: erases a volume folder and everything in it, or refuses
  // before anything is deleted: ERROR_FILE_NOT_FOUND for a folder without a
  // store, ERROR_SHARING_VIOLATION while it or a volume inside it is
  // mounted, ERROR_DIR_NOT_EMPTY for a name beginning with ".",
  // ERROR_ACCESS_DENIED for a drive's directory or a mount point inside.
  std::error_code destroyVolume(const std::string& hostFolder) const {
    return road_ ? toError(road_->VolumeDestroy(hostFolder))
                 : make_error_code(Errc::invalid_handle);
  }

 private:
  explicit Device(std::shared_ptr<Client> road) : road_(std::move(road)) {}
  std::shared_ptr<Client> road_;
};

inline Result<Volume> Volume::mount(const std::string& hostFolder) {
  return Device::inProcess().mount(hostFolder);
}

}  // namespace v1
}  // namespace quorvel

#endif  // QUORVEL_QUORVEL_HPP
