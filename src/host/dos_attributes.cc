// user.DOSATTRIB: decoding both stored forms, and reading and writing the
// attributes of one object with the mode's write bits beside them.
#include "host/dos_attributes.h"

#include <errno.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "host/os_calls.h"
#include "quorvel/quorvel.h"

namespace quorvel {
namespace {

constexpr char kXattrName[] = "user.DOSATTRIB";

// The binary form's valid flags for the attribute word and the creation time.
constexpr uint32_t kValidAttributes = 0x01;
constexpr uint32_t kValidCreationTime = 0x10;

// What a file system without user extended attributes cannot keep.
constexpr uint32_t kXattrOnly = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | 0x20;
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

// Larger than any value a server writes; a bigger one is not a form we know.
constexpr size_t kValueSize = 256;

uint32_t Le16(const unsigned char* p) { return p[0] | p[1] << 8; }
uint32_t Le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void PutLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

int HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Hex after any leading blanks, with an optional "0x" or "0X", up to the
// first other character, as SMB servers read the text form; false without a
// digit.
bool ParseHex(const unsigned char* text, size_t size, uint32_t* value) {
  size_t i = 0;
  while (i < size && IsBlank(text[i])) ++i;
  if (size - i >= 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
  size_t first = i;
  uint32_t v = 0;
  for (; i < size && HexDigit(text[i]) >= 0; ++i) v = v << 4 | HexDigit(text[i]);
  if (i == first) return false;
  *value = v;
  return true;
}

// How one call reaches the object's extended attribute and mode: an open
// descriptor, a whole path (a final link not followed), or the
// "/proc/self/fd/N" path of an O_PATH descriptor, which is followed to the
// object that the descriptor holds.
struct Reach {
  int fd = -1;
  const char* path = nullptr;
  bool follow = false;
};

ssize_t GetValue(const Reach& reach, unsigned char* value) {
  if (reach.fd >= 0) return os::FGetXattr(reach.fd, kXattrName, value, kValueSize);
  if (reach.follow) return os::GetXattr(reach.path, kXattrName, value, kValueSize);
  return os::LGetXattr(reach.path, kXattrName, value, kValueSize);
}

// Whether the kernel has getxattrat; cleared at the first ENOSYS.
std::atomic<bool> haveGetXattrAt{true};

// The value of the entry target.path in directory target.dir, read without
// opening the entry where the kernel allows.
ssize_t GetValueAt(const AttributeTarget& target, unsigned char* value) {
  if (haveGetXattrAt.load(std::memory_order_relaxed)) {
    ssize_t n = os::GetXattrAt(target.dir, target.path, kXattrName, value, kValueSize);
    if (n >= 0 || errno != ENOSYS) return n;
    haveGetXattrAt.store(false, std::memory_order_relaxed);
  }
  int fd = os::OpenAt(target.dir, target.path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  char self[32];
  std::snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
  ssize_t n = os::GetXattr(self, kXattrName, value, kValueSize);
  int error = errno;
  os::Close(fd);
  errno = error;
  return n;
}

// The stored value into value[0, *size): 0 when none is stored. *supported
// turns false when the file system keeps no user extended attributes.
uint32_t ReadValue(ssize_t n, size_t* size, bool* supported) {
  *size = 0;
  *supported = true;
  if (n >= 0) {
    *size = static_cast<size_t>(n);
    return 0;
  }
  if (errno == ENOTSUP) *supported = false;
  if (errno == ENODATA || errno == ENOTSUP || errno == ERANGE) return 0;
  return Win32Error(errno);
}

int WriteValue(const Reach& reach, const void* value, size_t size) {
  if (reach.fd >= 0) return os::FSetXattr(reach.fd, kXattrName, value, size, 0);
  if (reach.follow) return os::SetXattr(reach.path, kXattrName, value, size, 0);
  return os::LSetXattr(reach.path, kXattrName, value, size, 0);
}

// Stores value in place of what stored[0, size) holds: into the binary
// form's attribute word when field says there is one (the bits other than
// ours kept), else as text.
int Store(const Reach& reach, unsigned char* stored, size_t size, int field, uint32_t whole,
          uint32_t value) {
  if (field >= 0) {
    PutLe32(stored + field, (Le32(stored + field) & ~kStoredAttributes) | value);
    return WriteValue(reach, stored, size);
  }
  char text[16];
  int length = std::snprintf(text, sizeof(text), "0x%x", (whole & ~kStoredAttributes) | value);
  return WriteValue(reach, text, static_cast<size_t>(length));
}

// Sets the mode's permission bits, and makes sure they were kept: some file
// systems (FAT and exFAT through FUSE) accept a chmod and keep nothing, and
// read-only must not be reported as set where it was not.
uint32_t SetMode(const Reach& reach, mode_t mode) {
  int result = reach.fd >= 0 ? os::Fchmod(reach.fd, mode)
                             : os::FchmodAt(AT_FDCWD, reach.path, mode, 0);
  if (result != 0) return Win32Error(errno);
  struct stat st;
  result = reach.fd >= 0 ? os::Fstat(reach.fd, &st) : os::FstatAt(AT_FDCWD, reach.path, &st, 0);
  if (result != 0) return Win32Error(errno);
  return (st.st_mode & kWriteBits) == (mode & kWriteBits) ? 0 : ERROR_NOT_SUPPORTED;
}

// The permission bits that value asks for, from permissions as they are.
// Read-only takes a file's write bits away, so that every program sees it;
// clearing it gives the owner's back. A folder keeps its bits: they guard
// its entries, which read-only on a folder does not, except where the owner
// write bit is all that is kept.
mode_t WantedPermissions(mode_t mode, uint32_t value, bool supported) {
  mode_t wanted = mode & 07777;
  if (!(value & FILE_ATTRIBUTE_READONLY)) {
    wanted |= S_IWUSR;
  } else if (!S_ISDIR(mode)) {
    wanted &= ~kWriteBits;
  } else if (!supported) {
    wanted &= ~S_IWUSR;
  }
  return wanted;
}

// Stores value on the object reach reaches, whose st_mode is mode.
uint32_t WriteReached(const Reach& reach, mode_t mode, uint32_t value) {
  unsigned char stored[kValueSize];
  size_t size;
  bool supported;
  uint32_t error = ReadValue(GetValue(reach, stored), &size, &supported);
  if (error != 0) return error;
  const mode_t permissions = mode & 07777;
  mode_t now = permissions;
  if (supported) {
    uint32_t whole = 0;
    int field = -1;
    if (size == 0 || !DecodeDosAttrib(stored, size, &whole, &field)) whole = 0;
    if ((whole & kStoredAttributes) != value) {
      // Only a writer may change a user attribute: a read-only file's owner
      // lends itself the write bit for the change.
      if (!(now & S_IWUSR)) {
        error = SetMode(reach, now | S_IWUSR);
        if (error != 0) return error;
        now |= S_IWUSR;
      }
      if (Store(reach, stored, size, field, whole, value) != 0) {
        error = errno == ENOTSUP ? 0 : Win32Error(errno);
        supported = false;
      }
    }
  }
  // Where nothing but the mode is kept, only read-only can be.
  if (error == 0 && !supported && (value & kXattrOnly)) error = ERROR_NOT_SUPPORTED;
  if (error != 0) {
    if (now != permissions) SetMode(reach, permissions);
    return error;
  }
  const mode_t wanted = WantedPermissions(mode, value, supported);
  return wanted == now ? 0 : SetMode(reach, wanted);
}

// Writes through an O_PATH descriptor of the entry, judged by its own fstat:
// whatever the name holds by now is what is changed, and a link is refused.
uint32_t WriteAt(const AttributeTarget& target, uint32_t value) {
  int fd = os::OpenAt(target.dir, target.path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Win32Error(errno);
  struct stat st;
  uint32_t error = 0;
  if (os::Fstat(fd, &st) != 0) {
    error = Win32Error(errno);
  } else if (S_ISLNK(st.st_mode)) {
    error = ERROR_ACCESS_DENIED;
  } else {
    char self[32];
    std::snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
    error = WriteReached({-1, self, true}, st.st_mode, value);
  }
  os::Close(fd);
  return error;
}

}  // namespace

bool DecodeDosAttrib(const unsigned char* value, size_t size, uint32_t* attributes, int* field,
                     uint64_t* creationTime) {
  *field = -1;
  if (creationTime != nullptr) *creationTime = 0;
  const void* nul = std::memchr(value, 0, size);
  size_t textSize = nul == nullptr ? size : static_cast<const unsigned char*>(nul) - value;
  if (nul != nullptr && textSize + 1 < size) {
    size_t version = (textSize + 2) & ~size_t{1};
    size_t flags = (version + 4 + 3) & ~size_t{3};
    if (flags + 8 <= size) {
      uint32_t v = Le16(value + version);
      uint32_t valid = Le32(value + flags);
      if (v >= 3 && v <= 5 && (valid & kValidAttributes)) {
        *attributes = Le32(value + flags + 4);
        *field = static_cast<int>(flags + 4);
        // Versions 4 and 5 keep the creation time after the attributes (4
        // with another time before it); version 3 is read for its
        // attributes only.
        size_t created = v == 5 ? flags + 8 : flags + 16;
        if (creationTime != nullptr && v >= 4 && (valid & kValidCreationTime) &&
            created + 8 <= size) {
          *creationTime = Le32(value + created) | uint64_t{Le32(value + created + 4)} << 32;
        }
        return true;
      }
    }
  }
  return ParseHex(value, textSize, attributes);
}

uint32_t ReadDosAttributes(const AttributeTarget& target, uint32_t* attributes,
                           uint64_t* creationTime) {
  if (creationTime != nullptr) *creationTime = 0;
  uint32_t result = 0;
  if (!S_ISLNK(target.mode)) {
    unsigned char value[kValueSize];
    ssize_t n = target.fd >= 0            ? GetValue({target.fd}, value)
                : target.dir == AT_FDCWD ? GetValue({-1, target.path}, value)
                                         : GetValueAt(target, value);
    size_t size;
    bool supported;
    uint32_t error = ReadValue(n, &size, &supported);
    if (error != 0) return error;
    uint32_t stored;
    int field;
    if (size > 0 && DecodeDosAttrib(value, size, &stored, &field, creationTime)) {
      result = stored & kStoredAttributes;
    }
    if (!(target.mode & S_IWUSR)) result |= FILE_ATTRIBUTE_READONLY;
  }
  if (S_ISDIR(target.mode)) result |= FILE_ATTRIBUTE_DIRECTORY;
  *attributes = result;
  return 0;
}

uint32_t WriteDosAttributes(const AttributeTarget& target, uint32_t attributes) {
  uint32_t value = attributes & kStoredAttributes;
  if (target.fd < 0 && target.dir != AT_FDCWD) return WriteAt(target, value);
  if (S_ISLNK(target.mode)) return value == 0 ? 0 : ERROR_ACCESS_DENIED;
  return WriteReached({target.fd, target.fd >= 0 ? nullptr : target.path}, target.mode, value);
}

}  // namespace quorvel
