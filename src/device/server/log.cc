// quorveld's log lines.
#include "device/server/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace quorvel {

void Log(const char* format, ...) {
  char line[512];
  int used = std::snprintf(line, sizeof line, "quorveld: ");
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line + used, sizeof line - used - 1, format, args);
  va_end(args);
  used += n < 0 ? 0 : n;
  if (used > static_cast<int>(sizeof line) - 2) used = sizeof line - 2;
  line[used++] = '\n';
  ssize_t ignored = write(STDERR_FILENO, line, used);
  (void)ignored;
}

}  // namespace quorvel
