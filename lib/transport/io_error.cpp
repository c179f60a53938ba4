/*
 * Maps errno values onto the transport's I/O error and on into the general error type. An error
 * built from errno keeps its number, and `to_error` prefers that number to the text; errors
 * without one travel as category and text.
 */
#include "lib/transport/io_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace qel_transport::io {

namespace {

qel_error::IoCategory category_of(int err) {
  using C = qel_error::IoCategory;
  switch (err) {
    case ENOENT:
      return C::NotFound;
    case EACCES:
    case EPERM:
      return C::PermissionDenied;
    case ECONNREFUSED:
      return C::ConnectionRefused;
    case ECONNRESET:
      return C::ConnectionReset;
    case ECONNABORTED:
      return C::ConnectionAborted;
    case ENOTCONN:
      return C::NotConnected;
    case EPIPE:
      return C::BrokenPipe;
    case EEXIST:
      return C::AlreadyExists;
    // EWOULDBLOCK has the same value on Linux, so a label of its own would not compile.
    case EAGAIN:
      return C::WouldBlock;
    case EINVAL:
      return C::InvalidInput;
    case ETIMEDOUT:
      return C::TimedOut;
    case EINTR:
      return C::Interrupted;
    case ENOMEM:
      return C::OutOfMemory;
    default:
      return C::Other;
  }
}

}  // namespace

IoError IoError::from_errno(int err) {
  char buf[256];
  // The GNU variant may return a static string and leave `buf` unused, so read the returned
  // pointer.
  const char* text = strerror_r(err, buf, sizeof buf);
  return IoError{category_of(err), fmt::format("{} (os error {})", text, err), err};
}

std::string IoError::display() const {
  if (!text.empty()) return text;
  return qel_error::Error::from_io_category(category).message();
}

qel_error::Error IoError::to_error() const {
  if (os_error != 0) return qel_error::Error::from_errno(os_error);
  return qel_error::Error::from_io_category(category, text);
}

}  // namespace qel_transport::io
