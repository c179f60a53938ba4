#pragma once
// The engine's shared core: the published state and the flags and
// notifications that the store, the commit loop, the checkpoint loop and
// read views share through one handle.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "src/meta/store/engine/sync/notify.h"
#include "src/meta/store/metrics/store_metrics.h"
#include "src/meta/store/policy/maintenance_policy.h"
#include "src/meta/store/state/state.h"

namespace qel::meta::store::admission {

using StatePtr = std::shared_ptr<const state::State>;

struct Visible {
  Visible(metrics::StoreMetrics m, StatePtr initial, std::uint64_t capture,
          std::optional<journal::MaintenancePolicy> p)
      : metrics(std::move(m)), capture_limit(capture), policy(std::move(p)), state_(std::move(initial)) {}

  metrics::StoreMetrics metrics;
  std::shared_ptr<sync::Wake> checkpoint_wake = std::make_shared<sync::Wake>();
  std::shared_ptr<sync::Broadcast> capacity = std::make_shared<sync::Broadcast>();
  const std::uint64_t capture_limit;
  const std::optional<journal::MaintenancePolicy> policy;
  std::atomic<bool> checkpoint_gate{false};
  std::atomic<bool> poisoned{false};

  // A reader keeps the loaded handle as long as it likes; later swaps do
  // not change it. The lock covers only the pointer copy.
  StatePtr load() const {
    std::lock_guard lock(mu_);
    return state_;
  }
  void store(StatePtr next) {
    StatePtr old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(state_, std::move(next));
    }
    // `old` may be the last reference: released outside the lock.
  }
  bool is_poisoned() const { return poisoned.load(std::memory_order_acquire); }
  void poison() { poisoned.store(true, std::memory_order_release); }

 private:
  mutable std::mutex mu_;
  StatePtr state_;
};

// Held by a running checkpoint task. Its release observes the duration,
// counts a failure, clears the in-flight gauge, opens the gate and wakes
// every capacity wait, in that order.
class CheckpointGuard {
 public:
  explicit CheckpointGuard(std::shared_ptr<Visible> v)
      : start_(std::chrono::steady_clock::now()), visible_(std::move(v)) {}
  CheckpointGuard(const CheckpointGuard&) = delete;
  CheckpointGuard& operator=(const CheckpointGuard&) = delete;
  ~CheckpointGuard() {
    const auto d = std::chrono::steady_clock::now() - start_;
    const auto& m = visible_->metrics;
    m.checkpoint_duration.observe(std::chrono::duration<double>(d).count());
    if (!succeeded_) m.checkpoint_failures.inc();
    m.checkpoint_inflight.set(0);
    visible_->checkpoint_gate.store(false, std::memory_order_release);
    visible_->capacity->notify_all();
  }
  void succeed() { succeeded_ = true; }

 private:
  std::chrono::steady_clock::time_point start_;
  std::shared_ptr<Visible> visible_;
  bool succeeded_ = false;
};

}  // namespace qel::meta::store::admission
