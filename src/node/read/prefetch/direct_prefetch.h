// The node's own read-ahead for read-only direct-I/O handles: a node-wide
// byte budget, and per handle a controller whose map of 1 MiB entries is
// filled by background jobs. Every entry holds a 1 MiB lease on the budget
// and on its controller's 16 MiB allowance until its bytes (and every slice
// of them) are gone, so read-ahead memory stays bounded per handle and per
// node. The reads that consume entries decide when a read is sequential and
// call the operations here.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/error/error.h"
#include "src/runtime/executor/executor.h"

namespace qel::node::read::direct_prefetch {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::uint64_t kEntrySize = 1048576;
inline constexpr std::uint64_t kMaxWindow = 16777216;
inline constexpr std::uint64_t kControllerLeaseLimit = 16777216;
// A reservation is refused once the controller already holds more than this.
inline constexpr std::uint64_t kControllerReserveCeiling = kControllerLeaseLimit - kEntrySize;
inline constexpr std::uint64_t kFirstStep = 4194304;
inline constexpr std::uint64_t kFirstStepRun = 33554432;
inline constexpr std::size_t kEntriesPerTask = 4;
inline constexpr std::size_t kMaxUsedRanges = 128;

enum class Event : std::size_t {
  released,
  ready,
  unused_ready,
  cancel_requested,
  failed_or_cancelled,
  skip_budget,
  scheduled,
  jump,
  demand_retry,
  hit_ready,
  joined_inflight,
};
inline constexpr std::size_t kEventCount = 11;
inline constexpr std::array<std::string_view, kEventCount> kEventLabels = {
    "released",  "ready", "unused_ready", "cancel_requested", "failed_or_cancelled", "skip_budget",
    "scheduled", "jump",  "demand_retry", "hit_ready",        "joined_inflight"};

// IO_UNAVAILABLE "native read-ahead retired": whenever read-ahead cannot serve.
qel_error::Error stopped();

// Event counters (events, bytes) per label and the byte gauges.
struct Metrics {
  std::array<std::atomic<std::uint64_t>, kEventCount> events{};
  std::array<std::atomic<std::uint64_t>, kEventCount> bytes{};
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> active{0};
  std::atomic<std::uint64_t> peak{0};
  std::uint64_t limit = 0;
  std::uint64_t idle = 0;
};

struct AssemblyGate;

// The holder of the assembly gate; dropping it hands the gate to the next
// waiter, in arrival order.
class AssemblyGuard {
 public:
  explicit AssemblyGuard(std::shared_ptr<AssemblyGate> gate) : gate_(std::move(gate)) {}
  AssemblyGuard(AssemblyGuard&& other) noexcept = default;
  AssemblyGuard& operator=(AssemblyGuard&&) = delete;
  ~AssemblyGuard();

 private:
  std::shared_ptr<AssemblyGate> gate_;
};

class Budget {
 public:
  static std::shared_ptr<Budget> create(std::uint64_t capacity, bool with_metrics);
  explicit Budget(std::uint64_t capacity, bool with_metrics);

  // Counts one event; an unknown label, or a budget without metrics, does
  // nothing.
  void event(std::string_view label, std::uint64_t bytes);
  void event(Event e, std::uint64_t bytes);

  // Reserves without ever exceeding the capacity; false when it would.
  [[nodiscard]] bool try_reserve(std::uint64_t bytes);
  void release(std::uint64_t bytes);

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t used() const { return used_.load(); }
  std::uint64_t peak() const { return peak_.load(); }
  const Metrics* metrics() const { return metrics_.get(); }

  // The assembly gate: one holder at a time, taken by boundary-crossing
  // reads in arrival order; waits without blocking the thread. None when
  // the wait was cancelled before the gate was handed over.
  asio::awaitable<std::optional<AssemblyGuard>> lock_assembly();

 private:
  void update_gauges();
  std::shared_ptr<AssemblyGate> gate_;
  const std::uint64_t capacity_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> peak_{0};
  std::unique_ptr<Metrics> metrics_;
};

using LeaseCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// One entry's charge; returned to the budget and the controller when dropped.
class Lease {
 public:
  Lease(std::shared_ptr<Budget> budget, LeaseCounter counter, std::uint64_t bytes);
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

 private:
  std::shared_ptr<Budget> budget_;
  LeaseCounter counter_;
  std::uint64_t bytes_ = 0;
};

// A ready entry's bytes with their lease: the lease goes back only when the
// last holder of this (every reply slice) is gone.
struct Retained {
  std::vector<std::uint8_t> bytes;
  Lease lease;
};
using ReadyBytes = std::shared_ptr<const Retained>;

struct InFlight {};
using EntryState = std::variant<InFlight, ReadyBytes, qel_error::Error>;

// One window [start, end) of the file.
class Entry {
 public:
  Entry(std::shared_ptr<Budget> budget, std::uint64_t start, std::uint64_t end);
  Entry(const Entry&) = delete;
  ~Entry();

  std::uint64_t start() const { return start_; }
  std::uint64_t end() const { return end_; }
  std::uint64_t length() const { return end_ - start_; }

  // Notes that reads took [start, end); true when the entry is used up.
  bool used(std::uint64_t start, std::uint64_t end);

  EntryState state() const;
  // Stores the final state and wakes every waiter, all at once.
  void complete(EntryState final_state);
  // `wake` runs once the final state is stored (at once when it already is).
  void on_complete(std::function<void()> wake);

  void mark_demanded() { demanded_.store(true); }
  bool demanded() const { return demanded_.load(); }
  // Sets the cancel flag and wakes the cancel waker.
  void request_cancel();
  bool cancel_requested() const { return cancelled_.load(); }
  // Registers the cancel waker; callers check the flag after registering.
  void on_cancel(std::function<void()> wake);

 private:
  std::shared_ptr<Budget> budget_;
  const std::uint64_t start_;
  const std::uint64_t end_;
  std::mutex used_mu_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> used_;
  mutable std::mutex state_mu_;
  EntryState state_;
  std::vector<std::function<void()>> waiters_;
  std::mutex cancel_mu_;
  std::function<void()> cancel_wake_;
  std::atomic<bool> demanded_{false};
  std::atomic<bool> cancelled_{false};
};

// Reads one read-ahead window of the file for the background jobs.
class WindowReader {
 public:
  virtual ~WindowReader() = default;
  // Where the background jobs run.
  virtual qel::runtime::Executor executor() const = 0;
  virtual asio::awaitable<qel_error::Result<std::vector<std::uint8_t>>> read(
      std::uint64_t start, std::uint64_t len, Instant deadline, std::shared_ptr<void> scope) = 0;
};

struct Progress {
  std::optional<std::uint64_t> expected;
  std::uint64_t run = 0;
  std::uint64_t step = 0;  // 0: no read-ahead yet
  std::uint64_t served = 0;
  void record(std::uint64_t offset, std::uint64_t end);
  void reset() { *this = Progress{}; }
};

// The controller's state; touched only with the controller's state locked.
struct State {
  Progress progress;
  std::map<std::uint64_t, std::shared_ptr<Entry>> entries;
  std::uint64_t turn = 0;
  std::uint64_t active_reads = 0;
  std::uint64_t pauses = 0;
  bool retired = false;
  // Cancels every entry no read demanded, empties the map, resets the
  // pattern and advances the turn.
  void clear(Budget& budget);
};

class Controller;

// Held by one read of a handle.
class Turn {
 public:
  Turn(Turn&& other) noexcept;
  Turn& operator=(Turn&&) = delete;
  ~Turn();
  std::uint64_t noted() const { return noted_; }
  bool sequential() const { return sequential_; }
  // Set once the read has passed its progress step (and its replenish).
  void finish() { finished_ = true; }

 private:
  friend class Controller;
  Turn(std::shared_ptr<Controller> c, std::uint64_t noted, bool sequential)
      : controller_(std::move(c)), noted_(noted), sequential_(sequential) {}
  std::shared_ptr<Controller> controller_;
  std::uint64_t noted_ = 0;
  bool sequential_ = false;
  bool finished_ = false;
};

// Held by one boundary-crossing read; while any is live nothing is scheduled.
class Pause {
 public:
  Pause(Pause&& other) noexcept : controller_(std::move(other.controller_)) {}
  Pause& operator=(Pause&&) = delete;
  ~Pause();

 private:
  friend class Controller;
  explicit Pause(std::shared_ptr<Controller> c) : controller_(std::move(c)) {}
  std::shared_ptr<Controller> controller_;
};

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  static std::shared_ptr<Controller> create(std::shared_ptr<Budget> budget, std::uint64_t window);
  Controller(std::shared_ptr<Budget> budget, std::uint64_t window);
  Controller(const Controller&) = delete;
  ~Controller();

  // The window reader; the first call makes it with `make`, later calls
  // return that one and ignore `make`.
  std::shared_ptr<WindowReader> fetch(const std::function<std::shared_ptr<WindowReader>()>& make);

  // Starts one read: counts it active and notes the current turn.
  Turn begin(bool sequential);
  [[nodiscard]] qel_error::Result<Pause> pause(std::uint64_t offset, std::uint64_t n);
  [[nodiscard]] qel_error::Result<bool> overlaps(std::uint64_t offset, std::uint64_t n);
  // Schedules the next entries of the window when the calling read is the
  // only one, no pause is live, its turn is current and the map has drained
  // to half a window. Never fails.
  void replenish(std::uint64_t turn, std::uint64_t file_length, Instant deadline,
                 std::shared_ptr<WindowReader> reader, std::shared_ptr<void> scope);
  void retire();

  // The state and its lock, for the reads.
  std::unique_lock<std::mutex> lock_state() { return std::unique_lock(mu_); }
  State& state() { return state_; }

  Budget& budget() { return *budget_; }
  std::uint64_t max_window() const { return max_window_; }
  std::uint64_t lease_bytes() const { return lease_counter_->load(); }

 private:
  friend class Turn;
  friend class Pause;
  std::shared_ptr<Budget> budget_;
  LeaseCounter lease_counter_;
  const std::uint64_t max_window_;
  std::mutex mu_;
  State state_;
  std::mutex reader_mu_;
  std::shared_ptr<WindowReader> reader_;
};

}  // namespace qel::node::read::direct_prefetch
