// Device initialisation and its device-wide values.
#ifndef QUORVEL_SHELL_DEVICE_H
#define QUORVEL_SHELL_DEVICE_H

#include <cstdint>

#include "host/host.h"

namespace quorvel {

// Written once by DeviceInit, read-only afterwards. systemPsp and
// openModeOffset have no use on this host and are kept for the record.
struct DeviceValues {
  uint32_t systemPsp;       // 0
  LockHandle dosCallLock;   // the global DOS-call lock
  uint32_t openModeOffset;  // 38
};

// Runs initialisation exactly once (thread-safe) and returns the values.
// Every public entry point calls it first.
const DeviceValues& DeviceInit();

}  // namespace quorvel

#endif  // QUORVEL_SHELL_DEVICE_H
