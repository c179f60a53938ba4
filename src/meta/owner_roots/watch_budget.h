#pragma once
// The budget of command responses under construction or in flight: a fixed
// number of slots, each held by one lease until its answer is complete or
// its deadline passes. The service holds it shared; it guards its slots
// itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "lib/clock/clock.h"
#include "lib/error/error.h"

namespace qel::meta::owner_roots {

// One reserved response slot; destroying it frees the slot.
class WatchLease {
 public:
  virtual ~WatchLease() = default;
  virtual std::chrono::steady_clock::time_point deadline() const = 0;
  // The budget can no longer account for its slots.
  virtual bool budget_failed() const = 0;
  // False once the budget has reaped the slot after its deadline.
  virtual bool owns_slot() const = 0;
  // The finished answer now streams: from here the budget may retire the
  // slot at its deadline, read or not.
  virtual void install() {}
};

class WatchBudget {
 public:
  virtual ~WatchBudget() = default;
  // A slot, or IO_CAPACITY "watch response count exhausted" when every slot
  // is taken. Never blocks.
  virtual qel_error::Result<std::unique_ptr<WatchLease>> reserve() = 0;
};

// Slots with a fixed response deadline counted from the reservation. A
// reservation first reaps the slots whose deadline has passed, so a reader
// that stalls cannot keep its slot.
class SlotWatchBudget final : public WatchBudget,
                              public std::enable_shared_from_this<SlotWatchBudget> {
 public:
  static constexpr std::size_t kSlots = 16;
  static constexpr std::chrono::seconds kDeadline{30};

  static std::shared_ptr<SlotWatchBudget> create(std::shared_ptr<const clock::Clock> clock,
                                                 std::size_t slots = kSlots,
                                                 std::chrono::nanoseconds deadline = kDeadline);

  qel_error::Result<std::unique_ptr<WatchLease>> reserve() override;
  std::size_t in_use() const;

 private:
  class Lease;
  SlotWatchBudget(std::shared_ptr<const clock::Clock> clock, std::size_t slots,
                  std::chrono::nanoseconds deadline);
  void release(std::uint64_t id);
  bool owns(std::uint64_t id) const;

  std::shared_ptr<const clock::Clock> clock_;
  std::size_t slots_;
  std::chrono::nanoseconds deadline_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::chrono::steady_clock::time_point> held_;  // by lease id
  std::uint64_t next_id_ = 0;
  bool failed_ = false;
};

}  // namespace qel::meta::owner_roots
