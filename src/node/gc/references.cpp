/*
 * Ties the lifetime of GcPin objects to named references at the metadata server. A pin shares
 * ownership of the GcReferences that made it, so the release queue is still there when the pin's
 * destructor adds its name. Flushing drains that queue in batches and puts a failed batch back.
 * The queue and the table of weak pin pointers have separate mutexes, and neither is held during a
 * server call. A deferred pin also shares an admission record, which a spawned task completes and
 * admitted() waits on.
 */
#include "src/node/gc/references.h"

#include <unistd.h>

#include <utility>

#include "src/runtime/notifier.h"

namespace qel::node::gc {

namespace {
namespace code = qel_error::code;
}  // namespace

void DeferredAdmission::finish(Status result) {
  {
    // The outcome is set under the mutex that the waiter's predicate runs under, so a waiter
    // cannot miss it between its test and its sleep.
    std::lock_guard lock(mu);
    outcome = std::move(result);
  }
  cv.notify_all();
}

GcPin::GcPin(std::string reference_id, std::optional<Key> key, std::shared_ptr<GcReferences> owner,
             std::shared_ptr<DeferredAdmission> admission, bool fenced)
    : reference_id_(std::move(reference_id)),
      key_(std::move(key)),
      owner_(std::move(owner)),
      admission_(std::move(admission)),
      fenced_(fenced) {}

// The name is queued whether or not its retain succeeded, so the server can be asked to release a
// name it never recorded.
GcPin::~GcPin() {
  if (owner_) owner_->enqueue(reference_id_, key_);
}

// A deferred pin waits for its admission's outcome; other pins answer at once from fenced_, so a
// plain pin or a created-handle pin fails here.
Status GcPin::admitted() {
  if (admission_) {
    auto& a = *admission_;
    std::unique_lock lock(a.mu);
    a.cv.wait(lock, [&] { return a.outcome.has_value(); });
    if (*a.outcome) return {};
    const auto err = a.outcome->error();
    // These two codes are final: the outcome stays set, and later callers get the same error
    // without another server call.
    if (err.code() == code::NODE_VFS_UNIMPLEMENTED ||
        err.code() == code::META_DFS_REFERENCE_ADMISSION_EXPIRED)
      return std::unexpected(err);
    // Retry on this thread; later callers wait for this attempt.
    a.outcome.reset();
    // The lock is dropped before the blocking retain. The cleared outcome holds other callers in
    // the wait meanwhile, so one retry runs at a time.
    lock.unlock();
    auto again = a.control->retain_fenced(reference_id_, a.inode_id, a.version_id);
    a.finish(again);
    return again;
  }
  if (fenced_) return {};
  return qel_error::fail(code::NODE_VFS_UNIMPLEMENTED, "GC pin holds no write-generation fence");
}

GcReferences::GcReferences(std::shared_ptr<GcControl> control,
                           std::optional<GcReleaseMetrics> metrics,
                           std::shared_ptr<const qel::clock::Clock> clock)
    : control_(std::move(control)),
      metrics_(std::move(metrics)),
      clock_(std::move(clock)),
      wanted_changes_(std::make_shared<qel::runtime::Notifier>()) {}

std::shared_ptr<GcReferences> GcReferences::build(std::shared_ptr<GcControl> control,
                                                  std::optional<GcReleaseMetrics> metrics,
                                                  std::shared_ptr<const qel::clock::Clock> clock) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required
  // because pins are made with shared_from_this().
  return std::shared_ptr<GcReferences>(
      new GcReferences(std::move(control), std::move(metrics), std::move(clock)));
}

std::string GcReferences::next_open_id() {
  // Relaxed order is enough because only the uniqueness of n matters; the pid separates processes
  // whose counters agree.
  const auto n = counter_.fetch_add(1, std::memory_order_relaxed);
  return "open:" + qel::clock::timed_request_id(
                       *clock_, std::to_string(::getpid()) + "-" + std::to_string(n));
}

void GcReferences::enqueue(const std::string& reference_id, const std::optional<GcPin::Key>& key) {
  bool wake = false;
  {
    std::lock_guard lock(queue_mu_);
    queue_.push_back(reference_id);
    if (metrics_ && metrics_->set_pending)
      metrics_->set_pending(static_cast<std::int64_t>(queue_.size()));
    // Equality makes the wake-up fire when the queue grows to 256, not for each name after it; the
    // queue must shrink and reach 256 again for the next one.
    if (queue_.size() == kWakeAt) {
      wanted_ = true;
      wake = true;
    }
  }
  if (wake) {
    wanted_cv_.notify_one();
    wanted_changes_->notify();
  }
  if (key) {
    std::lock_guard lock(table_mu_);
    auto it = table_.find(*key);
    // Another thread may already have stored a fresh pin under this key, so the entry is erased
    // only if it is expired.
    if (it != table_.end() && it->second.expired()) table_.erase(it);
  }
}

Status GcReferences::flush_if_overfull() {
  std::size_t n = 0;
  {
    std::lock_guard lock(queue_mu_);
    n = queue_.size();
  }
  // The queue lock is released by now, as it must be, because flush() takes the same non-recursive
  // mutex.
  if (n >= kFlushAt) return flush();
  return {};
}

Result<std::shared_ptr<GcPin>> GcReferences::pin(const std::string& inode_id,
                                                 const std::optional<std::string>& version_id) {
  GcPin::Key key{inode_id, version_id};
  {
    std::lock_guard lock(table_mu_);
    auto it = table_.find(key);
    if (it != table_.end()) {
      // lock() yields nothing for a pin whose destructor has started, so a dying pin is never
      // handed out again.
      if (auto live = it->second.lock()) return live;
    }
  }
  auto pin = QEL_TRY(make_pin(inode_id, version_id, std::nullopt, key));
  // The table was unlocked during the retain, so two threads may each have made a pin for this
  // key. Both hold their own reference id; the later one simply replaces the table entry.
  std::lock_guard lock(table_mu_);
  table_[key] = pin;
  return pin;
}

Result<std::shared_ptr<GcPin>> GcReferences::pin_mode(
    const std::string& inode_id, const std::optional<std::string>& version_id,
    const std::optional<std::string>& generation) {
  return make_pin(inode_id, version_id, generation, std::nullopt);
}

Result<std::shared_ptr<GcPin>> GcReferences::make_pin(const std::string& inode_id,
                                                      const std::optional<std::string>& version_id,
                                                      const std::optional<std::string>& generation,
                                                      std::optional<GcPin::Key> key) {
  // Generation "g7" always gives the name "write:g7", while plain pins get a fresh name on each
  // call.
  const std::string id = generation ? "write:" + *generation : next_open_id();
  QEL_CHECK(flush_if_overfull());
  // Built before the retain, so a call that fails after the server has acted still gets its
  // release.
  auto pin = std::make_shared<GcPin>(id, std::move(key), shared_from_this(), nullptr,
                                     generation.has_value());
  auto retained = generation ? control_->retain_fenced(id, inode_id, version_id)
                             : control_->retain(id, inode_id, version_id);
  if (!retained) return std::unexpected(retained.error());  // the pin's drop queues it
  return pin;
}

Result<std::shared_ptr<GcPin>> GcReferences::pin_generation_deferred(
    const std::string& inode_id, const std::optional<std::string>& version_id,
    const std::string& generation, const Spawn& spawn) {
  QEL_CHECK(flush_if_overfull());
  auto admission = std::make_shared<DeferredAdmission>();
  admission->inode_id = inode_id;
  admission->version_id = version_id;
  admission->control = control_;
  const std::string id = "write:" + generation;
  auto pin = std::make_shared<GcPin>(id, std::nullopt, shared_from_this(), admission, false);
  // The task finishes the admission whether it runs or is dropped unrun.
  struct Task {
    std::string id;
    std::shared_ptr<DeferredAdmission> admission;
    void run() {
      // Emptying the member first keeps the destructor from finishing the admission a second time.
      auto a = std::exchange(admission, nullptr);
      if (a) a->finish(a->control->retain_fenced(id, a->inode_id, a->version_id));
    }
    ~Task() {
      // This code is not one of the final ones in admitted(), so the first caller there does the
      // retain itself.
      if (admission)
        admission->finish(qel_error::fail(code::IO_UNAVAILABLE, "GC admission task did not run"));
    }
  };
  // std::function needs a copyable callable, so its copies share one Task, whose destructor runs
  // when the last copy is gone.
  auto task = std::make_shared<Task>();
  task->id = id;
  task->admission = admission;
  spawn([task] { task->run(); });
  return pin;
}

std::shared_ptr<GcPin> GcReferences::created_handle_pin(const std::string& create_operation_id) {
  return std::make_shared<GcPin>("open:create-" + create_operation_id, std::nullopt,
                                 shared_from_this(), nullptr, false);
}

// Loops until the queue is empty, including names added meanwhile: 2500 names go out as 1024, 1024
// and 452.
Status GcReferences::flush() {
  for (;;) {
    std::vector<std::string> batch;
    {
      std::lock_guard lock(queue_mu_);
      const auto n = std::min(queue_.size(), kBatch);
      batch.assign(std::make_move_iterator(queue_.begin()),
                   std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      if (metrics_ && metrics_->set_pending)
        metrics_->set_pending(static_cast<std::int64_t>(queue_.size()));
    }
    if (batch.empty()) return {};
    auto released = control_->release(batch);
    if (released) {
      if (metrics_ && metrics_->add_released) metrics_->add_released(batch.size());
      continue;
    }
    std::lock_guard lock(queue_mu_);
    // The failed batch goes to the back, behind names queued during the call, and flushing stops
    // here with the rest still queued.
    for (auto& id : batch) queue_.push_back(std::move(id));
    if (metrics_ && metrics_->set_pending)
      metrics_->set_pending(static_cast<std::int64_t>(queue_.size()));
    if (metrics_ && metrics_->add_failure) metrics_->add_failure();
    return released;
  }
}

Result<std::size_t> GcReferences::pending_len() {
  std::lock_guard lock(queue_mu_);
  return queue_.size();
}

bool GcReferences::wait_release_wanted(std::chrono::milliseconds slice,
                                       const std::function<bool()>& stop) {
  std::unique_lock lock(queue_mu_);
  while (!wanted_) {
    // stop() runs with the queue mutex held, so it must not call methods that take that mutex. A
    // stored wake-up is tested first and wins over a stop.
    if (stop && stop()) return false;
    wanted_cv_.wait_for(lock, slice);
  }
  wanted_ = false;
  return true;
}

bool GcReferences::take_release_wanted() {
  std::lock_guard lock(queue_mu_);
  // Reading and clearing under one lock gives each stored wake-up to a single taker, here or in
  // wait_release_wanted().
  return std::exchange(wanted_, false);
}

}  // namespace qel::node::gc
