#pragma once
// The node's probe store: a directory of probe files that exists only to
// test the node's own data paths. Reads and writes of at most 1 MiB at an
// offset of a named file, each run on the runtime's blocking pool; no lock,
// no cache, no open file kept. Probe files are never removed by the node.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"

namespace qel::node::diagnostics {

inline constexpr std::uint64_t kTransferLimit = 1048576;

class DiagnosticStorageError {
 public:
  enum class Kind { InvalidName, TooLarge, RangeOutsideFile, NotRegularFile, Io, TaskFailed };

  static DiagnosticStorageError of(Kind k) { return DiagnosticStorageError(k, {}, {}); }
  static DiagnosticStorageError io(qel_error::Error e) { return {Kind::Io, std::move(e), {}}; }
  static DiagnosticStorageError task_failed(std::string text) {
    return {Kind::TaskFailed, {}, std::move(text)};
  }

  Kind kind() const { return kind_; }
  // "name must be one trusted path component", "io error: ...", ...
  std::string display() const;
  // The shared error: NODE_STORAGE_* codes, the I/O conversion for Io.
  qel_error::Error to_error() const;

 private:
  DiagnosticStorageError(Kind k, qel_error::Error io, std::string task)
      : kind_(k), io_(std::move(io)), task_(std::move(task)) {}
  Kind kind_;
  qel_error::Error io_;
  std::string task_;
};

template <typename T>
using StorageResult = std::expected<T, DiagnosticStorageError>;

// One path component of 1 to 255 ASCII letters, digits, "-", "." or "_",
// neither "." nor "..".
bool valid_probe_name(std::string_view name);

class DiagnosticStorage {
 public:
  // Creates the directory with its missing parents (0777 before the umask)
  // and keeps its canonical absolute path. Blocking.
  static qel_error::Result<std::shared_ptr<DiagnosticStorage>> create(const std::string& path);

  const std::string& root() const { return root_; }

  // Exactly `length` bytes at `offset`. Runs on the blocking pool.
  asio::awaitable<StorageResult<std::vector<std::uint8_t>>> read(std::string name,
                                                                 std::uint64_t offset,
                                                                 std::uint32_t length) const;
  // Writes all bytes at `offset`, extending the file; the count written.
  asio::awaitable<StorageResult<std::uint64_t>> write(std::string name, std::uint64_t offset,
                                                      std::vector<std::uint8_t> bytes) const;

  // The same checks and file work, on the calling thread. Blocking.
  StorageResult<std::vector<std::uint8_t>> read_blocking(std::string_view name,
                                                         std::uint64_t offset,
                                                         std::uint32_t length) const;
  StorageResult<std::uint64_t> write_blocking(std::string_view name, std::uint64_t offset,
                                              const std::vector<std::uint8_t>& bytes) const;

 private:
  explicit DiagnosticStorage(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

}  // namespace qel::node::diagnostics
