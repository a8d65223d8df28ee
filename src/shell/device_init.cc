// Device initialisation: the device-wide values, set once at the first use
// of any public entry point and read without locks afterwards.
#include <mutex>

#include "shell/device.h"

namespace quorvel {

const DeviceValues& DeviceInit() {
  static DeviceValues values;
  static std::once_flag once;
  std::call_once(once, [] {
    // No DOS process record and no foreign handle record exist on this host;
    // both values are kept as the device has always reported them.
    values.systemPsp = 0;
    values.openModeOffset = 38;
    values.dosCallLock = DosCallLock();
  });
  return values;
}

}  // namespace quorvel
