// The byte-string helpers, written byte by byte as their contract states:
// the folding and the order of StrNICmp are part of the on-disk format.
#include "text/strings.h"

namespace quorvel {

uint32_t StrLen(const char* s) {
  uint32_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

char* StrCopy(char* destination, const char* source) {
  // The assignment is itself the test, so the NUL is copied before the loop ends and destination
  // is left on it, where StrCat can continue.
  while ((*destination = *source) != '\0') {
    ++destination;
    ++source;
  }
  return destination;
}

char* StrCat(char* destination, const char* source) {
  return StrCopy(destination + StrLen(destination), source);
}

unsigned char ToUpper(unsigned char c) {
  // Folding upward puts letters below '_' (0x5F): 'z' becomes 0x5A, while folding down would sort
  // it after.
  return (c >= 0x61 && c <= 0x7A) ? static_cast<unsigned char>(c - 0x20) : c;
}

int32_t StrNICmp(const char* a, const char* b, uint32_t count) {
  if (count == 0) return 0;
  // Read as unsigned, bytes from 0x80 up sort after ASCII.
  const auto* pa = reinterpret_cast<const unsigned char*>(a);
  const auto* pb = reinterpret_cast<const unsigned char*>(b);
  unsigned char ca;
  unsigned char cb;
  for (;;) {
    ca = ToUpper(*pa++);
    cb = ToUpper(*pb++);
    // Equal zero bytes mean both strings ended; "ab" against "abc" stops here with 0 - 0x43 = -67.
    if (ca != cb || ca == 0) break;
    if (--count == 0) break;
  }
  return static_cast<int32_t>(ca) - static_cast<int32_t>(cb);
}

int32_t StrICmp(const char* a, const char* b) { return StrNICmp(a, b, 0xFFFFFFFFu); }

void* MemCopy(void* destination, const void* source, uint32_t count) {
  auto* d = static_cast<unsigned char*>(destination);
  const auto* s = static_cast<const unsigned char*>(source);
  for (uint32_t i = 0; i < count; ++i) d[i] = s[i];
  return d + count;
}

}  // namespace quorvel
