// quorveld's log: one line on stderr per event worth telling (the start, a
// refused or broken connection), never one per request.
#ifndef QUORVEL_DEVICE_SERVER_LOG_H
#define QUORVEL_DEVICE_SERVER_LOG_H

namespace quorvel {

// printf-style; the line gets the program's name in front and a newline, and
// reaches stderr in one write, so lines of several threads never mix.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quorvel

#endif  // QUORVEL_DEVICE_SERVER_LOG_H
