// The C++ API: mounts the volume FOLDER (made when missing), copies FILE
// into it, marks the copy with the extra attribute bit, lists the volume,
// then finds the marked files. With --device SOCKET it does the same through
// quorveld.
//
// usage: mark_files_cpp [--device SOCKET] FOLDER FILE   (Linux paths)
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <quorvel/quorvel.hpp>
#include <string>

namespace {

int Fail(const std::string& what, const std::error_code& error) {
  std::fprintf(stderr, "%s: %s (%s)\n", what.c_str(), quorvel::errorName(error),
               error.message().c_str());
  return 1;
}

void List(quorvel::Volume& volume, const char* title, quorvel::Attributes attributes) {
  std::printf("%s:\n", title);
  for (const quorvel::Entry& e : volume.find("*.*", attributes)) {
    std::printf("  %-24.*s %8u bytes  attributes 0x%02X\n", static_cast<int>(e.path().size()),
                e.path().data(), e.size(), static_cast<unsigned>(e.attributes()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvel;
  std::string socket;
  int at = 1;
  if (argc == 5 && std::string(argv[1]) == "--device") {
    socket = argv[2];
    at = 3;
  }
  if (argc - at != 2) {
    std::fprintf(stderr, "usage: %s [--device SOCKET] FOLDER FILE\n", argv[0]);
    return 2;
  }
  const std::string source = argv[at + 1];

  Result<Device> road = socket.empty() ? Device::inProcess() : Device::connect(socket);
  if (!road) return Fail(socket, road.error());
  Result<std::string> folder = hostPath(argv[at]);
  if (!folder) return Fail(argv[at], folder.error());
  // A missing folder is made a volume first (createVolume on a volume would
  // start an empty store, losing its marks).
  Result<Volume> volume = road->mount(*folder);
  if (volume.error() == Errc::path_not_found) {
    if (std::error_code e = road->createVolume(*folder)) return Fail(*folder, e);
    volume = road->mount(*folder);
  }
  if (!volume) return Fail(*folder, volume.error());

  std::string name = "COPIES\\" + source.substr(source.rfind('/') + 1);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::ifstream in(source, std::ios::binary);
  const std::string content(std::istreambuf_iterator<char>(in), {});

  Result<File> file = volume->open(name, {.access = Access::write,
                                          .action = Action::replaceOrCreate,
                                          .attributes = Attributes::archive});
  if (!file) return Fail(name, file.error());
  if (Result<size_t> done = file->write(content); !done) return Fail(name, done.error());
  if (std::error_code e = file->close()) return Fail(name, e);
  if (std::error_code e = volume->setAttributes(name, Attributes::archive | Attributes::extra)) {
    return Fail(name, e);
  }

  List(*volume, "all files", Attributes::hidden);
  List(*volume, "marked files", Attributes::extra);
  return 0;  // the Volume unmounts as it goes
}
