#include "src/meta/store/engine/store.h"

#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "lib/logging/logging.h"
#include "lib/thread/thread.h"
#include "lib/tracing/tracer.h"
#include "src/meta/store/history/charges.h"
#include "src/meta/store/journal/errors.h"
#include "src/meta/store/journal/frame.h"
#include "src/meta/store/records/image.h"
#include "src/meta/store/state/cleanup/cleanup.h"
#include "src/meta/store/state/replay/replay.h"
#include "src/meta/store/state/replay/state_image.h"

namespace qel::meta::store::engine {

namespace code = qel_error::code;
using qel_error::Error;
using qel_error::fail;
using qel_logging::Level;
using SteadyTime = std::chrono::steady_clock::time_point;
using journal::LogTip;
using journal::WriterTip;
using records::Record;

namespace {

// Waits against a deadline are taken in slices of at most this much, so
// that a stopping store is seen at once and a manual clock is followed.
constexpr std::chrono::milliseconds kWaitSlice{10};

// `now + d` on the clock, or none when the instant cannot be represented.
std::optional<SteadyTime> deadline_after(const qel::clock::Clock& clock,
                                         std::chrono::nanoseconds d) {
  const auto now = clock.steady_now();
  if (d > SteadyTime::max() - now) return std::nullopt;
  return now + d;
}

// How long to wait now for a wait until `deadline` on `clock`: at most
// one slice.
std::chrono::nanoseconds slice_until(const qel::clock::Clock& clock, SteadyTime deadline) {
  const auto now = clock.steady_now();
  const auto left = deadline > now ? deadline - now : std::chrono::nanoseconds::zero();
  return std::min<std::chrono::nanoseconds>(left, kWaitSlice);
}

qel_error::Error unavailable(std::string_view text) {
  return Error::coded(code::IO_UNAVAILABLE, std::string(text));
}

}  // namespace

template <typename T>
T await_log(asio::awaitable<T> call) {
  // One context per engine thread, reused: log calls of the memory and
  // local backends complete without leaving it.
  thread_local asio::io_context ctx;
  ctx.restart();
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(call), [&](std::exception_ptr e, T value) {
    if (e) {
      failure = e;
    } else {
      out.emplace(std::move(value));
    }
  });
  try {
    ctx.run();
  } catch (const std::exception& e) {
    return T(std::unexpected(unavailable(std::string("log call failed: ") + e.what())));
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return T(std::unexpected(unavailable(std::string("log call failed: ") + e.what())));
    } catch (...) {
      return T(std::unexpected(unavailable("log call failed: unknown exception")));
    }
  }
  if (!out)
    return T(std::unexpected(unavailable("log call failed: the call ended without a result")));
  return std::move(*out);
}

Error failed_store() {
  return unavailable("store backend commit failed; restart Meta to reload authority");
}

Error group_failure(std::string_view context, const Error& error) {
  const auto c =
      error.code() == code::META_LOG_FENCED ? code::META_LOG_FENCED : code::IO_UNAVAILABLE;
  return Error::coded(c, std::string(context) + ": " + error.display());
}

// ---------------------------------------------------------------------------
// The commit loop

namespace {

using Holding = std::pair<std::optional<admission::InputCharge>, admission::InFlightGuard>;

struct Group {
  std::vector<Record> records;
  std::vector<std::pair<ReplyChannel::Sender, Reply>> replies;
  std::uint64_t framed = 0;
  // The members' input charges, in-flight keys and retirement guards: held
  // until the append ends and released before any member is answered, so a
  // caller that has its answer sees its charge gone.
  std::vector<Holding> holding;
  std::vector<admission::InFlightGuard> guards;
};

enum class GroupResult { Appended, CapacityExpired, Fatal };

using ReplyBatch = std::vector<std::pair<ReplyChannel::Sender, Reply>>;

}  // namespace

// Delivers the replies of finished groups on a thread of its own, in the
// order the groups were answered: waking a group's callers (and running
// their callbacks) costs a system call per caller, which would otherwise
// hold up the commit loop. A caller woken in `Store::mutate` helps deliver
// the rest of its group before it returns, so a large group is woken by
// many threads at once rather than one after another. A group's replies
// all complete before any reply of the next group is sent. A lone reply
// while nothing is queued or being delivered is sent at once by the commit
// loop itself, so a single caller pays no extra hand-off.
class ReplyLane {
 public:
  static qel_error::Result<std::shared_ptr<ReplyLane>> start() {
    auto lane = std::shared_ptr<ReplyLane>(new ReplyLane());
    auto thread = qel_thread::start("qel-meta-reply", [raw = lane.get()] { raw->run(); });
    if (!thread) return std::unexpected(thread.error());
    lane->thread_ = std::move(*thread);
    return lane;
  }
  ~ReplyLane() { stop(); }

  // From the commit loop only.
  void deliver(ReplyBatch batch) {
    if (batch.empty()) return;
    {
      std::unique_lock lock(mu_);
      if (batch.size() > 1 || !queue_.empty()) {
        queue_.push_back(std::make_shared<Job>(std::move(batch)));
        lock.unlock();
        cv_.notify_one();
        return;
      }
    }
    if (auto& [tx, r] = batch.front(); tx.valid()) tx.send(std::move(r));
  }

  // Sends replies of the group being delivered, if any, until none is left
  // to take; from any thread that may run reply callbacks.
  void help() {
    std::shared_ptr<Job> job;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      job = queue_.front();
    }
    drain(*job);
  }

  // An empty batch, reusing the storage of one already delivered.
  ReplyBatch spare() {
    std::lock_guard lock(mu_);
    if (spares_.empty()) return {};
    ReplyBatch b = std::move(spares_.back());
    spares_.pop_back();
    return b;
  }

  // Delivers what is queued and ends the thread; idempotent.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // One group's replies: senders take the next index, and whoever
  // completes the last one retires the group (and takes its storage back,
  // while late helpers may still look at `count`).
  struct Job {
    explicit Job(ReplyBatch b) : replies(std::move(b)), count(replies.size()) {}
    ReplyBatch replies;
    const std::size_t count;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
  };
  static constexpr std::size_t kSpares = 4;

  ReplyLane() = default;

  void drain(Job& job) {
    const std::size_t n = job.count;
    for (;;) {
      const std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      auto& [tx, r] = job.replies[i];
      if (tx.valid()) tx.send(std::move(r));
      if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == n) retire(job);
    }
  }

  void retire(Job& job) {
    std::shared_ptr<Job> front;
    std::lock_guard lock(mu_);
    front = std::move(queue_.front());
    queue_.pop_front();
    job.replies.clear();
    if (spares_.size() < kSpares && job.replies.capacity() > 0) {
      spares_.push_back(std::move(job.replies));
    }
    // The lane thread waits for the next group (or for the end).
    cv_.notify_all();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::shared_ptr<Job> job = queue_.front();
      lock.unlock();
      drain(*job);
      lock.lock();
      // Helpers may still be sending the last replies of this group.
      cv_.wait(lock, [&] { return queue_.empty() || queue_.front() != job; });
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::vector<ReplyBatch> spares_;
  bool stopping_ = false;
  std::thread thread_;
};

namespace {

struct CommitContext {
  std::shared_ptr<PublishedState> visible;
  std::shared_ptr<MetaLog> log;
  std::shared_ptr<admission::InFlight> in_flight;
  history::Limits limits;
  journal::AppendLimits append;
  WriterTip tip;
  std::shared_ptr<ReplyLane> replies;
};

void answer(CommitContext& ctx, Group& group) {
  group.guards.clear();
  group.holding.clear();
  ctx.replies->deliver(std::move(group.replies));
  group.replies.clear();
}

void answer_all(CommitContext& ctx, Group& group, const Error& e) {
  for (auto& [tx, r] : group.replies) r = std::unexpected(e);
  answer(ctx, group);
}

std::uint64_t removed_requests(const std::vector<Record>& records) {
  std::uint64_t n = 0;
  for (const auto& r : records) {
    std::visit(
        [&](const auto& body) {
          using B = std::decay_t<decltype(body)>;
          if constexpr (std::is_same_v<B, Record::Retention>) {
            n += body.delta.removed.size();
          } else {
            if (body.retention) n += body.retention->removed.size();
          }
        },
        r.body);
  }
  return n;
}

// Waits until the group fits the log: true when it fits, false when it did
// not fit in time, an error when the wait failed.
qel_error::Result<bool> wait_log_capacity(CommitContext& ctx, std::uint64_t bytes) {
  auto fits = await_log(ctx.log->can_append(ctx.tip, bytes));
  if (!fits) return std::unexpected(fits.error());
  if (*fits) return true;
  const auto& policy = ctx.visible->policy;
  if (!policy) return false;
  const auto& clock = *ctx.visible->clock;
  const auto deadline = deadline_after(clock, policy->capacity_wait);
  if (!deadline) return std::unexpected(journal::invalid_log("capacity wait deadline overflow"));
  for (;;) {
    const auto ticket = ctx.visible->capacity->ticket();
    if (ctx.visible->is_poisoned()) {
      return std::unexpected(unavailable("store unavailable while waiting for WAL capacity"));
    }
    if (ctx.visible->is_stopping()) return std::unexpected(unavailable("store stopping"));
    fits = await_log(ctx.log->can_append(ctx.tip, bytes));
    if (!fits) return std::unexpected(fits.error());
    if (*fits) return true;
    const auto now = clock.steady_now();
    if (now >= *deadline) return false;
    ctx.visible->checkpoint_wake->notify();
    const auto step = now + std::chrono::nanoseconds(policy->polling_period);
    (void)ctx.visible->capacity->wait_for(ticket, slice_until(clock, std::min(step, *deadline)));
  }
}

GroupResult persist_log_group(CommitContext& ctx, state::State pending, Group& group) {
  if (group.records.empty()) {
    answer(ctx, group);
    return GroupResult::Appended;
  }
  auto fits = wait_log_capacity(ctx, group.framed);
  if (!fits) {
    ctx.visible->poison();
    answer_all(ctx, group, group_failure("WAL admission failed", fits.error()));
    return GroupResult::Fatal;
  }
  if (!*fits) {
    ctx.visible->metrics.wal_capacity_rejections.inc();
    group.records.clear();
    answer_all(ctx, group,
               unavailable("WAL capacity wait expired before append; group not written"));
    return GroupResult::CapacityExpired;
  }
  const std::uint64_t evictions = removed_requests(group.records);
  const std::uint64_t count = group.records.size();
  auto appended = await_log(ctx.log->append_and_sync(ctx.tip, std::move(group.records)));
  group.records.clear();
  if (!appended) {
    ctx.visible->metrics.wal_failures.inc();
    ctx.visible->poison();
    answer_all(ctx, group, group_failure("operation log commit failed", appended.error()));
    return GroupResult::Fatal;
  }
  pending.tip.chain_hash = appended->hash;
  pending.tip.sequence = appended->sequence;
  auto next = std::make_shared<const state::State>(std::move(pending));
  QEL_LOG(Level::Debug, "published bounded Meta history",
          {"history.requests", static_cast<std::uint64_t>(next->history.request_meta.size())},
          {"history.request_bytes", next->history.request_bytes},
          {"history.events", next->history.event_count},
          {"history.event_bytes", next->history.event_bytes},
          {"history.index_base_bytes", std::uint64_t{65536}});
  auto old = ctx.visible->load();
  const std::uint64_t evicted_events =
      next->event_base > old->event_base ? next->event_base - old->event_base : 0;
  ctx.visible->store(next);
  const auto& m = ctx.visible->metrics;
  m.publish(*next);
  m.wal_batches.inc();
  m.wal_records.inc(count);
  m.wal_framed_bytes.inc(group.framed);
  m.request_evictions.inc(evictions);
  m.watch_events_evicted.inc(evicted_events);
  answer(ctx, group);
  // The replaced state is released here, after the replies are on their
  // way: the paths only it held were made by this thread one group ago and
  // are still cached, and their blocks return to this thread's free lists,
  // so the next group reuses warm memory instead of cold blocks freed
  // elsewhere.
  old.reset();
  ctx.tip.tip = *appended;
  return GroupResult::Appended;
}

struct PreparedItem {
  txn::TxnOutcome outcome;
  std::optional<Record> record;
  std::uint64_t framed = 0;
};

// Prepares one item on the group's working state itself. On an error,
// `changed` tells whether `pending` was changed all the same and must be
// rebuilt (see `replay_group`).
qel_error::Result<PreparedItem> prepare_ready_item(CommitContext& ctx, state::State& pending,
                                                   Mutation mutation, std::uint64_t in_group,
                                                   std::vector<admission::InFlightGuard>& guards,
                                                   bool& changed) {
  changed = false;
  const std::uint64_t now = qel::clock::now_unix_ms(*ctx.visible->clock);
  const std::uint64_t record_max = ctx.append.record_max;
  auto prepared = std::visit(
      [&](auto&& m) -> qel_error::Result<state::replay::PreparedTxn> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, txn::MetaTxn>) {
          return state::replay::prepare_txn_in_place(pending, std::move(m), now, record_max, true,
                                                     changed);
        } else {
          // Session expiry and the new lease read the store's clock.
          auto r = state::replay::prepare_node_record(pending, std::move(m.key), std::move(m.lease),
                                                      now, record_max, *ctx.visible->clock);
          if (r) {
            pending = std::move(r->state);
            changed = true;
          }
          return r;
        }
      },
      std::move(mutation));
  if (!prepared) return std::unexpected(prepared.error());
  PreparedItem item{std::move(prepared->outcome), std::nullopt, 0};
  if (!prepared->decision) return item;

  std::optional<history::Delta> retention;
  auto hist = ctx.in_flight->prepare_history(pending, qel::clock::now_unix_ms(*ctx.visible->clock),
                                             ctx.limits);
  if (!hist) return std::unexpected(hist.error());
  if (*hist) {
    guards.push_back(std::move((*hist)->guard));
    pending = std::move((*hist)->state);
    retention = std::move((*hist)->delta);
  }
  if (!pending.history_fits(ctx.limits)) {
    return fail(code::IO_CAPACITY, "protected prepared history exceeds count/byte limits");
  }
  if (prepared->append_predecessor) {
    item.record = Record{Record::LayoutAppend{std::move(*prepared->decision), std::move(retention),
                                              std::move(*prepared->append_predecessor)}};
  } else {
    item.record = Record{Record::Decision{std::move(*prepared->decision), std::move(retention)}};
  }
  std::uint64_t base = 0;
  if (__builtin_add_overflow(ctx.tip.tip.sequence, in_group, &base)) {
    return std::unexpected(journal::invalid_log("group sequence exhausted"));
  }
  WriterTip at = ctx.tip;
  at.tip.sequence = base;
  item.framed = QEL_TRY(journal::frame_size(at, *item.record));
  if (item.framed > record_max)
    return std::unexpected(journal::full("record exceeds framed byte limit"));
  return item;
}

// The state `base` reaches through `records`, replayed as recovery replays
// them: the working state of a group is rebuilt this way when an item that
// had already changed it fails, or when the group is appended without the
// item just prepared.
qel_error::Result<state::State> replay_group(const state::State& base,
                                             const std::vector<Record>& records) {
  state::State s = base.clone();
  for (const auto& r : records) s = QEL_TRY(state::replay::replay_record(s, r));
  return s;
}

struct CleanupCursors {
  std::optional<model::MetaKey> grants;
  std::optional<model::MetaKey> commands;
};

enum class CleanupKind { Grants, Commands };

// One authority cleanup run; false when the store became fatal.
bool persist_authority_cleanup(CommitContext& ctx, CleanupKind kind,
                               std::optional<model::MetaKey>& cursor) {
  const auto limits = ctx.log->limits();
  const auto visible = ctx.visible->load();
  const std::uint64_t batch =
      std::min<std::uint64_t>(ctx.limits.watch_events_max, ctx.limits.cleanup_batch);
  auto prepared = kind == CleanupKind::Grants
                      ? state::cleanup::prepare_root_grant_cleanup(
                            *visible, cursor, qel::clock::now_unix_ms(*ctx.visible->clock),
                            limits.record_max, batch)
                      : state::cleanup::prepare_root_command_cleanup(
                            *visible, cursor, qel::clock::now_unix_ms(*ctx.visible->clock),
                            limits.record_max, batch);
  if (!prepared) {
    QEL_LOG(Level::Warn, "meta.authority_cleanup_deferred", {"error", prepared.error().display()});
    return true;
  }
  if (!*prepared) return true;
  state::State next = std::move((*prepared)->state);
  std::optional<history::Delta> retention;
  std::optional<admission::InFlightGuard> guard;
  auto hist = ctx.in_flight->prepare_history(next, qel::clock::now_unix_ms(*ctx.visible->clock),
                                             ctx.limits);
  if (!hist) {
    QEL_LOG(Level::Warn, "meta.authority_cleanup_deferred", {"error", hist.error().display()});
    return true;
  }
  if (*hist) {
    next = std::move((*hist)->state);
    retention = std::move((*hist)->delta);
    guard.emplace(std::move((*hist)->guard));
  }
  if (!next.history_fits(ctx.limits)) return true;
  Record record{Record::Decision{std::move((*prepared)->decision), std::move(retention)}};
  auto size = journal::frame_size(ctx.tip, record);
  if (!size || *size > limits.record_max) {
    QEL_LOG(Level::Warn, "meta.authority_cleanup_deferred",
            {"reason", "framed record exceeds configured limit"});
    return true;
  }
  Group g;
  g.records.push_back(std::move(record));
  g.framed = *size;
  return persist_log_group(ctx, std::move(next), g) != GroupResult::Fatal;
}

// History retention of the cleanup tick; false when the store became fatal.
bool retention_step(CommitContext& ctx) {
  const auto visible = ctx.visible->load();
  auto hist = ctx.in_flight->prepare_history(*visible, qel::clock::now_unix_ms(*ctx.visible->clock),
                                             ctx.limits);
  if (!hist) return false;
  if (!*hist) return true;
  Record record{Record::Retention{(*hist)->delta}};
  auto size = journal::frame_size(ctx.tip, record);
  if (!size || *size > ctx.append.record_max) return true;
  Group g;
  g.records.push_back(std::move(record));
  g.framed = *size;
  // The retirement guard is held until the append ends.
  auto guard = std::move((*hist)->guard);
  return persist_log_group(ctx, std::move((*hist)->state), g) != GroupResult::Fatal;
}

bool cleanup_tick(CommitContext& ctx, CleanupCursors& cursors) {
  if (!persist_authority_cleanup(ctx, CleanupKind::Grants, cursors.grants)) return false;
  if (!persist_authority_cleanup(ctx, CleanupKind::Commands, cursors.commands)) return false;
  return retention_step(ctx);
}

void run_log_commit_loop(CommitContext ctx, std::shared_ptr<CommitQueue> queue) {
  ctx.append = ctx.log->limits();
  const auto& clock = *ctx.visible->clock;
  const auto period = history::poll(ctx.limits);
  auto next_tick = clock.steady_now() + period;
  CleanupCursors cursors;
  const std::uint64_t batch_records = std::max<std::uint64_t>(1, ctx.append.batch_records);

  std::deque<Pending> ready;
  for (;;) {
    if (clock.steady_now() >= next_tick) {
      // A missed tick is skipped, not made up.
      next_tick = clock.steady_now() + period;
      if (!cleanup_tick(ctx, cursors)) break;
      continue;
    }
    std::optional<Pending> first;
    const auto st = queue->pop_for(slice_until(clock, next_tick), first);
    if (st == CommitQueue::PopStatus::Closed) break;
    if (st == CommitQueue::PopStatus::TimedOut) continue;

    // The group takes every item that is ready, up to the log's record
    // count of one batch.
    ready.clear();
    ready.push_back(std::move(*first));
    queue->pop_ready(batch_records - 1, ready);
    // The group's working state: the items are prepared on it one after
    // another, changing in place what no published state shares.
    std::shared_ptr<const state::State> base = ctx.visible->load();
    state::State pending = base->clone();
    Group group;
    // One allocation per group for each of its lists.
    const auto reserve = [&](Group& g) {
      g.replies = ctx.replies->spare();
      const std::size_t n = ready.size();
      g.replies.reserve(n);
      g.records.reserve(n);
      g.holding.reserve(n);
    };
    reserve(group);
    bool fatal = false;
    bool rejected = false;
    // Rebuilds the working state from the group's records after an item
    // failed part-way; false (and the store fatal) when that fails.
    const auto restore = [&]() -> bool {
      auto rebuilt = replay_group(*base, group.records);
      if (rebuilt) {
        pending = std::move(*rebuilt);
        return true;
      }
      QEL_LOG(Level::Error, "meta.store.group_rebuild_failed",
              {"error", rebuilt.error().display()});
      ctx.visible->poison();
      answer_all(ctx, group, failed_store());
      fatal = true;
      return false;
    };
    while (!ready.empty()) {
      Pending item = std::move(ready.front());
      ready.pop_front();
      Holding mine(std::move(item.charge), std::move(item.guard));
      auto reply = std::move(item.reply);
      std::vector<admission::InFlightGuard> my_guards;
      bool changed = false;
      auto prepared = prepare_ready_item(ctx, pending, std::move(item.mutation),
                                         group.records.size(), my_guards, changed);
      // The item's holding joins the group it ends up in.
      const auto join = [&](Group& g) {
        g.holding.push_back(std::move(mine));
        for (auto& guard : my_guards) g.guards.push_back(std::move(guard));
        my_guards.clear();
      };
      if (!prepared) {
        join(group);
        group.replies.emplace_back(std::move(reply), std::unexpected(prepared.error()));
        if (changed && !restore()) break;
        continue;
      }
      std::uint64_t sum = 0;
      if (__builtin_add_overflow(group.framed, prepared->framed, &sum) ||
          sum > ctx.append.batch_max) {
        // `pending` holds this item already: the group is appended with
        // the state rebuilt without it.
        auto before = replay_group(*base, group.records);
        if (!before) {
          join(group);
          group.replies.emplace_back(std::move(reply), std::unexpected(failed_store()));
          QEL_LOG(Level::Error, "meta.store.group_rebuild_failed",
                  {"error", before.error().display()});
          ctx.visible->poison();
          answer_all(ctx, group, failed_store());
          fatal = true;
          break;
        }
        base.reset();
        const auto r = persist_log_group(ctx, std::move(*before), group);
        group = Group{};
        reserve(group);
        if (r == GroupResult::CapacityExpired) {
          my_guards.clear();
          mine = Holding{};
          ReplyBatch refused;
          refused.emplace_back(
              std::move(reply),
              std::unexpected(unavailable("earlier prepared group was not appended")));
          for (auto& rest : ready) {
            refused.emplace_back(
                std::move(rest.reply),
                std::unexpected(
                    unavailable("ready batch rejected before preparation due to WAL capacity")));
          }
          // Their charges and keys go back before they are answered.
          ready.clear();
          ctx.replies->deliver(std::move(refused));
          rejected = true;
          break;
        }
        if (r == GroupResult::Fatal) {
          fatal = true;
          break;
        }
        // The new group starts from the state just published, which
        // `pending` continues.
        base = ctx.visible->load();
        // The item was prepared at the tip before this append; its record
        // now follows the new tip, so it is sized again there.
        if (prepared->record) {
          auto size = journal::frame_size(ctx.tip, *prepared->record);
          if (!size) {
            join(group);
            group.replies.emplace_back(std::move(reply), std::unexpected(size.error()));
            if (!restore()) break;
            continue;
          }
          prepared->framed = *size;
        }
      }
      join(group);
      if (prepared->record) group.records.push_back(std::move(*prepared->record));
      group.framed += prepared->framed;
      group.replies.emplace_back(std::move(reply), std::move(prepared->outcome));
    }
    if (fatal) break;
    base.reset();
    if (!rejected) {
      if (persist_log_group(ctx, std::move(pending), group) == GroupResult::Fatal) break;
    }
  }
  ctx.visible->poison();
  // Whatever is still queued sees its reply channel close.
  auto rest = queue->close_and_drain();
  rest.clear();
  // Every answered group hears its replies before the loop ends.
  ctx.replies->stop();
}

// ---------------------------------------------------------------------------
// The checkpoint loop

qel_error::Status checkpoint_task(CheckpointGuard& guard,
                                  const std::shared_ptr<PublishedState>& visible,
                                  const std::shared_ptr<MetaLog>& log, std::uint64_t image_max) {
  if (visible->is_poisoned())
    return std::unexpected(unavailable("store unavailable before checkpoint capture"));
  const auto state = visible->load();
  const LogTip anchor{state->tip.sequence, state->tip.chain_hash};
  // Priced on the published state itself: a capture over the limit is
  // refused before anything is copied.
  const std::uint64_t charge = QEL_TRY(state::replay::image_capture_charge(*state));
  if (charge > visible->capture_limit) {
    return fail(code::IO_CAPACITY, "checkpoint capture logical charge exceeded");
  }
  std::vector<std::uint8_t> image;
  try {
    // One capture, encoded and then released before the install.
    image = QEL_TRY(records::StateImage::encode(state::replay::capture(*state), image_max));
  } catch (const std::bad_alloc&) {
    return fail(code::IO_OUT_OF_MEMORY, "allocate meta encoding");
  }
  const std::uint64_t bytes = image.size();
  QEL_CHECK(await_log(log->install_checkpoint(anchor, std::move(image))));
  metrics::StoreMetrics::set(visible->metrics.checkpoint_bytes, bytes);
  metrics::StoreMetrics::set(visible->metrics.checkpoint_sequence, anchor.sequence);
  visible->metrics.checkpoints.inc();
  guard.succeed();
  return {};
}

}  // namespace

std::optional<qel_error::Status> checkpoint_visible(const std::shared_ptr<PublishedState>& visible,
                                                    const std::shared_ptr<MetaLog>& log,
                                                    std::optional<SteadyTime> deadline,
                                                    std::jthread& task) {
  auto limits = log->checkpoint_limits().validate();
  if (!limits) return qel_error::Status(std::unexpected(limits.error()));
  bool open = false;
  if (!visible->checkpoint_gate.compare_exchange_strong(open, true, std::memory_order_acq_rel)) {
    return qel_error::Status(std::unexpected(unavailable("checkpoint already in progress")));
  }
  visible->metrics.checkpoint_inflight.set(1);
  auto guard = std::make_unique<CheckpointGuard>(visible);
  // The previous task has released its guard (the gate was open); wait for
  // its thread to finish.
  if (task.joinable()) task.join();
  auto [tx, rx] = sync::OneShot<qel_error::Status>::make();
  const std::uint64_t image_max = limits->image_max;
  auto started = qel_thread::start_stoppable(
      "qel-meta-ckpt-t", [guard = std::move(guard), visible, log, image_max,
                          tx = std::move(tx)](std::stop_token) mutable {
        qel_error::Status r;
        try {
          r = checkpoint_task(*guard, visible, log, image_max);
        } catch (const std::exception& e) {
          r = std::unexpected(unavailable(std::string("checkpoint task: ") + e.what()));
        }
        guard.reset();
        tx.send(std::move(r));
      });
  // Not started: the guard went with the lambda, the gate is open again.
  if (!started) return qel_error::Status(std::unexpected(std::move(started).error()));
  task = std::move(*started);
  std::optional<qel_error::Status> out;
  const auto& clock = *visible->clock;
  for (;;) {
    if (deadline && clock.steady_now() >= *deadline) return std::nullopt;
    const auto slice =
        deadline ? slice_until(clock, *deadline) : std::chrono::nanoseconds(kWaitSlice);
    if (rx.wait_for(slice, out)) break;
    if (visible->is_stopping()) return std::nullopt;
  }
  if (!out) return qel_error::Status(std::unexpected(unavailable("checkpoint task: dropped")));
  return out;
}

namespace {

void run_checkpoint_loop(std::stop_token stop, std::weak_ptr<PublishedState> weak_visible,
                         std::weak_ptr<MetaLog> weak_log, std::shared_ptr<sync::Wake> wake,
                         std::shared_ptr<const qel::clock::Clock> clock_handle,
                         journal::MaintenancePolicy policy) {
  const auto& clock = *clock_handle;
  std::jthread task;
  const auto poll = std::chrono::nanoseconds(policy.polling_period);
  auto last_success = clock.steady_now();
  std::optional<SteadyTime> last_attempt;
  while (!stop.stop_requested()) {
    // One look per polling period, or at once when woken; the wait is
    // taken in slices so that a stop request is seen at once.
    bool forced = false;
    const auto next_look = clock.steady_now() + poll;
    while (!stop.stop_requested() && clock.steady_now() < next_look) {
      if (wake->wait_for(slice_until(clock, next_look))) {
        forced = true;
        break;
      }
    }
    if (stop.stop_requested()) break;
    auto visible = weak_visible.lock();
    auto log = weak_log.lock();
    if (!visible || !log) break;
    if (visible->is_poisoned() || visible->is_stopping()) break;
    if (visible->checkpoint_gate.load(std::memory_order_acquire)) continue;
    if (last_attempt && clock.steady_now() - *last_attempt < poll) continue;
    auto status = await_log(log->status());
    if (!status) {
      QEL_LOG(Level::Warn, "Meta checkpoint status failed", {"error", status.error().display()});
      last_attempt = clock.steady_now();
      continue;
    }
    if (status->checkpoint.sequence > status->tip.sequence) {
      QEL_LOG(Level::Warn, "Meta checkpoint position exceeds WAL tip");
      continue;
    }
    if (!forced) {
      // A group is in the log a moment before it is published, and a
      // capture takes the published state: count only the records it would
      // hold, so that a look in between does not capture the state the
      // newest checkpoint already covers.
      const std::uint64_t captured = std::min(status->tip.sequence, visible->load()->tip.sequence);
      if (captured <= status->checkpoint.sequence) continue;
      const std::uint64_t after = captured - status->checkpoint.sequence;
      if (after < policy.checkpoint_wal_records && status->bytes < policy.checkpoint_wal_bytes &&
          clock.steady_now() - last_success <
              std::chrono::nanoseconds(policy.checkpoint_interval)) {
        continue;
      }
    }
    last_attempt = clock.steady_now();
    const auto deadline =
        deadline_after(clock, std::chrono::nanoseconds(policy.checkpoint_deadline));
    auto r = checkpoint_visible(visible, log, deadline, task);
    if (!r) {
      if (visible->is_stopping()) break;
      QEL_LOG(Level::Warn,
              "Meta checkpoint observation deadline exceeded; actual task retains its gate and "
              "charge");
    } else if (*r) {
      last_success = clock.steady_now();
    } else {
      QEL_LOG(Level::Warn, "Meta checkpoint failed; old recovery chain retained",
              {"error", r->error().display()});
    }
  }
  // A running task finishes its log call on its own; its thread is joined
  // here.
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening and recovery

qel_error::Result<std::shared_ptr<Store>> Store::open_log_with_options(
    std::shared_ptr<MetaLog> log, std::optional<journal::MaintenancePolicy> policy,
    const history::Limits& limits) {
  StoreOptions options;
  options.limits = limits;
  options.policy = std::move(policy);
  return open(std::move(log), std::move(options));
}

qel_error::Result<std::shared_ptr<Store>> Store::open_log_with_policies(
    std::shared_ptr<MetaLog> log, const history::Limits& limits,
    const read_view::ReadLimits& read_limits, std::optional<journal::MaintenancePolicy> policy,
    std::uint64_t capture_limit) {
  StoreOptions options;
  options.limits = limits;
  options.read_limits = read_limits;
  options.policy = std::move(policy);
  options.capture_limit = capture_limit;
  return open(std::move(log), std::move(options));
}

qel_error::Result<std::shared_ptr<Store>> Store::open(std::shared_ptr<MetaLog> log,
                                                      StoreOptions options) {
  const history::Limits& limits = options.limits;
  const read_view::ReadLimits& read_limits = options.read_limits;
  auto& policy = options.policy;
  const std::uint64_t capture_limit = options.capture_limit;
  if (!options.clock) options.clock = qel::clock::system_clock();
  const auto clock = options.clock;
  QEL_CHECK(limits.validate());
  QEL_CHECK(read_limits.validate());
  QEL_CHECK(log->limits().validate());
  if (policy) QEL_CHECK(policy->validate());
  if (!log->supports_checkpoint()) policy.reset();
  auto recovered = QEL_TRY(await_log(log->recover()));
  const auto cp_limits = QEL_TRY(log->checkpoint_limits().validate());
  if (capture_limit < cp_limits.image_max) {
    return std::unexpected(journal::invalid_log("invalid finite checkpoint limits"));
  }
  auto created = metrics::StoreMetrics::create();
  if (!created) return fail(code::IO_UNAVAILABLE, created.error().display());
  metrics::StoreMetrics m = std::move(*created);

  state::State st;
  if (recovered.checkpoint) {
    const auto& cp = *recovered.checkpoint;
    metrics::StoreMetrics::set(m.checkpoint_bytes, cp.image.size());
    metrics::StoreMetrics::set(m.checkpoint_sequence, cp.anchor.sequence);
    if (cp.anchor.sequence > recovered.tip.sequence) {
      return std::unexpected(journal::invalid_log("checkpoint exceeds recovered log tip"));
    }
    st = QEL_TRY(state::replay::decode_image(cp.image, cp_limits.image_max));
    st.tip.chain_hash = cp.anchor.hash;
    st.tip.sequence = cp.anchor.sequence;
  }
  for (const auto& r : recovered.records) st = QEL_TRY(state::replay::replay_record(st, r));
  st.tip.chain_hash = recovered.tip.hash;
  st.tip.sequence = recovered.tip.sequence;
  QEL_CHECK(st.ensure_history_index());

  WriterTip tip{recovered.tip, recovered.term};
  while (!st.history_fits(limits)) {
    auto prepared = QEL_TRY(st.prepare_history(qel::clock::now_unix_ms(*clock), limits, {}));
    if (!prepared) {
      return std::unexpected(journal::full("recovered history cannot fit configured limits"));
    }
    Record record{Record::Retention{prepared->second}};
    const std::uint64_t size = QEL_TRY(journal::frame_size(tip, record));
    if (size > log->limits().record_max || !QEL_TRY(await_log(log->can_append(tip, size)))) {
      return std::unexpected(journal::full("startup retention has no bounded WAL capacity"));
    }
    const std::uint64_t evictions = prepared->second.removed.size();
    std::vector<Record> one;
    one.push_back(std::move(record));
    tip.tip = QEL_TRY(await_log(log->append_and_sync(tip, std::move(one))));
    m.wal_batches.inc();
    m.wal_records.inc();
    m.wal_framed_bytes.inc(size);
    m.request_evictions.inc(evictions);
    const auto before = st.event_base;
    st = std::move(prepared->first);
    m.watch_events_evicted.inc(st.event_base > before ? st.event_base - before : 0);
    st.tip.chain_hash = tip.tip.hash;
    st.tip.sequence = tip.tip.sequence;
  }
  m.publish(st);

  auto store = std::shared_ptr<Store>(new Store());
  store->log_ = log;
  store->clock_ = clock;
  store->published_ = std::make_shared<PublishedState>(
      std::move(m), std::make_shared<const state::State>(std::move(st)), capture_limit, policy,
      clock);
  store->in_flight_ = admission::InFlight::create(limits.protect_max);
  store->queue_ = std::make_shared<CommitQueue>(kCommitQueueCapacity);
  store->read_budget_ = QEL_TRY(read_view::ReadBudget::create(read_limits, clock));
  store->input_ = std::make_unique<admission::InputQueue>(admission::kInputBudget,
                                                          admission::kAdmissionWait, clock);
  // Threads last; a thread that cannot start fails the opening, and the
  // store's destructor stops what did start.
  store->reaper_ =
      QEL_TRY(read_view::Reaper::start(store->read_budget_, read_limits.reap_interval));
  auto replies = QEL_TRY(ReplyLane::start());
  store->replies_ = replies;
  CommitContext ctx{store->published_, log, store->in_flight_, limits,
                    log->limits(),     tip, std::move(replies)};
  store->commit_loop_ = QEL_TRY(qel_thread::start_stoppable(
      "qel-meta-commit", [ctx = std::move(ctx), queue = store->queue_](std::stop_token) mutable {
        run_log_commit_loop(std::move(ctx), std::move(queue));
      }));
  if (policy) {
    store->checkpoint_loop_ = QEL_TRY(qel_thread::start_stoppable(
        "qel-meta-ckpt",
        [visible = std::weak_ptr<PublishedState>(store->published_),
         weak_log = std::weak_ptr<MetaLog>(log), wake = store->published_->checkpoint_wake, clock,
         maintenance = *policy](std::stop_token stop) mutable {
          run_checkpoint_loop(std::move(stop), std::move(visible), std::move(weak_log),
                              std::move(wake), std::move(clock), std::move(maintenance));
        }));
  }
  return store;
}

Store::~Store() {
  // Every wait of the loops ends at once; the commit loop ends when its
  // queue closes, the checkpoint loop once asked to stop.
  if (published_) published_->stop();
  if (queue_) queue_->close();
  if (commit_loop_.joinable()) commit_loop_.join();
  if (checkpoint_loop_.joinable()) {
    checkpoint_loop_.request_stop();
    published_->checkpoint_wake->notify();
    checkpoint_loop_.join();
  }
  reaper_.reset();
}

// ---------------------------------------------------------------------------
// Reads and writes

qel_error::Result<StatePtr> Store::committed() const {
  if (published_->is_poisoned()) return std::unexpected(failed_store());
  auto s = published_->load();
  if (published_->is_poisoned()) return std::unexpected(failed_store());
  return s;
}

namespace {

constexpr std::string_view kAdmissionTarget = "qel::meta::store::admission";

qel_tracing::Span admission_span(std::string_view name, std::uint64_t request,
                                 std::string_view operation, bool batch_field) {
  qel_tracing::SpanOptions o;
  o.level = qel_tracing::Level::Info;
  o.attributes.emplace_back("store.request_id", static_cast<std::int64_t>(request));
  o.attributes.emplace_back("store.operation", std::string(operation));
  if (batch_field) o.attributes.emplace_back("store.batch_id", std::string());
  o.attributes.emplace_back("result", std::string());
  return qel_tracing::start_span(name, kAdmissionTarget, o);
}

std::string_view result_label(const Reply& r) {
  if (!r) return "error";
  return std::holds_alternative<txn::outcome::Committed>(*r) ? "committed" : "condition_failed";
}

}  // namespace

void Store::submit(Mutation mutation, Lane lane, std::move_only_function<void(Reply)> done) {
  const std::uint64_t request = request_counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::string_view operation = std::holds_alternative<txn::MetaTxn>(mutation)
                                         ? txn::label(std::get<txn::MetaTxn>(mutation).operation)
                                         : txn::label(txn::StoreOperation::RegisterNode);
  auto span = admission_span("meta.store.mutate", request, operation, true);
  if (published_->is_poisoned()) return done(std::unexpected(failed_store()));
  auto charge = std::visit(
      [](const auto& m) -> qel_error::Result<std::uint64_t> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, txn::MetaTxn>) {
          return history::transaction_charge(m);
        } else {
          return history::registration_charge(m.key, m.lease);
        }
      },
      mutation);
  if (!charge) return done(std::unexpected(charge.error()));
  auto permits = input_->charge(*charge, lane);
  if (!permits) return done(std::unexpected(permits.error()));
  auto guard = in_flight_->admit(mutation);
  if (!guard) return done(std::unexpected(guard.error()));
  auto [tx, rx] = ReplyChannel::make();
  Pending item{std::move(tx), std::move(*permits), std::move(mutation), std::move(*guard)};
  bool queued = false;
  {
    auto enqueue = admission_span("meta.store.enqueue", request, operation, false);
    queued = queue_->push(item);
  }
  if (!queued) {
    // The permits and keys go back before the caller hears of it.
    { Pending dropped = std::move(item); }
    return done(std::unexpected(unavailable("store commit loop stopped")));
  }
  auto wait = admission_span("meta.store.commit_wait", request, operation, false);
  rx.on_complete([done = std::move(done), span = std::move(span),
                  wait = std::move(wait)](std::optional<Reply> r) mutable {
    wait.end();
    if (!r) return done(std::unexpected(unavailable("store commit loop dropped reply")));
    span.set_attribute("result", std::string(result_label(*r)));
    span.end();
    done(std::move(*r));
  });
}

Reply Store::mutate(Mutation mutation, Lane lane) {
  auto [tx, rx] = sync::OneShot<Reply>::make();
  submit(std::move(mutation), lane,
         [tx = std::move(tx)](Reply r) mutable { tx.send(std::move(r)); });
  auto r = rx.wait();
  if (replies_) replies_->help();
  if (!r) return std::unexpected(unavailable("store commit loop dropped reply"));
  return std::move(*r);
}

asio::awaitable<Reply> Store::mutate_async(Mutation mutation, Lane lane) {
  // The caller holds the store while it awaits. The initiation is a named
  // local: temporaries with destructors inside a co_await expression are
  // not reliable on this compiler.
  Store* self = this;
  auto initiation = [self, &mutation, lane](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    self->submit(std::move(mutation), lane, [h = std::move(handler), ex](Reply r) mutable {
      asio::post(ex,
                 [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    });
  };
  Reply r = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Reply)>(
      initiation, asio::use_awaitable);
  co_return r;
}

qel_error::Result<MetaReadView> Store::pin_view() {
  auto s = QEL_TRY(committed());
  return read_budget_->pin(std::move(s), published_);
}

model::BackendReadiness Store::readiness_now() {
  model::BackendReadiness r;
  r.persistence = log_->persistence();
  if (published_->is_poisoned()) {
    r.detail = "store unavailable before backend probe: " + failed_store().display();
    return r;
  }
  auto h = await_log(log_->health());
  if (!h) {
    r.detail = "backend health probe failed: " + h.error().display();
    return r;
  }
  if (published_->is_poisoned()) {
    r.detail = "store unavailable after backend probe: " + failed_store().display();
    return r;
  }
  r.detail = std::string(journal::label(r.persistence)) + " backend health probe passed";
  r.backend_healthy = true;
  r.persistence_ready = r.persistence == journal::Persistence::Persistent;
  return r;
}

std::expected<void, qel_metrics::MetricsError> Store::register_metrics(
    qel_metrics::Registry& registry) const {
  return published_->metrics.register_in(registry);
}

asio::awaitable<qel_error::Status> Store::health() {
  if (published_->is_poisoned()) co_return std::unexpected(failed_store());
  auto h = co_await log_->health();
  if (!h) co_return h;
  if (published_->is_poisoned()) co_return std::unexpected(failed_store());
  co_return qel_error::Status{};
}

asio::awaitable<model::BackendReadiness> Store::backend_readiness() {
  model::BackendReadiness r;
  r.persistence = log_->persistence();
  if (published_->is_poisoned()) {
    r.detail = "store unavailable before backend probe: " + failed_store().display();
    co_return r;
  }
  auto h = co_await log_->health();
  if (!h) {
    r.detail = "backend health probe failed: " + h.error().display();
    co_return r;
  }
  if (published_->is_poisoned()) {
    r.detail = "store unavailable after backend probe: " + failed_store().display();
    co_return r;
  }
  r.detail = std::string(journal::label(r.persistence)) + " backend health probe passed";
  r.backend_healthy = true;
  r.persistence_ready = r.persistence == journal::Persistence::Persistent;
  co_return r;
}

asio::awaitable<qel_error::Result<MetaReadView>> Store::read_view() { co_return pin_view(); }

asio::awaitable<qel_error::Result<MetaSnapshot>> Store::read(MetaRead request) {
  auto s = committed();
  if (!s) co_return std::unexpected(s.error());
  co_return state::read::read(**s, request, qel::clock::now_unix_ms(*clock_));
}

asio::awaitable<qel_error::Result<txn::TxnOutcome>> Store::compare_and_commit(txn::MetaTxn txn) {
  Mutation m(std::move(txn));
  Reply r = co_await mutate_async(std::move(m), Lane::Foreground);
  co_return r;
}

asio::awaitable<qel_error::Result<txn::TxnOutcome>> Store::compare_and_commit_background(
    txn::MetaTxn txn) {
  Mutation m(std::move(txn));
  Reply r = co_await mutate_async(std::move(m), Lane::Background);
  co_return r;
}

asio::awaitable<qel_error::Result<model::WatchBatch>> Store::watch(model::StoreRevision after,
                                                                   std::uint64_t limit) {
  auto s = committed();
  if (!s) co_return std::unexpected(s.error());
  co_return state::read::watch(**s, after, limit);
}

asio::awaitable<qel_error::Result<txn::TxnOutcome>> Store::register_node_session(
    model::RequestKey key, model::NodeSessionLease session) {
  Mutation m(admission::Registration{std::move(key), std::move(session)});
  Reply r = co_await mutate_async(std::move(m), Lane::Foreground);
  co_return r;
}

asio::awaitable<qel_error::Result<RootRecoveryScan>> Store::scan_roots_for_recovery(
    std::string owner) {
  auto s = committed();
  if (!s) co_return std::unexpected(s.error());
  co_return state::read::scan_roots_for_recovery(**s, owner);
}

asio::awaitable<qel_error::Result<OwnerRootRecoveryScan>> Store::scan_owner_roots_for_recovery(
    std::string owner) {
  auto s = committed();
  if (!s) co_return std::unexpected(s.error());
  co_return state::read::scan_owner_roots_for_recovery(**s, owner);
}

}  // namespace qel::meta::store::engine
