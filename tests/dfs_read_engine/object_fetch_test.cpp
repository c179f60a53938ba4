// The object fetcher on a real runtime: its task limit, foreground waits
// and their ends, background refusals, closing, and what its tasks return.
#include "src/node/read/object_fetch/object_fetch.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "src/node/bridge/bridge.h"
#include "src/node/read/engine/prefetch.h"
#include "tests/dfs_read_engine/fixture.h"

namespace object_fetch_test {
namespace {

using namespace qel::node::read::testing;
namespace of = qel::node::read::object_fetch;
namespace nrt = qel::node::runtime;
namespace ckt = qel::node::chunk::testing;

// Multi-threaded by default because the fetcher is not built over a current-thread runtime; the
// one test of that case passes the kind itself.
nrt::Runtime runtime(nrt::Kind kind = nrt::Kind::MultiThread) {
  nrt::Options o;
  o.kind = kind;
  o.workers = 2;
  return std::move(*nrt::Runtime::create(o));
}

using Events = FetchEvents;

// A fetcher over a fresh outboard budget, and one peer chunk whose sources
// carry grants for this node.
struct Fetching {
  // The order matters: the chunk must be spread to the peer before the engine is asked for
  // sources, and the authority snapshot is taken here, so a test that refreshes the authority
  // later compares against this older one. The fetcher comes last and at once charges the budget
  // for itself.
  explicit Fetching(std::uint64_t limit) {
    auto p = c.peer("peer-a");
    auto ch = ckt::blake3_chunk(4096, 1);
    c.spread(ch, {p});
    // The fields of an op are object id, offset in the object, length and offset in the output:
    // here the first 100 bytes, written at 0.
    b = batch({{ch.object.id.str(), 0, 100, 0}});
    sources = *c.engine->sources_for_attempt(b, false, c.engine->default_deadline());
    snapshot = *c.engine->read_authority().snapshot();
    fetcher = *of::ObjectFetcher::create(rt.handle(), outboard, limit, events);
  }
  // Blocks the calling thread until the wait for a slot ends, so a test that has to release or
  // close meanwhile does that on another thread. The permit lives inside the returned result and
  // goes back when the result is dropped.
  rd::Result<std::optional<of::FetchTaskPermit>> foreground(std::optional<rd::Instant> deadline) {
    return qel::node::bridge::block_on<std::optional<of::FetchTaskPermit>>(
        rt.handle(),
        fetcher->reserve_foreground_async(1000, deadline, *c.engine, snapshot, sources, b));
  }
  // Members are destroyed in reverse order: the fetcher goes first, then the budget it charges,
  // the runtime it runs on and, last, the cluster with the engine.
  Cluster c;
  nrt::Runtime rt = runtime();
  std::shared_ptr<ck::outboard::OutboardBudget> outboard =
      ck::outboard::OutboardBudget::create(1 << 20, 2ms);
  std::shared_ptr<Events> events = std::make_shared<Events>();
  rd::ReadBatch b;
  std::vector<rd::ChunkSources> sources;
  rd::ReadAuthoritySnapshot snapshot;
  std::shared_ptr<of::ObjectFetcher> fetcher;
};

TEST(ObjectFetcher, TaskLimitRuntimeKindAndOwnCharge) {
  auto rt = runtime();
  auto budget = ck::outboard::OutboardBudget::create(1 << 20, 2ms);
  // These are the values just outside the accepted range. A bad limit is an error, unlike the null
  // fetcher that the later cases get.
  for (std::uint64_t limit : {0u, 9u}) {
    auto r = of::ObjectFetcher::create(rt.handle(), budget, limit, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "DFS fetch task limit must be 1..=8");
  }
  auto eight = of::ObjectFetcher::create(rt.handle(), budget, 8, nullptr);
  ASSERT_TRUE(eight && *eight);
  // An idle fetcher is charged for itself before it reserves anything: 8 * 8 + 2800 = 2864 for a
  // limit of 8. Dropping the only pointer to it must give all of that back.
  EXPECT_EQ(budget->resident_charged(), 8 * 8 + 2800u);
  eight->reset();
  EXPECT_EQ(budget->charged(), 0u);
  // No fetcher, and no error, on a current-thread runtime or without room
  // for the fetcher's own charge.
  auto single = runtime(nrt::Kind::CurrentThread);
  EXPECT_EQ(*of::ObjectFetcher::create(single.handle(), budget, 1, nullptr), nullptr);
  // A budget of 100 is far below the fetcher's own charge, which is 2864 at the largest limit. The
  // result is a success that holds null, so callers have to test the pointer as well as the
  // result.
  auto tiny = ck::outboard::OutboardBudget::create(100, 2ms);
  EXPECT_EQ(*of::ObjectFetcher::create(rt.handle(), tiny, 1, nullptr), nullptr);
}

TEST(ObjectFetcher, ForegroundWaitsForAReleaseAndKeepsBackgroundOut) {
  Fetching f(1);
  // The star unwraps the result and leaves an optional permit. A refusal is therefore an empty
  // optional inside a success, which is what the check two lines below looks at.
  auto held = *f.fetcher->try_reserve_background(500);
  ASSERT_TRUE(held);
  // A permit charges its bytes on top of the fetcher's own charge and keeps them charged for as
  // long as it is held.
  EXPECT_EQ(f.outboard->charged(), f.fetcher->own_charge() + 500);
  EXPECT_FALSE(*f.fetcher->try_reserve_background(500));  // the one slot is taken

  std::atomic<bool> granted{false};
  // The reservation blocks its thread, and the permit it waits for can only be released from this
  // one.
  std::thread waiter([&] {
    auto r = f.foreground(f.c.engine->clock().steady_now() + 10s);
    granted = r && r->has_value();
  });
  // The waiter registers; background reservations are refused meanwhile.
  for (int i = 0; i < 1000 && f.fetcher->usage().waiters == 0; ++i)
    std::this_thread::sleep_for(1ms);
  // The loop above gives up after 1000 sleeps of 1 ms, so a waiter that never registers fails here
  // and does not hang the test.
  EXPECT_EQ(f.fetcher->usage().waiters, 1u);
  EXPECT_FALSE(granted.load());
  // Resetting the optional destroys the permit, which frees the slot and wakes the waiter. The
  // join has to come before the counters are read, since the granted permit dies with the result
  // on the waiter's thread.
  held.reset();
  waiter.join();
  EXPECT_TRUE(granted.load());
  EXPECT_EQ(f.fetcher->usage().waiters, 0u);
  EXPECT_EQ(f.fetcher->usage().reserved, 0u);  // the granted permit was dropped with the result
  EXPECT_EQ(f.outboard->charged(), f.fetcher->own_charge());
}

TEST(ObjectFetcher, ForegroundWaitEndsAtItsDeadlineAtAnExpiredGrantAndAtClose) {
  enum Case { deadline, grant_expired, closed };
  for (Case k : {deadline, grant_expired, closed}) {
    SCOPED_TRACE(k);
    Fetching f(1);
    // Held until the end of the iteration, so no wait below can end by getting a permit.
    auto held = std::move(*f.fetcher->try_reserve_background(10));  // the one slot
    // One millisecond after the Unix epoch is long past. The wait has to look at the grants in the
    // sources it was given, as its own deadline is still 10 s away.
    if (k == grant_expired) f.sources[0].candidates[0].read_grant.expires_at_unix_ms = 1;
    std::thread closer;
    if (k == closed) {
      closer = std::thread([&] {
        // Gives the wait time to start, so that the close normally meets a parked waiter.
        std::this_thread::sleep_for(30ms);
        f.fetcher->close();
      });
    }
    // Only the deadline case gets a short limit, 50 ms. The other two get 10 s, so an end well
    // before that must come from the grant or the close.
    const auto until = f.c.engine->clock().steady_now() + (k == deadline ? 50ms : 10s);
    auto r = f.foreground(until);
    // Joined before any assertion: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the process.
    if (closer.joinable()) closer.join();
    ASSERT_FALSE(r);
    const char* want = k == deadline        ? "DFS fetch admission context expired"
                       : k == grant_expired ? "DFS queued fetch grant expired"
                                            : "DFS fetcher stopped";
    EXPECT_EQ(r.error().message(), want);
  }
}

// A foreground waiter wakes on the release it waits for, and a prefetch's
// cancellation on the close: each is parked on a one-thread context that
// then runs only the handlers that are ready, so a waiter that looks again
// after a slice of time is still parked.
TEST(ObjectFetcher, WaitersWakeOnTheirEventNotOnASlice) {
  enum Case { release, close };
  for (Case k : {release, close}) {
    SCOPED_TRACE(k);
    Fetching f(1);
    auto held = std::move(*f.fetcher->try_reserve_background(10));  // the one slot
    asio::io_context io(1);
    // Polling runs the handlers that are ready and returns without blocking. The restart clears
    // the stopped state that a poll leaves when it runs out of work; without it the next poll
    // would return at once.
    auto run_ready = [&io] {
      io.restart();
      io.poll();
    };
    bool done = false;
    if (k == release) {
      // A deadline one hour away cannot end this wait, which leaves the release as the only event
      // that can.
      asio::co_spawn(
          io,
          f.fetcher->reserve_foreground_async(1000, f.c.engine->clock().steady_now() + 1h,
                                              *f.c.engine, f.snapshot, f.sources, f.b),
          [&](std::exception_ptr e, rd::Result<std::optional<of::FetchTaskPermit>> r) {
            // An exception, an error and an empty optional all leave the flag false; only a
            // granted permit counts as the wake-up.
            done = !e && r && r->has_value();
          });
    } else {
      // The check given to the control always succeeds, so only the fetcher's cancellation can
      // stop it.
      auto control = std::make_shared<of::PrefetchControl>(f.fetcher->cancellation(),
                                                           [] { return rd::Status{}; });
      // The completion handler keeps a pointer to the control, which holds it alive while the
      // coroutine is parked; the local pointer is gone by the time the fetcher is closed.
      asio::co_spawn(io, control->cancelled(),
                     [&done, control](std::exception_ptr e) { done = !e; });
    }
    // Spawning only queues the coroutine. This poll starts it and runs it up to the point where it
    // parks.
    run_ready();
    ASSERT_FALSE(done) << "ended before its event";
    if (k == release) {
      held.reset();
    } else {
      f.fetcher->close();
    }
    // No time is given between the event and this poll, so a waiter sleeping on a timer would not
    // be ready and the flag would stay false.
    run_ready();
    EXPECT_TRUE(done) << "still parked after its event";
    io.stop();
  }
}

asio::awaitable<of::FetchResult> long_failure() {
  co_return std::unexpected(rd::unavailable(std::string(2000, 'x')));
}
// The co_return after the throw is never reached, but it makes this function a coroutine, so the
// exception arises inside the task and not at the call that builds the awaitable.
asio::awaitable<of::FetchResult> crash() {
  throw std::runtime_error("boom");
  co_return std::nullopt;
}
asio::awaitable<of::FetchResult> bytes() { co_return std::vector<std::uint8_t>{1, 2, 3}; }
asio::awaitable<rd::Status> failing_prefetch() {
  co_return std::unexpected(rd::unavailable("peer gone"));
}

TEST(ObjectFetcher, TasksReturnTheirWorkAndReleaseTheirPermits) {
  Fetching f(2);
  // Runs one piece of work under a permit of 64 and blocks until its result is there. The double
  // star unwraps both the result and the optional, so a slot has to be free at each call.
  auto spawn = [&](asio::awaitable<of::FetchResult> work) {
    auto permit = std::move(**f.fetcher->try_reserve_background(64));
    return f.fetcher->spawn_foreground(std::move(permit), std::move(work)).get();
  };
  auto ok = spawn(bytes());
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, (std::vector<std::uint8_t>{1, 2, 3}));
  auto cut = spawn(long_failure());
  ASSERT_FALSE(cut);
  // The 2000 characters of the failure are cut to the first 512, while the error code passes
  // through unchanged.
  EXPECT_EQ(cut.error().message(), std::string(512, 'x'));
  EXPECT_EQ(cut.error().code(), qel_error::code::NODE_TRANSFER_UNAVAILABLE);
  auto crashed = spawn(crash());
  ASSERT_FALSE(crashed);
  // An exception in the work does not reach the caller; it arrives as the same error that a
  // stopped fetcher gives.
  EXPECT_EQ(crashed.error().message(), "DFS fetcher stopped");
  // Value, error and exception must all give the permit back. With a limit of 2, two lost permits
  // would already have left the third call without a slot.
  EXPECT_EQ(f.fetcher->usage().reserved, 0u);

  // A background failure is counted; shutdown waits for the tracked tasks.
  auto permit = std::move(**f.fetcher->try_reserve_background(64));
  ASSERT_TRUE(f.fetcher->spawn_background(std::move(permit), failing_prefetch()));
  // The counters below are read only after the shutdown has completed, because the background task
  // may still be running until then.
  auto down = qel::node::bridge::block_on<void>(f.rt.handle(), f.fetcher->shutdown());
  EXPECT_TRUE(down);
  EXPECT_EQ(f.events->count("failed"), 1u);
  EXPECT_EQ(f.outboard->charged(), f.fetcher->own_charge());
  // Closed: everything is refused, and every control reports the stop.
  EXPECT_FALSE(*f.fetcher->try_reserve_background(64));
  // This control is made after the close and still sees it, as it shares the fetcher's
  // cancellation state.
  of::PrefetchControl control(f.fetcher->cancellation(), [] { return rd::Status{}; });
  EXPECT_EQ(control.check().error().message(), "DFS fetcher stopped");
  // The control is taken by value so that the coroutine's own frame owns it while it waits.
  auto wait = [](of::PrefetchControl c) -> asio::awaitable<rd::Status> {
    auto stop = c.cancelled();
    co_await std::move(stop);
    co_return rd::Status{};
  };
  // The wait starts after the cancellation has happened, so it must complete on an event already
  // past and not wait for a new one.
  EXPECT_TRUE(qel::node::bridge::block_on<void>(f.rt.handle(), wait(control)));
}

// A scheduled background fetch goes on only while its cached grant is the
// one cached and the read that scheduled it still holds.
TEST(CachedFetch, StopsOnceItsCachedGrantOrAuthorityChanges) {
  namespace pf = qel::node::read::engine::prefetch;
  enum Case { ok, view_gone, authority_changed, expired, no_version, generation, evicted, changed };
  for (Case k :
       {ok, view_gone, authority_changed, expired, no_version, generation, evicted, changed}) {
    SCOPED_TRACE(k);
    Fetching f(1);
    const auto& engine = *f.c.engine;
    // Filled in below so that it passes the check as it stands; each case then spoils one thing,
    // and the expected message names it.
    pf::CachedFetchContext ctx;
    {
      // The generation is read under the cache's mutex. The block ends the lock before the switch,
      // where one case takes the same mutex again.
      std::lock_guard lock(engine.source_cache().mu);
      ctx.source_generation = engine.source_cache().cache.generation();
    }
    ctx.scope = f.b;
    ctx.sources = f.sources[0];
    ctx.grant_expiry = engine.clock().steady_now() + 30s;
    ctx.authority = f.snapshot;
    const char* want = nullptr;
    switch (k) {
      case ok:
        break;
      case view_gone:
        // The other cases leave this callback unset, and the ok case shows that an unset one does
        // not stop the fetch. Its error is passed on word for word.
        ctx.read_view_check = [] { return rd::Status(std::unexpected(rd::denied("view gone"))); };
        want = "view gone";
        break;
      case authority_changed:
        (void)f.c.authority->refresh(kEpoch + 1, engine.clock().steady_now() + 60s);
        // The context still holds the snapshot taken when the fixture was built, before the
        // refresh to the next epoch.
        want = "DFS read authority has stopped";
        break;
      case expired:
        // No sleep is needed: when the check runs, the clock is at or past this instant, and an
        // expiry equal to now already counts as over.
        ctx.grant_expiry = engine.clock().steady_now();
        want = "DFS prefetch grant expired";
        break;
      case no_version:
        ctx.scope.file_version_id.reset();
        want = "DFS prefetch requires a fixed version";
        break;
      case generation:
        // Moves the cache to a generation other than the one recorded in the context above.
        engine.invalidate_native_batch_authority(f.b);
        want = "DFS prefetch source generation changed";
        break;
      case evicted: {
        std::lock_guard lock(engine.source_cache().mu);
        // Empties the cache directly, and the refusal expected is about the missing entry and not
        // about the generation.
        engine.source_cache().cache.drop_all();
        want = "DFS prefetch grant is no longer cached";
        break;
      }
      case changed:
        // Only the context's copy is changed. The cache keeps the original grant, and the check
        // has to notice that the two differ.
        ctx.sources.candidates[0].copy_id = "copy-other";
        want = "DFS prefetch cached grant changed";
        break;
    }
    auto r = pf::check_cached_fetch(engine, ctx);
    if (!want) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
  }
}

}  // namespace
}  // namespace object_fetch_test
