#include "src/meta/owner_roots/watch_budget.h"

namespace qel::meta::owner_roots {

class SlotWatchBudget::Lease final : public WatchLease {
 public:
  Lease(std::shared_ptr<SlotWatchBudget> budget, std::uint64_t id,
        std::chrono::steady_clock::time_point deadline)
      : budget_(std::move(budget)), id_(id), deadline_(deadline) {}
  ~Lease() override { budget_->release(id_); }

  std::chrono::steady_clock::time_point deadline() const override { return deadline_; }
  bool budget_failed() const override {
    std::lock_guard lock(budget_->mu_);
    return budget_->failed_;
  }
  bool owns_slot() const override { return budget_->owns(id_); }

 private:
  std::shared_ptr<SlotWatchBudget> budget_;
  std::uint64_t id_;
  std::chrono::steady_clock::time_point deadline_;
};

SlotWatchBudget::SlotWatchBudget(std::shared_ptr<const clock::Clock> clock, std::size_t slots,
                                 std::chrono::nanoseconds deadline)
    : clock_(std::move(clock)), slots_(slots), deadline_(deadline) {}

std::shared_ptr<SlotWatchBudget> SlotWatchBudget::create(std::shared_ptr<const clock::Clock> clock,
                                                         std::size_t slots,
                                                         std::chrono::nanoseconds deadline) {
  return std::shared_ptr<SlotWatchBudget>(new SlotWatchBudget(std::move(clock), slots, deadline));
}

qel_error::Result<std::unique_ptr<WatchLease>> SlotWatchBudget::reserve() {
  const auto now = clock_->steady_now();
  if (deadline_ > std::chrono::steady_clock::time_point::max() - now) {
    return qel_error::fail(qel_error::code::IO_UNAVAILABLE, "watch deadline overflow");
  }
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (failed_) return qel_error::fail(qel_error::code::IO_UNAVAILABLE, "watch budget failed");
    std::erase_if(held_, [&](const auto& slot) { return slot.second <= now; });
    if (held_.size() >= slots_) {
      return qel_error::fail(qel_error::code::IO_CAPACITY, "watch response count exhausted");
    }
    if (next_id_ == UINT64_MAX) {
      return qel_error::fail(qel_error::code::IO_UNAVAILABLE, "watch generation exhausted");
    }
    id = next_id_++;
    held_.emplace(id, now + deadline_);
  }
  return std::make_unique<Lease>(shared_from_this(), id, now + deadline_);
}

std::size_t SlotWatchBudget::in_use() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

bool SlotWatchBudget::owns(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  return held_.contains(id);
}

void SlotWatchBudget::release(std::uint64_t id) {
  std::lock_guard lock(mu_);
  held_.erase(id);  // absent when reaped
}

}  // namespace qel::meta::owner_roots
