/*
 * Appends log data to a file and rotates it by size. open() creates the directories and picks up
 * the file's present length, write() adds to that length, and flush() compares it with the limit.
 * Rotation happens only in flush(), so data passed to one write() is not split across files. Each
 * writer owns its descriptor, which moves along with it, and a failed rotation leaves that
 * descriptor in use.
 */
#include "lib/logging/file_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "lib/logging/json_writer.h"
#include "lib/logging/path_parts.h"

namespace qel_logging::file_writer {

namespace {

using qel_error::Error;

// O_APPEND sends each write to the current end of the file, and O_CLOEXEC keeps the descriptor out
// of programs this process executes.
int open_log(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// mkdir -p; an existing directory is fine and keeps its mode. The
// directories made here are owner-only whatever the umask: the log's
// records are not for other users.
qel_error::Status create_dirs(const std::string& dir) {
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    // A leading slash gives an empty prefix, which is skipped: "/a/b" makes "/a", then "/a/b".
    if (next > 0) {
      std::string prefix = dir.substr(0, next);
      if (::mkdir(prefix.c_str(), 0700) == 0) {
        // mkdir applies the umask, and one of 0277 would leave mode 0500, in which the next level
        // could not be created.
        if (::chmod(prefix.c_str(), 0700) != 0) return std::unexpected(Error::from_errno(errno));
      } else if (errno != EEXIST) {
        return std::unexpected(Error::from_errno(errno));
      }
    }
    pos = next + 1;
  }
  // EEXIST is also what mkdir gives for a plain file, so the final path is checked to be a
  // directory.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(Error::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::from_errno(ENOTDIR));
  return {};
}

}  // namespace

qel_error::Result<RotatingFileWriter> RotatingFileWriter::open(
    std::string path, std::uint64_t max_file_size, retention::RetentionHandle retention,
    std::shared_ptr<const qel::clock::Clock> clock) {
  std::string dir = detail::parent_dir(path);
  if (!dir.empty()) QEL_CHECK(create_dirs(dir));
  int fd = open_log(path);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(Error::from_errno(err));
  }
  RotatingFileWriter w;
  w.retention_ = std::move(retention);
  w.clock_ = std::move(clock);
  w.path_ = std::move(path);
  w.current_size_ = static_cast<std::uint64_t>(st.st_size);
  w.max_file_size_ = max_file_size;
  w.sequence_ = 0;
  w.fd_ = fd;
  return w;
}

RotatingFileWriter::RotatingFileWriter(RotatingFileWriter&& o) noexcept
    : retention_(std::move(o.retention_)),
      clock_(std::move(o.clock_)),
      path_(std::move(o.path_)),
      current_size_(o.current_size_),
      max_file_size_(o.max_file_size_),
      sequence_(o.sequence_),
      fd_(o.fd_) {
  // Gives up the descriptor, so that the moved-from writer's destructor does not close it.
  o.fd_ = -1;
}

RotatingFileWriter& RotatingFileWriter::operator=(RotatingFileWriter&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    retention_ = std::move(o.retention_);
    clock_ = std::move(o.clock_);
    path_ = std::move(o.path_);
    current_size_ = o.current_size_;
    max_file_size_ = o.max_file_size_;
    sequence_ = o.sequence_;
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

RotatingFileWriter::~RotatingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

qel_error::Status RotatingFileWriter::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno(errno));
    }
    if (n == 0) {
      return std::unexpected(Error::from_io_category(qel_error::IoCategory::WriteZero));
    }
    // Counted after each partial write, so the size stays right even if a later one fails. It
    // stops at the maximum instead of wrapping to a small number.
    if (__builtin_add_overflow(current_size_, static_cast<std::uint64_t>(n), &current_size_)) {
      current_size_ = UINT64_MAX;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

qel_error::Status RotatingFileWriter::flush() {
  if (current_size_ < max_file_size_) return {};

  const qel::clock::UnixTime ts = qel::clock::unix_time(clock_->wall_now());
  if (ts.seconds < 0) {
    return std::unexpected(Error::from_io_category(qel_error::IoCategory::Other,
                                                   "system clock is before the Unix epoch"));
  }
  auto name = detail::file_name(path_);
  if (!name || !json::valid_utf8(*name)) {
    return std::unexpected(
        Error::from_io_category(qel_error::IoCategory::InvalidInput, "log path has no file name"));
  }
  std::string dir = detail::parent_dir(path_);
  // For example, "logs/node.log" becomes "logs/node.log.100.000000005.0" at 100 s and 5 ns with
  // sequence 0.
  std::string rotated = fmt::format("{}{}{}.{}.{:09}.{}", dir, dir.empty() || dir == "/" ? "" : "/",
                                    *name, ts.seconds, ts.nanos, sequence_);
  // Advanced before the rename, so a failed attempt uses up its number too.
  if (sequence_ != UINT64_MAX) ++sequence_;

  if (::rename(path_.c_str(), rotated.c_str()) != 0) {
    return std::unexpected(Error::from_errno(errno));
  }
  // The old descriptor stays open until the new file exists. If opening fails, the rename is
  // undone and writing goes on in the old file, its size unchanged, so the next flush tries again.
  int fd = open_log(path_);
  if (fd < 0) {
    Error open_err = Error::from_errno(errno);
    if (::rename(rotated.c_str(), path_.c_str()) == 0) return std::unexpected(open_err);
    Error rename_err = Error::from_errno(errno);
    return std::unexpected(Error::from_io_category(
        qel_error::IoCategory::Other, "failed to open new log file: " + open_err.message() +
                                          "; rollback failed: " + rename_err.message()));
  }
  ::close(fd_);
  fd_ = fd;
  current_size_ = 0;
  retention_.request_cleanup();
  return {};
}

}  // namespace qel_logging::file_writer
