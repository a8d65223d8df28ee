// The operation table handed to libfuse, and what the daemon asks of the
// kernel when the connection opens.
#include "filesystem.h"

namespace quorvel::fuse {
namespace {

constexpr unsigned kTransferBytes = 1u << 20;  // the largest read or write request

void Init(void*, fuse_conn_info* conn) {
  // O_TRUNC comes with the open, so it becomes the open's replace action.
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  // Listings carry the attributes, so that walking a tree needs no lookups.
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  // Cached pages go when another program changes the file (its size or
  // time, seen at the next attribute refresh); kept otherwise.
  if (conn->capable & FUSE_CAP_AUTO_INVAL_DATA) conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
  // Every write reaches the volume when the program makes it: the volume is
  // shared with other programs through the device server.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  conn->max_write = kTransferBytes;
  conn->max_readahead = kTransferBytes;
}

fuse_lowlevel_ops MakeOperations() {
  fuse_lowlevel_ops ops{};
  ops.init = Init;
  ops.lookup = Lookup;
  ops.forget = Forget;
  ops.forget_multi = ForgetMulti;
  ops.getattr = GetAttr;
  ops.setattr = SetAttr;
  ops.mknod = MkNod;
  ops.mkdir = MkDir;
  ops.unlink = Unlink;
  ops.rmdir = RmDir;
  ops.symlink = Symlink;
  ops.rename = Rename;
  ops.link = Link;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.flush = Flush;
  ops.release = Release;
  ops.fsync = FSync;
  ops.opendir = OpenDir;
  ops.readdir = ReadDir;
  ops.readdirplus = ReadDirPlus;
  ops.releasedir = ReleaseDir;
  ops.statfs = StatFs;
  ops.setxattr = SetXattr;
  ops.getxattr = GetXattr;
  ops.listxattr = ListXattr;
  ops.removexattr = RemoveXattr;
  ops.create = Create;
  return ops;
}

}  // namespace

const fuse_lowlevel_ops& Operations() {
  static const fuse_lowlevel_ops ops = MakeOperations();
  return ops;
}

}  // namespace quorvel::fuse
