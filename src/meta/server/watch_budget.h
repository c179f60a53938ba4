#pragma once
// The process-wide budget of owner-root command responses (streamed watch
// answers and polled batches): at most 16 at once, each charged a fixed
// 32 MiB against 512 MiB and living at most 30 s. A handler reserves a lease
// before it builds its batch; a streamed batch is marked installed when its
// stream starts, after which the reaper retires it at its deadline even if
// nobody reads it. Once its accounting fails the budget refuses everything.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/meta/owner_roots/watch_budget.h"
#include "src/runtime/executor/executor.h"

namespace qel::meta::watch {

struct BudgetLimits {
  std::size_t slots = 16;
  std::uint64_t byte_capacity = 536870912ull;
  std::uint64_t charge = 33554432ull;
  std::chrono::nanoseconds lifetime = std::chrono::seconds(30);
  std::chrono::nanoseconds reap_interval = std::chrono::milliseconds(100);
};

class Budget final : public owner_roots::WatchBudget, public std::enable_shared_from_this<Budget> {
 public:
  // The standard budget. The reaper runs on `executor`, started by the
  // first reservation; deadlines are read from `clock`.
  static std::shared_ptr<Budget> standard(qel::runtime::Executor executor,
                                          std::shared_ptr<const qel::clock::Clock> clock);
  static std::shared_ptr<Budget> create(qel::runtime::Executor executor,
                                        std::shared_ptr<const qel::clock::Clock> clock,
                                        BudgetLimits limits);

  // A reserved slot; never blocks.
  qel_error::Result<std::unique_ptr<owner_roots::WatchLease>> reserve() override;
  // Retires installed slots whose deadline has passed.
  qel_error::Status reap();

  bool failed() const { return failed_.load(std::memory_order_acquire); }
  std::uint64_t bytes_in_use() const;
  std::size_t slots_in_use() const;

 private:
  class Lease;
  enum class SlotState { Empty, Reserved, Installed };
  struct Slot {
    SlotState state = SlotState::Empty;
    std::uint64_t generation = 0;
    std::chrono::steady_clock::time_point deadline{};
  };

  Budget(qel::runtime::Executor executor, std::shared_ptr<const qel::clock::Clock> clock,
         BudgetLimits limits);
  void release(std::size_t slot, std::uint64_t generation);
  void install(std::size_t slot, std::uint64_t generation);
  bool owns(std::size_t slot, std::uint64_t generation) const;
  void start_reaper();

  qel::runtime::Executor executor_;
  std::shared_ptr<const qel::clock::Clock> clock_;
  BudgetLimits limits_;
  std::atomic<bool> failed_{false};
  std::atomic<bool> reaper_started_{false};
  mutable std::mutex mu_;
  std::vector<Slot> slots_;
  std::uint64_t next_generation_ = 1;
  std::uint64_t bytes_in_use_ = 0;
};

}  // namespace qel::meta::watch
