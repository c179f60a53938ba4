/*
 * Translates an Error into one errno value in two steps: first by exact code, then by the broader
 * kind. The order matters, because many codes share a kind and would lose their own errno in the
 * second step.
 */
#include "lib/error/errno.h"

#include <cerrno>

namespace qel::error {

int to_errno(const qel_error::Error& e) {
  using namespace qel_error::code;
  using qel_error::ErrorKind;
  const ErrorCode c = e.code();
  // IO_NOT_DIRECTORY and IO_CROSS_DEVICE are both FailedPrecondition in the catalog, so without
  // these checks both would become EBUSY.
  if (c == IO_NOT_DIRECTORY) return ENOTDIR;
  if (c == IO_IS_DIRECTORY) return EISDIR;
  if (c == IO_DIRECTORY_NOT_EMPTY) return ENOTEMPTY;
  if (c == IO_OUT_OF_MEMORY) return ENOMEM;
  if (c == IO_CROSS_DEVICE) return EXDEV;
  if (c == IO_BAD_FILE_DESCRIPTOR) return EBADF;
  if (c == IO_NAME_TOO_LONG) return ENAMETOOLONG;
  if (c == IO_NO_DATA) return ENODATA;
  if (c == IO_NOT_SUPPORTED) return EOPNOTSUPP;
  if (c == IO_OPERATION_NOT_PERMITTED) return EPERM;
  if (c == IO_TOO_MANY_SYMLINKS) return ELOOP;
  if (c == IO_FILE_TOO_LARGE) return EFBIG;
  if (c == IO_INTERRUPTED) return EINTR;
  if (c == IO_WOULD_BLOCK) return EAGAIN;
  if (c == IO_DEADLOCK) return EDEADLK;
  if (c == IO_NO_LOCKS) return ENOLCK;
  if (c == NODE_OWNER_STALE_ACCESS || c == NODE_OWNER_STALE_HANDLE) return ESTALE;
  // IO_ codes without a check above end here with a fitting value: IO_NOT_FOUND has kind NotFound
  // and gives ENOENT.
  switch (e.kind()) {
    case ErrorKind::Unknown:
    case ErrorKind::Internal:
    case ErrorKind::DataLoss:
      return EIO;
    case ErrorKind::Cancelled:
      return EINTR;
    case ErrorKind::OutOfRange:
      return ERANGE;
    case ErrorKind::InvalidArgument:
      return EINVAL;
    case ErrorKind::NotFound:
      return ENOENT;
    case ErrorKind::AlreadyExists:
      return EEXIST;
    case ErrorKind::PermissionDenied:
    case ErrorKind::Unauthenticated:
      return EACCES;
    case ErrorKind::ResourceExhausted:
      // Only a full store is reported as out of space; other exhausted resources, such as
      // META_STORE_BUSY, ask the caller to try again.
      return c == IO_CAPACITY ? ENOSPC : EAGAIN;
    case ErrorKind::FailedPrecondition:
      return EBUSY;
    case ErrorKind::Aborted:
      return EAGAIN;
    case ErrorKind::Unimplemented:
      return ENOSYS;
    case ErrorKind::Unavailable:
      return EHOSTUNREACH;
    case ErrorKind::DeadlineExceeded:
      return ETIMEDOUT;
  }
  // Reached only if the kind holds a number outside the cases above.
  return EIO;
}

}  // namespace qel::error
