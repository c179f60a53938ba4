#pragma once
// Ownership of the local API socket path: an exclusive lock file beside the
// socket, the already-exists error of the start-up checks and the removal
// of a socket file only while it is still the one this process bound.

#include <sys/types.h>

#include <string>

#include "lib/error/error.h"

namespace qel::node::api::local {

// An open descriptor, closed on destruction.
class LockFd {
 public:
  LockFd() = default;
  explicit LockFd(int fd) : fd_(fd) {}
  LockFd(LockFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LockFd& operator=(LockFd&& o) noexcept;
  LockFd(const LockFd&) = delete;
  LockFd& operator=(const LockFd&) = delete;
  ~LockFd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Takes an exclusive lock on `socket_path` + ".lock" (created 0600, never
// through a symbolic link).
qel_error::Result<LockFd> acquire_local_api_socket_lock(const std::string& socket_path);

// AlreadyExists: "local api socket already exists: <path> (<reason>)".
qel_error::Error local_socket_exists_error(const std::string& socket_path,
                                           const std::string& reason);

// Removes the file at `path` only if it is a socket with that device and
// inode; a file that is gone counts as removed.
qel_error::Status remove_owned_socket_sync(const std::string& path, dev_t device, ino_t inode);

}  // namespace qel::node::api::local
