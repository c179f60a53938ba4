#pragma once
// Errno mapping and failure grading of the FUSE callbacks, and the
// extended-attribute size protocol.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "src/node/fuse/op.h"
#include "src/node/vfs/types.h"

namespace qel::node::fuse::reply {

using FuseOp = fuse::Op;

inline std::string_view op_name(FuseOp op) { return op_label(op); }

// Bytes as text, invalid UTF-8 replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);

// 0 expected (debug), 1 notable (warn), 2 unexpected (error).
int fuse_failure_grade(FuseOp op, int err, qel_error::ErrorKind kind);

// Maps a backend failure to the errno answered (ENOSYS of a rename becomes
// EINVAL) and logs "FUSE request failed" at the graded level.
int errno_in(FuseOp op, const qel_error::Error& error);
// The same for getxattr, setxattr and removexattr, with the caller, inode
// and attribute name in the record.
int errno_xattr(const qel_error::Error& error, FuseOp op, std::uint64_t inode,
                std::string_view name, const vfs::types::CallerContext& caller);

// Outcome of the xattr size protocol: an errno, the size alone (probe), or
// the value itself.
struct XattrAnswer {
  int err = 0;
  bool size_only = false;
  std::uint64_t size = 0;
};
XattrAnswer xattr_answer(std::size_t requested, std::size_t value_len);

}  // namespace qel::node::fuse::reply
