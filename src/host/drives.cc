// The drive map and the lexical work on paths: nothing here touches a file.
#include "host/drives.h"

#include <cstring>
#include <string_view>

#include "host/os_calls.h"
#include "quorvel/quorvel.h"
#include "text/strings.h"

namespace quorvel {
namespace {

// Turns host paths into Linux paths and back by string work alone, against a table of one root per
// drive letter. The process's table is built once, on the first request, from a default Z: and
// then the environment's entries, each root normalised before it is stored. Both directions rely
// on that form: an empty root stands for "/", so a root and "/" plus a component always join with
// one slash. LinuxPathOn checks only the components it adds against the buffer size, since
// normalising has already bounded the root.
constexpr uint32_t kDriveZ = 25;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The drive index of a letter, or kDriveCount for anything else.
uint32_t DriveIndex(char letter) {
  unsigned char upper = ToUpper(static_cast<unsigned char>(letter));
  return upper >= 'A' && upper <= 'Z' ? upper - 'A' : kDriveCount;
}

void ApplyEntry(std::string_view entry, DriveMap* map,
                void (*malformed)(const char* entry, size_t length)) {
  std::string root;
  // An entry under three characters gets kDriveCount, so the next test stops before it reads
  // entry[1] or entry[2].
  uint32_t drive = entry.size() >= 3 ? DriveIndex(entry[0]) : kDriveCount;
  if (drive == kDriveCount || entry[1] != '=' || entry[2] != '/' ||
      !NormalLinuxPath(std::string(entry.substr(2)).c_str(), &root)) {
    if (malformed != nullptr) malformed(entry.data(), entry.size());
    return;
  }
  // Reached only once the root is normalised, so a malformed entry leaves an earlier mapping of
  // the same letter in place.
  map->mapped[drive] = true;
  map->roots[drive] = std::move(root);
}

void ReportMalformed(const char* entry, size_t length) {
  std::string line = "quorvel: ignoring malformed QUORVEL_DRIVES entry \"";
  // The length is needed because entry points into the whole variable and ends at a ";", not at a
  // NUL.
  line.append(entry, length);
  line += "\"\n";
  os::WriteError(line.c_str());
}

DriveMap* LoadDrives() {
  auto* map = new DriveMap;  // kept for the life of the process
  // The root stays "", the normal form of "/". Parsing comes afterwards so that a "Z=" entry can
  // override it.
  map->mapped[kDriveZ] = true;
  ParseDrives(os::GetEnv("QUORVEL_DRIVES"), map, ReportMalformed);
  return map;
}

// Appends "/" and a component to out; false when it would not fit.
bool Append(LinuxPath* out, std::string_view component) {
  // ">=" leaves a byte for the final NUL: at length 4090, a 4-character component gives 4095 and
  // fits, a 5-character one does not.
  if (out->length + 1 + component.size() >= kLinuxPathSize) return false;
  out->text[out->length] = '/';
  std::memcpy(out->text + out->length + 1, component.data(), component.size());
  out->length += static_cast<uint32_t>(1 + component.size());
  ++out->components;
  return true;
}

// Takes the last component back off out.
void Drop(LinuxPath* out) {
  // Stops on the slash that Append wrote, so "/srv/a" shrinks from length 6 to 4. The caller must
  // check that components is not 0, or this would cut into the drive's root.
  while (out->text[--out->length] != '/') {
  }
  --out->components;
}

}  // namespace

void ParseDrives(const char* value, DriveMap* map,
                 void (*malformed)(const char* entry, size_t length)) {
  if (value == nullptr) return;
  try {
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t end = rest.find(';');
      std::string_view entry = rest.substr(0, end);
      if (!entry.empty()) ApplyEntry(entry, map, malformed);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  } catch (...) {
    // Out of memory while starting up: the entries applied so far stand.
  }
}

const DriveMap& Drives() {
  static const DriveMap* map = LoadDrives();
  return *map;
}

bool NormalLinuxPath(const char* path, std::string* out) {
  if (path == nullptr || path[0] != '/') return false;
  try {
    std::string normal;
    std::string_view rest = path;
    while (!rest.empty()) {
      size_t end = rest.find('/');
      std::string_view component = rest.substr(0, end);
      if (component == "..") {
        size_t at = normal.rfind('/');
        // Cuts at the last slash, "/a/b" to "/a"; with nothing left to cut, the path stays empty.
        normal.resize(at == std::string::npos ? 0 : at);
      } else if (!component.empty() && component != ".") {
        normal += '/';
        normal += component;
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    if (normal.size() >= kLinuxPathSize) return false;
    *out = std::move(normal);
    return true;
  } catch (...) {
    return false;
  }
}

uint32_t LinuxPathOn(const DriveMap& map, const char* hostPath, LinuxPath* out) {
  if (hostPath == nullptr || hostPath[0] == '\0' || hostPath[1] != ':') {
    return ERROR_PATH_NOT_FOUND;
  }
  uint32_t drive = DriveIndex(hostPath[0]);
  if (drive == kDriveCount || !map.mapped[drive]) return ERROR_PATH_NOT_FOUND;
  const std::string& root = map.roots[drive];
  std::memcpy(out->text, root.data(), root.size());
  out->length = out->rootLength = static_cast<uint32_t>(root.size());
  out->components = 0;

  const char* p = hostPath + 2;
  while (*p != '\0') {
    while (IsSeparator(*p)) ++p;
    const char* start = p;
    while (*p != '\0' && !IsSeparator(*p)) ++p;
    std::string_view component(start, p - start);
    // A trailing separator yields an empty component here, so "C:\a\" and "C:\a" give the same
    // path.
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (out->components == 0) return ERROR_PATH_NOT_FOUND;
      Drop(out);
    } else if (!Append(out, component)) {
      return ERROR_FILENAME_EXCED_RANGE;
    }
  }
  // Happens only for an empty root with no components, as in "Z:\"; length is then 1 while
  // rootLength stays 0.
  if (out->length == 0) out->text[out->length++] = '/';
  out->text[out->length] = '\0';
  return 0;
}

uint32_t HostPathOn(const DriveMap& map, const std::string& normalPath, char* out,
                    uint32_t size) {
  uint32_t best = kDriveCount;
  for (uint32_t drive = 0; drive < kDriveCount; ++drive) {
    const std::string& root = map.roots[drive];
    // The match must end at a component boundary: "/srv" holds "/srv/a" but not "/srvx".
    bool holds = normalPath.compare(0, root.size(), root) == 0 &&
                 (normalPath.size() == root.size() || normalPath[root.size()] == '/');
    if (map.mapped[drive] && holds &&
        (best == kDriveCount || root.size() > map.roots[best].size())) {
      best = drive;
    }
  }
  if (best == kDriveCount) return ERROR_PATH_NOT_FOUND;
  std::string_view rest = std::string_view(normalPath).substr(map.roots[best].size());
  // LinuxPathOn would take the backslash for a separator, so such a name could not be converted
  // back.
  if (rest.find('\\') != std::string_view::npos) return ERROR_PATH_NOT_FOUND;
  // Excludes the NUL: "/srv/a" on a drive at "/srv" becomes 4 characters and needs a size of at
  // least 5.
  size_t length = 2 + (rest.empty() ? 1 : rest.size());
  if (out == nullptr || length >= size) return ERROR_FILENAME_EXCED_RANGE;
  out[0] = static_cast<char>('A' + best);
  out[1] = ':';
  if (rest.empty()) rest = "/";
  for (size_t i = 0; i < rest.size(); ++i) out[2 + i] = rest[i] == '/' ? '\\' : rest[i];
  out[length] = '\0';
  return 0;
}

}  // namespace quorvel
