// Whether a standard stream of this process is a terminal. Tools use it to
// decide whether to draw progress or ask a question; the library itself
// never does.
#ifndef QUORVEL_HOST_TERMINAL_H
#define QUORVEL_HOST_TERMINAL_H

namespace quorvel {

// stream: 0 standard input, 1 standard output, 2 standard error. True only
// when that stream is open on a terminal; false for any other value.
bool HostIsTerminal(int stream);

}  // namespace quorvel

#endif  // QUORVEL_HOST_TERMINAL_H
