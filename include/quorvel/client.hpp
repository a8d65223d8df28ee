// A typed C++ layer over the 24 operations, for tools and applications.
//
// A Client is one road to the operations: in process through the operation
// table, or through a device server (quorveld) with the request bytes of
// I/O-control code 2. Each method is one operation: it places paths and
// buffers where the road needs them, builds the argument words, and returns
// the operation's error number; out values come back through references.
// Methods of one Client may be called from several threads; on a device
// they are answered one at a time.
#ifndef QUORVEL_CLIENT_HPP
#define QUORVEL_CLIENT_HPP

#include <cstdint>
#include <memory>
#include <string>

#include "quorvel/extension.h"
#include "quorvel/quorvel.h"

namespace quorvel {

class QUORVEL_API Client {
 public:
  virtual ~Client() = default;

  // The in-process road. Never fails.
  static std::unique_ptr<Client> OpenInProcess();

  // The device road: connects to the server at socketPath (null or empty:
  // the default socket) with a shared region of memoryBytes (0: a default
  // that holds a 1 MiB transfer). On failure returns null and stores the
  // error number.
  static std::unique_ptr<Client> OpenDevice(const char* socketPath, uint32_t memoryBytes,
                                            uint32_t* error);

  virtual uint32_t VolumeMount(const std::string& folder, uint32_t& volume) = 0;
  virtual uint32_t VolumeUnmount(uint32_t volume) = 0;
  virtual uint32_t FileOpen(uint32_t volume, const std::string& path, uint32_t mode,
                            uint32_t action, uint32_t attributes, uint32_t& file,
                            uint32_t& actionTaken) = 0;
  virtual uint32_t FileClose(uint32_t file) = 0;
  virtual uint32_t FileSeek(uint32_t file, int32_t offset, uint32_t method) = 0;
  virtual uint32_t FileGetPosition(uint32_t file, uint32_t& position) = 0;
  // count may not exceed MaxTransfer(); a larger one gives
  // ERROR_INVALID_PARAMETER without calling the operation.
  virtual uint32_t FileRead(uint32_t file, void* buffer, uint32_t count, uint32_t& done) = 0;
  virtual uint32_t FileWrite(uint32_t file, const void* buffer, uint32_t count,
                             uint32_t& done) = 0;
  virtual uint32_t NameRename(uint32_t volume, const std::string& oldPath,
                              const std::string& newPath) = 0;
  virtual uint32_t NameDelete(uint32_t volume, const std::string& path) = 0;
  // The layer keeps the EntryInfo that the search writes into until
  // FindClose, and copies each result out into info.
  virtual uint32_t FindFirst(uint32_t volume, const std::string& pattern, uint32_t attributes,
                             EntryInfo& info, uint32_t& find) = 0;
  virtual uint32_t FindNext(uint32_t find, EntryInfo& info) = 0;
  virtual uint32_t FindClose(uint32_t find) = 0;
  virtual uint32_t NameQueryInfo(uint32_t volume, const std::string& path, EntryInfo& info) = 0;
  virtual uint32_t FileQueryInfo(uint32_t file, EntryInfo& info) = 0;
  virtual uint32_t NameAttributes(uint32_t volume, const std::string& path, uint32_t op,
                                  uint32_t& attributes) = 0;
  virtual uint32_t PathNoop(uint32_t volume, const std::string& path) = 0;
  virtual uint32_t VolumeQueryInfo(uint32_t volume, VolumeInfo& info) = 0;
  virtual uint32_t VolumeCreate(const std::string& folder) = 0;
  virtual uint32_t VolumeDestroy(const std::string& folder) = 0;
  // Slot 23 is reachable only in process; on the device road the gate
  // refuses it and this returns ERROR_INVALID_FUNCTION (1).
  virtual uint32_t FileGetSize(uint32_t file, uint32_t& size) = 0;

  // The extension operations (quorvel/extension.h), on both roads: the
  // extension table in process, I/O-control code 3 through the device.
  virtual uint32_t FolderCreate(uint32_t volume, const std::string& path) = 0;
  virtual uint32_t FolderRemove(uint32_t volume, const std::string& path) = 0;
  virtual uint32_t FolderList(uint32_t volume, const std::string& path, uint32_t& cookie,
                              EntryInfo& info) = 0;
  virtual uint32_t FileSetTimes(uint32_t file, uint64_t lastWrite, uint64_t lastAccess) = 0;
  virtual uint32_t FileSetSize(uint32_t file, uint32_t size) = 0;

  // The largest count one FileRead or FileWrite may carry on this road.
  virtual uint32_t MaxTransfer() const = 0;
  // True for the device road.
  virtual bool IsDevice() const = 0;
};

}  // namespace quorvel

#endif  // QUORVEL_CLIENT_HPP
