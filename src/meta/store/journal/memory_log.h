#pragma once
// The volatile log backend: real frames kept in process memory under one
// mutex, checked on recovery and checkpoint installation like the durable
// backends' frames. Nothing survives the process.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "src/meta/store/journal/frame.h"
#include "src/meta/store/journal/meta_log.h"
#include "src/runtime/executor/executor.h"

namespace qel::meta::store::journal {

inline constexpr std::uint64_t kMemoryCheckpointLimit = 1073741824;

struct MemoryState {
  std::deque<std::vector<std::uint8_t>> frames;
  std::optional<RecoveryPoint> checkpoint;
  std::uint64_t term = 1;
  LogTip tip;
  LogTip base;
  std::uint64_t revision_at_base = 0;
  std::uint64_t bytes = 0;
};

// The mutex and what it guards. C++ mutexes are never poisoned, so a
// critical section that fails part-way sets `poisoned` for good.
struct MemoryShared {
  std::mutex mu;
  bool poisoned = false;
  MemoryState state;
};

class MemoryLog final : public MetaLog {
 public:
  // `blocking` runs checkpoint installation (the runtime's blocking pool).
  static qel_error::Result<std::shared_ptr<MemoryLog>> create(std::uint64_t record_max,
                                                              std::uint64_t batch_max,
                                                              std::uint64_t wal_max,
                                                              qel::runtime::Executor blocking);

  // Locks the shared state for a caller holding writer term `term`.
  static qel_error::Result<std::unique_lock<std::mutex>> lock(MemoryShared& shared,
                                                              std::uint64_t term);

  Persistence persistence() const override { return Persistence::Volatile; }
  AppendLimits limits() const override { return AppendLimits{record_max_, batch_max_, 64}; }
  CheckpointLimits checkpoint_limits() const override {
    return CheckpointLimits{kMemoryCheckpointLimit};
  }
  bool supports_checkpoint() const override { return true; }

  asio::awaitable<qel_error::Status> health() override;
  asio::awaitable<qel_error::Result<RecoveredLog>> recover() override;
  asio::awaitable<qel_error::Result<LogStatus>> status() override;
  asio::awaitable<qel_error::Result<bool>> can_append(WriterTip writer,
                                                      std::uint64_t bytes) override;
  asio::awaitable<qel_error::Status> install_checkpoint(LogTip anchor,
                                                        std::vector<std::uint8_t> image) override;
  asio::awaitable<qel_error::Result<LogTip>> append_and_sync(
      WriterTip writer, std::vector<records::Record> records) override;

  const StoreIdentity& identity() const { return identity_; }

 private:
  MemoryLog(StoreIdentity identity, std::uint64_t record_max, std::uint64_t batch_max,
            std::uint64_t wal_max, qel::runtime::Executor blocking)
      : shared_(std::make_shared<MemoryShared>()),
        identity_(identity),
        record_max_(record_max),
        batch_max_(batch_max),
        wal_max_(wal_max),
        blocking_(std::move(blocking)) {}

  qel_error::Result<RecoveredLog> recover_locked();

  std::shared_ptr<MemoryShared> shared_;
  StoreIdentity identity_;
  std::uint64_t record_max_;
  std::uint64_t batch_max_;
  std::uint64_t wal_max_;
  std::uint64_t term_ = 1;
  qel::runtime::Executor blocking_;
};

// The blocking body of MemoryLog::install_checkpoint.
qel_error::Status install_memory_checkpoint(MemoryShared& shared, const StoreIdentity& identity,
                                            std::uint64_t term, std::uint64_t bound,
                                            std::uint64_t limit, LogTip anchor,
                                            std::vector<std::uint8_t> image);

}  // namespace qel::meta::store::journal
