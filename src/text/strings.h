// Byte-string helpers: the only string handling of the system.
//
// Strings are NUL-terminated bytes with no code page or locale. The
// comparison folds only a-z to A-Z and orders the attribute tree on disk, so
// a store written under this order can only be searched under it: these
// routines must not change behaviour. None checks a destination's size.
#ifndef QUORVEL_TEXT_STRINGS_H
#define QUORVEL_TEXT_STRINGS_H

#include <cstdint>

namespace quorvel {

// Count of bytes before the NUL.
uint32_t StrLen(const char* s);

// Copies source with its NUL; returns the address of the NUL written.
char* StrCopy(char* destination, const char* source);

// Appends source; returns the address of the NUL that now ends destination.
char* StrCat(char* destination, const char* source);

// a-z to A-Z; every other byte unchanged.
unsigned char ToUpper(unsigned char c);

// Compares at most count bytes after folding; the difference of the first
// differing folded bytes (-255..255), 0 when equal or when both end together.
// A count of 0 compares nothing and returns 0.
int32_t StrNICmp(const char* a, const char* b, uint32_t count);

// StrNICmp over the whole strings.
int32_t StrICmp(const char* a, const char* b);

// Copies count bytes, first to last; returns destination + count.
void* MemCopy(void* destination, const void* source, uint32_t count);

}  // namespace quorvel

#endif  // QUORVEL_TEXT_STRINGS_H
