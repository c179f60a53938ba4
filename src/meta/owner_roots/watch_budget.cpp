#include "src/meta/owner_roots/watch_budget.h"

namespace qel::meta::owner_roots {

class SlotWatchBudget::Lease final : public WatchLease {
 public:
  Lease(std::shared_ptr<SlotWatchBudget> budget, std::chrono::steady_clock::time_point deadline)
      : budget_(std::move(budget)), deadline_(deadline) {}
  ~Lease() override { budget_->release(); }

  std::chrono::steady_clock::time_point deadline() const override { return deadline_; }
  bool budget_failed() const override {
    std::lock_guard lock(budget_->mu_);
    return budget_->failed_;
  }

 private:
  std::shared_ptr<SlotWatchBudget> budget_;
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
  {
    std::lock_guard lock(mu_);
    if (failed_) return qel_error::fail(qel_error::code::IO_UNAVAILABLE, "watch budget failed");
    if (used_ >= slots_) {
      return qel_error::fail(qel_error::code::IO_CAPACITY, "watch response count exhausted");
    }
    ++used_;
  }
  return std::make_unique<Lease>(shared_from_this(), now + deadline_);
}

std::size_t SlotWatchBudget::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

void SlotWatchBudget::release() {
  std::lock_guard lock(mu_);
  if (used_ == 0) {
    failed_ = true;
    return;
  }
  --used_;
}

}  // namespace qel::meta::owner_roots
