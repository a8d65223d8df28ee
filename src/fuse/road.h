// The daemon's road to a volume: the operations it uses, in process through
// the operation and extension tables, or through a device server
// (quorveld) as a client like any other. Both roads take the same arguments
// and give the same error numbers; only the place of the data differs.
#ifndef QUORVEL_FUSE_ROAD_H
#define QUORVEL_FUSE_ROAD_H

#include <cstdint>
#include <memory>
#include <string>

#include "quorvel/extension.h"
#include "quorvel/quorvel.h"

namespace quorvel::fuse {

class Road {
 public:
  virtual ~Road() = default;

  virtual uint32_t VolumeMount(const std::string& folder, uint32_t* volume) = 0;
  virtual uint32_t VolumeUnmount(uint32_t volume) = 0;
  virtual uint32_t VolumeQueryInfo(uint32_t volume, VolumeInfo* info) = 0;

  virtual uint32_t FileOpen(uint32_t volume, const std::string& path, uint32_t mode,
                            uint32_t action, uint32_t attributes, uint32_t* file) = 0;
  virtual uint32_t FileClose(uint32_t file) = 0;
  virtual uint32_t FileSeek(uint32_t file, int32_t offset, uint32_t method) = 0;
  virtual uint32_t FileGetPosition(uint32_t file, uint32_t* position) = 0;
  virtual uint32_t FileQueryInfo(uint32_t file, EntryInfo* info) = 0;
  // count is at most MaxTransfer().
  virtual uint32_t FileRead(uint32_t file, void* buffer, uint32_t count, uint32_t* done) = 0;
  virtual uint32_t FileWrite(uint32_t file, const void* buffer, uint32_t count,
                             uint32_t* done) = 0;

  virtual uint32_t NameRename(uint32_t volume, const std::string& from,
                              const std::string& to) = 0;
  virtual uint32_t NameDelete(uint32_t volume, const std::string& path) = 0;
  virtual uint32_t NameQueryInfo(uint32_t volume, const std::string& path, EntryInfo* info) = 0;
  virtual uint32_t NameAttributes(uint32_t volume, const std::string& path, uint32_t op,
                                  uint32_t* attributes) = 0;

  virtual uint32_t FolderCreate(uint32_t volume, const std::string& path) = 0;
  virtual uint32_t FolderRemove(uint32_t volume, const std::string& path) = 0;
  virtual uint32_t FolderList(uint32_t volume, const std::string& path, uint32_t* cookie,
                              EntryInfo* info) = 0;
  virtual uint32_t FileSetTimes(uint32_t file, uint64_t lastWrite, uint64_t lastAccess) = 0;
  virtual uint32_t FileSetSize(uint32_t file, uint32_t size) = 0;

  // The largest count of one FileRead or FileWrite.
  virtual uint32_t MaxTransfer() const = 0;

  // The road for the i-th extra read handle of an open file. Through a
  // device server, a connection of its own (any connection may use the
  // volume's handle), since one connection is answered one request at a
  // time; in process, this one.
  virtual Road& ReadRoad(size_t) { return *this; }
};

// The in-process road. Never fails.
std::unique_ptr<Road> OpenLocalRoad();

// The device road: a connection to the server at socketPath (empty: the
// default socket), whose region carries transfers of 1 MiB. Null on
// failure, with the error number in *error; ERROR_INVALID_FUNCTION when the
// server does not serve the extension gate (I/O-control code 3).
std::unique_ptr<Road> OpenDeviceRoad(const std::string& socketPath, uint32_t* error);

}  // namespace quorvel::fuse

#endif  // QUORVEL_FUSE_ROAD_H
