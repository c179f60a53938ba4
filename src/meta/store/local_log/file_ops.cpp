/*
 * Provides the system calls beneath the log: PosixFileOps carries out the changes, LogDir turns
 * names into paths within one directory, and free functions read files and convert big-endian
 * integers. Changes go through the FileOps interface, so another implementation can stand in for
 * them, while reads, listings and opens of existing files call the system directly. Failures come
 * back as errors built from errno. A new or renamed entry becomes durable once its directory is
 * synced too, which callers do as a separate step.
 */
#include "src/meta/store/local_log/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace qel::meta::store::local_log {

using qel_error::Error;
using qel_error::Result;
using qel_error::Status;

namespace {

std::unexpected<Error> os_error(int e) { return std::unexpected(Error::from_errno(e)); }

// Retries when a signal interrupts the call. On other failures it returns a negative value and
// leaves errno for the caller to read at once.
int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

class PosixFileOps final : public FileOps {
 public:
  // O_EXCL makes an existing name an error, so a leftover file is not reused or overwritten.
  Result<int> create(const std::string& path) override {
    const int fd =
        open_retry(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return os_error(errno);
    return fd;
  }

  // pwrite may accept part of the data, so the loop advances both buffer and offset. With 10000
  // bytes for offset 4096 and 6000 taken, the next call writes 4000 at 10096. After an error, part
  // of the data may already be in the file.
  Status write(const File& f, std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(f.fd(), bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      // Zero progress is turned into an error, because retrying could loop forever.
      if (n == 0) return std::unexpected(Error::from_io_category(qel_error::IoCategory::WriteZero));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  // fdatasync may leave out metadata that is not needed to read the data back, such as timestamps;
  // fsync flushes that too. Errors other than an interruption are returned without another try.
  Status sync(const File& f, SyncKind kind) override {
    int r;
    do {
      r = kind == SyncKind::Data ? ::fdatasync(f.fd()) : ::fsync(f.fd());
    } while (r < 0 && errno == EINTR);
    if (r < 0) return os_error(errno);
    return {};
  }

  // Replaces an existing target in one step, so a reader opening that name finds either the old
  // file or the new one.
  Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) < 0) return os_error(errno);
    return {};
  }

  Status truncate(const File& f, std::uint64_t size) override {
    int r;
    do {
      r = ::ftruncate(f.fd(), static_cast<off_t>(size));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return os_error(errno);
    return {};
  }

  // Reserves the range from offset 0, so a full disk shows up here and not halfway through a later
  // write. A file shorter than size grows to it.
  Status allocate(const File& f, std::uint64_t size) override {
    int r;
    do {
      r = ::posix_fallocate(f.fd(), 0, static_cast<off_t>(size));
    } while (r == EINTR);
    // posix_fallocate returns its error instead of setting errno.
    if (r != 0) return os_error(r);
    return {};
  }

  Status remove(const std::string& path) override {
    if (::unlink(path.c_str()) < 0) return os_error(errno);
    return {};
  }

  // Owner-only whatever the umask: the log's directory holds the metadata,
  // and nobody else may plant or rename files in it.
  Status make_dir(const std::string& path) override {
    if (::mkdir(path.c_str(), 0700) < 0) return os_error(errno);
    if (::chmod(path.c_str(), 0700) < 0) return os_error(errno);
    return {};
  }
};

}  // namespace

// Closes the descriptor held so far, then leaves the source at -1 so that one object closes the
// descriptor it took over. The self-check prevents closing the very descriptor being kept.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() { close(); }

// Resetting to -1 makes a second call do nothing. The result of ::close is dropped, so write
// errors have to be caught by sync beforehand.
void File::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::shared_ptr<FileOps> posix_file_ops() {
  static const std::shared_ptr<FileOps> ops = std::make_shared<PosixFileOps>();
  return ops;
}

Error short_read() {
  return Error::from_io_category(qel_error::IoCategory::UnexpectedEof,
                                 "failed to fill whole buffer");
}

std::string LogDir::path(std::string_view name) const {
  std::string p = dir_;
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

// The returned File owns the descriptor. Creation goes through ops_, whereas an existing file is
// opened directly, for reading and writing, and fails if the name is a symbolic link.
Result<File> LogDir::open_file(std::string_view name, bool create_new) const {
  const std::string p = path(name);
  if (create_new) {
    const int fd = QEL_TRY(ops_->create(p));
    return File(fd, p);
  }
  const int fd = open_retry(p.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return File(fd, p);
}

Status LogDir::sync_dir() const { return local_log::sync_dir(*ops_, dir_); }

Status LogDir::rename(std::string_view from, std::string_view to) const {
  return ops_->rename(path(from), path(to));
}

Status LogDir::remove(std::string_view name) const { return ops_->remove(path(name)); }

// Reports on a link itself, not its target. A missing name is an empty optional and not an error,
// which lets read_current tell an absent manifest from an unreadable one.
Result<std::optional<struct stat>> LogDir::examine(std::string_view name) const {
  struct stat st {};
  if (::lstat(path(name).c_str(), &st) < 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return os_error(errno);
  }
  return std::optional<struct stat>(st);
}

// Returns names in the order the directory yields them, so callers that need an order must sort.
Result<std::vector<std::string>> LogDir::list() const {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return os_error(errno);
  std::vector<std::string> out;
  try {
    for (;;) {
      // readdir returns null both at the end and on failure; clearing errno beforehand is what
      // tells them apart.
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) {
          // Saved first because closedir may overwrite errno.
          const int err = errno;
          ::closedir(d);
          return os_error(err);
        }
        break;
      }
      std::string_view n(e->d_name);
      if (n == "." || n == "..") continue;
      out.emplace_back(n);
    }
  } catch (const std::bad_alloc&) {
    ::closedir(d);
    return os_error(ENOMEM);
  }
  ::closedir(d);
  return out;
}

Status sync_dir(FileOps& ops, const std::string& path) {
  const int fd = open_retry(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  File dir(fd, path);
  return ops.sync(dir, SyncKind::Full);
}

// Creates missing parents first and syncs the parent after each new directory. For "a/b/c" with
// "a" present, it makes "a/b", syncs "a", makes "a/b/c" and syncs "a/b", so a child is not created
// before its parent's entry is durable.
Status create_dir(FileOps& ops, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return {};
  std::string parent;
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    parent = ".";
  } else {
    parent = path.substr(0, slash);
    // "/x" leaves an empty parent, which stands for the root.
    if (parent.empty()) parent = slash == 0 ? "/" : ".";
  }
  if (parent != "/" && parent != ".") QEL_CHECK(create_dir(ops, parent));
  QEL_CHECK(ops.make_dir(path));
  return sync_dir(ops, parent);
}

// Returns less than asked when the file ends first: 100 bytes wanted at offset 50 of a 120-byte
// file give 70. Callers must compare the count, as read_current does; read_exact turns the
// shortfall into an error.
Result<std::size_t> read_some(const File& f, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(f.fd(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Status read_exact(const File& f, std::uint64_t offset, std::span<std::uint8_t> out) {
  const std::size_t n = QEL_TRY(read_some(f, offset, out));
  if (n != out.size()) return std::unexpected(short_read());
  return {};
}

Result<struct stat> stat_file(const File& f) {
  struct stat st {};
  if (::fstat(f.fd(), &st) < 0) return os_error(errno);
  return st;
}

// The caller supplies the size. A shorter file fails with short_read, and bytes beyond the size
// are ignored.
Result<std::vector<std::uint8_t>> read_all(const File& f, std::uint64_t size) {
  std::vector<std::uint8_t> out;
  try {
    out.resize(size);
  } catch (const std::bad_alloc&) {
    return os_error(ENOMEM);
  } catch (const std::length_error&) {
    return os_error(ENOMEM);
  }
  QEL_CHECK(read_exact(f, 0, out));
  return out;
}

// These helpers store the high byte first, whatever the machine's own order, and check no bounds:
// the caller must provide 2, 4 or 8 bytes.
void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
  // The shift falls from 24 to 0, so 0x01020304 is stored as 01 02 03 04.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void put_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}
std::uint16_t get_be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t get_be32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t get_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace qel::meta::store::local_log
