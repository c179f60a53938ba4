#pragma once
// FuseDispatch: the bounded callback worker pool of one mount. Bounds the
// accepted tasks (queued, running and unfinished asynchronous work), orders
// the tasks of one turn key (exclusive tasks one at a time in arrival order,
// reads together as a batch) and runs them on "qel-fuse-<i>" workers. It also
// bounds the write payloads copied out of the kernel's buffers (32 MiB).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"

namespace qel::node::fuse::dispatch {

enum class FuseAccess : std::uint8_t { Exclusive, Read };

struct FuseTurn {
  std::uint64_t key = 0;
  FuseAccess access = FuseAccess::Exclusive;
};

class DispatchShared;

// Held by a deferred task's work; the task finishes when the last copy drops.
class FuseCompletion {
 public:
  FuseCompletion(std::shared_ptr<DispatchShared> shared, std::optional<FuseTurn> turn);
  ~FuseCompletion();
  FuseCompletion(const FuseCompletion&) = delete;
  FuseCompletion& operator=(const FuseCompletion&) = delete;

 private:
  std::shared_ptr<DispatchShared> shared_;
  std::optional<FuseTurn> turn_;
};

struct BorrowedTurn {
  std::mutex mu;
  std::condition_variable cv;
  bool granted = false;
};

// The work of one task.
struct FuseJob {
  enum class Kind : std::uint8_t { Run, Deferred, Borrowed };
  Kind kind = Kind::Run;
  std::function<void()> run;
  // Called with the completion, or with null and an errno when refused.
  std::function<void(std::shared_ptr<FuseCompletion>, int)> deferred;
  std::shared_ptr<BorrowedTurn> borrowed;

  static FuseJob of(std::function<void()> fn) {
    FuseJob j;
    j.run = std::move(fn);
    return j;
  }
};

// An owned copy of a write payload; gives its bytes back to the pool's budget
// when dropped.
class FuseWriteInput {
 public:
  FuseWriteInput(std::shared_ptr<DispatchShared> shared, std::vector<std::uint8_t> bytes);
  ~FuseWriteInput();
  FuseWriteInput(const FuseWriteInput&) = delete;
  FuseWriteInput& operator=(const FuseWriteInput&) = delete;
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::shared_ptr<DispatchShared> shared_;
  std::vector<std::uint8_t> bytes_;
};

inline constexpr std::uint64_t kWriteInputLimit = 33554432;

struct Refused {
  int err = 0;
  FuseJob job;
};

// A read turn taken for work that the calling thread runs at once; the task
// finishes when it is dropped.
class HeldReadTurn {
 public:
  HeldReadTurn(DispatchShared* shared, std::uint64_t key) : shared_(shared), key_(key) {}
  ~HeldReadTurn();
  HeldReadTurn(HeldReadTurn&& other) noexcept
      : shared_(std::exchange(other.shared_, nullptr)), key_(other.key_) {}
  HeldReadTurn& operator=(HeldReadTurn&&) = delete;
  HeldReadTurn(const HeldReadTurn&) = delete;
  HeldReadTurn& operator=(const HeldReadTurn&) = delete;

 private:
  DispatchShared* shared_;
  std::uint64_t key_;
};

class FuseDispatch {
 public:
  // Starts `workers` threads; fails when a thread cannot start. Submission
  // deadlines are read against `clock`.
  static qel_error::Result<std::unique_ptr<FuseDispatch>> create(
      std::size_t workers, std::uint64_t max_tasks,
      std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());
  ~FuseDispatch();  // close_and_drain

  // Accepts the task (waiting for a free slot) and schedules it under its
  // turn. Refusal hands the job back with EIO (closed) or ETIMEDOUT.
  std::optional<Refused> submit_job_until(
      std::optional<std::uint64_t> key, FuseAccess access, FuseJob job,
      std::optional<std::chrono::steady_clock::time_point> deadline);
  // Accepts a read task of `key` that the calling thread runs itself, when
  // that needs no wait: none when the pool is closed or full, or the key is
  // held exclusively or has waiting tasks (the caller then submits as
  // usual). The pool must outlive the returned turn.
  std::optional<HeldReadTurn> try_read_turn(std::uint64_t key);
  // Exclusive, no deadline; a refused job is dropped.
  void submit_job(std::optional<std::uint64_t> key, FuseJob job);
  // Runs `work` on the calling thread once the key's exclusive turn is held,
  // then finishes the task. False (work not run) when the pool is closed.
  bool run_borrowed(std::uint64_t key, const std::function<void()>& work);
  // Blocks until no task of `key` is active or waiting.
  void wait_key_idle(std::uint64_t key);
  // Blocks until no task is in flight.
  void wait_all_idle();
  void close_and_drain();
  // E2BIG over 32 MiB, EIO when closed.
  std::expected<std::unique_ptr<FuseWriteInput>, int> copy_write_input(
      std::span<const std::uint8_t> bytes);

  // Reports every change of the accepted-task count (before, after) from
  // now on; the first report set stays. Reports come from the threads that
  // made the changes, at once: each pair is exact, but two threads' reports
  // may arrive in either order, so a consumer sums the differences.
  void set_task_activity(std::function<void(std::uint64_t, std::uint64_t)> report);

  std::uint64_t max_tasks() const { return max_tasks_; }
  std::uint64_t in_flight() const;

 private:
  FuseDispatch(std::shared_ptr<DispatchShared> shared, std::uint64_t max_tasks,
               std::shared_ptr<const qel::clock::Clock> clock)
      : shared_(std::move(shared)), max_tasks_(max_tasks), clock_(std::move(clock)) {}
  std::shared_ptr<DispatchShared> shared_;
  std::uint64_t max_tasks_;
  std::shared_ptr<const qel::clock::Clock> clock_;
};

}  // namespace qel::node::fuse::dispatch
