// The operation table handed to libfuse, and what the daemon asks of the
// kernel when the connection opens.
#include "filesystem.h"

namespace quorvel::fuse {
namespace {

// The largest write request: one program's write of up to 1 MiB is one
// request (filesystem.h has the read requests and the read-ahead).
constexpr unsigned kTransferBytes = 1u << 20;

void Want(fuse_conn_info* conn, unsigned capability) {
  if (conn->capable & capability) conn->want |= capability;
}

void Init(void*, fuse_conn_info* conn) {
  // O_TRUNC comes with the open, so it becomes the open's replace action.
  Want(conn, FUSE_CAP_ATOMIC_O_TRUNC);
  // Listings carry the attributes, so that walking a tree needs no lookups.
  Want(conn, FUSE_CAP_READDIRPLUS);
  // Cached pages go when the file's size or time is seen to change (another
  // program's write, at the next attribute refresh); kept otherwise.
  Want(conn, FUSE_CAP_AUTO_INVAL_DATA);
  // The read-ahead goes on while the program reads what came before.
  Want(conn, FUSE_CAP_ASYNC_READ);
  // Every write reaches the volume when the program makes it: for the
  // other programs that share it through quorveld, for EFBIG at the write
  // that passes 4 GiB - 1 (the kernel's write-back cache would take it and
  // fail later, at the close), and so that nothing written is lost when the
  // daemon is stopped.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  conn->max_write = kTransferBytes;
  conn->max_read = kReadRequestBytes;
  conn->max_readahead = kReadAheadBytes;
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
