// Background writer of sidecar files: after the store persists chunks whose
// outboards it holds, one "qel-sidecar-install" thread writes their sidecars,
// so persisting never waits for sidecar I/O. Best effort: what cannot be
// queued or written is counted and forgotten; a read repairs it later.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/dfs/chunk.h"
#include "src/node/chunk/outboard.h"
#include "src/node/chunk/reader.h"

namespace qel::node::chunk::sidecar_install {

inline constexpr std::uint64_t kDefaultLimit = 64;
inline constexpr std::size_t kMaxIdBytes = 96;
inline constexpr std::size_t kWorkerBatch = 32;

// A chunk just persisted, with the outboard the store built for it (if any).
struct PersistedChunk {
  qel::dfs::ChunkObject object;
  std::shared_ptr<outboard::ChunkOutboard> outboard;
};

// An outboard holding one sidecar pin; gives it back when dropped.
class SidecarOutboard {
 public:
  explicit SidecarOutboard(std::shared_ptr<outboard::ChunkOutboard> ob) : ob_(std::move(ob)) {}
  SidecarOutboard(SidecarOutboard&& o) noexcept : ob_(std::move(o.ob_)) {}
  SidecarOutboard& operator=(SidecarOutboard&&) = delete;
  ~SidecarOutboard() {
    if (ob_) ob_->lease().unpin();
  }
  const outboard::ChunkOutboard& get() const { return *ob_; }

 private:
  std::shared_ptr<outboard::ChunkOutboard> ob_;
};

// 4,096 + 1,792 + 8P + 25B + 32Q + 192L, B the power of two not below S.
std::optional<std::uint64_t> sidecar_control_bytes(std::uint64_t queue_capacity,
                                                   std::uint64_t set_capacity, std::uint64_t limit,
                                                   std::uint64_t path_capacity);

class SidecarInstaller {
 public:
  SidecarInstaller(std::string outboard_dir, std::shared_ptr<outboard::OutboardBudget> budget,
                   std::shared_ptr<reader::SidecarRepairLocks> locks,
                   std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());
  ~SidecarInstaller();
  SidecarInstaller(const SidecarInstaller&) = delete;
  SidecarInstaller& operator=(const SidecarInstaller&) = delete;

  // 1..64; NODE_STORAGE_INVALID "sidecar install queue must be 1..=64".
  qel_error::Status set_limit(std::uint64_t limit);
  void enqueue_batch(std::span<const PersistedChunk> batch);
  // Ends admission; the worker installs queued items until the deadline.
  void close(std::chrono::steady_clock::time_point deadline);
  // Stops the worker and returns every charge.
  qel_error::Status shutdown();

  struct Counts {
    std::uint64_t queued = 0, active = 0, limit = 0, control_bytes = 0;
  };
  Counts counts() const;
  bool worker_started() const;
  // Items found installed (written now or already on disk).
  std::uint64_t installed() const;
  // Waits until nothing is queued or active (tests and shutdown paths).
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  struct Item {
    std::string id;
    SidecarOutboard outboard;
  };
  void run();
  void dropped(std::uint64_t n = 1);
  void failed();
  bool closed_locked() const { return close_deadline_.has_value(); }

  const std::string dir_;
  const std::shared_ptr<outboard::OutboardBudget> budget_;
  const std::shared_ptr<reader::SidecarRepairLocks> locks_;
  const std::shared_ptr<const qel::clock::Clock> clock_;

  std::mutex installer_mu_;  // serialises enqueue_batch; guards worker_
  std::thread worker_;
  std::uint64_t limit_ = kDefaultLimit;

  mutable std::mutex mu_;  // the queue state
  std::condition_variable cv_;
  std::deque<Item> items_;
  std::set<std::string> ids_;
  std::uint64_t active_ = 0;
  std::uint64_t installed_ = 0;
  std::optional<std::chrono::steady_clock::time_point> close_deadline_;
  std::unique_ptr<outboard::OutboardLease> control_;
  bool has_buffers_ = false;
};

}  // namespace qel::node::chunk::sidecar_install
