// Bounds the whole-object fetches of the peer cache: at most `task limit`
// fetch tasks hold a permit at once, every permit carries an outboard
// reservation, foreground fetches wait for a permit while background ones
// never wait and are refused while any foreground fetch waits, and closing
// the fetcher cancels background work and wakes every waiter.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/node/chunk/outboard_budget.h"
#include "src/node/read/activity.h"
#include "src/node/read/engine/engine.h"
#include "src/node/runtime/runtime.h"
#include "src/runtime/gate.h"
#include "src/runtime/notifier.h"

namespace qel::node::read::object_fetch {

using Instant = std::chrono::steady_clock::time_point;
using qel_error::Result;
using qel_error::Status;
// The fetched object's bytes (none: the fetch declined), or its error.
using FetchResult = Result<std::optional<std::vector<std::uint8_t>>>;

// IO_INVALID with `message`.
qel_error::Error invalid(std::string message);
// IO_UNAVAILABLE "DFS fetcher stopped".
qel_error::Error stopped();

// The fetcher's stop flag, shared with every prefetch control; stopping
// wakes whoever waits on `changed()`.
class FetchCancellation {
 public:
  bool stopped() const { return stopped_.load(std::memory_order_seq_cst); }
  void stop() {
    stopped_.store(true, std::memory_order_seq_cst);
    changed_.notify();
  }
  const qel::runtime::Notifier& changed() const { return changed_; }

 private:
  std::atomic<bool> stopped_{false};
  qel::runtime::Notifier changed_;
};

class ObjectFetcher;

// One fetch's slot and outboard bytes; returned when dropped.
class FetchTaskPermit {
 public:
  FetchTaskPermit(FetchTaskPermit&&) noexcept = default;
  FetchTaskPermit& operator=(FetchTaskPermit&& o) noexcept;
  FetchTaskPermit(const FetchTaskPermit&) = delete;
  FetchTaskPermit& operator=(const FetchTaskPermit&) = delete;
  ~FetchTaskPermit();
  std::uint64_t bytes() const { return bytes_; }

 private:
  friend class ObjectFetcher;
  FetchTaskPermit(std::shared_ptr<ObjectFetcher> f, std::uint64_t bytes,
                  std::unique_ptr<qel::node::chunk::outboard::OutboardLease> lease)
      : fetcher_(std::move(f)), bytes_(bytes), lease_(std::move(lease)) {}
  void release();
  std::shared_ptr<ObjectFetcher> fetcher_;
  std::uint64_t bytes_ = 0;
  std::unique_ptr<qel::node::chunk::outboard::OutboardLease> lease_;
};

// Handed to the transport for one background fetch: whether it must stop.
class PrefetchControl final : public engine::ObjectFetchControl {
 public:
  PrefetchControl(std::shared_ptr<FetchCancellation> cancellation, std::function<Status()> check)
      : cancellation_(std::move(cancellation)), check_(std::move(check)) {}
  bool stopped() const override { return cancellation_->stopped(); }
  // "DFS fetcher stopped" once the fetcher closed, else the check's result.
  [[nodiscard]] Status check() const override;
  // Completes once the fetcher closed (woken by the close) or the check
  // fails (checked again every 25 ms).
  asio::awaitable<void> cancelled() const override;

 private:
  std::shared_ptr<FetchCancellation> cancellation_;
  std::function<Status()> check_;
};

class ObjectFetcher : public std::enable_shared_from_this<ObjectFetcher> {
 public:
  static constexpr std::uint64_t kMaxTasks = 8;

  // Task limit 0 or above 8: IO_INVALID "DFS fetch task limit must be
  // 1..=8". None (and no error) on a runtime that is not multi-threaded or
  // when the budget refuses the fetcher's own resident charge.
  [[nodiscard]] static Result<std::shared_ptr<ObjectFetcher>> create(
      qel::node::runtime::Handle runtime,
      std::shared_ptr<qel::node::chunk::outboard::OutboardBudget> outboard,
      std::uint64_t task_limit, std::shared_ptr<activity::ReadWorkSink> metrics,
      std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

  // Never waits: none while the state is busy, the fetcher is stopped, a
  // foreground fetch waits, the slots or tracked tasks are full, or the
  // outboard budget refuses the bytes.
  [[nodiscard]] Result<std::optional<FetchTaskPermit>> try_reserve_background(std::uint64_t bytes);

  // Waits, never blocking the thread, for a free slot: woken by a release
  // or the close, and re-checked every 25 ms at most. Before
  // every attempt the read's authority snapshot must still hold and every
  // entry of its sources must still hold a usable grant for this node
  // ("DFS queued fetch grant expired"); the deadline ends the wait ("DFS
  // fetch admission context expired"). None when the outboard budget
  // refuses the bytes. The arguments must outlive the awaitable.
  [[nodiscard]] asio::awaitable<Result<std::optional<FetchTaskPermit>>> reserve_foreground_async(
      std::uint64_t bytes, std::optional<Instant> deadline, const engine::DfsReadEngine& engine,
      const engine::ReadAuthoritySnapshot& snapshot,
      const std::vector<engine::ChunkSources>& sources, const engine::ReadBatch& batch);

  // Starts `work` as a tracked background task holding `permit` until it
  // ends; its failure is counted ("failed") and logged, never reported to a
  // reader. Refused ("DFS fetcher stopped") when stopped or at the task limit.
  [[nodiscard]] Status spawn_background(FetchTaskPermit permit, asio::awaitable<Status> work);

  // Starts `work` as an untracked task holding `permit`; an error's message
  // is cut to 512 bytes and a crash becomes "DFS fetcher stopped".
  std::future<FetchResult> spawn_foreground(FetchTaskPermit permit,
                                            asio::awaitable<FetchResult> work);

  // Refuses everything afterwards and wakes every waiter.
  void close();
  // close, then waits for every tracked background task (woken by the end
  // of the last).
  [[nodiscard]] asio::awaitable<Status> shutdown();

  std::shared_ptr<FetchCancellation> cancellation() const { return cancellation_; }
  const qel::node::runtime::Handle& runtime() const { return runtime_; }
  const qel::clock::Clock& clock() const { return *clock_; }
  bool is_stopped() const { return cancellation_->stopped(); }
  std::uint64_t task_limit() const { return limit_; }
  std::uint64_t own_charge() const { return limit_ * 8 + 2800; }
  // Permits now held, their bytes, the peak of those bytes, registered
  // foreground waiters.
  struct Usage {
    std::uint64_t reserved = 0, reserved_bytes = 0, peak_bytes = 0, waiters = 0, tasks = 0;
  };
  Usage usage() const;

  ObjectFetcher(qel::node::runtime::Handle runtime,
                std::shared_ptr<qel::node::chunk::outboard::OutboardBudget> outboard,
                std::uint64_t task_limit, std::shared_ptr<activity::ReadWorkSink> metrics,
                std::shared_ptr<const qel::clock::Clock> clock);

 private:
  friend class FetchTaskPermit;
  struct Task {
    std::atomic<bool> done{false};
    std::atomic<bool> abnormal{false};
  };
  struct Waiter;
  void released(std::uint64_t bytes);
  void report_locked() const;
  void event(std::string_view label) const;
  std::optional<FetchTaskPermit> grant_locked(std::uint64_t bytes);

  qel::node::runtime::Handle runtime_;
  std::shared_ptr<qel::node::chunk::outboard::OutboardBudget> outboard_;
  std::uint64_t limit_;
  std::shared_ptr<activity::ReadWorkSink> metrics_;
  std::shared_ptr<const qel::clock::Clock> clock_;
  std::shared_ptr<FetchCancellation> cancellation_ = std::make_shared<FetchCancellation>();
  // Bumped by every release and by close: waiters watch it.
  // Counts every release and the close; foreground waiters wait on it.
  qel::runtime::Notifier released_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<Task>> tasks_;
  // Every background task holds a pass until it has ended; shutdown waits
  // for the last.
  qel::runtime::Gate running_;
  std::uint64_t reserved_ = 0;
  std::uint64_t reserved_bytes_ = 0;
  std::uint64_t peak_bytes_ = 0;
  std::uint64_t waiters_ = 0;
  // Declared last: returned before anything else goes.
  std::unique_ptr<qel::node::chunk::outboard::OutboardLease> own_lease_;
};

}  // namespace qel::node::read::object_fetch
