/*
 * Pins down how backend errors become errnos and log grades, and how attribute sizes are answered.
 * The grades are checked from a table by calling the grading function directly, while the mapping
 * test goes through errno_in and errno_xattr and so covers the ENOSYS replacement as well. The
 * last test walks the size protocol with small numbers and one oversized length.
 */
#include "src/node/fuse/reply.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace qel::node::fuse::reply {
namespace {

using qel_error::Error;
using qel_error::ErrorKind;
namespace code = qel_error::code;

TEST(FuseReply, FailureGrades) {
  struct Case {
    FuseOp op;
    int err;
    ErrorKind kind;
    int grade;
  };
  // Several rows share an errno to show that it does not decide alone: ENOENT is 0 for Lookup and
  // 2 for Read, and EACCES is 1 for PermissionDenied but 2 for Unauthenticated on the same Open.
  const Case cases[] = {
      {FuseOp::Lookup, ENOENT, ErrorKind::NotFound, 0},
      {FuseOp::Read, ENOENT, ErrorKind::NotFound, 2},
      {FuseOp::Mkdir, EEXIST, ErrorKind::AlreadyExists, 0},
      {FuseOp::Write, EEXIST, ErrorKind::AlreadyExists, 2},
      {FuseOp::Open, EACCES, ErrorKind::PermissionDenied, 1},
      {FuseOp::Open, EACCES, ErrorKind::Unauthenticated, 2},
      {FuseOp::Getattr, ESTALE, ErrorKind::Internal, 1},
      {FuseOp::Write, EINTR, ErrorKind::Cancelled, 0},
      {FuseOp::Rename, EINVAL, ErrorKind::Unimplemented, 0},
      {FuseOp::Getxattr, ENODATA, ErrorKind::Internal, 0},
      {FuseOp::Listxattr, ENODATA, ErrorKind::Internal, 2},
      {FuseOp::Rmdir, ENOTEMPTY, ErrorKind::Internal, 0},
      {FuseOp::Fsync, EIO, ErrorKind::Internal, 2},
      // A refused copy_file_range (a same-file range, another file system)
      // is copied by the kernel with reads and writes: expected.
      {FuseOp::CopyFileRange, EOPNOTSUPP, ErrorKind::Unimplemented, 0},
      {FuseOp::CopyFileRange, EXDEV, ErrorKind::InvalidArgument, 0},
      {FuseOp::CopyFileRange, EIO, ErrorKind::Internal, 2},
      {FuseOp::Write, EOPNOTSUPP, ErrorKind::Unimplemented, 2},
      {FuseOp::Read, EXDEV, ErrorKind::InvalidArgument, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fuse_failure_grade(c.op, c.err, c.kind), c.grade) << op_name(c.op) << " " << c.err;
  }
}

TEST(FuseReply, ErrnoMappingAndRenameRule) {
  auto unimpl = Error::coded(code::NODE_VFS_UNIMPLEMENTED, "no");
  EXPECT_EQ(errno_in(FuseOp::Rename, unimpl), EINVAL);
  // Unlink, like Getlk below, is not in the guard's list, so its ENOSYS is answered unchanged.
  EXPECT_EQ(errno_in(FuseOp::Unlink, unimpl), ENOSYS);
  // ENOSYS would make the kernel skip these calls for the rest of the mount.
  for (FuseOp op : {FuseOp::Open, FuseOp::Opendir, FuseOp::Create, FuseOp::Flush, FuseOp::Fsync,
                    FuseOp::Fsyncdir, FuseOp::Access}) {
    EXPECT_EQ(errno_in(op, unimpl), EOPNOTSUPP) << op_name(op);
  }
  EXPECT_EQ(errno_xattr(unimpl, FuseOp::Setxattr, 3, "user.a", {}), EOPNOTSUPP);
  EXPECT_EQ(errno_in(FuseOp::Getlk, unimpl), ENOSYS);
  EXPECT_EQ(errno_in(FuseOp::Read, Error::coded(code::IO_CAPACITY, "full")), ENOSPC);
  EXPECT_EQ(errno_xattr(Error::coded(code::IO_NOT_SUPPORTED, "x"), FuseOp::Getxattr, 3,
                        "security.capability", {}),
            EOPNOTSUPP);
  EXPECT_EQ(op_name(FuseOp::CopyFileRange), "copy_file_range");
  EXPECT_EQ(op_name(FuseOp::Removexattr), "removexattr");
  // 0xFF cannot occur in valid UTF-8, so that one byte becomes the three bytes of U+FFFD while the
  // letter before it is kept.
  EXPECT_EQ(lossy_text(std::string("a\xff", 2)), "a\xEF\xBF\xBD");
}

TEST(FuseReply, XattrSizeProtocol) {
  EXPECT_TRUE(xattr_answer(0, 10).size_only);
  EXPECT_EQ(xattr_answer(0, 10).size, 10u);
  // 5 bytes cannot hold the 10-byte value; an exact fit of 10 can, because only a smaller buffer
  // is refused.
  EXPECT_EQ(xattr_answer(5, 10).err, ERANGE);
  EXPECT_EQ(xattr_answer(10, 10).err, 0);
  EXPECT_FALSE(xattr_answer(10, 10).size_only);
  // One past the 32-bit maximum: the length check runs before the probe check, so a requested size
  // of 0 fails too.
  EXPECT_EQ(xattr_answer(0, 4294967296ULL).err, E2BIG);
}

}  // namespace
}  // namespace qel::node::fuse::reply
