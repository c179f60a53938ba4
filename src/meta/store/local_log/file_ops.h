#pragma once
// The file operations of the local log that change what is on disk, behind
// one seam, plus the directory and file routines built on it. Every durable
// change of the log directory passes through `FileOps`, so a test can wrap
// the real operations to inject failures or to record each write in order.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"

namespace qel::meta::store::local_log {

// An open descriptor and the path it was opened under; closed on release.
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
  std::string path_;
};

enum class SyncKind : std::uint8_t { Data, Full };

// The mutating operations. Implementations must be safe to call from any
// thread; each call blocks for the duration of the system call.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Exclusive creation: read-write, no symbolic-link following,
  // close-on-exec, mode 0600. Returns the descriptor.
  virtual qel_error::Result<int> create(const std::string& path) = 0;
  // Writes all bytes at the offset (loops on short writes and EINTR).
  virtual qel_error::Status write(const File& f, std::uint64_t offset,
                                  std::span<const std::uint8_t> bytes) = 0;
  // fdatasync (Data) or fsync (Full); a directory is synced with Full.
  virtual qel_error::Status sync(const File& f, SyncKind kind) = 0;
  virtual qel_error::Status rename(const std::string& from, const std::string& to) = 0;
  virtual qel_error::Status truncate(const File& f, std::uint64_t size) = 0;
  // posix_fallocate of [0, size).
  virtual qel_error::Status allocate(const File& f, std::uint64_t size) = 0;
  virtual qel_error::Status remove(const std::string& path) = 0;
  virtual qel_error::Status make_dir(const std::string& path) = 0;
};

// The operating system's operations.
std::shared_ptr<FileOps> posix_file_ops();

// "failed to fill whole buffer": a read that ended early.
qel_error::Error short_read();

// The directory of a log and the operations used on it.
class LogDir {
 public:
  LogDir(std::string dir, std::shared_ptr<FileOps> ops)
      : dir_(std::move(dir)), ops_(std::move(ops)) {}

  const std::string& dir() const { return dir_; }
  FileOps& ops() const { return *ops_; }
  const std::shared_ptr<FileOps>& ops_ptr() const { return ops_; }
  std::string path(std::string_view name) const;

  // Opens dir/name read-write without following links; with `create_new`
  // the file must not exist and is created with mode 0600.
  qel_error::Result<File> open_file(std::string_view name, bool create_new) const;
  qel_error::Status sync_dir() const;
  qel_error::Status rename(std::string_view from, std::string_view to) const;
  qel_error::Status remove(std::string_view name) const;
  // lstat of dir/name; none when it does not exist.
  qel_error::Result<std::optional<struct stat>> examine(std::string_view name) const;
  // Names of the directory's entries ("." and ".." left out), as raw bytes.
  qel_error::Result<std::vector<std::string>> list() const;

 private:
  std::string dir_;
  std::shared_ptr<FileOps> ops_;
};

// Creates the directory and missing ancestors from the top down, each
// followed by an fsync of its parent; nothing when the path exists.
qel_error::Status create_dir(FileOps& ops, const std::string& path);
qel_error::Status sync_dir(FileOps& ops, const std::string& path);

// Reads exactly out.size() bytes at the offset, or fails with short_read.
qel_error::Status read_exact(const File& f, std::uint64_t offset, std::span<std::uint8_t> out);
// Reads up to out.size() bytes at the offset; returns how many.
qel_error::Result<std::size_t> read_some(const File& f, std::uint64_t offset,
                                         std::span<std::uint8_t> out);
qel_error::Result<struct stat> stat_file(const File& f);
qel_error::Result<std::vector<std::uint8_t>> read_all(const File& f, std::uint64_t size);

// Big-endian fields of the fixed headers.
void put_be16(std::uint8_t* p, std::uint16_t v);
void put_be32(std::uint8_t* p, std::uint32_t v);
void put_be64(std::uint8_t* p, std::uint64_t v);
std::uint16_t get_be16(const std::uint8_t* p);
std::uint32_t get_be32(const std::uint8_t* p);
std::uint64_t get_be64(const std::uint8_t* p);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

}  // namespace qel::meta::store::local_log
