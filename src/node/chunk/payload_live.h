// The node-wide dirty-byte budget: bytes of write bodies held in memory and
// not yet released. Reservations never wait; a writer that finds no room gets
// the change generation and waits for the next release with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>

#include "lib/clock/clock.h"
#include "lib/error/error.h"

namespace qel::node::chunk::payload_live {

struct DirtyBudgetSnapshot {
  std::uint64_t limit_bytes = 0;
  std::uint64_t live_bytes = 0;
  std::uint64_t peak_bytes = 0;
  std::uint64_t leases = 0;
  std::uint64_t waiters = 0;
  std::uint64_t generation = 0;
  bool stopped = false;
};

// Groups the leases of one writer (an inode): used and peak bytes.
struct DirtyAccount {
  std::mutex mu;
  std::uint64_t used = 0;
  std::uint64_t peak = 0;
};

class DirtyBudget;

class [[nodiscard]] DirtyLease {
 public:
  DirtyLease(DirtyLease&& o) noexcept;
  DirtyLease& operator=(DirtyLease&& o) noexcept;
  DirtyLease(const DirtyLease&) = delete;
  DirtyLease& operator=(const DirtyLease&) = delete;
  ~DirtyLease();

  std::uint64_t granted() const { return granted_; }
  std::uint64_t cap() const { return cap_; }
  // Never waits: true when the lease now holds at least `target`.
  qel_error::Result<bool> try_grow_to(std::uint64_t target);
  void shrink_to(std::uint64_t target);

 private:
  friend class DirtyBudget;
  DirtyLease(std::shared_ptr<DirtyBudget> b, std::shared_ptr<DirtyAccount> a, std::uint64_t cap,
             std::uint64_t granted)
      : budget_(std::move(b)), account_(std::move(a)), cap_(cap), granted_(granted) {}
  void drop();
  std::shared_ptr<DirtyBudget> budget_;
  std::shared_ptr<DirtyAccount> account_;
  std::uint64_t cap_ = 0;
  std::uint64_t granted_ = 0;
};

// No room now: wait for a change of this generation.
struct Busy {
  std::uint64_t generation = 0;
};

class DirtyBudget : public std::enable_shared_from_this<DirtyBudget> {
 public:
  static std::shared_ptr<DirtyBudget> create(std::uint64_t limit,
                                             std::shared_ptr<const qel::clock::Clock> clock);
  DirtyBudget(std::uint64_t limit, std::shared_ptr<const qel::clock::Clock> clock);

  using Reservation = std::variant<DirtyLease, Busy>;
  qel_error::Result<Reservation> try_reserve_for(std::shared_ptr<DirtyAccount> account,
                                                 std::uint64_t bytes, std::uint64_t cap);
  // Until the generation differs from `seen`, the budget stops or the
  // timeout passes.
  DirtyBudgetSnapshot wait_for_change(std::uint64_t seen, std::chrono::nanoseconds timeout);
  DirtyBudgetSnapshot snapshot() const;
  void stop();

 private:
  friend class DirtyLease;
  const std::uint64_t limit_;
  std::shared_ptr<const qel::clock::Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  DirtyBudgetSnapshot state_;
};

}  // namespace qel::node::chunk::payload_live
