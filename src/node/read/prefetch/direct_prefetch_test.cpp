/*
 * Drives the read-ahead controller, its byte budget and the assembly gate against a fake reader
 * whose coroutines run on an io_context in a background thread. A typical test plants a sequential
 * pattern in the controller state, runs one begin, replenish and finish turn, then waits for the
 * entries to complete before it checks their states, the leased bytes and the event counters.
 * Controller state is touched under lock_state(), because work goes on in the io thread while the
 * test thread looks. Some leases return a little after the last reference goes, so tests that wait
 * for them poll used() with a time limit.
 */
#include "src/node/read/prefetch/direct_prefetch.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "src/runtime/executor/executor_asio.h"

namespace {

using namespace qel::node::read::direct_prefetch;
using namespace std::chrono_literals;
constexpr std::uint64_t MiB = 1048576;

// short_read returns one byte less than asked. hang waits up to 60 s, far beyond the 10 s a test
// waits for an entry, so such a read ends in time only if it is cancelled or abandoned.
enum class Mode { fill, short_read, fail, hang };

// Serves windows filled with the low byte of their offset, or misbehaves.
class TestReader : public WindowReader {
 public:
  explicit TestReader(asio::io_context& ctx) : ctx_(ctx) {}
  qel::runtime::Executor executor() const override { return ctx_.get_executor(); }
  asio::awaitable<qel_error::Result<std::vector<std::uint8_t>>> read(
      std::uint64_t start, std::uint64_t len, Instant, std::shared_ptr<void>) override {
    // Counted before the mode is looked at, so failed and hanging reads count too.
    ++calls;
    switch (mode.load()) {
      case Mode::fill:
        // start >> 20 is the offset in whole MiB, cut to one byte: a window at 33 MiB is filled
        // with 33, so a test can tell from the bytes which offset was asked for.
        co_return std::vector<std::uint8_t>(len, static_cast<std::uint8_t>(start >> 20));
      case Mode::short_read:
        co_return std::vector<std::uint8_t>(len - 1, 0);
      case Mode::fail:
        co_return std::unexpected(
            qel_error::Error::coded(qel_error::code::IO_UNAVAILABLE, "peer read failed"));
      case Mode::hang: {
        asio::steady_timer t(ctx_, 60s);
        // as_tuple delivers a cancelled wait as an error code instead of an exception, so control
        // goes on to the return below.
        auto wait = t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        co_await std::move(wait);
        co_return std::unexpected(stopped());
      }
    }
    co_return std::unexpected(stopped());
  }
  // Atomic because the test thread sets the mode and reads the call count while reads run on the
  // io thread.
  std::atomic<Mode> mode{Mode::fill};
  std::atomic<int> calls{0};

 private:
  asio::io_context& ctx_;
};

// The counters are indexed by the numeric value of the event. The tests call this only on budgets
// created with true as the second argument.
std::uint64_t events(const Budget& b, Event e) {
  return b.metrics()->events[static_cast<std::size_t>(e)].load();
}
std::uint64_t bytes(const Budget& b, Event e) {
  return b.metrics()->bytes[static_cast<std::size_t>(e)].load();
}

// Returns false if the entry is not complete within 10 s. The callback shares ownership of the
// promise, so one that runs after the timeout still has a live promise to set. The entry may be
// complete before this call, so the tests rely on on_complete running the callback then too. It
// blocks, so it must not run on the io thread.
bool wait_done(const std::shared_ptr<Entry>& e) {
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  e->on_complete([p] { p->set_value(); });
  return f.wait_for(10s) == std::future_status::ready;
}

// The work guard keeps run() from returning while nothing is queued. ctx is declared first because
// the guard and the reader refer to it, and members are destroyed in reverse order.
class Prefetch : public ::testing::Test {
 protected:
  void SetUp() override {
    reader = std::make_shared<TestReader>(ctx);
    runner = std::thread([this] { ctx.run(); });
  }
  void TearDown() override {
    work.reset();
    // Without the stop, a pending 60 s timer of a hanging read would keep run() going and the join
    // waiting. After the join no handler runs while the members are destroyed.
    ctx.stop();
    runner.join();
  }
  // A controller whose next sequential read starts at `expected` with `step`.
  std::shared_ptr<Controller> controller(std::shared_ptr<Budget> b, std::uint64_t expected,
                                         std::uint64_t step, std::uint64_t window = 16 * MiB) {
    auto c = Controller::create(std::move(b), window);
    set_pattern(*c, expected, step);
    return c;
  }
  // Puts the controller where a long sequential run would have brought it, without doing the
  // reads. Only expected and step change; run and turn keep their values.
  static void set_pattern(Controller& c, std::uint64_t expected, std::uint64_t step) {
    auto lock = c.lock_state();
    c.state().progress.expected = expected;
    c.state().progress.step = step;
  }
  // Plays one successful read. noted() carries what begin() recorded, which no longer counts once
  // the state's turn number has moved on. Without finish() the end of the turn would clear the
  // entries again.
  void replenish(Controller& c, std::uint64_t file_length) {
    auto turn = c.begin(true);
    c.replenish(turn.noted(), file_length, Instant::max(), reader, nullptr);
    turn.finish();
  }
  // Copies the pointers under the lock so that tests can look at entries without it. The copies
  // keep the entries and their leases alive, so a test must drop them before it expects the budget
  // to empty. Tests index the result by ascending start.
  static std::vector<std::shared_ptr<Entry>> entries(Controller& c) {
    auto lock = c.lock_state();
    std::vector<std::shared_ptr<Entry>> out;
    for (auto& [s, e] : c.state().entries) out.push_back(e);
    return out;
  }

  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::shared_ptr<TestReader> reader;
  std::thread runner;
};

TEST(PrefetchProgress, StepStartsAfterThirtyTwoMiBRunAndJumpResets) {
  auto c = Controller::create(Budget::create(64 * MiB, false), 32 * MiB);
  // The 32 MiB asked for are capped at 16 MiB.
  EXPECT_EQ(c->max_window(), 16 * MiB);
  Progress p;
  // These 31 reads make a run of 31 MiB, one read short of the threshold, so the step stays 0.
  for (std::uint64_t i = 0; i < 31; ++i) {
    p.record(i * MiB, (i + 1) * MiB);
    ASSERT_EQ(p.step, 0u) << i;
  }
  p.record(31 * MiB, 32 * MiB);
  EXPECT_EQ(p.step, kFirstStep);
  EXPECT_EQ(p.run, 32 * MiB);
  // The read does not begin at the expected 32 MiB, so the run starts over with just its own 4096
  // bytes.
  p.record(100 * MiB, 100 * MiB + 4096);
  EXPECT_EQ(p.step, 0u);
  EXPECT_EQ(p.run, 4096u);
  EXPECT_EQ(p.expected, 100 * MiB + 4096);
}

TEST(PrefetchEntry, UsedRangesMergeAndUnusedBytesAreCounted) {
  auto b = Budget::create(64 * MiB, true);
  {
    Entry e(b, 0, 20);
    // used() tells whether the ranges so far cover the whole entry: 0 to 10 is half of it, and
    // with 10 to 20 they merge into 0 to 20.
    EXPECT_FALSE(e.used(0, 10));
    EXPECT_TRUE(e.used(10, 20));  // touching ranges merge
  }
  // Makes a completed 1 MiB entry, marks its first bytes as used and lets it die on return, which
  // is when its unused bytes are counted.
  auto ready = [&](std::uint64_t used) {
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto e = std::make_shared<Entry>(b, 0, MiB);
    e->complete(ReadyBytes(std::make_shared<const Retained>(
        Retained{std::vector<std::uint8_t>(MiB), Lease(b, counter, 0)})));
    if (used > 0) (void)e->used(0, used);
  };
  ready(256 * 1024);
  EXPECT_EQ(events(*b, Event::unused_ready), 1u);
  // 1048576 bytes less the 262144 used leave 786432.
  EXPECT_EQ(bytes(*b, Event::unused_ready), 786432u);
  ready(MiB);
  EXPECT_EQ(events(*b, Event::unused_ready), 1u);
}

TEST_F(Prefetch, SchedulesOneTaskOfFourEntriesAndRefillsOnlyAtHalfWindow) {
  auto b = Budget::create(64 * MiB, true);
  auto c = controller(b, 32 * MiB, kFirstStep);
  // The step gives four entries of 1 MiB, from 32 to 36 MiB, although the file goes on to 40 MiB.
  replenish(*c, 40 * MiB);
  auto made = entries(*c);
  ASSERT_EQ(made.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(made[i]->start(), (32 + i) * MiB);
    EXPECT_EQ(made[i]->end(), (33 + i) * MiB);
    ASSERT_TRUE(wait_done(made[i]));
    auto st = made[i]->state();
    ASSERT_TRUE(std::holds_alternative<ReadyBytes>(st));
    EXPECT_EQ(std::get<ReadyBytes>(st)->bytes.at(0), 32 + i);
  }
  EXPECT_EQ(events(*b, Event::scheduled), 4u);
  EXPECT_EQ(bytes(*b, Event::scheduled), 4 * MiB);
  EXPECT_EQ(events(*b, Event::ready), 4u);
  EXPECT_EQ(b->used(), 4 * MiB);

  {
    auto lock = c->lock_state();
    c->state().entries.erase(32 * MiB);  // a read used it up: 3 MiB held
  }
  // 3 of 4 MiB are more than half the window, so no read goes out and the call count stays at 4.
  replenish(*c, 40 * MiB);
  EXPECT_EQ(entries(*c).size(), 3u);
  EXPECT_EQ(reader->calls.load(), 4);
  {
    auto lock = c->lock_state();
    c->state().entries.erase(33 * MiB);  // 2 MiB held: refill past the held ones
  }
  // Exactly half is low enough. The expected offset is still 32 MiB, so the entries at 32 and 33
  // MiB are made anew and the held ones at 34 and 35 MiB sort behind them.
  replenish(*c, 40 * MiB);
  made = entries(*c);
  ASSERT_EQ(made.size(), 4u);
  EXPECT_EQ(made[2]->start(), 34 * MiB);
  EXPECT_EQ(made[3]->start(), 35 * MiB);
  // These pointers would otherwise keep the entries, and so their leases, past the controller's
  // end.
  made.clear();
  c.reset();  // retires: entries leave, their leases return
  for (int i = 0; i < 1000 && b->used() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(b->used(), 0u);
}

TEST_F(Prefetch, ShortLastEntryStillTakesAFullLease) {
  auto b = Budget::create(64 * MiB, true);
  auto c = controller(b, 32 * MiB, kFirstStep);
  // The file ends at 33.5 MiB, so the second entry covers only 512 KiB, yet the two leases add up
  // to 2 MiB and not 1.5 MiB.
  replenish(*c, 32 * MiB + MiB + MiB / 2);
  auto made = entries(*c);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[1]->end(), 33 * MiB + MiB / 2);
  EXPECT_EQ(b->used(), 2 * MiB);
  EXPECT_EQ(c->lease_bytes(), 2 * MiB);
  ASSERT_TRUE(wait_done(made[1]));
  EXPECT_EQ(std::get<ReadyBytes>(made[1]->state())->bytes.size(), MiB / 2);
}

// Nothing is scheduled for a retired controller, a stale turn, a second
// active read or a live pause.
TEST_F(Prefetch, ReplenishDoesNothingOutsideItsConditions) {
  enum Case { retired, stale_turn, two_reads, paused };
  for (Case k : {retired, stale_turn, two_reads, paused}) {
    SCOPED_TRACE(k);
    auto b = Budget::create(64 * MiB, true);
    auto c = controller(b, 0, kFirstStep);
    // Declared outside the ifs so that the second turn or the pause is still alive when replenish
    // runs.
    std::optional<Turn> other;
    std::optional<Pause> pause;
    if (k == retired) c->retire();
    if (k == two_reads) other.emplace(c->begin(true));
    if (k == paused) {
      auto p = c->pause(0, 4096);
      ASSERT_TRUE(p);
      pause.emplace(std::move(*p));
      // A pause drops the expected offset. It is planted again so that the pause itself, not a
      // missing pattern, is what stops the replenish.
      set_pattern(*c, 0, kFirstStep);
    }
    auto turn = c->begin(true);
    if (k == stale_turn) {
      auto lock = c->lock_state();
      // Moves the turn number on after begin() has noted it, as a jump by another read would.
      ++c->state().turn;
    }
    c->replenish(turn.noted(), 64 * MiB, Instant::max(), reader, nullptr);
    turn.finish();
    EXPECT_TRUE(entries(*c).empty());
    EXPECT_EQ(b->used(), 0u);
    EXPECT_EQ(events(*b, Event::scheduled), 0u);
  }
}

TEST_F(Prefetch, NodeBudgetAndControllerAllowanceBoundReservations) {
  // A budget within 1 MiB of its capacity refuses the next entry.
  auto small = Budget::create(3 * MiB + MiB / 2, true);
  auto c = controller(small, 0, kFirstStep);
  replenish(*c, 64 * MiB);
  EXPECT_EQ(entries(*c).size(), 3u);
  EXPECT_EQ(events(*small, Event::skip_budget), 1u);
  EXPECT_EQ(bytes(*small, Event::skip_budget), 0u);
  EXPECT_EQ(c->lease_bytes(), 3 * MiB);
  EXPECT_EQ(small->used(), 3 * MiB);

  // A controller holding 16 leases, kept alive by replies, refuses a 17th
  // while the node budget has room.
  auto b = Budget::create(64 * MiB, true);
  // The step equals the default window, so a single replenish makes all 16 entries.
  auto d = controller(b, 0, 16 * MiB);
  replenish(*d, 64 * MiB);
  auto made = entries(*d);
  ASSERT_EQ(made.size(), 16u);
  // A ReadyBytes shares ownership of the bytes together with their lease, so these copies hold 16
  // MiB even after the entries have gone.
  std::vector<ReadyBytes> replies;
  for (auto& e : made) {
    ASSERT_TRUE(wait_done(e));
    replies.push_back(std::get<ReadyBytes>(e->state()));
  }
  made.clear();
  {
    auto lock = d->lock_state();
    d->state().entries.clear();  // used up by reads
  }
  // No entry is held and 48 of the budget's 64 MiB are free, so the refusal can only come from the
  // controller's own allowance.
  replenish(*d, 64 * MiB);
  EXPECT_TRUE(entries(*d).empty());
  EXPECT_EQ(events(*b, Event::skip_budget), 1u);
  EXPECT_EQ(d->lease_bytes(), 16 * MiB);
  EXPECT_EQ(b->used(), 16 * MiB);
  replies.clear();  // the last slices go: the leases return once the jobs' tasks end too
  for (int i = 0; i < 2000 && b->used() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(d->lease_bytes(), 0u);
  EXPECT_EQ(b->used(), 0u);
  EXPECT_EQ(events(*b, Event::released), 16u);
  // A 17th lease taken even for a moment would have pushed the peak to 17 MiB.
  EXPECT_EQ(b->metrics()->peak.load(), 16 * MiB);
}

TEST_F(Prefetch, ConcurrentControllersNeverOvershootTheNodeBudget) {
  // Each controller alone asks for 8 MiB a round, more than the 6 MiB there are, so refusals are
  // certain even if the threads happen to run one after another.
  auto b = Budget::create(6 * MiB, true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      auto c = Controller::create(b, 16 * MiB);
      for (int round = 0; round < 40; ++round) {
        // Every round starts at an offset of its own: thread 1 begins at 100 * 8 = 800 MiB, while
        // thread 0 stops at 320 MiB.
        set_pattern(*c, static_cast<std::uint64_t>(t * 100 + round) * 8 * MiB, 8 * MiB);
        replenish(*c, kMaxWindow * 1024);
        auto lock = c->lock_state();
        // Dropping the entries lets their leases go, so the next round competes for the budget
        // again instead of finding its window full.
        c->state().clear(c->budget());
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2000 && b->used() != 0; ++i) std::this_thread::sleep_for(5ms);
  // The peak is checked because an overshoot could be gone again by the time used() is read.
  EXPECT_LE(b->peak(), 6 * MiB);
  EXPECT_GT(events(*b, Event::skip_budget), 0u);
  EXPECT_EQ(b->used(), 0u);
}

TEST_F(Prefetch, FailedWindowsStoreTheirErrorAndReturnTheLease) {
  struct Case {
    Mode mode;
    std::string_view message;
  };
  // A reply of the wrong length is not handed on but becomes the retired error, while an error
  // from the reader keeps its own message.
  for (const Case& k : {Case{Mode::short_read, "native read-ahead retired"},
                        Case{Mode::fail, "peer read failed"}}) {
    auto b = Budget::create(64 * MiB, true);
    reader->mode = k.mode;
    auto c = controller(b, 0, kFirstStep);
    replenish(*c, MiB);
    auto made = entries(*c);
    ASSERT_EQ(made.size(), 1u);
    ASSERT_TRUE(wait_done(made[0]));
    auto st = made[0]->state();
    ASSERT_TRUE(std::holds_alternative<qel_error::Error>(st));
    EXPECT_EQ(std::get<qel_error::Error>(st).message(), k.message);
    EXPECT_EQ(events(*b, Event::failed_or_cancelled), 1u);
    EXPECT_EQ(bytes(*b, Event::failed_or_cancelled), MiB);
    // Read without polling: on failure the lease has to be back and counted before the completion
    // callbacks run.
    EXPECT_EQ(events(*b, Event::released), 1u);
    EXPECT_EQ(b->used(), 0u);
    EXPECT_EQ(c->lease_bytes(), 0u);
  }
}

TEST_F(Prefetch, PauseCancelsOnlyUndemandedEntriesOutsideTheRead) {
  // Hanging reads keep the entries pending, so there is something to cancel.
  reader->mode = Mode::hang;
  auto b = Budget::create(64 * MiB, true);
  auto c = controller(b, 0, kFirstStep);
  replenish(*c, 3 * MiB);
  auto made = entries(*c);
  ASSERT_EQ(made.size(), 3u);
  std::uint64_t turn = 0;
  {
    auto lock = c->lock_state();
    turn = c->state().turn;
  }
  // The range runs from 2048 bytes before 2 MiB to 2048 after it. It touches the second and third
  // entries, so only the first, 0 to 1 MiB, is cancelled.
  auto pause = c->pause(2 * MiB - 2048, 4096);
  ASSERT_TRUE(pause);
  ASSERT_TRUE(wait_done(made[0]));  // its job ends at once, the read abandoned
  EXPECT_EQ(std::get<qel_error::Error>(made[0]->state()).message(), "native read-ahead retired");
  EXPECT_EQ(events(*b, Event::cancel_requested), 1u);
  EXPECT_EQ(bytes(*b, Event::cancel_requested), MiB);
  EXPECT_EQ(b->used(), 2 * MiB);
  {
    auto lock = c->lock_state();
    EXPECT_EQ(c->state().entries.size(), 2u);
    // The pause moves the turn number on and drops the pattern, so a turn begun before it can no
    // longer schedule.
    EXPECT_EQ(c->state().turn, turn + 1);
    EXPECT_FALSE(c->state().progress.expected);
  }
  EXPECT_TRUE(*c->overlaps(2 * MiB, 1));
  EXPECT_FALSE(*c->overlaps(0, MiB));
  // A start of 2^64 - 1 plus 2 bytes overflows the offset, which gives no pause.
  EXPECT_FALSE(c->pause(~0ull, 2));

  // Restores the pattern so that only the live pause stands in the way of new entries.
  set_pattern(*c, 3 * MiB, kFirstStep);
  replenish(*c, 64 * MiB);  // a live pause: nothing
  EXPECT_EQ(entries(*c).size(), 2u);

  // Must come before the clear, which cancels entries that nobody has demanded: the count goes
  // from 1 to 2 for the third entry alone.
  made[1]->mark_demanded();
  {
    auto lock = c->lock_state();
    c->state().clear(c->budget());
  }
  ASSERT_TRUE(wait_done(made[2]));
  EXPECT_EQ(events(*b, Event::cancel_requested), 2u);  // the demanded one goes on
  EXPECT_FALSE(made[1]->cancel_requested());
}

// The raw pointers name locals of the test, so they must not be used after done is set. The budget
// and the promise are held by value because the guard is released only after that, when the
// coroutine ends.
asio::awaitable<void> hold_gate(std::shared_ptr<Budget> b, int id, std::vector<int>* order,
                                std::mutex* mu, std::atomic<int>* inside,
                                std::shared_ptr<std::promise<void>> done) {
  auto taking = b->lock_assembly();
  std::optional<AssemblyGuard> guard = co_await std::move(taking);
  EXPECT_TRUE(guard);
  // fetch_add returns the old value, so 0 means nobody else is inside.
  EXPECT_EQ(inside->fetch_add(1), 0);
  // The wait gives the io thread to the other tasks while the gate is held, so a second holder
  // would get its chance to show up.
  asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
  auto wait = t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_await std::move(wait);
  {
    std::lock_guard lock(*mu);
    order->push_back(id);
  }
  // Lowered before the guard goes, so the next holder finds 0.
  inside->fetch_sub(1);
  done->set_value();
}

TEST_F(Prefetch, AssemblyGateAdmitsOneHolderAtATimeInArrivalOrder) {
  auto b = Budget::create(64 * MiB, false);
  std::vector<int> order;
  std::mutex mu;
  std::atomic<int> inside{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 4; ++i) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    // The tasks are spawned in order and a single thread runs them, so they reach the gate as 0,
    // 1, 2, 3.
    asio::co_spawn(ctx, hold_gate(b, i, &order, &mu, &inside, p), asio::detached);
  }
  for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// A waiter that leaves the queue, because its wait is cancelled or its task
// is destroyed while it waits, neither takes the gate nor keeps it from the
// waiters behind it.
TEST_F(Prefetch, AssemblyGateWaitersThatLeaveNeitherTakeNorLoseTheGate) {
  auto b = Budget::create(64 * MiB, false);
  // Keeps the guard beyond the end of the coroutine, so that the test thread decides when to
  // release the gate.
  auto held = std::make_shared<std::optional<AssemblyGuard>>();
  auto first = std::make_shared<std::promise<void>>();
  asio::co_spawn(
      ctx,
      [](std::shared_ptr<Budget> b, std::shared_ptr<std::optional<AssemblyGuard>> held,
         std::shared_ptr<std::promise<void>> done) -> asio::awaitable<void> {
        auto taking = b->lock_assembly();
        auto guard = co_await std::move(taking);
        if (guard) held->emplace(std::move(*guard));
        done->set_value();
      }(b, held, first),
      asio::detached);
  // The gate must be taken before the others ask for it, or they would not have to wait.
  ASSERT_EQ(first->get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(*held);

  // Cancelled while waiting: no guard.
  asio::cancellation_signal cancel;
  std::promise<bool> cancelled;
  asio::co_spawn(
      ctx,
      [](std::shared_ptr<Budget> b) -> asio::awaitable<bool> {
        auto taking = b->lock_assembly();
        auto guard = co_await std::move(taking);
        co_return guard.has_value();
      }(b),
      asio::bind_cancellation_slot(
          cancel.slot(), [&](std::exception_ptr, bool got) { cancelled.set_value(got); }));
  // Destroyed while waiting: a task on an io_context that never runs again.
  {
    asio::io_context dead;
    asio::co_spawn(
        dead,
        [](std::shared_ptr<Budget> b) -> asio::awaitable<void> {
          auto taking = b->lock_assembly();
          auto guard = co_await std::move(taking);
          ADD_FAILURE() << "a destroyed waiter resumed";
        }(b),
        asio::detached);
    // Runs the task just far enough to queue at the gate. The context's destructor then destroys
    // the suspended coroutine, which has to take its waiter out of the queue.
    dead.run_for(20ms);
  }
  // Gives the cancellable task time to queue, so that the signal meets a waiting task.
  std::this_thread::sleep_for(20ms);
  // Posted to the io thread because a cancellation signal is not thread safe and the waiting
  // coroutine lives there.
  asio::post(ctx, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto got = cancelled.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(got.get());

  // A waiter behind them gets the gate once the holder lets go.
  auto last = std::make_shared<std::promise<bool>>();
  asio::co_spawn(
      ctx,
      [](std::shared_ptr<Budget> b,
         std::shared_ptr<std::promise<bool>> done) -> asio::awaitable<void> {
        auto taking = b->lock_assembly();
        auto guard = co_await std::move(taking);
        done->set_value(guard.has_value());
      }(b, last),
      asio::detached);
  // Lets the last task queue up first, so that it gets the gate by hand-over and not by finding it
  // free.
  std::this_thread::sleep_for(20ms);
  held->reset();
  auto after = last->get_future();
  ASSERT_EQ(after.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(after.get());
}

TEST_F(Prefetch, UnfinishedTurnClearsUnlessThePatternWasResetMeanwhile) {
  auto b = Budget::create(64 * MiB, true);
  auto c = controller(b, 0, kFirstStep);
  replenish(*c, 64 * MiB);
  ASSERT_EQ(entries(*c).size(), 4u);
  std::uint64_t before = 0;
  {
    auto lock = c->lock_state();
    before = c->state().turn;
  }
  { auto failed = c->begin(true); }  // errors out before its progress step
  {
    auto lock = c->lock_state();
    EXPECT_TRUE(c->state().entries.empty());
    EXPECT_FALSE(c->state().progress.expected);
    EXPECT_EQ(c->state().turn, before + 1);
    EXPECT_EQ(c->state().active_reads, 0u);
  }
  set_pattern(*c, 0, kFirstStep);
  replenish(*c, 64 * MiB);
  {
    auto failed = c->begin(true);
    // Declared after the turn and so released before it, which leaves the mutex free for the
    // turn's own cleanup.
    auto lock = c->lock_state();
    ++c->state().turn;  // another read jumped first
  }
  auto lock = c->lock_state();
  // The turn number no longer matches, so the cleanup leaves the four entries alone and only ends
  // the active read.
  EXPECT_EQ(c->state().entries.size(), 4u);
  EXPECT_EQ(c->state().active_reads, 0u);
}

}  // namespace
