/*
 * Guards a socket path with a flock on a sibling file and removes the socket by identity, not by
 * name alone. The lock lasts as long as the returned LockFd, so the caller must keep that object.
 * The lock file itself stays on disk, and a leftover one does not block a later start.
 */
#include "src/node/api/local/socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qel::node::api::local {

using qel_error::Error;

LockFd& LockFd::operator=(LockFd&& o) noexcept {
  if (this != &o) {
    // Drops the descriptor held so far; without the self-assignment check this would close the
    // very descriptor being kept.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

LockFd::~LockFd() {
  if (fd_ >= 0) ::close(fd_);
}

qel_error::Result<LockFd> acquire_local_api_socket_lock(const std::string& socket_path) {
  const auto slash = socket_path.find_last_of('/');
  if (slash == std::string::npos) {
    return std::unexpected(
        Error::from_io_category(qel_error::IoCategory::InvalidInput, "socket path has no parent"));
  }
  if (slash + 1 == socket_path.size()) {
    return std::unexpected(Error::from_io_category(qel_error::IoCategory::InvalidInput,
                                                   "socket path has no file name"));
  }
  const std::string lock_path = socket_path + ".lock";
  auto exists = [&](const char* reason) {
    return std::unexpected(Error::from_io_category(
        qel_error::IoCategory::AlreadyExists, "local api socket lock already exists: " + lock_path +
                                                  " for " + socket_path + " (" + reason + ")"));
  };
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return exists("lock path is a symlink");
    return std::unexpected(Error::from_errno(errno));
  }
  LockFd lock(fd);
  // The open mode is cut by the umask and ignored for an existing file, so the mode is set again
  // here.
  if (::fchmod(fd, 0600) != 0) return std::unexpected(Error::from_errno(errno));
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0) return std::unexpected(Error::from_errno(errno));
  if (::lstat(lock_path.c_str(), &named) != 0) return std::unexpected(Error::from_errno(errno));
  // Had the name been replaced after the open, this process would lock an inode that later
  // starters never open.
  if (!S_ISREG(named.st_mode) || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    return exists("lock path was replaced while opening");
  }
  // Fails at once instead of waiting. The kernel drops the lock when the descriptor closes, even
  // after a crash.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return exists("another local api startup is active");
    return std::unexpected(Error::from_errno(errno));
  }
  return lock;
}

Error local_socket_exists_error(const std::string& socket_path, const std::string& reason) {
  return Error::from_io_category(
      qel_error::IoCategory::AlreadyExists,
      "local api socket already exists: " + socket_path + " (" + reason + ")");
}

qel_error::Status remove_owned_socket_sync(const std::string& path, dev_t device, ino_t inode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(Error::from_errno(errno));
  }
  // Another process may have bound a new socket at this path; it is left alone and the call still
  // succeeds.
  if (!S_ISSOCK(st.st_mode) || st.st_dev != device || st.st_ino != inode) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(Error::from_errno(errno));
  }
  return {};
}

}  // namespace qel::node::api::local
