// quorveld's log lines.
#include "device/server/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <iterator>

namespace quorvel {
namespace {

// Compares each message with one process-wide atomic level, then formats it in a stack buffer and
// gives it to stderr in a single write. The enum's value indexes this table, so its order must
// match LogLevel.
constexpr const char* kNames[] = {"error", "warning", "info", "debug"};

std::atomic<LogLevel> shown{LogLevel::kInfo};

}  // namespace

const char* LogLevelName(LogLevel level) { return kNames[static_cast<int>(level)]; }

bool LogLevelFrom(const std::string& name, LogLevel* level) {
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (name == kNames[i]) {
      *level = static_cast<LogLevel>(i);
      return true;
    }
  }
  return false;
}

void SetLogLevel(LogLevel level) { shown.store(level); }

void Log(LogLevel level, const char* format, ...) {
  if (level > shown.load(std::memory_order_relaxed)) return;
  char line[512];
  int used = std::snprintf(line, sizeof line, "quorveld: ");
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line + used, sizeof line - used - 1, format, args);
  va_end(args);
  used += n < 0 ? 0 : n;
  // vsnprintf returns the length it wanted, not what fitted: a 600-byte message makes used 610. It
  // is cut to 510, so the newline lands inside the buffer and 511 bytes go out.
  if (used > static_cast<int>(sizeof line) - 2) used = sizeof line - 2;
  line[used++] = '\n';
  ssize_t ignored = write(STDERR_FILENO, line, used);
  (void)ignored;
}

}  // namespace quorvel
