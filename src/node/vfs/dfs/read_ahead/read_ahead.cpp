// Demand reads of read-only direct-I/O handles against their read-ahead
// windows. The controller's state is locked only for short steps, never
// across an await; the segments of one read are served in offset order.
#include "src/node/vfs/dfs/read_ahead/read_ahead.h"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <limits>
#include <optional>
#include <variant>

#include "src/node/bridge/bridge.h"
#include "src/node/call_deadline/call_deadline.h"
#include "src/node/chunk/fs_util.h"
#include "src/node/read/engine/engine.h"
#include "src/node/vfs/dfs/core/util.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::node::vfs::dfs::read_ahead {

namespace {

using namespace asio::experimental::awaitable_operators;
namespace admission = qel::node::read::admission;
namespace bridge = qel::node::bridge;
using direct_prefetch::Entry;
using direct_prefetch::Event;
using direct_prefetch::kEntrySize;
using qel_error::Result;
using Pieces = std::vector<SharedBytes>;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

using qel::node::call_deadline::time_left;
using qel::node::chunk::sat_add;

// Reads windows of one fixed file version. It keeps no state between reads, so several windows can
// be read through one object.
class VersionWindows final : public direct_prefetch::WindowReader {
 public:
  VersionWindows(std::shared_ptr<const qel::node::read::engine::DfsReadEngine> engine,
                 version_cache::SharedVersion version, std::uint64_t lookahead,
                 qel::runtime::Executor executor)
      : engine_(std::move(engine)),
        version_(std::move(version)),
        lookahead_(lookahead),
        executor_(std::move(executor)) {}

  qel::runtime::Executor executor() const override { return executor_; }

  // The engine's native read of the window into storage of its own (holes
  // read as zeros), published only while the read authority taken at its
  // start holds. Local copies are file reads: the whole read is one
  // blocking step.
  asio::awaitable<Result<std::vector<std::uint8_t>>> read(std::uint64_t start, std::uint64_t len,
                                                          Instant deadline,
                                                          std::shared_ptr<void> scope) override {
    // The job takes its own shared copies of engine and version and does not use `this`, so it
    // does not depend on the reader object staying alive while it runs.
    auto step = [engine = engine_, version = version_, lookahead = lookahead_, start, len, deadline,
                 scope = std::move(scope)]() -> Result<std::vector<std::uint8_t>> {
      auto batch = QEL_TRY(version->read_batch_with_source_window(start, len, lookahead, true));
      std::vector<std::uint8_t> out;
      try {
        // The resize also zeroes the buffer, which is what makes holes read as zeros. An
        // allocation failure becomes an ordinary error of this window instead of an exception
        // leaving the job.
        out.resize(static_cast<std::size_t>(len));
      } catch (const std::bad_alloc&) {
        return std::unexpected(util::unavailable("native read-ahead window allocation failed"));
      }
      // No operations means the whole range is a hole, and the zeroed buffer is already the
      // answer.
      if (batch.ops.empty()) return out;
      auto authority = QEL_TRY(engine->read_authority().snapshot());
      auto into = [&] {
        return engine->read_batch_native_into_private_before(batch, out, deadline);
      };
      QEL_CHECK(admission::in_read_scope(admission::ReadScope{scope, deadline}, into));
      // The snapshot was taken before the first byte was read. If the authority has changed since,
      // the bytes are dropped here and never reach a window or a caller.
      QEL_CHECK(engine->read_authority().check_snapshot(authority));
      return out;
    };
    auto reading = bridge::offload(std::move(step));
    auto r = co_await std::move(reading);
    // Two layers of failure: `r` tells whether the job itself ran to its end, and the result
    // inside it tells whether the read succeeded.
    if (!r) co_return std::unexpected(r.error().to_error());
    co_return std::move(*r);
  }

 private:
  std::shared_ptr<const qel::node::read::engine::DfsReadEngine> engine_;
  version_cache::SharedVersion version_;
  std::uint64_t lookahead_ = 0;
  qel::runtime::Executor executor_;
};

SharedBytes share(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// One demand read of [start, end) through the window reader.
asio::awaitable<Result<SharedBytes>> demand(direct_prefetch::WindowReader& reader,
                                            std::uint64_t start, std::uint64_t end,
                                            Instant deadline, std::shared_ptr<void> scope) {
  auto reading = reader.read(start, end - start, deadline, std::move(scope));
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(std::move(bytes).error());
  // Callers place the bytes by their offsets and count on the exact length, so any other size is
  // an error and not a partial result.
  if (bytes->size() != end - start) {
    co_return std::unexpected(util::unavailable("native read-ahead window came back short"));
  }
  co_return share(std::move(*bytes));
}

// Clears the controller when the read ends before its progress step and
// the turn it noted is still the controller's (the read was abandoned or
// failed half-way: the pattern it left is not to be trusted).
struct ClearUnlessFinished {
  std::shared_ptr<direct_prefetch::Controller> controller;
  std::uint64_t turn = 0;
  bool finished = false;
  ~ClearUnlessFinished() {
    if (finished || !controller) return;
    auto lock = controller->lock_state();
    auto& s = controller->state();
    // A different turn means the controller has moved on since this read noted its own, and the
    // state now there must be left alone.
    if (s.turn == turn) s.clear(controller->budget());
  }
};

// Takes the budget by value so that the coroutine keeps it alive even after the waiter has given
// up.
asio::awaitable<std::optional<direct_prefetch::AssemblyGuard>> lock_gate(
    std::shared_ptr<direct_prefetch::Budget> budget) {
  co_return co_await budget->lock_assembly();
}

// The node's assembly gate, waited for until `deadline`. The wait runs as
// a task of its own: a waiter that gives up leaves it to take the gate and
// hand it straight on, so the gate's queue stays whole.
asio::awaitable<std::optional<direct_prefetch::AssemblyGuard>> assembly_gate(
    std::shared_ptr<direct_prefetch::Budget> budget, Instant deadline,
    const qel::clock::Clock& clock) {
  using Guard = std::optional<direct_prefetch::AssemblyGuard>;
  using Out = std::expected<Guard, bridge::JoinError>;
  // Shared by the task and the waiter, because either may finish first: the task can still deliver
  // a guard after the deadline has passed.
  auto shot = std::make_shared<bridge::detail::OneShot<Out>>();
  auto task = bridge::detail::deliver_detached<Guard>(lock_gate(std::move(budget)), shot);
  co_await bridge::detail::spawn_here(std::move(task));
  asio::steady_timer timer(co_await asio::this_coro::executor, time_left(clock, deadline));
  auto got = shot->wait();
  auto expiry = timer.async_wait(asio::use_awaitable);
  // The first to finish cancels the other. Index 1 is the timer, so the caller gets no guard.
  auto race = std::move(got) || std::move(expiry);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1) co_return std::nullopt;
  auto guard = std::get<0>(std::move(outcome));
  if (!guard) co_return std::nullopt;
  co_return std::move(*guard);  // none when the wait was cancelled
}

// A reply buffer of `n` bytes from the engine's pool under the reply
// budget, waited for until `deadline` off the runtime's task threads.
asio::awaitable<Result<admission::NativeReadReply>> allocate_reply(
    const qel::node::read::engine::DfsReadEngine& engine, std::uint64_t n, Instant deadline,
    std::shared_ptr<const qel::clock::Clock> clock) {
  // The allocation may block until budget is free, so it runs as an offloaded job that owns its
  // request and a share of the clock.
  auto take = [allocation = engine.reply_allocation(n), deadline, clock] {
    return allocation.allocate(deadline, *clock);
  };
  auto taking = bridge::offload(std::move(take));
  auto taken = co_await std::move(taking);
  if (!taken) co_return std::unexpected(taken.error().to_error());
  co_return std::move(*taken);
}

}  // namespace

std::shared_ptr<direct_prefetch::WindowReader> window_reader(
    std::shared_ptr<const qel::node::read::engine::DfsReadEngine> engine,
    version_cache::SharedVersion version, std::uint64_t lookahead,
    qel::runtime::Executor executor) {
  return std::make_shared<VersionWindows>(std::move(engine), std::move(version), lookahead,
                                          std::move(executor));
}

namespace {

// Waits until the entry leaves flight and returns its state, or a stopped state at the deadline. A
// wake only prompts another look at the state, hence the loop with a new one-shot signal on each
// pass.
asio::awaitable<direct_prefetch::EntryState> wait_entry(
    std::shared_ptr<direct_prefetch::Entry> entry, Instant deadline,
    std::shared_ptr<const qel::clock::Clock> clock) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Interest first, then the state: a completion in between still wakes.
    auto signal = std::make_shared<bridge::detail::OneShotSignal>();
    entry->on_complete([signal] { signal->fire(); });
    auto state = entry->state();
    // Checked before the deadline, so an entry that has completed is still used when the time is
    // already up.
    if (!std::holds_alternative<direct_prefetch::InFlight>(state)) co_return state;
    if (clock->steady_now() >= deadline) co_return direct_prefetch::stopped();
    asio::steady_timer timer(executor, time_left(*clock, deadline));
    auto woken = signal->wait();
    auto expiry = timer.async_wait(asio::use_awaitable);
    auto race = std::move(woken) || std::move(expiry);
    if ((co_await std::move(race)).index() == 1) co_return direct_prefetch::stopped();
  }
}

// Works in three steps: under the lock it judges the pattern and cuts the range into window
// segments and gaps; without the lock it serves them in order; under the lock again it records
// progress, and a sequential read then asks for more windows. The pieces come back in offset order
// and together cover the range.
asio::awaitable<Result<Pieces>> controller_read(
    std::shared_ptr<direct_prefetch::Controller> controller, std::uint64_t offset, std::uint64_t n,
    std::uint64_t file_length, std::shared_ptr<direct_prefetch::WindowReader> reader,
    Instant deadline, std::shared_ptr<void> scope, std::shared_ptr<const qel::clock::Clock> clock) {
  std::uint64_t end = 0;
  if (n == 0 || __builtin_add_overflow(offset, n, &end) || end > file_length) {
    co_return std::unexpected(direct_prefetch::stopped());
  }
  struct Segment {
    std::shared_ptr<Entry> entry;  // null: a gap
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };
  std::vector<Segment> segments;
  // Counted active before the pattern is judged, so that of two reads that
  // start together neither sees itself alone.
  auto turn = controller->begin(false);
  // Declared after `turn`, so on an early return the controller is cleared while this read still
  // counts as active.
  ClearUnlessFinished clear_guard{controller};
  bool sequential = false;
  auto& budget = controller->budget();
  {
    auto lock = controller->lock_state();
    auto& s = controller->state();
    if (s.retired) co_return std::unexpected(direct_prefetch::stopped());
    if (n > kEntrySize) s.clear(budget);
    // Sequential means one whole entry, on an entry boundary, by the only active read, at the
    // expected offset. With 1 MiB entries, a 1 MiB read at 3 MiB qualifies if 3 MiB is expected;
    // one at 3.5 MiB does not. With nothing expected yet, any aligned read of that size can open a
    // run.
    sequential = n == kEntrySize && offset % kEntrySize == 0 && s.active_reads == 1 &&
                 (!s.progress.expected || *s.progress.expected == offset);
    if (!sequential) {
      // A jump is counted only if there was a run or a window to lose, so scattered reads on an
      // idle controller add nothing.
      if (s.progress.run > 0 || !s.entries.empty()) budget.event(Event::jump, 0);
      s.progress.reset();
      // The new turn tells reads already under way that the pattern they noted is gone. It stops
      // at the maximum instead of wrapping round to a value used before.
      if (s.turn != kMax) ++s.turn;
    }
    auto overlaps = [&](const Entry& e) { return e.start() < end && offset < e.end(); };
    // A later jump by another read may drop these windows from the map, but it cancels only those
    // not marked. Marking them under this lock keeps a window filling while this read waits for
    // it.
    for (auto& [start, e] : s.entries) {
      if (overlaps(*e)) e->mark_demanded();
    }
    if (!sequential) {
      for (auto it = s.entries.begin(); it != s.entries.end();) {
        Entry& e = *it->second;
        if (overlaps(e)) {
          ++it;
          continue;
        }
        // A demanded window is dropped without a cancel, because a read may still hold it through
        // its own segment.
        if (!e.demanded()) {
          e.request_cancel();
          budget.event(Event::cancel_requested, e.length());
        }
        it = s.entries.erase(it);
      }
    }
    if (!s.entries.empty()) {
      // With one window at [1 MiB, 2 MiB), a read of [0.5 MiB, 1.5 MiB) first finds no window at
      // or before its start and adds the gap [0.5, 1), then adds [1, 1.5) from the window.
      // `upper_bound` is strictly above `pos`, so every pass moves forward.
      for (std::uint64_t pos = offset; pos < end;) {
        auto next = s.entries.upper_bound(pos);
        if (next != s.entries.begin()) {
          const auto& e = std::prev(next)->second;
          if (e->end() > pos) {
            segments.push_back({e, pos, std::min(e->end(), end)});
            pos = segments.back().end;
            continue;
          }
        }
        const std::uint64_t gap_end = next == s.entries.end() ? end : std::min(next->first, end);
        segments.push_back({nullptr, pos, gap_end});
        pos = gap_end;
      }
    }
    // Noted under the same lock that judged the pattern, so it names exactly the state this read
    // left behind.
    clear_guard.turn = s.turn;
  }

  Pieces pieces;
  std::uint64_t served = 0;
  // With no windows the whole range is one demand read, which gives a single piece that needs no
  // joining.
  if (segments.empty()) {
    auto reading = demand(*reader, offset, end, deadline, scope);
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return std::unexpected(std::move(bytes).error());
    pieces.push_back(std::move(*bytes));
  }
  for (const auto& seg : segments) {
    const std::uint64_t len = seg.end - seg.start;
    if (!seg.entry) {
      auto reading = demand(*reader, seg.start, seg.end, deadline, scope);
      auto bytes = co_await std::move(reading);
      if (!bytes) co_return std::unexpected(std::move(bytes).error());
      pieces.push_back(std::move(*bytes));
      continue;
    }
    // Sampled before the wait, since afterwards a window that was ready from the start looks the
    // same as one this read had to join.
    const bool past_flight = !std::holds_alternative<direct_prefetch::InFlight>(seg.entry->state());
    auto waiting = wait_entry(seg.entry, deadline, clock);
    auto state = co_await std::move(waiting);
    // Stays true when the window failed or was not ready in time, so such an entry is also removed
    // from the map below.
    bool used_up = true;
    if (auto* ready = std::get_if<direct_prefetch::ReadyBytes>(&state); ready && *ready) {
      used_up = seg.entry->used(seg.start, seg.end);
      const auto& bytes = (*ready)->bytes;
      // Position inside the window: a segment from 4.5 MiB in a window that starts at 4 MiB begins
      // at 0.5 MiB. The check that follows stops the read if the window holds fewer bytes than its
      // range promises.
      const std::uint64_t at = seg.start - seg.entry->start();
      if (at + len > bytes.size()) co_return std::unexpected(direct_prefetch::stopped());
      // The piece shares ownership of the window's bytes, so nothing is copied and the bytes
      // outlive the entry's removal from the map.
      pieces.emplace_back(*ready, std::span<const std::uint8_t>(bytes).subspan(at, len));
    } else {
      budget.event(Event::demand_retry, len);
      auto reading = demand(*reader, seg.start, seg.end, deadline, scope);
      auto bytes = co_await std::move(reading);
      if (!bytes) co_return std::unexpected(std::move(bytes).error());
      pieces.push_back(std::move(*bytes));
    }
    served = sat_add(served, len);
    budget.event(past_flight ? Event::hit_ready : Event::joined_inflight, len);
    if (used_up) {
      auto lock = controller->lock_state();
      auto& entries = controller->state().entries;
      auto it = entries.find(seg.entry->start());
      // The lock was free during the wait, so another read may have put a new window at the same
      // start. Only the very entry used here is erased.
      if (it != entries.end() && it->second == seg.entry) entries.erase(it);
    }
  }

  {
    auto lock = controller->lock_state();
    auto& s = controller->state();
    // Progress is recorded only if no jump or retirement came in between; otherwise it would be
    // added to a pattern this read is no longer part of.
    if (sequential && s.turn == clear_guard.turn && !s.retired) {
      s.progress.record(offset, end);
      s.progress.served = sat_add(s.progress.served, served);
      // Only bytes from window segments were added to `served`, not gaps. With a step of 4 MiB,
      // four 1 MiB reads served from windows double it to 8 MiB, up to the controller's maximum,
      // and the count starts again. A step of 0 is left alone.
      if (s.progress.step != 0 && s.progress.served >= s.progress.step) {
        s.progress.step =
            std::min(sat_add(s.progress.step, s.progress.step), controller->max_window());
        s.progress.served = 0;
      }
    }
  }
  if (sequential) {
    // Called after the lock is released and before `turn.finish()`, so this read still counts as
    // active while new windows are scheduled.
    controller->replenish(clear_guard.turn, file_length, deadline, reader, scope);
  }
  turn.finish();
  clear_guard.finished = true;
  co_return pieces;
}

}  // namespace

asio::awaitable<Result<SharedBytes>> read(std::shared_ptr<direct_prefetch::Controller> controller,
                                          std::shared_ptr<direct_prefetch::WindowReader> reader,
                                          std::shared_ptr<direct_prefetch::Budget> budget,
                                          const qel::node::read::engine::DfsReadEngine& engine,
                                          std::uint64_t file_length, std::uint64_t offset,
                                          std::uint64_t n, Instant deadline,
                                          std::shared_ptr<void> scope,
                                          std::shared_ptr<const qel::clock::Clock> clock) {
  // Released in reverse order: the reply buffer, the pause (read-ahead
  // resumes), then the assembly gate last.
  std::optional<direct_prefetch::AssemblyGuard> gate;
  std::optional<direct_prefetch::Pause> pause;
  std::optional<admission::NativeReadReply> reply;
  // With 1 MiB entries, 0.5 MiB at offset 0.75 MiB reaches 1.25 MiB and crosses, while an aligned
  // read of 1 MiB ends exactly on the boundary and does not.
  const bool crossing = n <= kEntrySize && (offset % kEntrySize) + n > kEntrySize;
  if (crossing) {
    auto waiting = assembly_gate(std::move(budget), deadline, *clock);
    auto got = co_await std::move(waiting);
    if (!got) co_return std::unexpected(util::unavailable("native prefetch assembly expired"));
    gate.emplace(std::move(*got));
    auto paused = controller->pause(offset, n);
    if (!paused) co_return std::unexpected(std::move(paused).error());
    pause.emplace(std::move(*paused));
    auto overlapping = controller->overlaps(offset, n);
    if (!overlapping) co_return std::unexpected(std::move(overlapping).error());
    // Overlapping windows make it likely that pieces must be joined, so the buffer is taken before
    // any data is read.
    if (*overlapping) {
      auto taking = allocate_reply(engine, n, deadline, clock);
      auto taken = co_await std::move(taking);
      if (!taken) co_return std::unexpected(std::move(taken).error());
      reply.emplace(std::move(*taken));
    }
  }
  auto reading = controller_read(controller, offset, n, file_length, std::move(reader), deadline,
                                 std::move(scope), clock);
  auto pieces = co_await std::move(reading);
  if (!pieces) co_return std::unexpected(std::move(pieces).error());
  // A single piece is handed on without a copy; a buffer taken in advance is given back unused.
  if (pieces->size() == 1) co_return std::move(pieces->front());
  // Reached by reads that took no buffer in advance and still came back in several pieces.
  if (!reply) {
    auto taking = allocate_reply(engine, n, deadline, clock);
    auto taken = co_await std::move(taking);
    if (!taken) co_return std::unexpected(std::move(taken).error());
    reply.emplace(std::move(*taken));
  }
  auto out = reply->buffer.write_view();
  std::uint64_t at = 0;
  for (const auto& piece : *pieces) {
    // `at` never exceeds the buffer size, so the subtraction cannot wrap, whereas a sum of `at`
    // and the piece size could.
    if (piece.size() > out.size() - at) {
      co_return std::unexpected(util::invalid("native prefetch reply overrun"));
    }
    // An empty piece may have a null data pointer, which `memcpy` does not accept even for zero
    // bytes.
    if (!piece.empty()) std::memcpy(out.data() + at, piece.data(), piece.size());
    at += piece.size();
  }
  if (at != n) co_return std::unexpected(util::invalid("native prefetch reply incomplete"));
  // The reply moves into a shared holder that the returned bytes keep alive, so the pool buffer is
  // held until the last user lets go of it.
  auto held = std::make_shared<const admission::NativeReadReply>(std::move(*reply));
  co_return SharedBytes(held, held->buffer.read_view());
}

}  // namespace qel::node::vfs::dfs::read_ahead
