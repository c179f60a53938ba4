/*
 * Lets a test drive the store engine against a log whose failures and delays it chooses. FaultLog
 * reads its atomic switches during each call, so a test can flip them from another thread while
 * the engine runs, and its counters show how far the engine has come. The helpers below supply
 * limits and maintenance settings, and put_if builds conditional writes whose replies committed_of
 * and failed_of take apart.
 */
#pragma once
// Fixtures of the store engine tests: a log wrapper that injects faults and
// records what became durable, and transaction builders.

#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "src/meta/store/engine/store.h"
#include "src/meta/store/journal/errors.h"
#include "src/meta/store/journal/memory_log.h"
#include "src/meta/store/state/replay/test_fixtures.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::meta::store::engine::testing {

// Delegates to a real log; each hook is off unless set.
class FaultLog final : public journal::MetaLog {
 public:
  explicit FaultLog(std::shared_ptr<journal::MetaLog> inner) : inner_(std::move(inner)) {}

  std::atomic<bool> fence_appends{false};
  std::atomic<bool> refuse_capacity{false};
  std::atomic<bool> fail_install{false};
  std::atomic<int> install_delay_ms{0};
  // Appends wait while this is set (the commit loop stays busy).
  std::atomic<bool> hold_appends{false};
  // Appends throw instead of answering.
  std::atomic<bool> throw_appends{false};
  // A successful append answers only this long after the inner log holds
  // it: its status already counts the group the store has not published.
  std::atomic<int> append_answer_delay_ms{0};
  // The recovered checkpoint's anchor is moved this far past its place.
  std::atomic<std::uint64_t> shift_recovered_anchor{0};
  // When set, the checkpoint image limit reported instead of the inner one.
  std::atomic<std::uint64_t> image_max{0};
  std::atomic<int> installs{0};
  std::atomic<int> appends{0};
  std::atomic<int> capacity_checks{0};
  // The highest revision whose record the log has acknowledged.
  std::atomic<std::uint64_t> durable_revision{0};

  journal::Persistence persistence() const override { return inner_->persistence(); }
  journal::AppendLimits limits() const override { return inner_->limits(); }
  journal::CheckpointLimits checkpoint_limits() const override {
    auto l = inner_->checkpoint_limits();
    if (const auto m = image_max.load(); m != 0) l.image_max = m;
    return l;
  }
  bool supports_checkpoint() const override { return inner_->supports_checkpoint(); }
  asio::awaitable<qel_error::Status> health() override { return inner_->health(); }
  asio::awaitable<qel_error::Result<journal::RecoveredLog>> recover() override {
    auto r = co_await inner_->recover();
    // With the default shift of 0 the anchor stays as recovered; a shift of 5 turns sequence 40
    // into 45. A log without a checkpoint is passed on untouched.
    if (r && r->checkpoint) r->checkpoint->anchor.sequence += shift_recovered_anchor.load();
    co_return r;
  }
  asio::awaitable<qel_error::Result<journal::LogStatus>> status() override {
    return inner_->status();
  }
  asio::awaitable<qel_error::Result<bool>> can_append(journal::WriterTip w,
                                                      std::uint64_t bytes) override {
    // Counted before the refusal, so refused checks are included.
    ++capacity_checks;
    if (refuse_capacity) co_return false;
    co_return co_await inner_->can_append(w, bytes);
  }
  asio::awaitable<qel_error::Status> install_checkpoint(journal::LogTip anchor,
                                                        std::vector<std::uint8_t> image) override {
    // The sleep blocks the thread that runs the coroutine instead of suspending it. It comes
    // before the refusal, so a slow and failing install can be set up with both switches.
    if (int d = install_delay_ms.load(); d > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(d));
    }
    if (fail_install) co_return std::unexpected(journal::unavailable("install refused"));
    auto r = co_await inner_->install_checkpoint(anchor, std::move(image));
    // Just successful installs are recorded. The anchor is pushed before installs is raised, so a
    // test that has seen installs reach n finds at least n anchors.
    if (r) {
      std::lock_guard lock(anchors_mu_);
      anchors_.push_back(anchor.sequence);
      ++installs;
    }
    co_return r;
  }
  asio::awaitable<qel_error::Result<journal::LogTip>> append_and_sync(
      journal::WriterTip w, std::vector<records::Record> records) override {
    while (hold_appends.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The hooks act in the order hold, throw, fence, and before the inner log is called, so a
    // thrown or fenced append leaves nothing stored.
    if (throw_appends) throw std::runtime_error("disk on fire");
    if (fence_appends) co_return std::unexpected(journal::fenced(w.term, w.term + 1));
    std::uint64_t end = 0;
    // Worked out here because the records are moved into the inner log below.
    for (const auto& r : records) end = std::max(end, r.end_revision());
    auto r = co_await inner_->append_and_sync(w, std::move(records));
    if (r) {
      ++appends;
      std::uint64_t cur = durable_revision.load();
      // Raises the maximum without a lock. A failed exchange reloads cur, so with end 7 the loop
      // stores 7 over 5, but stops if another append has already put 9 there.
      while (end > cur && !durable_revision.compare_exchange_weak(cur, end)) {
      }
      if (int d = append_answer_delay_ms.load(); d > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(d));
      }
    }
    co_return r;
  }

  // The anchor sequence of every installed checkpoint, in install order.
  std::vector<std::uint64_t> installed_anchors() const {
    std::lock_guard lock(anchors_mu_);
    return anchors_;
  }

 private:
  std::shared_ptr<journal::MetaLog> inner_;
  mutable std::mutex anchors_mu_;
  std::vector<std::uint64_t> anchors_;
};

// The ull suffix matters: 1 << 20 fits an int, but 1 << 40 would overflow it. The retention times
// are one hour in milliseconds.
inline history::Limits big_limits() {
  history::Limits l;
  l.request_outcomes_max = 1 << 20;
  l.request_bytes_max = 1ull << 40;
  l.watch_events_max = 1 << 20;
  l.watch_bytes_max = 1ull << 40;
  l.cleanup_batch = 4096;
  l.protect_max = 1088;
  l.request_retention = journal::Millis(3600000);
  l.watch_retention = journal::Millis(3600000);
  return l;
}

// The byte threshold is fixed at 1 TiB, which leaves the record count and the interval as the
// thresholds a test sets.
inline journal::MaintenancePolicy policy(std::uint64_t records, std::uint64_t interval_ms = 60000,
                                         std::uint64_t poll_ms = 10,
                                         std::uint64_t deadline_ms = 30000,
                                         std::uint64_t capacity_ms = 5000) {
  journal::MaintenancePolicy p;
  p.checkpoint_wal_bytes = 1ull << 40;
  p.checkpoint_wal_records = records;
  p.checkpoint_interval = journal::Millis(interval_ms);
  p.polling_period = journal::Millis(poll_ms);
  p.checkpoint_deadline = journal::Millis(deadline_ms);
  p.capacity_wait = journal::Millis(capacity_ms);
  return p;
}

inline model::MetaEntity item(const std::string& space, const std::string& name,
                              const std::string& value) {
  return state::testing::dentry_entity("ns", space, qel::dfs::Bytes(name.begin(), name.end()),
                                       value);
}

inline model::MetaKey item_key(const std::string& space, const std::string& name) {
  // The value "x" is a filler. put_if relies on this key being the same as that of the entity it
  // writes with another value.
  return model::entity_key(item(space, name, "x"));
}

// Puts `value` under (space, name) if the key is still at `revision`
// (absent for 0).
inline txn::MetaTxn put_if(const std::string& caller, const std::string& request,
                           const std::string& space, const std::string& name,
                           const std::string& value, std::uint64_t revision) {
  txn::MetaTxn t;
  t.request_key = model::RequestKey(caller, request);
  t.operation = txn::StoreOperation::DfsCreate;
  // Pairs with RecordOutcome below: the transaction demands that its request key has no outcome
  // yet and records one itself, so a new write needs a fresh caller and request pair.
  t.conditions.push_back(txn::cond::RequestOutcomeAbsent{t.request_key});
  if (revision == 0) {
    t.conditions.push_back(txn::cond::Absent{item_key(space, name)});
  } else {
    t.conditions.push_back(txn::cond::EntityRevision{item_key(space, name), revision});
  }
  t.mutations.push_back(txn::mutation::Put{item(space, name, value)});
  t.mutations.push_back(txn::mutation::RecordOutcome{
      txn::RequestOutcome{t.request_key, t.operation, txn::OperationResult{}}});
  return t;
}

// Null for an error as well as for another outcome. The pointer refers into r, so the reply must
// outlive its use.
inline const txn::outcome::Committed* committed_of(const Reply& r) {
  return r ? std::get_if<txn::outcome::Committed>(&*r) : nullptr;
}
inline const txn::outcome::ConditionFailed* failed_of(const Reply& r) {
  return r ? std::get_if<txn::outcome::ConditionFailed>(&*r) : nullptr;
}

class StoreFixture {
 public:
  // The log is given the executor of pool, so the fixture has to outlive the logs it hands out.
  // value() makes a failed creation throw.
  std::shared_ptr<journal::MemoryLog> memory(std::uint64_t record_max = 1 << 16,
                                             std::uint64_t batch_max = 1 << 20,
                                             std::uint64_t wal_max = 1ull << 32) {
    return journal::MemoryLog::create(record_max, batch_max, wal_max, pool.get_executor()).value();
  }
  asio::thread_pool pool{2};
};

}  // namespace qel::meta::store::engine::testing
