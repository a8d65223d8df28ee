// The device's two public doors: service 0, which hands in-process callers
// the operation table, and the I/O-control entry point that applications
// (directly or through the device server) send their requests to. Neither
// keeps any state per caller: in process, what a request creates outlives
// the device handle that sent it. (The device server keeps a ledger of its
// own and releases what a connection made when it ends.)
#include <cstring>

#include "shell/call_gate.h"
#include "shell/device.h"
#include "shell/function_table.h"

namespace quorvel {
namespace {

constexpr int32_t kDeviceClosed = -1;
constexpr int32_t kDeviceOpened = 0;
constexpr int32_t kVersionQuery = 1;
constexpr int32_t kCallGate = 2;
constexpr int32_t kExtensionGate = QUORVEL_IOCTL_EXTENSION_GATE;

uint32_t VersionQuery(void* out, uint32_t outBytes) {
  if (outBytes < 8) return ERROR_BAD_LENGTH;
  if (out == nullptr) return ERROR_NOACCESS;
  const uint32_t answer[2] = {QUORVEL_INTERFACE_VERSION, QUORVEL_DEVICE_SIGNATURE};
  std::memcpy(out, answer, sizeof answer);
  return ERROR_SUCCESS;
}

}  // namespace
}  // namespace quorvel

extern "C" uint32_t QuorvelGetFunctionTable(const FunctionTable** table) {
  quorvel::DeviceInit();
  if (table != nullptr) *table = &quorvel::functionTable;
  return QUORVEL_INTERFACE_VERSION;
}

extern "C" uint32_t QuorvelGetExtensionTable(const ExtensionTable** table) {
  quorvel::DeviceInit();
  if (table != nullptr) *table = &quorvel::extensionTable;
  return QUORVEL_EXTENSION_VERSION;
}

extern "C" uint32_t QuorvelIoControl(DiocParams* params) {
  using namespace quorvel;
  DeviceInit();
  if (params == nullptr) return ERROR_INVALID_PARAMETER;
  switch (params->ioControlCode) {
    case kDeviceClosed:
      return ERROR_SUCCESS;
    case kDeviceOpened:
      params->ecx = QUORVEL_INTERFACE_VERSION;
      return ERROR_SUCCESS;
    case kVersionQuery:
      return VersionQuery(params->outBuffer, params->outBytes);
    case kCallGate:
      return CallGate(params->inBuffer, params->inBytes, params->callerMemory);
    case kExtensionGate:
      return ExtensionGate(params->inBuffer, params->inBytes, params->callerMemory);
    default:
      return ERROR_INVALID_FUNCTION;
  }
}
