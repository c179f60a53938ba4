// Admission of reads: the pipeline limits, the bounded table of per-key
// gates that lets one caller at a time run an expensive lookup for a key,
// the node-wide reply byte budget and the reply buffers taken under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/config/read_pipeline.h"
#include "src/node/read/activity.h"
#include "src/node/read/buffer.h"

namespace qel::node::read::admission {

using Instant = std::chrono::steady_clock::time_point;
using ReadPipelineLimits = qel::config::ReadPipelineLimits;

// One key's gate: one holder at a time.
class Gate {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    ~Guard();

   private:
    friend class Gate;
    explicit Guard(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<Gate> gate_;
  };

  // Exclusive ownership, or none when `deadline` passes first. Blocks.
  static std::optional<Guard> lock_until(std::shared_ptr<Gate> gate, Instant deadline,
                                         const qel::clock::Clock& clock);
  // Ownership when the gate is free now; never waits (for asynchronous
  // callers, which poll in slices).
  static std::optional<Guard> try_lock(std::shared_ptr<Gate> gate);

 private:
  void unlock();
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// At most 128 keys of at most 4096 bytes; a full table evicts an idle gate
// (one no caller holds a reference to).
class ReadKeyGates {
 public:
  static constexpr std::size_t kMaxKeys = 128;
  static constexpr std::size_t kMaxKeyBytes = 4096;

  qel_error::Result<std::shared_ptr<Gate>> entry(std::string key);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Gate>> gates_;
};

// A counting semaphore of bytes, shared by every reply of the node.
class ReplyBudget : public std::enable_shared_from_this<ReplyBudget> {
 public:
  class Permits {
   public:
    Permits() = default;
    Permits(Permits&& o) noexcept : budget_(std::move(o.budget_)), n_(std::exchange(o.n_, 0)) {}
    Permits& operator=(Permits&& o) noexcept;
    Permits(const Permits&) = delete;
    Permits& operator=(const Permits&) = delete;
    ~Permits();
    std::uint64_t count() const { return n_; }

   private:
    friend class ReplyBudget;
    Permits(std::shared_ptr<ReplyBudget> b, std::uint64_t n) : budget_(std::move(b)), n_(n) {}
    std::shared_ptr<ReplyBudget> budget_;
    std::uint64_t n_ = 0;
  };

  static std::shared_ptr<ReplyBudget> create(std::uint64_t permits);

  // Waits until `n` permits are free or the deadline passes (none).
  std::optional<Permits> acquire_until(std::uint64_t n, Instant deadline,
                                       const qel::clock::Clock& clock);
  std::optional<Permits> try_acquire(std::uint64_t n);
  std::uint64_t available() const;
  void close();
  bool closed() const;

  explicit ReplyBudget(std::uint64_t permits) : available_(permits) {}

 private:
  void release(std::uint64_t n);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t available_;
  bool closed_ = false;
};

// The reply of one native read: its buffer and the budget it holds.
struct NativeReadReply {
  // Destroyed first: the buffer goes back to its pool before the permits
  // that paid for it are released.
  ReplyBudget::Permits permits;
  ReplyBudget::Permits extra_permits;  // only for a buffer above the charge
  buffer::ReadBuffer buffer;
  // Counts the reply under "reply_bytes" while it lives.
  activity::ActivityGuard activity;
};

// The immutable bytes of a published reply; the pooled storage and its
// budget are released when the last holder lets go.
class SharedReplyBytes {
 public:
  SharedReplyBytes() = default;
  explicit SharedReplyBytes(NativeReadReply reply);
  std::span<const std::uint8_t> bytes() const;
  std::size_t size() const { return bytes().size(); }

 private:
  std::shared_ptr<const NativeReadReply> reply_;
};

// Takes a reply of `len` bytes: at least 1 MiB of the budget, then a pooled
// buffer, both waited for until `deadline`.
struct NativeReadAllocation {
  std::shared_ptr<buffer::ReadBufferPool> pool;
  std::shared_ptr<ReplyBudget> budget;
  std::uint64_t len = 0;
  // The read pipeline's stage counters, when metrics are registered.
  std::shared_ptr<const activity::Activities> activities = nullptr;

  qel_error::Result<NativeReadReply> allocate(Instant deadline,
                                              const qel::clock::Clock& clock) const;
};

// The deadline of one native read and what must stay alive while it runs.
// In asynchronous code the scope travels as an argument (a coroutine may
// resume on another thread). A synchronous section, such as a blocking step
// run for a read, installs it with in_read_scope so that code far below
// (the transport) finds it with current_read_scope.
struct ReadScope {
  std::shared_ptr<const void> owner;
  Instant deadline{};
};

// The calling thread's scope; none outside in_read_scope.
std::optional<ReadScope> current_read_scope();

namespace detail {
std::optional<ReadScope> exchange_read_scope(std::optional<ReadScope> next);
class ScopeRestore {
 public:
  explicit ScopeRestore(std::optional<ReadScope> previous) : previous_(std::move(previous)) {}
  ~ScopeRestore() { exchange_read_scope(std::move(previous_)); }
  ScopeRestore(const ScopeRestore&) = delete;
  ScopeRestore& operator=(const ScopeRestore&) = delete;

 private:
  std::optional<ReadScope> previous_;
};
}  // namespace detail

// Runs `call` with `scope` as the thread's scope; the previous one (an
// outer scope, or none) is put back afterwards, also on unwinding.
template <typename F>
decltype(auto) in_read_scope(ReadScope scope, F&& call) {
  detail::ScopeRestore restore(detail::exchange_read_scope(std::move(scope)));
  return std::forward<F>(call)();
}

// The smaller of `cap` and the time left until `deadline`; none left is
// CLIENT_DEADLINE_EXCEEDED "native read deadline exceeded before RPC".
qel_error::Result<std::chrono::nanoseconds> remaining_read_budget(Instant deadline,
                                                                  std::chrono::nanoseconds cap,
                                                                  const qel::clock::Clock& clock);

}  // namespace qel::node::read::admission
