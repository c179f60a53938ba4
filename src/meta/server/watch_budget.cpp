/*
 * Limits how many watch responses exist at once by leasing slots from a fixed table, each at the
 * same byte charge. A slot goes from Reserved to Installed and back to Empty, freed by its lease's
 * destructor or, once installed, by the reaper after its deadline. Since both may try to free the
 * same slot, each reservation has its own generation number, and a lease acts only on a slot that
 * still carries it. One mutex guards the table and the byte count, which stays equal to the charge
 * times the occupied slots.
 */
#include "src/meta/server/watch_budget.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>

#include "lib/logging/logging.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::meta::watch {

namespace code = qel_error::code;

namespace {
std::unexpected<qel_error::Error> unavailable(const char* message) {
  return qel_error::fail(code::IO_UNAVAILABLE, message);
}
}  // namespace

// Ties a reservation to an object's lifetime. The shared pointer keeps the budget alive until the
// destructor has called it. After the reaper retires the slot the lease can still be used, but
// owns_slot() returns false.
class Budget::Lease final : public owner_roots::WatchLease {
 public:
  Lease(std::shared_ptr<Budget> budget, std::size_t slot, std::uint64_t generation,
        std::chrono::steady_clock::time_point deadline)
      : budget_(std::move(budget)), slot_(slot), generation_(generation), deadline_(deadline) {}
  ~Lease() override { budget_->release(slot_, generation_); }

  std::chrono::steady_clock::time_point deadline() const override { return deadline_; }
  bool budget_failed() const override { return budget_->failed(); }
  bool owns_slot() const override { return budget_->owns(slot_, generation_); }
  void install() override { budget_->install(slot_, generation_); }

 private:
  std::shared_ptr<Budget> budget_;
  std::size_t slot_;
  std::uint64_t generation_;
  std::chrono::steady_clock::time_point deadline_;
};

Budget::Budget(qel::runtime::Executor executor, std::shared_ptr<const qel::clock::Clock> clock,
               BudgetLimits limits)
    : executor_(std::move(executor)),
      clock_(clock ? std::move(clock) : qel::clock::system_clock()),
      limits_(limits),
      slots_(limits.slots) {}

std::shared_ptr<Budget> Budget::standard(qel::runtime::Executor executor,
                                         std::shared_ptr<const qel::clock::Clock> clock) {
  return create(std::move(executor), std::move(clock), BudgetLimits{});
}

std::shared_ptr<Budget> Budget::create(qel::runtime::Executor executor,
                                       std::shared_ptr<const qel::clock::Clock> clock,
                                       BudgetLimits limits) {
  // Shared ownership is required, as reserve() and start_reaper() derive pointers from this
  // object.
  return std::shared_ptr<Budget>(new Budget(std::move(executor), std::move(clock), limits));
}

qel_error::Result<std::unique_ptr<owner_roots::WatchLease>> Budget::reserve() {
  if (failed()) return unavailable("watch budget failed");
  if (!executor_) return unavailable("watch admission requires an active runtime");
  // The exchange lets one caller alone start the loop, even when several reserve at the same time.
  if (!reaper_started_.exchange(true, std::memory_order_acq_rel)) start_reaper();
  // Frees expired slots without waiting for the loop's next round. It locks mu_ itself, so it must
  // run before the lock below.
  if (auto r = reap(); !r) return std::unexpected(r.error());
  std::unique_lock lock(mu_);
  std::size_t index = slots_.size();
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].state == SlotState::Empty) {
      index = i;
      break;
    }
  }
  if (index == slots_.size()) {
    return qel_error::fail(code::IO_CAPACITY, "watch response count exhausted");
  }
  std::uint64_t bytes = 0;
  // By default 16 charges of 33554432 fill 536870912 exactly, so the sixteenth reservation still
  // passes.
  if (__builtin_add_overflow(bytes_in_use_, limits_.charge, &bytes) ||
      bytes > limits_.byte_capacity) {
    return qel_error::fail(code::IO_CAPACITY, "watch response byte capacity exhausted");
  }
  // Stopping here keeps the counter from wrapping, so an old lease can never match a newer
  // reservation.
  if (next_generation_ == std::numeric_limits<std::uint64_t>::max()) {
    return unavailable("watch generation exhausted");
  }
  const auto now = clock_->steady_now();
  // The lifetime is taken off the maximum because adding it to now could itself overflow.
  if (now.time_since_epoch().count() >
      (std::chrono::steady_clock::time_point::max() - limits_.lifetime)
          .time_since_epoch()
          .count()) {
    return unavailable("watch deadline overflow");
  }
  const auto deadline =
      now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits_.lifetime);
  const std::uint64_t generation = next_generation_++;
  bytes_in_use_ = bytes;
  slots_[index] = Slot{SlotState::Reserved, generation, deadline};
  lock.unlock();
  return std::unique_ptr<owner_roots::WatchLease>(
      new Lease(shared_from_this(), index, generation, deadline));
}

// A reserved slot is skipped however late it is. The deadline counts from the reservation, not
// from install(): reserved at 100 s with a 30 s lifetime, an installed slot goes in the first pass
// at or after 130 s.
qel_error::Status Budget::reap() {
  std::lock_guard lock(mu_);
  const auto now = clock_->steady_now();
  for (auto& slot : slots_) {
    if (slot.state != SlotState::Installed || slot.deadline > now) continue;
    if (bytes_in_use_ < limits_.charge) return unavailable("watch ownership accounting underflow");
    slot = Slot{};
    bytes_in_use_ -= limits_.charge;
  }
  return {};
}

// If slot 0 was retired at generation 7 and reserved again as 8, a late call with 7 must leave it
// alone.
void Budget::release(std::size_t slot, std::uint64_t generation) {
  std::lock_guard lock(mu_);
  Slot& s = slots_[slot];
  // Already retired by the reaper, perhaps reused: nothing of ours is left.
  if (s.state == SlotState::Empty || s.generation != generation) return;
  if (bytes_in_use_ < limits_.charge) {
    // Subtracting would wrap the unsigned count, and a destructor cannot return an error, so the
    // failure is recorded for later reservations to see.
    failed_.store(true, std::memory_order_release);
    return;
  }
  s = Slot{};
  bytes_in_use_ -= limits_.charge;
}

void Budget::install(std::size_t slot, std::uint64_t generation) {
  std::lock_guard lock(mu_);
  Slot& s = slots_[slot];
  if (s.state == SlotState::Reserved && s.generation == generation) s.state = SlotState::Installed;
}

bool Budget::owns(std::size_t slot, std::uint64_t generation) const {
  std::lock_guard lock(mu_);
  const Slot& s = slots_[slot];
  return s.state != SlotState::Empty && s.generation == generation;
}

std::uint64_t Budget::bytes_in_use() const {
  std::lock_guard lock(mu_);
  return bytes_in_use_;
}

std::size_t Budget::slots_in_use() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& s : slots_) n += s.state != SlotState::Empty ? 1 : 0;
  return n;
}

void Budget::start_reaper() {
  std::weak_ptr<Budget> weak = weak_from_this();
  auto interval = limits_.reap_interval;
  // A strong pointer is held only during a pass, so a sleeping loop does not keep the budget alive
  // and ends at its first wake-up after the budget is gone.
  auto loop = [](std::weak_ptr<Budget> w, std::chrono::nanoseconds step) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(step);
      std::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto budget = w.lock();
      if (!budget) co_return;
      if (auto r = budget->reap(); !r) {
        budget->failed_.store(true, std::memory_order_release);
        QEL_LOG(qel_logging::Level::Error, "Meta watch reaper failed closed",
                {"error", r.error().display()});
        co_return;
      }
    }
  };
  asio::co_spawn(qel::runtime::unwrap(executor_), loop(std::move(weak), interval), asio::detached);
}

}  // namespace qel::meta::watch
