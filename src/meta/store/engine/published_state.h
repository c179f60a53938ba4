#pragma once
// The engine's shared published state: the state readers see, with the
// flags, clock and notifications that the store, the commit loop, the
// checkpoint loop and read views share through one handle.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/clock/clock.h"
#include "src/meta/store/metrics/store_metrics.h"
#include "src/meta/store/policy/maintenance_policy.h"
#include "src/meta/store/read_view/read_view.h"
#include "src/meta/store/state/state.h"
#include "src/meta/store/sync/notify.h"

namespace qel::meta::store::engine {

using StatePtr = std::shared_ptr<const state::State>;

class PublishedState final : public read_view::Authority {
 public:
  PublishedState(metrics::StoreMetrics m, StatePtr initial, std::uint64_t capture,
                 std::optional<journal::MaintenancePolicy> p,
                 std::shared_ptr<const qel::clock::Clock> c = qel::clock::system_clock())
      : metrics(std::move(m)),
        capture_limit(capture),
        policy(std::move(p)),
        clock(std::move(c)),
        state_(std::move(initial)) {}

  metrics::StoreMetrics metrics;
  std::shared_ptr<sync::Wake> checkpoint_wake = std::make_shared<sync::Wake>();
  std::shared_ptr<sync::Broadcast> capacity = std::make_shared<sync::Broadcast>();
  const std::uint64_t capture_limit;
  const std::optional<journal::MaintenancePolicy> policy;
  // Every time read of the engine goes through this clock.
  const std::shared_ptr<const qel::clock::Clock> clock;
  std::atomic<bool> checkpoint_gate{false};
  std::atomic<bool> poisoned{false};
  // Set once the store is being destroyed: every wait of its loops ends.
  std::atomic<bool> stopping{false};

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
  bool is_stopping() const { return stopping.load(std::memory_order_acquire); }
  // Marks the store as stopping and wakes every wait at once.
  void stop() {
    stopping.store(true, std::memory_order_release);
    checkpoint_wake->notify();
    capacity->notify_all();
  }

  // read_view::Authority
  bool failed() const override { return is_poisoned(); }

 private:
  mutable std::mutex mu_;
  StatePtr state_;
};

// Held by a running checkpoint task. Its release observes the duration,
// counts a failure, clears the in-flight gauge, opens the gate and wakes
// every capacity wait, in that order.
class CheckpointGuard {
 public:
  explicit CheckpointGuard(std::shared_ptr<PublishedState> p)
      : start_(p->clock->steady_now()), published_(std::move(p)) {}
  CheckpointGuard(const CheckpointGuard&) = delete;
  CheckpointGuard& operator=(const CheckpointGuard&) = delete;
  ~CheckpointGuard() {
    const auto d = published_->clock->steady_now() - start_;
    const auto& m = published_->metrics;
    m.checkpoint_duration.observe(std::chrono::duration<double>(d).count());
    if (!succeeded_) m.checkpoint_failures.inc();
    m.checkpoint_inflight.set(0);
    published_->checkpoint_gate.store(false, std::memory_order_release);
    published_->capacity->notify_all();
  }
  void succeed() { succeeded_ = true; }

 private:
  std::chrono::steady_clock::time_point start_;
  std::shared_ptr<PublishedState> published_;
  bool succeeded_ = false;
};

}  // namespace qel::meta::store::engine
