// Ctrl-C and SIGTERM during a command: long work stops at its next block and
// closes what it opened, so that a device server is not left holding this
// command's files and mounts. A second signal ends the process at once.
#ifndef QUORVEL_CLI_INTERRUPT_H
#define QUORVEL_CLI_INTERRUPT_H

namespace quorvel::cli {

void CatchInterrupts();
bool Interrupted();

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_INTERRUPT_H
