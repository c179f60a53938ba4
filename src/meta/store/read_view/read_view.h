#pragma once
// Pinned read views of committed metadata state, bounded by a read budget:
// a number of live views, the bytes of distinct pinned states (in 4096-byte
// pages) and a fixed lifetime per view, with a reaper that releases expired
// views. Every read through a view checks the view and the store before and
// after it, so a caller never acts on a result of an expired view or of a
// failed store.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/meta/store/state/read/read.h"
#include "src/meta/store/sync/semaphore.h"

namespace qel::meta::store::read_view {

using StatePtr = std::shared_ptr<const state::State>;

// What a view asks of the store that published its state: whether that
// store has failed. A view holds it weakly; once it is gone the view fails.
class Authority {
 public:
  virtual ~Authority() = default;
  virtual bool failed() const = 0;
};

struct ReadLimits {
  std::size_t max_views = 128;
  std::uint64_t max_bytes = 8589934592ull;
  std::chrono::nanoseconds pin_lifetime = std::chrono::seconds(30);
  std::chrono::nanoseconds reap_interval = std::chrono::milliseconds(100);

  qel_error::Result<ReadLimits> validate() const;
};

class ReadBudget;

struct ReadAllocation {
  StatePtr state;
  sync::Permits bytes;
};

struct ReadHold {
  // Declared first so that it is released last: the budget outlives the
  // permits returned to it.
  std::shared_ptr<ReadBudget> budget;
  std::shared_ptr<ReadAllocation> allocation;
  sync::Permits view;
};

struct ReadPin {
  std::mutex mu;
  std::shared_ptr<ReadHold> hold;
  std::weak_ptr<const Authority> authority;
  std::shared_ptr<const qel::clock::Clock> clock;
  std::chrono::steady_clock::time_point deadline;

  qel_error::Status check() const;
  qel_error::Result<std::shared_ptr<ReadHold>> capture();
};

class MetaReadView {
 public:
  MetaReadView() = default;
  explicit MetaReadView(std::shared_ptr<ReadPin> pin) : pin_(std::move(pin)) {}

  qel_error::Result<state::read::MetaSnapshot> read(state::read::MetaRead request) const;
  qel_error::Result<state::read::MetaSnapshot> lookup(const model::MetaKey& key) const;
  qel_error::Result<std::pair<model::StoreRevision, std::vector<model::MetaEntity>>> snapshot()
      const;
  qel_error::Result<nlohmann::ordered_json> statistics() const;

 private:
  template <typename F>
  auto guarded(F&& f) const -> decltype(f(std::declval<const state::State&>()));
  std::shared_ptr<ReadPin> pin_;
};

class ReadBudget : public std::enable_shared_from_this<ReadBudget> {
 public:
  // Deadlines of views are read on `clock`.
  static qel_error::Result<std::shared_ptr<ReadBudget>> create(
      const ReadLimits& limits,
      std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

  qel_error::Result<MetaReadView> pin(StatePtr state,
                                      const std::shared_ptr<const Authority>& authority);
  qel_error::Status reap();
  // Closes both semaphores: every later pin and read fails.
  void fail_closed();
  bool closed() const { return bytes_->closed(); }
  const ReadLimits& limits() const { return limits_; }
  std::uint64_t free_pages() const { return bytes_->available(); }
  std::uint64_t free_views() const { return views_->available(); }

 private:
  ReadBudget(const ReadLimits& l, std::shared_ptr<const qel::clock::Clock> clock);
  void compact_locked();

  std::mutex mu_;  // "Meta read registry lock"
  std::vector<std::weak_ptr<ReadPin>> pins_;
  std::map<const state::State*, std::weak_ptr<ReadAllocation>> allocations_;
  std::shared_ptr<sync::FifoSemaphore> bytes_;
  std::shared_ptr<sync::FifoSemaphore> views_;
  ReadLimits limits_;
  std::shared_ptr<const qel::clock::Clock> clock_;
};

// The reaper thread ("qel-meta-reaper"): every interval, reaps the budget;
// ends when the budget is gone, when stopped (at once, by the destructor),
// or after failing the budget closed.
class Reaper {
 public:
  // The errno's catalogue error when no thread can be started.
  static qel_error::Result<std::unique_ptr<Reaper>> start(std::weak_ptr<ReadBudget> budget,
                                                          std::chrono::nanoseconds interval);

 private:
  Reaper() = default;
  std::jthread thread_;
};

}  // namespace qel::meta::store::read_view
