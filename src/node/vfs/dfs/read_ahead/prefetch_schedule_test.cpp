// Scheduling background fetches of the look-ahead objects of a sequential
// read into the peer cache: which objects are fetched and how each refusal
// is counted, and when a scheduled fetch's view of the handle has ended.
#include "src/node/vfs/dfs/read_ahead/prefetch_schedule.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <future>
#include <latch>
#include <memory>
#include <thread>

#include "lib/clock/clock.h"
#include "src/node/read/object_fetch/object_fetch.h"
#include "src/node/runtime/runtime.h"
#include "src/runtime/executor/executor_asio.h"
#include "tests/dfs_read_engine/peer_cache_fixture.h"

namespace prefetch_schedule_test {
namespace {

using namespace qel::node::read::testing;
namespace ckt = qel::node::chunk::testing;
namespace nrt = qel::node::runtime;
namespace ps = qel::node::vfs::dfs::prefetch_schedule;
namespace handles = qel::node::vfs::dfs::handles;
using namespace std::chrono_literals;

using Events = FetchEvents;

// A reading node with a peer cache and its fetcher (attached on the
// runtime), a peer holding three chunks, and their sources cached.
struct Scheduling {
  // The engine is replaced twice here: first by one that reports to `events`, then by one that has
  // the peer cache attached. The attach runs on the runtime and the constructor waits for its
  // result, so a case starts with the finished engine.
  Scheduling() : cache(std::make_shared<TestPeerCache>()) {
    nrt::Options o;
    o.workers = 2;
    rt.emplace(std::move(*nrt::Runtime::create(o)));
    c.transport->object_sink = true;
    peer = c.peer("node-a");
    for (int i = 0; i < 3; ++i) {
      chunks.push_back(ckt::blake3_chunk(64 * 1024, static_cast<std::uint8_t>(70 + i)));
      c.spread(chunks.back(), {peer});
      ids.push_back(chunks.back().object.id.str());
    }
    auto engine = std::move(*c.engine).with_work_metrics(events, nullptr);
    std::promise<rd::DfsReadEngine> attached;
    EXPECT_TRUE(rt->handle().spawn_blocking(
        [&] { attached.set_value(std::move(engine).with_peer_cache(cache)); }));
    c.engine.emplace(attached.get_future().get());
    // A read of the first chunk looking ahead at the other two.
    read = batch({{ids[0], 0, 100, 0}});
    // Order matters here: a depth of one takes `ids[1]` and leaves `ids[2]`, which the table
    // relies on.
    read.lookahead = {ids[1], ids[2]};
  }
  ~Scheduling() {
    // The engine, and with it its hold on the cache and fetcher, goes before the runtime that the
    // fetcher was attached on is shut down.
    c.engine.reset();
    rt->shutdown();
  }
  // Schedules with the runtime's two workers held, so that no scheduled
  // fetch runs (and takes the source cache's lock) before scheduling ends.
  // The latches are shared with the workers: a worker may still be inside
  // `wait` when this returns.
  void schedule(std::uint64_t count, std::function<qel_error::Status()> check) {
    // The count of two must match `o.workers`. With more workers a free one could run a fetch
    // early, and with fewer `parked->wait()` would never return, because a worker blocked in
    // `release->wait()` cannot take the second task.
    auto parked = std::make_shared<std::latch>(2);
    auto release = std::make_shared<std::latch>(1);
    const auto ex = qel::runtime::unwrap(rt->handle().executor());
    for (int i = 0; i < 2; ++i) {
      asio::post(ex, [parked, release] {
        parked->count_down();
        release->wait();
      });
    }
    parked->wait();
    ps::schedule(*c.engine, read, count, std::move(check));
    release->count_down();
  }
  // Looks up all three objects as plain reads, so the sources of the two look-ahead objects are
  // known before scheduling. A failed assertion leaves only this helper, not the test that called
  // it.
  void cache_sources() {
    auto all = batch({{ids[0], 0, 100, 0}, {ids[1], 0, 100, 0}, {ids[2], 0, 100, 0}});
    ASSERT_TRUE(c.engine->sources_for_attempt(all, true, c.engine->default_deadline()));
  }
  // Waits until no fill flight runs.
  bool settled() {
    // Polls 500 times at 10 ms, so it gives up after about 5 seconds and returns false. `ids[0]`
    // is not polled because it is never a look-ahead object.
    for (int i = 0; i < 500; ++i) {
      if (!cache->flight_running(ids[1]) && !cache->flight_running(ids[2])) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  Cluster c;
  std::optional<nrt::Runtime> rt;
  std::shared_ptr<TestPeerCache> cache;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<Node> peer;
  std::deque<ck::staged::StagedChunk> chunks;
  std::vector<std::string> ids;
  rd::ReadBatch read;
  // Starts as a success without a leader, so cases that never take a flight have nothing to finish
  // after scheduling.
  rd::Result<std::optional<std::unique_ptr<pc::OwnedFillLeader>>> held =
      std::optional<std::unique_ptr<pc::OwnedFillLeader>>{};
};

qel_error::Status fine() { return {}; }

TEST(PrefetchSchedule, FetchesCachedLookaheadObjectsAndCountsEveryRefusal) {
  using Events_ = std::vector<std::string>;
  struct Case {
    const char* name;
    std::uint64_t count;
    std::function<void(Scheduling&)> setup;
    // The exact sequence of events, compared in order; an empty list means that scheduling
    // reported nothing at all.
    Events_ want;
    std::vector<bool> filled;  // of ids[1], ids[2]
    std::function<qel_error::Status()> check = fine;
  };
  const Case cases[] = {
      {"both objects",
       2,
       [](Scheduling& s) { s.cache_sources(); },
       {"scheduled", "scheduled"},
       {true, true}},
      {"depth of one", 1, [](Scheduling& s) { s.cache_sources(); }, {"scheduled"}, {true, false}},
      {"depth of zero", 0, [](Scheduling& s) { s.cache_sources(); }, {}, {false, false}},
      {"sources never looked up",
       2,
       [](Scheduling&) {},
       {"skip_grant", "skip_grant"},
       {false, false}},
      {"first already in the cache",
       2,
       [](Scheduling& s) {
         s.cache_sources();
         // An object the cache already holds is expected to pass without an event: the single
         // "scheduled" belongs to `ids[2]`, and `ids[1]` counts as filled because it was put there
         // by hand.
         s.cache->hold(s.chunks[1]);
       },
       {"scheduled"},
       {true, true}},
      {"a fill of the first already running",
       2,
       [](Scheduling& s) {
         s.cache_sources();
         // Holding the leader keeps the flight of `ids[1]` occupied through scheduling, so that
         // object is refused as busy while `ids[2]` still goes ahead.
         s.held = s.cache->try_fill_flight(s.chunks[1].object);
       },
       {"skip_busy", "scheduled"},
       {false, true}},
      {"transport cannot stream objects",
       2,
       [](Scheduling& s) {
         s.cache_sources();
         // One event is expected for two objects: this refusal ends the scheduling and is not
         // counted again for the second object.
         s.c.transport->object_sink = false;
       },
       {"skip_busy"},
       {false, false}},
      {"view of the handle ended",
       2,
       [](Scheduling& s) { s.cache_sources(); },
       {"failed", "failed"},
       {false, false},
       [] {
         // Both objects are expected to report "failed" and neither "scheduled", so a refused view
         // is counted per object and nothing reaches the cache.
         return qel_error::Status(std::unexpected(
             qel_error::Error::coded(qel_error::code::NODE_VFS_UNAVAILABLE, "gone")));
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Scheduling s;
    k.setup(s);
    s.schedule(k.count, k.check);
    // Must come before `settled()`: a leader still held would keep the flight of `ids[1]` running
    // until the polling gave up. `NoResult` ends the flight without storing the object.
    if (s.held && *s.held) (**s.held)->finish(pc::FillOutcome::NoResult);
    ASSERT_TRUE(s.settled());
    EXPECT_EQ(s.events->all(), k.want);
    EXPECT_EQ(s.cache->holds(s.ids[1]), k.filled[0]);
    EXPECT_EQ(s.cache->holds(s.ids[2]), k.filled[1]);
  }
}

TEST(PrefetchSchedule, ViewEndsWithTheHandleItsDeadlineOrAScopeChange) {
  qel::clock::ManualClock clock;
  auto handle = std::make_shared<handles::DfsHandle>(handles::DfsFileHandle{});
  // Copies the handle's counters as they stand now, so a later increment on the handle no longer
  // matches the view. The "handle released" case also needs the view not to keep the handle alive.
  const auto scope = [&] {
    ps::ViewScope v;
    v.handle = handle;
    v.denial_serial = handle->state.native_invalidations;
    v.native_generation = handle->state.native_generation;
    v.stream_generation = handle->state.prefetch.generation;
    v.deadline = clock.steady_now() + 5s;
    return v;
  };
  struct Case {
    const char* name;
    std::function<void(ps::ViewScope&)> change;
    const char* want;  // nullptr: the view holds
  };
  const Case cases[] = {
      {"unchanged", [](auto&) {}, nullptr},
      {"denial serial", [&](auto&) { ++handle->state.native_invalidations; },
       "DFS prefetch handle scope changed"},
      {"native generation", [&](auto&) { ++handle->state.native_generation; },
       "DFS prefetch handle scope changed"},
      {"stream restarted", [&](auto&) { ++handle->state.prefetch.generation; },
       "DFS prefetch handle scope changed"},
      {"deadline reached", [&](auto&) { clock.advance(5s); }, "DFS prefetch handle view retired"},
      {"handle closed", [&](auto&) { handle->closed = true; }, "DFS prefetch handle view retired"},
      {"handle released", [&](auto&) { handle.reset(); }, "DFS prefetch handle closed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The cases change or drop the handle, so each gets a new one. The lambdas capture the
    // variable by reference and therefore act on this handle. The clock is shared, but each
    // deadline is set 5 s from its current time, and advancing by exactly 5 s already counts as
    // ended.
    handle = std::make_shared<handles::DfsHandle>(handles::DfsFileHandle{});
    auto v = scope();
    k.change(v);
    auto r = ps::check_view(v, clock);
    if (k.want == nullptr) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), k.want);
    }
  }
}

}  // namespace
}  // namespace prefetch_schedule_test
