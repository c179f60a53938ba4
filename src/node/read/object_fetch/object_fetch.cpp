/*
 * Admits, runs and drains object fetches. A reservation takes outboard bytes and a slot under
 * `mu_` and hands back a permit, which the spawn functions move into a coroutine. When the work
 * ends the permit is dropped, and that lowers the counts and notifies `released_`, so that
 * foreground waiters try again. Background tasks are also listed in `tasks_` and hold a pass of
 * `running_`, which `shutdown` waits on after `close`. Foreground tasks answer through a future
 * and are not part of that wait.
 */
#include "src/node/read/object_fetch/object_fetch.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "lib/logging/logging.h"
#include "src/runtime/executor/executor_asio.h"
#include "src/runtime/gate_async.h"

namespace qel::node::read::object_fetch {

namespace {

using namespace std::chrono_literals;
constexpr auto kSlice = 25ms;
constexpr std::size_t kMaxMessage = 512;

// Cut at a UTF-8 character boundary; code and kind kept.
qel_error::Error cut(qel_error::Error e) {
  const std::string& m = e.message();
  if (m.size() <= kMaxMessage) return e;
  // m[n] is in range because the size is above 512. The loop steps back over continuation bytes to
  // the start of a character: with a three-byte character at 510 to 512, n goes from 512 to 510
  // and the whole character is left out.
  std::size_t n = kMaxMessage;
  while (n > 0 && (static_cast<unsigned char>(m[n]) & 0xC0) == 0x80) --n;
  return qel_error::Error(e.code(), e.kind(), m.substr(0, n));
}

}  // namespace

qel_error::Error invalid(std::string message) {
  return qel_error::Error::coded(qel_error::code::IO_INVALID, std::move(message));
}

qel_error::Error stopped() {
  return qel_error::Error::coded(qel_error::code::IO_UNAVAILABLE, "DFS fetcher stopped");
}

FetchTaskPermit& FetchTaskPermit::operator=(FetchTaskPermit&& o) noexcept {
  // The overwritten permit gives back its own slot first; without this test, self-assignment would
  // release a slot still in use.
  if (this != &o) {
    release();
    fetcher_ = std::move(o.fetcher_);
    bytes_ = std::exchange(o.bytes_, 0);
    lease_ = std::move(o.lease_);
  }
  return *this;
}

FetchTaskPermit::~FetchTaskPermit() { release(); }

void FetchTaskPermit::release() {
  // A moved-from permit has a null `fetcher_`, so each slot is given back once.
  if (!fetcher_) return;
  // A waiter woken by `released` must find these bytes free already, since a budget refusal ends
  // its wait without a permit.
  lease_.reset();  // the bytes go back to the outboard budget first
  // The local reference keeps the fetcher alive through the call, even if this permit held the
  // last one.
  auto f = std::move(fetcher_);
  fetcher_.reset();
  f->released(std::exchange(bytes_, 0));
}

Status PrefetchControl::check() const {
  if (cancellation_->stopped()) return std::unexpected(object_fetch::stopped());
  return check_ ? check_() : Status{};
}

asio::awaitable<void> PrefetchControl::cancelled() const {
  // The loop also reads `check_` through `this`, so the control must outlive the awaitable.
  const auto cancellation = cancellation_;
  for (;;) {
    // `stop` sets the flag before it notifies. Taking the version first means a stop that lands
    // after the flag test still shows as a change from `seen`, and is not slept through.
    const std::uint64_t seen = cancellation->changed().version();
    if (cancellation->stopped()) co_return;
    if (check_ && !check_()) co_return;
    auto waiting = cancellation->changed().wait_change_for(seen, kSlice);
    co_await std::move(waiting);
  }
}

ObjectFetcher::ObjectFetcher(qel::node::runtime::Handle runtime,
                             std::shared_ptr<qel::node::chunk::outboard::OutboardBudget> outboard,
                             std::uint64_t task_limit,
                             std::shared_ptr<activity::ReadWorkSink> metrics,
                             std::shared_ptr<const qel::clock::Clock> clock)
    : runtime_(std::move(runtime)),
      outboard_(std::move(outboard)),
      limit_(task_limit),
      metrics_(std::move(metrics)),
      clock_(std::move(clock)) {}

Result<std::shared_ptr<ObjectFetcher>> ObjectFetcher::create(
    qel::node::runtime::Handle runtime,
    std::shared_ptr<qel::node::chunk::outboard::OutboardBudget> outboard, std::uint64_t task_limit,
    std::shared_ptr<activity::ReadWorkSink> metrics,
    std::shared_ptr<const qel::clock::Clock> clock) {
  if (task_limit == 0 || task_limit > kMaxTasks) {
    return std::unexpected(invalid("DFS fetch task limit must be 1..=8"));
  }
  if (runtime.kind() != qel::node::runtime::Kind::MultiThread) {
    return std::shared_ptr<ObjectFetcher>{};
  }
  // Shared ownership is required, because `grant_locked` calls shared_from_this().
  auto f = std::make_shared<ObjectFetcher>(std::move(runtime), std::move(outboard), task_limit,
                                           std::move(metrics), std::move(clock));
  f->own_lease_ = f->outboard_->try_reserve_resident(f->own_charge());
  if (!f->own_lease_) return std::shared_ptr<ObjectFetcher>{};
  std::lock_guard lock(f->mu_);
  f->report_locked();
  return f;
}

void ObjectFetcher::event(std::string_view label) const {
  if (metrics_) metrics_->fetch_event(label);
}

void ObjectFetcher::report_locked() const {
  if (!metrics_) return;
  // The fetcher's own charge is added here but left out of `usage`. With a limit of 8 it is 8 * 8
  // + 2800 = 2864, so one permit of 1000 bytes is reported as 3864.
  metrics_->fetch_resources(reserved_, reserved_bytes_ + own_charge(), peak_bytes_ + own_charge(),
                            limit_);
}

// The caller holds `mu_` and has already checked for a free slot. The budget is asked before any
// count changes, so a refusal leaves nothing to undo.
std::optional<FetchTaskPermit> ObjectFetcher::grant_locked(std::uint64_t bytes) {
  auto lease = outboard_->try_reserve(bytes);
  if (!lease) return std::nullopt;
  ++reserved_;
  reserved_bytes_ += bytes;
  peak_bytes_ = std::max(peak_bytes_, reserved_bytes_);
  report_locked();
  return FetchTaskPermit(shared_from_this(), bytes, std::move(lease));
}

// Takes `mu_`, so a live permit must never be dropped by code that holds that lock. The clamps
// keep the unsigned counts from wrapping below zero.
void ObjectFetcher::released(std::uint64_t bytes) {
  {
    std::lock_guard lock(mu_);
    reserved_ = reserved_ > 0 ? reserved_ - 1 : 0;
    reserved_bytes_ = reserved_bytes_ > bytes ? reserved_bytes_ - bytes : 0;
    report_locked();
  }
  released_.notify();
}

ObjectFetcher::Usage ObjectFetcher::usage() const {
  std::lock_guard lock(mu_);
  return Usage{reserved_, reserved_bytes_, peak_bytes_, waiters_, tasks_.size()};
}

Result<std::optional<FetchTaskPermit>> ObjectFetcher::try_reserve_background(std::uint64_t bytes) {
  std::vector<std::shared_ptr<Task>> finished;
  {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return std::optional<FetchTaskPermit>{};
    // Finished tasks are removed here to make room, as `spawn_background` refuses once `tasks_`
    // reaches the limit. For done, running, done, the running task moves to the front and the
    // other two go to `finished`.
    auto split = std::stable_partition(tasks_.begin(), tasks_.end(),
                                       [](const auto& t) { return !t->done.load(); });
    finished.assign(split, tasks_.end());
    tasks_.erase(split, tasks_.end());
  }
  for (const auto& t : finished) {
    // `run_background` counts the failures it catches itself; `abnormal` marks an exception that
    // escaped it. The sink is called with the lock released.
    if (t->abnormal.load()) event("failed");
  }
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::optional<FetchTaskPermit>{};
  // The lock was given up after the sweep, so everything is tested again under the hold that
  // grants. Slots and tracked tasks are checked separately because a task frees its slot before it
  // is marked done.
  if (stopped_ || waiters_ > 0 || reserved_ >= limit_ || tasks_.size() >= limit_) {
    return std::optional<FetchTaskPermit>{};
  }
  return grant_locked(bytes);
}

asio::awaitable<Result<std::optional<FetchTaskPermit>>> ObjectFetcher::reserve_foreground_async(
    std::uint64_t bytes, std::optional<Instant> deadline, const engine::DfsReadEngine& engine,
    const engine::ReadAuthoritySnapshot& snapshot, const std::vector<engine::ChunkSources>& sources,
    const engine::ReadBatch& batch) {
  // The registration: background reservations are refused while it lives.
  struct Registration {
    ObjectFetcher& f;
    explicit Registration(ObjectFetcher& fetcher) : f(fetcher) {
      std::lock_guard lock(f.mu_);
      ++f.waiters_;
    }
    // Runs on every exit, including destruction of a suspended coroutine. The lock taken in the
    // loop sits in an inner scope that ends first, so `mu_` is not locked twice.
    ~Registration() {
      std::lock_guard lock(f.mu_);
      f.waiters_ = f.waiters_ > 0 ? f.waiters_ - 1 : 0;
    }
  } registration(*this);
  for (;;) {
    // Noted before the checks, so that no release is missed.
    const std::uint64_t seen = released_.version();
    if (auto c = engine.read_authority().check_snapshot(snapshot); !c) {
      co_return std::unexpected(std::move(c).error());
    }
    const std::uint64_t now_ms = qel::clock::now_unix_ms(engine.clock());
    for (const auto& entry : sources) {
      bool usable = false;
      // One usable candidate is enough for an entry, and an entry without candidates fails. Expiry
      // is exclusive: a grant expiring at 5000 passes at 4999 and fails at 5000. A snapshot epoch
      // of 0 skips only the comparison with the snapshot, not the test for a nonzero grant epoch.
      for (const auto& c : entry.candidates) {
        const auto& g = c.read_grant;
        usable = usable ||
                 (batch.file_version_id && engine.source_matches(batch, c) &&
                  g.caller_node_epoch != 0 && !g.token.empty() && now_ms < g.expires_at_unix_ms &&
                  (snapshot.epoch == 0 || g.caller_node_epoch == snapshot.epoch));
      }
      if (!usable) co_return std::unexpected(engine::denied("DFS queued fetch grant expired"));
    }
    std::chrono::nanoseconds slice = kSlice;
    {
      std::lock_guard lock(mu_);
      if (stopped_) co_return std::unexpected(stopped());
      if (deadline) {
        const Instant now = clock_->steady_now();
        if (now >= *deadline) {
          co_return qel_error::fail(qel_error::code::CLIENT_DEADLINE_EXCEEDED,
                                    "DFS fetch admission context expired");
        }
        // With 10 ms left the wait is 10 ms instead of 25, so the deadline is not overslept by a
        // full slice.
        slice = std::min<std::chrono::nanoseconds>(slice, *deadline - now);
      }
      if (reserved_ < limit_) co_return grant_locked(bytes);
    }
    // Woken by a release or the close, else after the slice.
    auto waiting = released_.wait_change_for(seen, slice);
    co_await std::move(waiting);
  }
}

namespace {

asio::awaitable<void> run_background(FetchTaskPermit permit, asio::awaitable<Status> work,
                                     std::shared_ptr<std::atomic<bool>> done,
                                     std::shared_ptr<std::atomic<bool>> abnormal,
                                     std::shared_ptr<activity::ReadWorkSink> metrics) {
  try {
    auto r = co_await std::move(work);
    if (!r) {
      if (metrics) metrics->fetch_event("failed");
      qel_logging::correlated_logger().log(qel_logging::Level::Warn, "dfs.prefetch_failed",
                                           {{"error", r.error().display()}});
    }
  } catch (...) {
    if (metrics) metrics->fetch_event("failed");
  }
  { auto held = std::move(permit); }  // the slot is free before the task counts as ended
  (void)abnormal;
  done->store(true);
}

asio::awaitable<void> run_foreground(FetchTaskPermit permit, asio::awaitable<FetchResult> work,
                                     std::shared_ptr<std::promise<FetchResult>> promise) {
  FetchResult out = std::unexpected(stopped());
  try {
    auto r = co_await std::move(work);
    if (r) {
      out = std::move(r);
    } else {
      out = std::unexpected(cut(std::move(r).error()));
    }
  } catch (...) {
    out = std::unexpected(stopped());
  }
  { auto held = std::move(permit); }  // the slot is free before the result is seen
  promise->set_value(std::move(out));
}

}  // namespace

Status ObjectFetcher::spawn_background(FetchTaskPermit permit, asio::awaitable<Status> work) {
  auto task = std::make_shared<Task>();
  std::shared_ptr<qel::runtime::GatePass> running;
  {
    // `close` sets `stopped_` and closes the gate under this same lock, so a task either has its
    // pass before the close or is refused. On refusal the permit is destroyed with the arguments
    // and its slot returns.
    std::lock_guard lock(mu_);
    if (stopped_ || tasks_.size() >= limit_) return std::unexpected(stopped());
    auto pass = running_.try_enter();
    if (!pass) return std::unexpected(stopped());
    running = std::make_shared<qel::runtime::GatePass>(std::move(*pass));
    tasks_.push_back(task);
  }
  // The flags live in the task record; the coroutine shares them.
  auto done = std::shared_ptr<std::atomic<bool>>(task, &task->done);
  // Each of these pointers addresses one flag but owns the whole Task, so the record outlives its
  // removal from `tasks_`.
  auto abnormal = std::shared_ptr<std::atomic<bool>>(task, &task->abnormal);
  asio::any_io_executor ex = qel::runtime::unwrap(runtime_.executor());
  auto body = run_background(std::move(permit), std::move(work), done, abnormal, metrics_);
  // The task leaves the gate once this handler has run (or, should the
  // runtime drop the task unrun, when the handler is destroyed).
  asio::co_spawn(ex, std::move(body), [abnormal, done, running](std::exception_ptr e) {
    if (e) {
      // Stored before `done`, so a sweep that sees the task done also sees this flag.
      abnormal->store(true);
      done->store(true);
    }
    running->leave();
  });
  return {};
}

std::future<FetchResult> ObjectFetcher::spawn_foreground(FetchTaskPermit permit,
                                                         asio::awaitable<FetchResult> work) {
  auto promise = std::make_shared<std::promise<FetchResult>>();
  auto future = promise->get_future();
  asio::any_io_executor ex = qel::runtime::unwrap(runtime_.executor());
  auto body = run_foreground(std::move(permit), std::move(work), promise);
  asio::co_spawn(ex, std::move(body), [promise](std::exception_ptr e) {
    if (e) {
      // If `run_foreground` has already set the promise, this throws and the first result stands.
      try {
        promise->set_value(std::unexpected(stopped()));
      } catch (const std::future_error&) {
      }
    }
  });
  return future;
}

void ObjectFetcher::close() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    running_.close();
  }
  cancellation_->stop();
  // Comes after `stopped_` is set, so a woken foreground waiter finds the flag and gives up.
  released_.notify();
}

asio::awaitable<Status> ObjectFetcher::shutdown() {
  close();
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lock(mu_);
    // No task can be added after `close`, so this list is final. It is kept to read the flags
    // after the wait.
    tasks = std::move(tasks_);
    tasks_.clear();
  }
  // Woken by the last task's end.
  auto drained =
      qel::runtime::close_and_wait_async(running_, *clock_, qel::runtime::Gate::kNoDeadline);
  (void)co_await std::move(drained);
  // The completion handler sets `abnormal` before it leaves the gate, so the flags are settled by
  // now. Work that merely returned an error does not fail the shutdown.
  Status out;
  for (const auto& t : tasks) {
    if (t->abnormal.load()) out = std::unexpected(stopped());
  }
  co_return out;
}

}  // namespace qel::node::read::object_fetch
