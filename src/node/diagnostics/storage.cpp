/*
 * Stores and reads small probe files under one root directory. The blocking methods do the work:
 * they check size, name and range, open the file relative to the root and loop until the full
 * transfer is done. The coroutine versions hand those methods to the bridge's offload, so file
 * calls do not run on the awaiting coroutine's thread. Failures are DiagnosticStorageError values,
 * which to_error turns into the general error type.
 */
#include "src/node/diagnostics/storage.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "src/node/bridge/bridge.h"

namespace qel::node::diagnostics {

namespace {

using qel_error::Error;
using Kind = DiagnosticStorageError::Kind;

// Takes the number by value, so errno is captured before the Fd destructor calls close, which may
// overwrite it.
DiagnosticStorageError io_errno(int err) {
  return DiagnosticStorageError::io(Error::from_errno(err));
}

// Closes the descriptor on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Creates each prefix in turn: "/a/b" gives "/a", then "/a/b". The search starts at index 1, so a
// leading slash is not taken as a prefix of its own. Existing entries are accepted, and new
// directories are open to the owner only. An empty path creates nothing and is left for realpath
// to refuse.
qel_error::Status make_dirs(const std::string& path) {
  std::size_t pos = 0;
  while (true) {
    pos = path.find('/', pos + 1);
    const std::string dir = path.substr(0, pos);
    if (!dir.empty() && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(Error::from_errno(errno));
    }
    if (pos == std::string::npos) return {};
  }
}

}  // namespace

std::string DiagnosticStorageError::display() const {
  switch (kind_) {
    case Kind::InvalidName:
      return "name must be one trusted path component";
    case Kind::TooLarge:
      return "transfer exceeds 1MiB";
    case Kind::RangeOutsideFile:
      return "requested range is outside the file";
    case Kind::NotRegularFile:
      return "target is not a regular file";
    case Kind::Io:
      return "io error: " + io_.message();
    case Kind::TaskFailed:
      return "blocking storage task failed: " + task_;
  }
  return {};
}

Error DiagnosticStorageError::to_error() const {
  namespace code = qel_error::code;
  switch (kind_) {
    case Kind::InvalidName:
    case Kind::TooLarge:
    case Kind::RangeOutsideFile:
      return Error::coded(code::NODE_STORAGE_INVALID, display());
    case Kind::NotRegularFile:
      return Error::coded(code::NODE_STORAGE_UNSAFE_TYPE, display());
    case Kind::Io:
      // A missing file gets a storage code of its own, and an unclassified I/O error is recoded as
      // an internal storage error. Other I/O errors keep the code they came with.
      if (io_.kind() == qel_error::ErrorKind::NotFound) {
        return Error::coded(code::NODE_STORAGE_NOT_FOUND, io_.message());
      }
      if (io_.code() == code::IO_OTHER) {
        return Error(code::NODE_STORAGE_IO, qel_error::ErrorKind::Internal, io_.message());
      }
      return io_;
    case Kind::TaskFailed:
      return Error::coded(code::NODE_STORAGE_TASK_FAILED, display());
  }
  return io_;
}

// Slashes and NUL bytes are outside the allowed set, so the name stays a single component and
// c_str() sees all of it. "." and ".." consist of allowed characters and need their own test.
// "probe-node-7" passes.
bool valid_probe_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

qel_error::Result<std::shared_ptr<DiagnosticStorage>> DiagnosticStorage::create(
    const std::string& path) {
  // The directories must exist first, since realpath fails on a missing path.
  if (auto made = make_dirs(path); !made) return std::unexpected(made.error());
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::unexpected(Error::from_errno(errno));
  return std::shared_ptr<DiagnosticStorage>(new DiagnosticStorage(buf));
}

// Returns exactly length bytes or an error, never a short result. With length 0 the file must
// still exist and offset must not lie beyond its end.
StorageResult<std::vector<std::uint8_t>> DiagnosticStorage::read_blocking(
    std::string_view name, std::uint64_t offset, std::uint32_t length) const {
  if (length > kTransferLimit) return std::unexpected(DiagnosticStorageError::of(Kind::TooLarge));
  if (!valid_probe_name(name)) {
    return std::unexpected(DiagnosticStorageError::of(Kind::InvalidName));
  }
  const std::string path = root_ + "/" + std::string(name);
  // No final link is followed and a FIFO cannot hang the open.
  Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(io_errno(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(io_errno(errno));
  // The type is checked on the open descriptor, not on the path, so it describes the very file
  // that is read below.
  if (!S_ISREG(st.st_mode))
    return std::unexpected(DiagnosticStorageError::of(Kind::NotRegularFile));
  std::uint64_t end = 0;
  // Without this test, an offset near the 64-bit maximum would wrap to a small end and pass the
  // size check.
  if (__builtin_add_overflow(offset, std::uint64_t{length}, &end)) {
    return std::unexpected(DiagnosticStorageError::of(Kind::RangeOutsideFile));
  }
  if (::fstat(f.fd, &st) != 0) return std::unexpected(io_errno(errno));
  // For an 8-byte file, offset 4 with length 4 ends at 8 and passes; length 5 ends at 9 and is
  // refused.
  if (static_cast<std::uint64_t>(st.st_size) < end) {
    return std::unexpected(DiagnosticStorageError::of(Kind::RangeOutsideFile));
  }
  if (offset > static_cast<std::uint64_t>(LLONG_MAX) ||
      ::lseek(f.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(
        io_errno(offset > static_cast<std::uint64_t>(LLONG_MAX) ? EINVAL : errno));
  }
  std::vector<std::uint8_t> out(length);
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_errno(errno));
    }
    // The size was checked above, so end of file here means the file shrank in the meantime.
    if (n == 0) {
      return std::unexpected(DiagnosticStorageError::io(Error::from_io_category(
          qel_error::IoCategory::UnexpectedEof, "failed to fill whole buffer")));
    }
    got += static_cast<std::size_t>(n);
  }
  return out;
}

// Writes into the file in place, creating it if needed. Nothing is truncated, so bytes outside the
// written range stay, and a gap between the old end and offset reads as zeros. Empty input still
// creates the file and returns 0.
StorageResult<std::uint64_t> DiagnosticStorage::write_blocking(
    std::string_view name, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) const {
  if (bytes.size() > kTransferLimit) {
    return std::unexpected(DiagnosticStorageError::of(Kind::TooLarge));
  }
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, std::uint64_t{bytes.size()}, &end)) {
    return std::unexpected(DiagnosticStorageError::of(Kind::RangeOutsideFile));
  }
  if (!valid_probe_name(name)) {
    return std::unexpected(DiagnosticStorageError::of(Kind::InvalidName));
  }
  const std::string path = root_ + "/" + std::string(name);
  // With O_NONBLOCK, a FIFO that has no reader makes the open fail instead of wait; one that does
  // open is refused by the type check.
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666)};
  if (f.fd < 0) return std::unexpected(io_errno(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(io_errno(errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(DiagnosticStorageError::of(Kind::NotRegularFile));
  // off_t is signed, so a larger offset would turn negative in the cast. lseek is then not called
  // and errno means nothing, hence the explicit EINVAL.
  if (offset > static_cast<std::uint64_t>(LLONG_MAX) ||
      ::lseek(f.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(
        io_errno(offset > static_cast<std::uint64_t>(LLONG_MAX) ? EINVAL : errno));
  }
  std::size_t put = 0;
  // A write may take only part of the data, so the loop continues from put. If it fails midway,
  // the bytes already written remain in the file.
  while (put < bytes.size()) {
    const ssize_t n = ::write(f.fd, bytes.data() + put, bytes.size() - put);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_errno(errno));
    }
    if (n == 0) {
      return std::unexpected(DiagnosticStorageError::io(Error::from_io_category(
          qel_error::IoCategory::WriteZero, "failed to write whole buffer")));
    }
    put += static_cast<std::size_t>(n);
  }
  return std::uint64_t{bytes.size()};
}

asio::awaitable<StorageResult<std::vector<std::uint8_t>>> DiagnosticStorage::read(
    std::string name, std::uint64_t offset, std::uint32_t length) const {
  // The cheap refusals come before the pool.
  if (length > kTransferLimit)
    co_return std::unexpected(DiagnosticStorageError::of(Kind::TooLarge));
  if (!valid_probe_name(name)) {
    co_return std::unexpected(DiagnosticStorageError::of(Kind::InvalidName));
  }
  // The closure owns the name but holds only a plain this pointer, so the storage object must stay
  // alive until the offloaded step has finished.
  auto step = [this, name = std::move(name), offset, length] {
    return read_blocking(name, offset, length);
  };
  auto joined = co_await qel::node::bridge::offload(std::move(step));
  // There are two layers of failure: joined has no value if the task itself failed, and otherwise
  // holds the storage result, which may be an error too.
  if (!joined) co_return std::unexpected(DiagnosticStorageError::task_failed(joined.error().what));
  co_return std::move(*joined);
}

asio::awaitable<StorageResult<std::uint64_t>> DiagnosticStorage::write(
    std::string name, std::uint64_t offset, std::vector<std::uint8_t> bytes) const {
  // The bytes are moved into the closure, not copied. Size, name and range are checked inside
  // write_blocking, so a refused write still goes through offload.
  auto step = [this, name = std::move(name), offset, bytes = std::move(bytes)] {
    return write_blocking(name, offset, bytes);
  };
  auto joined = co_await qel::node::bridge::offload(std::move(step));
  if (!joined) co_return std::unexpected(DiagnosticStorageError::task_failed(joined.error().what));
  co_return std::move(*joined);
}

}  // namespace qel::node::diagnostics
