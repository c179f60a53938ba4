#pragma once
// The front write queue of a mount (write-behind for ordinary writes) and the
// callback gates that order the other callbacks against it.
//
// A qualifying write is admitted and acknowledged before the backend sees it;
// the "qel-front-write" thread then runs the admitted writes one at a time in
// queue order. A failure is kept per inode and reported to the inode's later
// writes and to its flush, fsync and release.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/metrics/metrics.h"

namespace qel::node::fuse::front_write {

struct GatesState;

// One unit of the control-lease count, given back when dropped.
class ControlLease {
 public:
  explicit ControlLease(std::shared_ptr<std::atomic<std::uint64_t>> count)
      : count_(std::move(count)) {}
  ~ControlLease() {
    if (count_) count_->fetch_sub(1);
  }
  ControlLease(ControlLease&& o) noexcept : count_(std::move(o.count_)) {}
  ControlLease(const ControlLease&) = delete;
  ControlLease& operator=(const ControlLease&) = delete;

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> count_;
};

// The inodes of one hold, sorted and distinct: up to two inline (no callback
// names more), more on the heap.
class GateInodes {
 public:
  GateInodes() = default;
  explicit GateInodes(std::span<const std::uint64_t> inodes);
  std::span<const std::uint64_t> view() const {
    return more_.empty() ? std::span<const std::uint64_t>(inline_.data(), count_)
                         : std::span<const std::uint64_t>(more_);
  }
  bool empty() const { return view().empty(); }

 private:
  std::array<std::uint64_t, 2> inline_{};
  std::uint8_t count_ = 0;
  std::vector<std::uint64_t> more_;
};

// Proof of a held gate; dropping it releases the hold.
class CallbackGuard {
 public:
  CallbackGuard() = default;
  // `fast`: a shared hold of one inode counted in its shard only.
  CallbackGuard(std::shared_ptr<GatesState> gates, GateInodes inodes, bool exclusive,
                bool fast = false)
      : gates_(std::move(gates)), inodes_(std::move(inodes)), exclusive_(exclusive), fast_(fast) {}
  CallbackGuard(CallbackGuard&& o) noexcept = default;
  CallbackGuard& operator=(CallbackGuard&& o) noexcept;
  ~CallbackGuard() { release(); }
  void set_lease(std::unique_ptr<ControlLease> lease) { lease_ = std::move(lease); }
  bool held() const { return gates_ != nullptr; }
  void release();

 private:
  std::shared_ptr<GatesState> gates_;
  GateInodes inodes_;  // empty: the whole mount
  bool exclusive_ = false;
  bool fast_ = false;
  std::unique_ptr<ControlLease> lease_;
};

// The callback gates of a mount. A shared hold of one inode that no
// exclusive hold, exclusive wait or queued recovery of its shard and no
// whole-mount exclusive request stands against takes no lock: it is counted
// in the inode's shard, and whoever needs the shard empty waits for that
// count. Everything else goes through one lock and its condition.
class Gates {
 public:
  Gates();
  // Blocks until the hold is granted. No inodes: the whole mount.
  CallbackGuard acquire(std::initializer_list<std::uint64_t> inodes, bool exclusive) {
    return acquire(std::span<const std::uint64_t>(inodes.begin(), inodes.size()), exclusive);
  }
  CallbackGuard acquire(std::span<const std::uint64_t> inodes, bool exclusive);
  // Queues `continuation` behind the inode's holders; it runs with an
  // exclusive guard on whichever thread opens the gate (maybe this one).
  void recover(std::uint64_t ino, std::function<void(CallbackGuard)> continuation);
  // For tests: waits until at least `n` acquires are blocked; false when
  // `within` passed first.
  [[nodiscard]] bool wait_blocked(std::uint64_t n, std::chrono::milliseconds within);

 private:
  std::shared_ptr<GatesState> state_;
};

// Admission outcomes, in the order of the metric's label values.
enum class Outcome : std::uint8_t {
  Admitted,
  Waited,
  RejectedTotalBytes,
  RejectedEntries,
  RejectedRetainedFailure,
  RejectedFileError,
  RejectedTooLarge,
  RejectedClosing,
  RejectedControl,
};
inline constexpr std::size_t kOutcomeCount = 9;
std::string_view outcome_label(Outcome o);

inline constexpr std::uint64_t kEntryLimit = 4096;
inline constexpr std::uint64_t kWaitingEntryLimit = 65536;
inline constexpr std::uint64_t kControlLeaseLimit = 4096;
inline constexpr std::uint64_t kSpareBytes = 67108864;

// A queued write: performs the whole write, answering 0 or an errno.
using WriteJob = std::function<int(const std::vector<std::uint8_t>& payload)>;
// One-shot: the written length's success (0) or an errno.
using Ack = std::function<void(int err)>;

class FrontWriteQueue {
 public:
  // `admitted_limit` A; the total limit is A + min(A/8, 32 MiB). Starts the
  // "qel-front-write" thread; null when it cannot start.
  static std::unique_ptr<FrontWriteQueue> create(std::uint64_t admitted_limit,
                                                 std::uint64_t total_limit,
                                                 std::shared_ptr<Gates> gates);
  ~FrontWriteQueue();

  // Admits a write of inode `ino` through kernel handle `fh`; calls `ack`
  // exactly once (now, at a later admission pass, or on removal).
  void admit(std::uint64_t ino, std::uint64_t fh, std::span<const std::uint8_t> payload,
             WriteJob job, Ack ack);
  // Blocks until every entry of the scope queued before the call was written.
  int wait(std::optional<std::uint64_t> ino);
  // Ends the queue: writes what can be written, drops the rest. 0 or an errno.
  int close();
  // Control callbacks: takes a lease (null when `bounded` and at the limit,
  // counted "rejected_control").
  std::unique_ptr<ControlLease> take_control_lease(bool bounded);
  // Runs `continuation` (guard, failed, errno) once the inode's gate opens
  // and every earlier write of the inode has run; clears the kept failure.
  void recover(std::uint64_t ino, std::unique_ptr<ControlLease> lease,
               std::function<void(CallbackGuard, bool, int)> continuation);
  // Release: drops the entries of `fh` (and of `ino` when last), answering
  // waiting acknowledgements EIO; the last release clears the kept failure.
  void remove_for_release(std::uint64_t ino, std::uint64_t fh, bool last);

  std::uint64_t outcome_count(Outcome o) const {
    return outcomes_[static_cast<std::size_t>(o)].load();
  }
  // The mount's admission series, set once before the mount serves.
  void set_admission_counters(std::array<qel_metrics::Counter, kOutcomeCount> counters) {
    counters_.emplace(std::move(counters));
  }
  std::uint64_t admitted_limit() const { return admitted_limit_; }
  std::uint64_t total_limit() const { return total_limit_; }
  Gates& gates() { return *gates_; }

 private:
  struct Entry {
    WriteJob job;
    std::vector<std::uint8_t> payload;
    std::uint64_t sequence = 0;
    std::uint64_t ino = 0;
    std::uint64_t fh = 0;
    std::uint64_t len = 0;
    Ack ack;  // present while waiting for admission
    bool waited = false;
  };
  struct Waiter {
    std::function<void(int)> fn;
    std::uint64_t ino = 0;
    std::uint64_t sequence = 0;
  };
  using Calls = std::vector<std::function<void()>>;

  FrontWriteQueue(std::uint64_t admitted_limit, std::uint64_t total_limit,
                  std::shared_ptr<Gates> gates);
  void run();
  void count(Outcome o) {
    outcomes_[static_cast<std::size_t>(o)].fetch_add(1);
    if (counters_) (*counters_)[static_cast<std::size_t>(o)].inc();
  }
  bool failures_block(std::uint64_t ino, std::uint64_t len) const;
  void admission_pass(Calls& calls);
  void ready_waiters(Calls& calls);
  bool busy(std::optional<std::uint64_t> ino, std::uint64_t target) const;
  // Under mu_: `delta` entries, running writes or kept failures of `ino`.
  void track(std::uint64_t ino, int delta);
  std::uint64_t admitted_entries() const { return entries_.size() - pending_count_; }

  const std::uint64_t admitted_limit_;
  const std::uint64_t total_limit_;
  std::shared_ptr<Gates> gates_;
  std::shared_ptr<std::atomic<std::uint64_t>> leases_;
  std::array<std::atomic<std::uint64_t>, kOutcomeCount> outcomes_{};
  std::optional<std::array<qel_metrics::Counter, kOutcomeCount>> counters_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> executing_;
  std::deque<Entry> entries_;
  std::vector<Waiter> waiters_;
  std::unordered_map<std::uint64_t, int> failures_;
  std::uint64_t queued_bytes_ = 0;
  std::uint64_t admitted_bytes_ = 0;
  std::uint64_t pending_count_ = 0;
  std::uint64_t sequence_ = 0;
  std::uint64_t peak_bytes_ = 0;
  std::uint64_t peak_pending_bytes_ = 0;
  std::uint64_t peak_entries_ = 0;
  std::uint64_t peak_pending_entries_ = 0;
  // Payload buffers of written entries, kept for reuse: fresh pages are
  // dear on this machine type. Bounded by kSpareBytes of capacity.
  std::vector<std::vector<std::uint8_t>> spare_;
  std::uint64_t spare_bytes_ = 0;
  // Per inode shard, what a wait of one of its inodes must look at: queued
  // entries, the running write and kept failures, changed under mu_ with
  // the state they count. A wait whose shard (or, for the mount, whose
  // total) counts none returns at once without taking mu_.
  static constexpr std::size_t kTrackShards = 64;
  std::array<std::atomic<std::uint64_t>, kTrackShards> tracked_{};
  std::atomic<std::uint64_t> tracked_total_{0};
  bool closing_ = false;
  std::atomic<bool> closed_{false};
  std::mutex thread_mu_;
  std::thread thread_;
};

// The total byte limit of a queue whose admitted limit is `limit`; none for
// 0 or when it overflows (E2BIG).
std::optional<std::uint64_t> total_limit_for(std::uint64_t limit);

}  // namespace qel::node::fuse::front_write
