// user.DOSATTRIB: decoding both stored forms, and reading and writing the
// attributes of one object with the owner write bit beside them.
#include "host/dos_attributes.h"

#include <errno.h>

#include <cstdio>
#include <cstring>

#include "host/os_calls.h"
#include "quorvel/quorvel.h"

namespace quorvel {
namespace {

constexpr char kXattrName[] = "user.DOSATTRIB";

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

// Hex with an optional "0x" or "0X", up to the first other character; false
// without a digit.
bool ParseHex(const unsigned char* text, size_t size, uint32_t* value) {
  size_t i = size >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
  size_t first = i;
  uint32_t v = 0;
  for (; i < size && HexDigit(text[i]) >= 0; ++i) v = v << 4 | HexDigit(text[i]);
  if (i == first) return false;
  *value = v;
  return true;
}

// The stored value into value[0, *size): 0 when none is stored. *supported
// turns false when the file system keeps no user extended attributes.
uint32_t ReadValue(const AttributeTarget& target, unsigned char* value, size_t* size,
                   bool* supported) {
  *size = 0;
  *supported = true;
  ssize_t n = target.fd >= 0 ? os::FGetXattr(target.fd, kXattrName, value, kValueSize)
                             : os::LGetXattr(target.path, kXattrName, value, kValueSize);
  if (n >= 0) {
    *size = static_cast<size_t>(n);
    return 0;
  }
  if (errno == ENOTSUP) *supported = false;
  if (errno == ENODATA || errno == ENOTSUP || errno == ERANGE) return 0;
  return Win32Error(errno);
}

int WriteValue(const AttributeTarget& target, const void* value, size_t size) {
  return target.fd >= 0 ? os::FSetXattr(target.fd, kXattrName, value, size, 0)
                        : os::LSetXattr(target.path, kXattrName, value, size, 0);
}

// Stores value in place of what stored[0, size) holds: into the binary
// form's attribute word when field says there is one (the bits other than
// ours kept), else as text.
int Store(const AttributeTarget& target, unsigned char* stored, size_t size, int field,
          uint32_t value) {
  if (field >= 0) {
    PutLe32(stored + field, (Le32(stored + field) & ~kStoredAttributes) | value);
    return WriteValue(target, stored, size);
  }
  char text[16];
  int length = std::snprintf(text, sizeof(text), "0x%x", value);
  return WriteValue(target, text, static_cast<size_t>(length));
}

uint32_t SetMode(const AttributeTarget& target, mode_t mode) {
  int result = target.fd >= 0 ? os::Fchmod(target.fd, mode)
                              : os::FchmodAt(AT_FDCWD, target.path, mode, 0);
  return result == 0 ? 0 : Win32Error(errno);
}

}  // namespace

bool DecodeDosAttrib(const unsigned char* value, size_t size, uint32_t* attributes, int* field) {
  *field = -1;
  const void* nul = std::memchr(value, 0, size);
  size_t textSize = nul == nullptr ? size : static_cast<const unsigned char*>(nul) - value;
  if (nul != nullptr && textSize + 1 < size) {
    size_t version = (textSize + 2) & ~size_t{1};
    size_t flags = (version + 4 + 3) & ~size_t{3};
    if (flags + 8 <= size) {
      uint32_t v = Le16(value + version);
      if (v >= 3 && v <= 5 && (Le32(value + flags) & 0x1)) {
        *attributes = Le32(value + flags + 4);
        *field = static_cast<int>(flags + 4);
        return true;
      }
    }
  }
  return ParseHex(value, textSize, attributes);
}

uint32_t ReadDosAttributes(const AttributeTarget& target, uint32_t* attributes) {
  uint32_t result = 0;
  if (!S_ISLNK(target.mode)) {
    unsigned char value[kValueSize];
    size_t size;
    bool supported;
    uint32_t error = ReadValue(target, value, &size, &supported);
    if (error != 0) return error;
    uint32_t stored;
    int field;
    if (size > 0 && DecodeDosAttrib(value, size, &stored, &field)) {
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
  if (S_ISLNK(target.mode)) return value == 0 ? 0 : ERROR_ACCESS_DENIED;

  unsigned char stored[kValueSize];
  size_t size;
  bool supported;
  uint32_t error = ReadValue(target, stored, &size, &supported);
  if (error != 0) return error;
  if (supported) {
    uint32_t current = 0;
    int field = -1;
    if (size > 0 && DecodeDosAttrib(stored, size, &current, &field)) current &= kStoredAttributes;
    if (current != value && Store(target, stored, size, field, value) != 0) {
      if (errno != ENOTSUP) return Win32Error(errno);
      supported = false;
    }
  }

  // Without extended attributes the owner write bit is the read-only bit;
  // with them it may only add read-only, so clearing turns it back on.
  mode_t permissions = target.mode & 07777;
  mode_t wanted = permissions;
  if (!(value & FILE_ATTRIBUTE_READONLY)) {
    wanted |= S_IWUSR;
  } else if (!supported) {
    wanted &= ~S_IWUSR;
  }
  return wanted == permissions ? 0 : SetMode(target, wanted);
}

}  // namespace quorvel
