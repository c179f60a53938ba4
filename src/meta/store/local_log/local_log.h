#pragma once
// The local-directory metadata log: one directory on a local disk, held by
// one process through an exclusive lock on "LOCK", with an IDENTITY file,
// the CURRENT manifest, preallocated WAL segments and checkpoint images.
// The store engine drives it through MetaLog like any other backend; every
// operation runs its file work on the blocking executor handed to open.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/meta/store/journal/meta_log.h"
#include "src/meta/store/local_log/current.h"
#include "src/meta/store/local_log/file_ops.h"
#include "src/meta/store/local_log/options.h"
#include "src/runtime/executor/executor.h"

namespace qel::meta::store::local_log {

// What the WAL lock guards.
struct LocalState {
  Current manifest;
  std::optional<journal::RecoveredLog> recovery;
  journal::LogTip tip;
  std::uint64_t position = 0;
  std::uint64_t generation = 0;
  std::uint64_t tip_revision = 0;
  std::uint64_t wal_total = 0;
  File active;
  bool failed = false;
};

struct Inner {
  Inner(LogDir d, StoreIdentity id, LocalLogOptions o, LocalCheckpointLimits l, File lock,
        qel::runtime::Executor ex);
  ~Inner();

  LogDir dir;
  StoreIdentity identity;
  LocalLogOptions options;
  LocalCheckpointLimits checkpoint_limits;
  std::uint32_t owner_pid = 0;
  qel::runtime::Executor blocking;
  std::mutex install_lock;
  // C++ mutexes are never poisoned: a body that ends by an exception while
  // holding one sets the flag instead.
  bool install_poisoned = false;
  std::mutex wal_lock;
  bool wal_poisoned = false;
  LocalState state;
  // Last: the lock is released after everything else of the log.
  File lock_file;
};

struct Retained {
  std::vector<SegmentRef> segments;
  std::vector<CheckpointRef> images;
};

class LocalLog final : public journal::MetaLog {
 public:
  // Opens (creating and initialising when empty) the log directory. Blocks;
  // call it from a blocking-pool thread. `ops` defaults to the operating
  // system's file operations.
  static qel_error::Result<std::shared_ptr<LocalLog>> open_with_checkpoint_limits(
      const std::string& dir, const LocalLogOptions& options, const LocalCheckpointLimits& limits,
      qel::runtime::Executor blocking, std::shared_ptr<FileOps> ops = nullptr);

  journal::Persistence persistence() const override { return journal::Persistence::Persistent; }
  journal::AppendLimits limits() const override {
    return journal::AppendLimits{inner_->options.record_bytes, inner_->options.batch_bytes, 64};
  }
  journal::CheckpointLimits checkpoint_limits() const override {
    return journal::CheckpointLimits{inner_->checkpoint_limits.image_bytes};
  }
  bool supports_checkpoint() const override { return true; }

  asio::awaitable<qel_error::Status> health() override;
  asio::awaitable<qel_error::Result<journal::RecoveredLog>> recover() override;
  asio::awaitable<qel_error::Result<journal::LogStatus>> status() override;
  asio::awaitable<qel_error::Result<bool>> can_append(journal::WriterTip writer,
                                                      std::uint64_t bytes) override;
  asio::awaitable<qel_error::Status> install_checkpoint(journal::LogTip anchor,
                                                        std::vector<std::uint8_t> image) override;
  asio::awaitable<qel_error::Result<journal::LogTip>> append_and_sync(
      journal::WriterTip writer, std::vector<journal::Record> records) override;

  const StoreIdentity& identity() const { return inner_->identity; }
  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  explicit LocalLog(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<Inner> inner_;
};

// The blocking bodies, also used by the tests on a plain thread.
qel_error::Status check_files(const Inner& inner, const LocalState& state);
qel_error::Status rotate(Inner& inner, LocalState& state);
qel_error::Status install_checkpoint_blocking(Inner& inner, const journal::LogTip& anchor,
                                              std::span<const std::uint8_t> image);
qel_error::Result<Retained> cleanup_retired(const LogDir& dir, const StoreIdentity& identity,
                                            const Current& manifest, const LocalLogOptions& options,
                                            const LocalCheckpointLimits& limits);
qel_error::Status cleanup_unreferenced_images(const LogDir& dir, const StoreIdentity& identity,
                                              const Current& manifest,
                                              const LocalCheckpointLimits& limits,
                                              std::uint64_t held_bytes);

}  // namespace qel::meta::store::local_log
