// The native half of the Python package: the C++ API (quorvel.hpp) bound
// with pybind11, so that both roads are the library's own code. Paths come
// in as str, bytes or os.PathLike; a search begun with a bytes pattern gives
// bytes paths, otherwise str (as os.listdir does). Errors raise the classes
// of quorvel.errors, made there from the number, its name and its message.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "quorvel/quorvel.hpp"

namespace py = pybind11;
using namespace quorvel;

namespace {

// An operation's error on its way to Python.
struct Failure {
  // Kept as a code rather than as text, since the number, name and message are worked out only
  // when the exception translator builds the Python error.
  std::error_code error;
  // Bytes in the library's form. Left empty when the failing call has no path, and the translator
  // then passes None as the filename.
  std::string path;
};

// Throws a plain struct that does not derive from std::exception, so pybind11's built-in
// translators do not know it. It becomes a Python error through the translator registered in the
// module body below.
[[noreturn]] void Raise(const std::error_code& error, const std::string& path = {}) {
  throw Failure{error, path};
}
// Turns the library's returned codes into C++ throws; a code with value zero tests false and lets
// the call go on.
void Check(const std::error_code& error, const std::string& path = {}) {
  if (error) Raise(error, path);
}
// Unwraps a result: the value is moved out, so handles such as files and volumes pass on without a
// copy, and an error is thrown with the path. The result is spent afterwards, which is why a named
// one must be handed in with std::move.
template <class T>
T Take(Result<T>&& result, const std::string& path = {}) {
  if (!result) Raise(result.error(), path);
  return std::move(*result);
}

// A path argument as the bytes the library takes.
struct PathArg {
  std::string bytes;
  // Remembers which kind the caller used, so that paths handed back can be of the same kind.
  bool isBytes = false;
};
// Goes through os.fspath first, which passes str and bytes along, asks an os.PathLike for its path
// and raises TypeError for anything else. Needs the GIL; the std::string it returns does not
// depend on any Python object, so callers may use it after releasing the GIL.
PathArg ToPath(const py::object& path) {
  py::object fs = py::module_::import("os").attr("fspath")(path);
  if (py::isinstance<py::bytes>(fs)) return {fs.cast<std::string>(), true};
  // Here fs is a str. os.fsencode uses the filesystem encoding and its error handler, the same
  // pair os.fsdecode uses in FromPath, so a name that is not valid text still makes the round
  // trip.
  py::bytes encoded = py::module_::import("os").attr("fsencode")(fs);
  return {encoded.cast<std::string>(), false};
}
// The reverse of ToPath. The view is copied into a bytes object by its length, so it needs no
// terminating zero and need not outlive the call.
py::object FromPath(std::string_view path, bool asBytes) {
  py::bytes bytes(path.data(), path.size());
  return asBytes ? py::object(bytes) : py::module_::import("os").attr("fsdecode")(bytes);
}

// An entry together with the kind of path its caller expects. The path is converted anew on each
// access, while the entry itself stays as it was when fetched.
struct PyEntry {
  Entry entry;
  bool asBytes;
  py::object path() const { return FromPath(entry.path(), asBytes); }
};

// Python iterator over a search. The search arrives already begun by PyVolume::Find, so the first
// match is present before Next is ever called.
class PySearch {
 public:
  PySearch(Search search, bool asBytes) : search_(std::move(search)), asBytes_(asBytes) {}
  PyEntry Next() {
    {
      // Only the step through the library runs without the GIL; the inner block ends before
      // anything below touches Python or throws.
      py::gil_scoped_release unlocked;
      // The first call must not advance, or the first match would be lost. With matches A and B,
      // call one returns A, call two steps to B, and call three steps past the end and stops.
      if (started_) search_.next();
      started_ = true;
    }
    if (!search_.more()) {
      // The end of the matches and a failure both show as no more entries, so the error is checked
      // first. Without this a search that broke off would look like a complete one.
      Check(search_.error());
      throw py::stop_iteration();
    }
    return {search_.entry(), asBytes_};
  }
  void Close() { Check(search_.close()); }
  bool closed() const { return !search_; }

 private:
  Search search_;
  bool asBytes_;
  // False until the first Next, which hands out the entry the search already stands on.
  bool started_ = false;
};

// An open file together with the path it was opened by, kept so that errors in later calls can
// name it.
class PyFile {
 public:
  explicit PyFile(File file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}

  // A negative size reads everything through readAll; otherwise at most size bytes are read. The
  // data gathers in a std::string because a Python bytes object must not be made while the GIL is
  // released.
  py::bytes Read(int64_t size) {
    std::string data;
    {
      py::gil_scoped_release unlocked;
      if (size < 0) {
        Result<std::vector<std::byte>> all = file_.readAll();
        if (all)
          data.assign(reinterpret_cast<const char*>(all->data()), all->size());
        else
          error_ = all.error();
      } else {
        data.resize(static_cast<size_t>(size));
        // May give fewer bytes than asked for: a request for 100 that gets 40 leaves data at 40
        // bytes after the resize, so no filler zeros reach Python.
        Result<size_t> got = file_.read(std::as_writable_bytes(std::span(data)));
        if (got)
          data.resize(*got);
        else
          error_ = got.error();
      }
    }
    // Errors are stored in error_ inside the unlocked block and raised here, once the GIL is held
    // again; whatever was gathered in data is then dropped.
    CheckLast();
    return py::bytes(data);
  }
  size_t Write(const py::buffer& from) {
    // Holds the exported buffer until the method returns, so the memory stays valid during the
    // unlocked write. It is declared outside the lambda because releasing the buffer needs the
    // GIL.
    py::buffer_info info = from.request();
    const auto* bytes = static_cast<const std::byte*>(info.ptr);
    // The size counts items, not bytes: an array of 10 two-byte items gives 10 * 2 = 20 bytes.
    const size_t count = static_cast<size_t>(info.size * info.itemsize);
    Result<size_t> done = [&] {
      py::gil_scoped_release unlocked;
      return file_.write(std::span(bytes, count));
    }();
    return Take(std::move(done), path_);
  }
  uint32_t Seek(int32_t offset, uint32_t whence) {
    // The enum is written with its namespace because inside this class the plain name Seek means
    // the method. The number from Python is cast without a range check here.
    Check(file_.seek(offset, static_cast<quorvel::Seek>(whence)), path_);
    return Tell();
  }
  uint32_t Tell() { return Take(file_.position(), path_); }
  uint32_t Size() { return Take(file_.size(), path_); }
  // Entries from an open file give str paths even if the file was opened with a bytes path, since
  // the kind is not kept in PyFile.
  PyEntry Stat() { return {Take(file_.info(), path_), false}; }
  uint32_t actionTaken() const { return static_cast<uint32_t>(file_.actionTaken()); }
  void Close() { Check(file_.close(), path_); }
  bool closed() const { return !file_; }

 private:
  void CheckLast() {
    // Takes the error and clears the field in one step, so that one failed read is not raised
    // again by the next successful one.
    std::error_code error = std::exchange(error_, {});
    Check(error, path_);
  }
  File file_;
  std::string path_;
  std::error_code error_;
};

class PyVolume {
 public:
  explicit PyVolume(Volume volume) : volume_(std::move(volume)) {}

  PyFile Open(const py::object& path, uint32_t access, uint32_t action, uint32_t share, bool commit,
              uint32_t attributes) {
    // Keeps the converted path alive for the whole call: it serves the open, the error if that
    // fails, and the copy stored in PyFile.
    const PathArg p = ToPath(path);
    OpenOptions options{static_cast<Access>(access), static_cast<Share>(share),
                        commit ? Commit::everyWrite : Commit::none, static_cast<Action>(action),
                        static_cast<Attributes>(attributes)};
    return PyFile(Take(volume_.open(p.bytes, options), p.bytes), p.bytes);
  }
  PySearch Find(const py::object& pattern, uint32_t attributes) {
    const PathArg p = ToPath(pattern);
    // The lambda bounds the unlocked stretch, and its result initialises search directly. The
    // pattern was converted before, so no Python object is used without the GIL.
    Search search = [&] {
      py::gil_scoped_release unlocked;
      return volume_.find(p.bytes, static_cast<Attributes>(attributes));
    }();
    // Reports a failed start at the find call itself, with the pattern as the path, rather than at
    // the first iteration.
    Check(search.error(), p.bytes);
    return PySearch(std::move(search), p.isBytes);
  }
  PyEntry Stat(const py::object& path) {
    const PathArg p = ToPath(path);
    return {Take(volume_.query(p.bytes), p.bytes), p.isBytes};
  }
  void Rename(const py::object& from, const py::object& to) {
    const PathArg a = ToPath(from), b = ToPath(to);
    // An error names the old path only, even if the new one caused it.
    Check(volume_.rename(a.bytes, b.bytes), a.bytes);
  }
  void Remove(const py::object& path) {
    const PathArg p = ToPath(path);
    Check(volume_.remove(p.bytes), p.bytes);
  }
  uint32_t GetAttributes(const py::object& path) {
    const PathArg p = ToPath(path);
    return static_cast<uint32_t>(Take(volume_.attributes(p.bytes), p.bytes));
  }
  void SetAttributes(const py::object& path, uint32_t attributes) {
    const PathArg p = ToPath(path);
    Check(volume_.setAttributes(p.bytes, static_cast<Attributes>(attributes)), p.bytes);
  }
  void CheckPath(const py::object& path) {
    const PathArg p = ToPath(path);
    Check(volume_.checkPath(p.bytes), p.bytes);
  }
  VolumeFigures Info() { return Take(volume_.figures()); }
  void Close() { Check(volume_.close()); }
  bool closed() const { return !volume_; }

 private:
  Volume volume_;
};

struct PyDevice {
  Device device;

  PyVolume Mount(const py::object& folder) const {
    const PathArg p = ToPath(folder);
    // The guard ends with the lambda, so the GIL is held again before Take can throw and before
    // the volume is wrapped.
    Result<Volume> volume = [&] {
      py::gil_scoped_release unlocked;
      return device.mount(p.bytes);
    }();
    return PyVolume(Take(std::move(volume), p.bytes));
  }
  void Create(const py::object& folder) const {
    const PathArg p = ToPath(folder);
    Check(device.createVolume(p.bytes), p.bytes);
  }
  void Destroy(const py::object& folder) const {
    const PathArg p = ToPath(folder);
    Check(device.destroyVolume(p.bytes), p.bytes);
  }
};

// __enter__ gives the object; __exit__ closes it, and lets an error of the
// close through only when the block itself raised nothing.
template <class T>
void ContextManager(py::class_<T>& type) {
  // Needs T to have a Close that reports errors as Failure. Returning false from __exit__ tells
  // Python not to swallow the block's own exception; other C++ exceptions from Close are not
  // caught here.
  type.def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](T& self, const py::object& kind, const py::object&, const py::object&) {
        if (kind.is_none()) {
          self.Close();
        } else {
          try {
            self.Close();
          } catch (const Failure&) {
          }
        }
        return false;
      });
}

// Plain dicts of names to numbers. The scoped enums are cast to uint32_t because they are not
// registered with pybind11 and could not be converted to Python objects otherwise.
py::dict Constants() {
  py::dict all;
  all["Attributes"] = py::dict(
      py::arg("NONE") = 0, py::arg("READ_ONLY") = FILE_ATTRIBUTE_READONLY,
      py::arg("HIDDEN") = FILE_ATTRIBUTE_HIDDEN, py::arg("SYSTEM") = FILE_ATTRIBUTE_SYSTEM,
      py::arg("DIRECTORY") = FILE_ATTRIBUTE_DIRECTORY, py::arg("ARCHIVE") = FILE_ATTRIBUTE_ARCHIVE,
      py::arg("EXTRA") = QUORVEL_ATTRIBUTE_EXTRA);
  all["Access"] =
      py::dict(py::arg("READ") = OPEN_ACCESS_READONLY, py::arg("WRITE") = OPEN_ACCESS_WRITEONLY,
               py::arg("READ_WRITE") = OPEN_ACCESS_READWRITE);
  all["Share"] = py::dict(py::arg("COMPATIBILITY") = uint32_t(Share::compatibility),
                          py::arg("DENY_ALL") = uint32_t(Share::denyAll),
                          py::arg("DENY_WRITE") = uint32_t(Share::denyWrite),
                          py::arg("DENY_READ") = uint32_t(Share::denyRead),
                          py::arg("DENY_NONE") = uint32_t(Share::denyNone));
  all["Action"] = py::dict(py::arg("OPEN_EXISTING") = ACTION_OPENEXISTING,
                           py::arg("REPLACE_EXISTING") = ACTION_REPLACEEXISTING,
                           py::arg("CREATE_NEW") = ACTION_CREATENEW,
                           py::arg("OPEN_OR_CREATE") = uint32_t(Action::openOrCreate),
                           py::arg("REPLACE_OR_CREATE") = uint32_t(Action::replaceOrCreate));
  all["ActionTaken"] =
      py::dict(py::arg("NONE") = 0, py::arg("OPENED") = 1, py::arg("REPLACED") = 3);
  all["Seek"] = py::dict(py::arg("BEGIN") = FILE_BEGIN, py::arg("CURRENT") = FILE_CURRENT,
                         py::arg("END") = FILE_END);
  return all;
}

}  // namespace

// The name given here must match the name of the built extension module, or Python's import will
// not find its init function.
PYBIND11_MODULE(_native, m) {
  m.doc() = "The native half of the quorvel package; use the quorvel package itself.";
  m.attr("constants") = Constants();
  m.attr("VERSION") = QuorvelVersion();

  // Any exception other than Failure leaves the lambda by the rethrow, and pybind11 then offers it
  // to the other translators.
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const Failure& f) {
      const uint32_t number = static_cast<uint32_t>(f.error.value());
      py::object filename = f.path.empty() ? py::object(py::none()) : FromPath(f.path, false);
      py::object error = py::module_::import("quorvel.errors")
                             .attr("error_for")(number, QuorvelErrorName(number),
                                                QuorvelErrorMessage(number), filename);
      // The class is taken from the object error_for returned, so the choice of exception class
      // rests with the Python side. PyErr_SetObject takes its own reference, so error may go out
      // of scope.
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    }
  });

  m.def("error_name", &QuorvelErrorName);
  m.def("error_message", &QuorvelErrorMessage);
  // This and linux_path answer in the kind they were given: bytes for bytes, otherwise str.
  m.def("host_path", [](const py::object& linux) {
    const PathArg p = ToPath(linux);
    return FromPath(Take(hostPath(p.bytes), p.bytes), p.isBytes);
  });
  m.def("linux_path", [](const py::object& host) {
    const PathArg p = ToPath(host);
    return FromPath(Take(linuxPath(p.bytes), p.bytes), p.isBytes);
  });
  m.def("check_store", [](const py::object& folder) {
    const PathArg p = ToPath(folder);
    StoreReport report;
    // An error of the check itself raises; what the check found is returned in the dict as status,
    // findings and text.
    Check(checkStore(p.bytes, report), p.bytes);
    // Indexed by the numeric value of report.status, so the order here must follow that enum, and
    // a new status there needs a new name here.
    static constexpr const char* kStatus[] = {"clean", "damaged", "unreadable"};
    py::list findings;
    for (const StoreReport::Finding& f : report.findings) {
      findings.append(py::dict(py::arg("record") = f.record, py::arg("warning") = f.warning,
                               py::arg("text") = f.text));
    }
    return py::dict(py::arg("status") = kStatus[static_cast<int>(report.status)],
                    py::arg("records") = report.records,
                    py::arg("tree_records") = report.treeRecords,
                    py::arg("free_records") = report.freeRecords,
                    py::arg("unused_records") = report.unusedRecords,
                    py::arg("partial_record") = report.partialRecord,
                    py::arg("findings") = findings, py::arg("text") = report.text);
  });

  py::class_<PyEntry>(m, "Entry")
      .def_property_readonly("path", &PyEntry::path)
      .def_property_readonly("attributes", [](const PyEntry& e) { return e.entry.info.attributes; })
      .def_property_readonly("size", [](const PyEntry& e) { return e.entry.size(); })
      .def_property_readonly("is_dir", [](const PyEntry& e) { return e.entry.isDirectory(); })
      .def_property_readonly("last_write_time",
                             [](const PyEntry& e) { return e.entry.lastWriteTime(); })
      .def_property_readonly("last_access_time",
                             [](const PyEntry& e) { return e.entry.lastAccessTime(); })
      .def_property_readonly("creation_time",
                             [](const PyEntry& e) { return e.entry.creationTime(); })
      .def("__repr__", [](const PyEntry& e) {
        // The path prints through its own repr, so a bytes path shows its b prefix; attributes of
        // 16 print as 0x10.
        return py::str("Entry(path={!r}, attributes=0x{:02X}, size={})")
            .format(e.path(), e.entry.info.attributes, e.entry.size());
      });

  // Info returns the figures by value, so a VolumeInfo in Python is a snapshot and does not follow
  // later changes to the volume.
  py::class_<VolumeFigures>(m, "VolumeInfo")
      .def_readonly("root", &VolumeFigures::root)
      .def_readonly("mounts", &VolumeFigures::mounts)
      .def_readonly("read_only", &VolumeFigures::readOnly)
      .def_readonly("total_kb", &VolumeFigures::totalKb)
      .def_readonly("free_kb", &VolumeFigures::freeKb)
      .def_readonly("deleted_kb", &VolumeFigures::deletedKb);

  py::class_<PySearch> search(m, "Search");
  search.def("__iter__", [](py::object self) { return self; })
      .def("__next__", &PySearch::Next)
      .def("close", &PySearch::Close)
      .def_property_readonly("closed", &PySearch::closed);
  ContextManager(search);

  py::class_<PyFile> file(m, "File");
  file.def("read", &PyFile::Read, py::arg("size") = -1)
      .def("write", &PyFile::Write, py::arg("data"))
      .def("seek", &PyFile::Seek, py::arg("offset"), py::arg("whence") = FILE_BEGIN)
      .def("tell", &PyFile::Tell)
      .def("size", &PyFile::Size)
      .def("stat", &PyFile::Stat)
      .def("close", &PyFile::Close)
      .def_property_readonly("action_taken", &PyFile::actionTaken)
      .def_property_readonly("closed", &PyFile::closed);
  ContextManager(file);

  py::class_<PyVolume> volume(m, "Volume");
  volume
      .def("open", &PyVolume::Open, py::arg("path"), py::arg("access") = OPEN_ACCESS_READONLY,
           py::arg("action") = ACTION_OPENEXISTING, py::arg("share") = 0, py::arg("commit") = false,
           py::arg("attributes") = 0)
      .def("find", &PyVolume::Find, py::arg("pattern") = "*.*", py::arg("attributes") = 0)
      .def("stat", &PyVolume::Stat, py::arg("path"))
      .def("rename", &PyVolume::Rename, py::arg("old"), py::arg("new"))
      .def("remove", &PyVolume::Remove, py::arg("path"))
      .def("attributes", &PyVolume::GetAttributes, py::arg("path"))
      .def("set_attributes", &PyVolume::SetAttributes, py::arg("path"), py::arg("attributes"))
      .def("check_path", &PyVolume::CheckPath, py::arg("path"))
      .def("info", &PyVolume::Info)
      .def("close", &PyVolume::Close)
      .def_property_readonly("closed", &PyVolume::closed);
  ContextManager(volume);

  py::class_<PyDevice>(m, "Device")
      .def_static("in_process", [] { return PyDevice{Device::inProcess()}; })
      .def_static(
          "connect",
          [](std::optional<std::string> socket, uint32_t memory) {
            // None becomes an empty string, because connect takes a string. There is no path for
            // Take here, so an error carries None as its filename.
            return PyDevice{Take(Device::connect(socket.value_or(""), memory))};
          },
          py::arg("socket") = py::none(), py::arg("memory") = 0)
      .def_property_readonly("is_device", [](const PyDevice& d) { return d.device.isDevice(); })
      .def("mount", &PyDevice::Mount, py::arg("folder"))
      .def("create_volume", &PyDevice::Create, py::arg("folder"))
      .def("destroy_volume", &PyDevice::Destroy, py::arg("folder"))
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PyDevice& d, const py::object&, const py::object&, const py::object&) {
        // PyDevice has no Close, so it does not use ContextManager; leaving the block drops the
        // handle by putting a default Device in its place, whether or not the block raised.
        d.device = Device();
        return false;
      });
}
