// DOS attributes on Linux. Read-only 0x01, hidden 0x02, system 0x04 and
// archive 0x20 are kept in the extended attribute user.DOSATTRIB, in the two
// forms that SMB file servers on Linux keep them in, so that a folder shared
// that way shows the same attributes:
//
//  - text: "0x" and lower-case hex, with nothing after it (what we write);
//  - binary: a NUL-terminated text, then at the next even offset a 16-bit
//    version and a copy of it, then at the next multiple of 4 the 32-bit
//    valid flags and the 32-bit attributes, little-endian, meaningful for
//    versions 3 to 5 with flag 0x1 set. Servers write 24 bytes (an empty
//    text, version 5, flags 0x11, the attributes, a creation time); when we
//    change such a value we rewrite its attribute word only.
//
// Directory 0x10 comes from the file type and is never stored. A file whose
// owner write permission is off reads as read-only too; where the file
// system has no user extended attributes, that permission bit is all that
// is kept. A symbolic link has no attributes of its own.
//
// A file marked read-only has no write permission bits, as other programs
// that keep these attributes (and plain Linux tools) expect; a folder
// marked read-only keeps its bits, since they guard what is in it.
#ifndef QUORVEL_HOST_DOS_ATTRIBUTES_H
#define QUORVEL_HOST_DOS_ATTRIBUTES_H

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace quorvel {

constexpr uint32_t kStoredAttributes = 0x27;

// Decodes a stored value: false when it holds no attributes (no hex digit,
// an unknown version, too short). *attributes is the whole stored word, bits
// outside 0x27 included. *field is the offset of the binary form's attribute
// word, or -1 when the text was used. *creationTime, when asked for, is the
// binary form's creation time (FILETIME), or 0 when it keeps none.
bool DecodeDosAttrib(const unsigned char* value, size_t size, uint32_t* attributes, int* field,
                     uint64_t* creationTime = nullptr);

// The object whose attributes are read or written: an open descriptor when
// fd >= 0, else path relative to the directory descriptor dir (AT_FDCWD for
// a whole path), a final symbolic link never followed. mode is the object's
// st_mode as fstat or lstat gave it. With a directory descriptor the object
// is reached only through that directory: a write opens it O_PATH and works
// through the descriptor, so a name swapped for a link between the caller's
// lstat and the write changes nothing beyond the link.
struct AttributeTarget {
  int fd;
  const char* path;
  mode_t mode;
  int dir = AT_FDCWD;
};

// The object's DOS attributes, 0x10 included for a directory. 0, or the
// error of reading them. *creationTime, when asked for, is the creation time
// an SMB server stored beside them (FILETIME), or 0.
uint32_t ReadDosAttributes(const AttributeTarget& target, uint32_t* attributes,
                           uint64_t* creationTime = nullptr);

// Stores bits 0x27 of attributes, writing only what changes and keeping the
// stored bits outside 0x27. Setting read-only on a file also takes its write
// permissions away; clearing read-only turns the owner write permission back
// on. 0, or the error; ERROR_ACCESS_DENIED for a symbolic link given
// attributes; ERROR_NOT_SUPPORTED (50), changing nothing, for hidden, system
// or archive where the file system keeps no user extended attributes.
uint32_t WriteDosAttributes(const AttributeTarget& target, uint32_t attributes);

}  // namespace quorvel

#endif  // QUORVEL_HOST_DOS_ATTRIBUTES_H
