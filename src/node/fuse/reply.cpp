/*
 * Turns backend errors into the errno a FUSE request answers and decides how loudly each is
 * logged. errno_in and errno_xattr follow the same path: map the error, replace an ENOSYS the
 * kernel would remember, grade the result for the operation, log it and return it. The grade is
 * taken from the final errno, so replacing an errno can also change the log level. xattr_answer
 * stands apart and only settles sizes.
 */
#include "src/node/fuse/reply.h"

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <string>

#include "lib/error/errno.h"
#include "lib/logging/logging.h"
#include "lib/text/utf8.h"

namespace qel::node::fuse::reply {

namespace {

using O = FuseOp;

bool in(FuseOp op, std::initializer_list<FuseOp> ops) {
  for (auto o : ops) {
    if (o == op) return true;
  }
  return false;
}

qel_logging::Level level_of(int grade) {
  return grade == 0   ? qel_logging::Level::Debug
         : grade == 1 ? qel_logging::Level::Warn
                      : qel_logging::Level::Error;
}

}  // namespace

std::string lossy_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto seq = qel::text::utf8_sequence(bytes, i);
    if (seq.valid > 0) {
      out.append(bytes.substr(i, seq.valid));
      i += seq.valid;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skips at least one byte, so the loop still advances if the decoder reports zero for both
      // lengths.
      i += std::max<std::size_t>(seq.invalid, 1);
    }
  }
  return out;
}

// The same errno can be an ordinary answer to one operation and a surprise from another, so most
// cases list the operations for which it is expected: ENOENT grades 0 for Lookup but 2 for Read.
// An errno without a case grades 2 whatever the operation.
int fuse_failure_grade(FuseOp op, int err, qel_error::ErrorKind kind) {
  switch (err) {
    case EPERM:
    case ESTALE:
      return 1;
    case EINTR:
      return 0;
    case EACCES:
      return kind == qel_error::ErrorKind::Unauthenticated ? 2 : 1;
    case ENOENT:
      return in(op, {O::Lookup, O::Getattr, O::Setattr, O::Readlink, O::Unlink, O::Rmdir, O::Rename,
                     O::Link, O::Open, O::Opendir, O::Mknod, O::Getxattr, O::Listxattr, O::Setxattr,
                     O::Removexattr})
                 ? 0
                 : 2;
    case EEXIST:
      return in(op, {O::Mkdir, O::Symlink, O::Rename, O::Link, O::Create, O::Mknod, O::Setxattr})
                 ? 0
                 : 2;
    case EXDEV:
      // The kernel copies the range itself when copy_file_range is
      // refused: an answer, not a failure.
      if (op == O::CopyFileRange) return 0;
      // For other operations EXDEV is graded with the path errors below: 0 for Rename or Link, 2
      // for Read.
      [[fallthrough]];
    case ENOTDIR:
    case EISDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return in(op, {O::Lookup, O::Mkdir, O::Unlink, O::Rmdir, O::Symlink, O::Rename, O::Link,
                     O::Open, O::Opendir, O::Create, O::Mknod})
                 ? 0
                 : 2;
    case EINVAL:
      return in(op, {O::Setattr, O::Rename}) ? 0 : 2;
    case ERANGE:
      return in(op, {O::Getxattr, O::Listxattr}) ? 0 : 2;
    case ENOTEMPTY:
      return in(op, {O::Rmdir, O::Rename}) ? 0 : 2;
    case ENODATA:
      return in(op, {O::Getxattr, O::Setxattr, O::Removexattr}) ? 0 : 2;
    case EOPNOTSUPP:
      if (op == O::CopyFileRange) return 0;  // copied by the kernel, as for EXDEV
      return in(op, {O::Getxattr, O::Listxattr, O::Setxattr, O::Removexattr}) ? 0 : 2;
    default:
      return 2;
  }
}

namespace {

// The kernel takes ENOSYS from these operations as "never implemented" and
// stops sending them for the life of the mount (an open or fsync would then
// succeed without reaching us), so a refusal that holds only for this call
// is answered as EOPNOTSUPP.
int permanent_enosys_guard(FuseOp op, int err) {
  using O = FuseOp;
  if (err == ENOSYS &&
      in(op, {O::Open, O::Opendir, O::Create, O::Flush, O::Fsync, O::Fsyncdir, O::Access,
              O::Getxattr, O::Listxattr, O::Setxattr, O::Removexattr})) {
    return EOPNOTSUPP;
  }
  return err;
}

}  // namespace

int errno_in(FuseOp op, const qel_error::Error& error) {
  int err = permanent_enosys_guard(op, qel::error::to_errno(error));
  // Must come before grading: an unimplemented rename is then graded as EINVAL (0, debug), where
  // ENOSYS would give 2 and log an error. The guard above does not list Rename, so ENOSYS is still
  // there to be replaced.
  if (err == ENOSYS && op == FuseOp::Rename) err = EINVAL;
  auto level = level_of(fuse_failure_grade(op, err, error.kind()));
  QEL_LOG(level, "FUSE request failed", {"errno", static_cast<std::int32_t>(err)},
          {"op", op_name(op)}, {"message", error.message()},
          {"kind", qel_error::kind::name(error.kind())}, {"code", error.code().value});
  return err;
}

int errno_xattr(const qel_error::Error& error, FuseOp op, std::uint64_t inode,
                std::string_view name, const vfs::types::CallerContext& caller) {
  int err = permanent_enosys_guard(op, qel::error::to_errno(error));
  auto level = level_of(fuse_failure_grade(op, err, error.kind()));
  // Attribute names are raw bytes, so the name is made valid UTF-8 before it enters the record.
  QEL_LOG(level, "FUSE request failed", {"uid", caller.uid}, {"gid", caller.gid},
          {"pid", caller.pid}, {"name", lossy_text(name)}, {"inode", inode},
          {"errno", static_cast<std::int32_t>(err)}, {"op", op_name(op)},
          {"message", error.message()}, {"kind", qel_error::kind::name(error.kind())},
          {"code", error.code().value});
  return err;
}

// The order of the checks matters. The 32-bit limit comes first, so a probe for an oversized value
// also gets E2BIG; then a requested size of 0 is a probe, not a buffer that is too small. For a
// 10-byte value, 0 answers the size alone, 5 gives ERANGE, and 10 or more gives the value.
XattrAnswer xattr_answer(std::size_t requested, std::size_t value_len) {
  if (value_len > 4294967295ULL) return {E2BIG, false, 0};
  if (requested == 0) return {0, true, value_len};
  if (requested < value_len) return {ERANGE, false, 0};
  return {0, false, value_len};
}

}  // namespace qel::node::fuse::reply
