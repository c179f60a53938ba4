#pragma once
// The metadata store engine behind MetaStore: write admission, the single
// commit loop that appends groups durably and publishes each new state, the
// checkpoint loop, the store's own cleanups, opening and recovery, and
// pinned read views.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "lib/error/error.h"
#include "lib/metrics/metrics.h"
#include "src/meta/store/admission/admission.h"
#include "src/meta/store/engine/meta_store.h"
#include "src/meta/store/engine/published_state.h"
#include "src/meta/store/journal/meta_log.h"
#include "src/meta/store/policy/history_limits.h"
#include "src/meta/store/policy/maintenance_policy.h"
#include "src/meta/store/read_view/read_view.h"
#include "src/meta/store/sync/bounded_queue.h"
#include "src/meta/store/sync/one_shot.h"

namespace qel::meta::store::engine {

using admission::Lane;
using admission::Mutation;
using journal::MetaLog;

inline constexpr std::size_t kCommitQueueCapacity = 1024;
inline constexpr std::uint64_t kCaptureLimit = 2147483648ull;

using Reply = qel_error::Result<txn::TxnOutcome>;
using ReplyChannel = sync::OneShot<Reply>;

// One item of the commit queue. Declared in reverse of the order in which
// a dropped item releases its parts: the guard first, then the mutation,
// the charge, and last the reply, so a caller whose item is dropped learns
// it only after its permits and keys are back.
struct Pending {
  ReplyChannel::Sender reply;
  std::optional<admission::InputCharge> charge;
  Mutation mutation;
  admission::InFlightGuard guard;
};

using CommitQueue = sync::BoundedQueue<Pending>;

// IO_UNAVAILABLE "store backend commit failed; restart Meta to reload authority".
qel_error::Error failed_store();
// Delivers the commit loop's replies (store.cpp).
class ReplyLane;

// The error every caller of a failed group receives.
qel_error::Error group_failure(std::string_view context, const qel_error::Error& error);

// Runs one log call to completion on the calling thread. A call that
// throws, or ends without a value, yields IO_UNAVAILABLE "log call failed"
// with the cause after ": ".
template <typename T>
T await_log(asio::awaitable<T> call);

// Starts one checkpoint of the published state and waits for it until the
// deadline (on the published state's clock), or until the store stops;
// none when either came first (the task goes on and keeps its gate).
std::optional<qel_error::Status> checkpoint_visible(
    const std::shared_ptr<PublishedState>& published, const std::shared_ptr<MetaLog>& log,
    std::optional<std::chrono::steady_clock::time_point> deadline, std::jthread& task);

// How a store is opened: the history and read-view limits, the maintenance
// policy (none: no checkpoints), the checkpoint capture limit and the clock
// every time read of the store goes through.
struct StoreOptions {
  history::Limits limits;
  read_view::ReadLimits read_limits;
  std::optional<journal::MaintenancePolicy> policy;
  std::uint64_t capture_limit = kCaptureLimit;
  std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock();
};

class Store final : public MetaStore, public std::enable_shared_from_this<Store> {
 public:
  // Recovers the log, trims the recovered history to the limits and starts
  // the commit loop, the checkpoint loop (with a policy) and the read-view
  // reaper. Blocks the calling thread for the recovery.
  static qel_error::Result<std::shared_ptr<Store>> open(std::shared_ptr<MetaLog> log,
                                                        StoreOptions options);
  static qel_error::Result<std::shared_ptr<Store>> open_log_with_options(
      std::shared_ptr<MetaLog> log, std::optional<journal::MaintenancePolicy> policy,
      const history::Limits& limits);
  static qel_error::Result<std::shared_ptr<Store>> open_log_with_policies(
      std::shared_ptr<MetaLog> log, const history::Limits& limits,
      const read_view::ReadLimits& read_limits, std::optional<journal::MaintenancePolicy> policy,
      std::uint64_t capture_limit);

  ~Store() override;

  // The visible state, or the failed-store error.
  qel_error::Result<StatePtr> committed() const;

  // Admits the write and queues it; `done` runs once with the reply, on the
  // commit loop's thread, its reply thread or the thread of a `mutate`
  // caller helping to deliver a group (or at once when admission refuses
  // the write). Replies of earlier groups run first.
  void submit(Mutation mutation, Lane lane, std::move_only_function<void(Reply)> done);
  // The same, waiting on the calling thread; once answered, the caller
  // helps deliver the rest of its group's replies.
  Reply mutate(Mutation mutation, Lane lane);

  model::BackendReadiness readiness_now();
  qel_error::Result<MetaReadView> pin_view();

  std::expected<void, qel_metrics::MetricsError> register_metrics(
      qel_metrics::Registry& registry) const;

  // The shared published state (its metrics, flags and clock).
  const std::shared_ptr<PublishedState>& published() const { return published_; }
  const std::shared_ptr<admission::InFlight>& in_flight() const { return in_flight_; }
  const std::shared_ptr<read_view::ReadBudget>& read_budget() const { return read_budget_; }

  // MetaStore
  asio::awaitable<qel_error::Status> health() override;
  asio::awaitable<model::BackendReadiness> backend_readiness() override;
  asio::awaitable<qel_error::Result<MetaReadView>> read_view() override;
  asio::awaitable<qel_error::Result<MetaSnapshot>> read(MetaRead request) override;
  asio::awaitable<qel_error::Result<txn::TxnOutcome>> compare_and_commit(txn::MetaTxn txn) override;
  asio::awaitable<qel_error::Result<txn::TxnOutcome>> compare_and_commit_background(
      txn::MetaTxn txn) override;
  asio::awaitable<qel_error::Result<model::WatchBatch>> watch(model::StoreRevision after,
                                                              std::uint64_t limit) override;
  asio::awaitable<qel_error::Result<txn::TxnOutcome>> register_node_session(
      model::RequestKey key, model::NodeSessionLease session) override;
  asio::awaitable<qel_error::Result<RootRecoveryScan>> scan_roots_for_recovery(
      std::string owner) override;
  asio::awaitable<qel_error::Result<OwnerRootRecoveryScan>> scan_owner_roots_for_recovery(
      std::string owner) override;

 private:
  Store() = default;
  asio::awaitable<Reply> mutate_async(Mutation mutation, Lane lane);

  std::shared_ptr<MetaLog> log_;
  std::shared_ptr<PublishedState> published_;
  std::shared_ptr<admission::InFlight> in_flight_;
  std::shared_ptr<read_view::ReadBudget> read_budget_;
  std::unique_ptr<admission::InputQueue> input_;
  std::shared_ptr<const qel::clock::Clock> clock_;
  std::shared_ptr<CommitQueue> queue_;
  std::shared_ptr<ReplyLane> replies_;
  std::atomic<std::uint64_t> request_counter_{0};
  // Threads last: they stop before the parts they use are released.
  std::unique_ptr<read_view::Reaper> reaper_;
  std::jthread checkpoint_loop_;
  std::jthread commit_loop_;
};

}  // namespace qel::meta::store::engine
