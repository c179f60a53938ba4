// Small POSIX file helpers of the chunk store: every call loops on EINTR and
// short transfers and returns the system's error converted to an Error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/error/error.h"

namespace qel::node::chunk::fs {

// Modes of everything the store creates: chunk bodies are the contents of
// DFS files, so only the node's own user may read them.
inline constexpr mode_t kDirMode = 0700;
inline constexpr mode_t kFileMode = 0600;

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

qel_error::Error os_error(int err);
qel_error::Error last_error();

qel_error::Result<Fd> open_file(const std::string& path, int flags, mode_t mode = kFileMode);
qel_error::Status write_all(int fd, std::span<const std::uint8_t> data);
qel_error::Status write_all(int fd, std::string_view data);
// Positioned read of up to data.size() bytes; returns the count read (short
// only at the end of the file).
qel_error::Result<std::size_t> pread_full(int fd, std::span<std::uint8_t> data, std::uint64_t at);
qel_error::Status fsync_fd(int fd);
// Opens a directory read-only and syncs it.
qel_error::Status sync_dir(const std::string& path);
qel_error::Result<std::string> read_whole(const std::string& path);
// mkdir that tolerates an existing directory.
qel_error::Status make_dir(const std::string& path);
bool exists(const std::string& path);
std::string join(std::string_view dir, std::string_view name);

}  // namespace qel::node::chunk::fs

namespace qel::node::chunk::fs {
// File and directory syncs made by this process (for benchmarks and tests).
std::uint64_t sync_count();
}  // namespace qel::node::chunk::fs

namespace qel::node::chunk {
// Saturating arithmetic of counters and estimates.
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
}  // namespace qel::node::chunk
