/*
 * Wraps raw POSIX descriptor, transfer, sync and directory calls so that callers get a Result or
 * Status instead of errno. Fd owns a descriptor and open_file produces one; sync_dir and
 * read_whole build on both. The helpers that take a plain int only borrow it and leave closing to
 * the caller. Both kinds of sync go through fsync_fd, which feeds one process-wide counter.
 */
#include "src/node/chunk/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qel::node::chunk::fs {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test, self-assignment would close the descriptor and then keep its dead number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

qel_error::Error os_error(int err) { return qel_error::Error::from_errno(err); }
qel_error::Error last_error() { return os_error(errno); }

qel_error::Result<Fd> open_file(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

qel_error::Status write_all(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A zero return makes no progress and sets no errno, so it becomes EIO instead of an endless
    // loop.
    if (n == 0) return std::unexpected(os_error(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

qel_error::Status write_all(int fd, std::string_view data) {
  return write_all(fd, std::span<const std::uint8_t>(
                           reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

qel_error::Result<std::size_t> pread_full(int fd, std::span<std::uint8_t> data, std::uint64_t at) {
  std::size_t done = 0;
  while (done < data.size()) {
    // The offset advances with done and the descriptor's own position stays put, so this does not
    // disturb other users of the descriptor.
    ssize_t n = ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

namespace {
std::atomic<std::uint64_t> g_syncs{0};
}  // namespace

std::uint64_t sync_count() { return g_syncs.load(std::memory_order_relaxed); }

qel_error::Status fsync_fd(int fd) {
  // Counted once per call, before the outcome is known: retries after EINTR add nothing, and
  // failed syncs still count.
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

qel_error::Status sync_dir(const std::string& path) {
  auto fd = QEL_TRY(open_file(path, O_RDONLY | O_DIRECTORY));
  return fsync_fd(fd.get());
}

qel_error::Result<std::string> read_whole(const std::string& path) {
  auto fd = QEL_TRY(open_file(path, O_RDONLY));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

qel_error::Status make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), kDirMode) == 0) return {};
  if (errno == EEXIST) {
    // EEXIST also arises when a plain file has the name; stat follows symbolic links, so a link to
    // a directory is accepted.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error(EEXIST));
  }
  return std::unexpected(last_error());
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow a final link, so a dangling link exists; any failure, even a permission
  // error, reads as false.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty dir yields the bare name, and "a/" with "b" gives "a/b" without a doubled slash.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace qel::node::chunk::fs
