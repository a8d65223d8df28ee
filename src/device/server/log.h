// quorveld's log: one line on stderr per event worth telling (the start and
// the stop, a refused or broken connection, what a client left behind),
// never one per request.
#ifndef QUORVEL_DEVICE_SERVER_LOG_H
#define QUORVEL_DEVICE_SERVER_LOG_H

#include <string>

namespace quorvel {

// Each level logs its own lines and those of the levels before it.
enum class LogLevel { kError, kWarning, kInfo, kDebug };

// The level's name as --log-level takes it ("error", "warning", "info",
// "debug"), and back; false for an unknown name.
const char* LogLevelName(LogLevel level);
bool LogLevelFrom(const std::string& name, LogLevel* level);

// Lines above level are dropped from now on; info until set.
void SetLogLevel(LogLevel level);

// printf-style; the line gets the program's name in front and a newline, and
// reaches stderr in one write, so lines of several threads never mix.
void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace quorvel

#endif  // QUORVEL_DEVICE_SERVER_LOG_H
