// The committer's admission rules, grouping and latch, with a fake group
// writer so that the interleavings are forced rather than hoped for.
#include "src/node/chunk/catalog_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace qel::node::chunk::catalog_commit {
namespace {

using namespace std::chrono_literals;

// Only the chunk id is filled in, because the fake writers look at nothing but how many records
// they get.
LocalChunkRecord rec(const std::string& id) {
  LocalChunkRecord r;
  r.chunk.id = qel::dfs::ChunkId(id);
  return r;
}

// The fake writer stands in for the log: each call is one group, which gets the next revision and
// leaves its size in group_sizes. A returned revision therefore tells which group carried a
// record. Both lambdas capture this, so a Fixture must stay where it was built.
struct Fixture {
  std::shared_ptr<qel::clock::ManualClock> clock = std::make_shared<qel::clock::ManualClock>();
  std::shared_ptr<CatalogCommitter> c = CatalogCommitter::create(clock);
  std::atomic<std::uint64_t> revision{0};
  std::vector<std::size_t> group_sizes;
  std::mutex mu;
  CatalogCommitter::GroupWriter writer = [this](std::vector<LocalChunkRecord>& r, bool) {
    std::lock_guard lock(mu);
    group_sizes.push_back(r.size());
    return qel_error::Result<std::uint64_t>(++revision);
  };
  CatalogCommitter::CurrentRevision current = [this] {
    return qel_error::Result<std::uint64_t>(revision.load());
  };
};

// Whether `f` is still blocked after a while.
template <class F>
bool still_blocked(std::future<F>& f) {
  return f.wait_for(150ms) == std::future_status::timeout;
}

TEST(CatalogCommitter, OneGroupCarriesEveryPlaceThatHandedInRecords) {
  Fixture fx;
  std::promise<void> release_first;
  auto gate = release_first.get_future().share();
  std::atomic<int> calls{0};
  CatalogCommitter::GroupWriter slow = [&](std::vector<LocalChunkRecord>& r, bool ex) {
    // The post-increment lets the first call alone see 0, so only the first group waits at the
    // gate and later ones go straight through.
    if (calls++ == 0) gate.wait();
    return fx.writer(r, ex);
  };
  auto run = [&](std::string id) {
    auto a = fx.c->admit({id}, 1000);
    EXPECT_TRUE(a);
    auto r = fx.c->commit(*a, {rec(id)}, slow, fx.current);
    a->mark_confirmed();
    return r ? *r : 0;
  };
  // The spin below waits until a's group is inside the writer. Without it b, c or d could join
  // that group and the sizes would no longer be 1 and 3.
  auto first = std::async(std::launch::async, run, "a");
  while (calls.load() == 0) std::this_thread::sleep_for(1ms);
  std::vector<std::future<std::uint64_t>> rest;
  for (const char* id : {"b", "c", "d"}) rest.push_back(std::async(std::launch::async, run, id));
  // All three hand in while the first group is written.
  EXPECT_TRUE(fx.c->wait_handed_in(3, 60s));
  // Opened only after three handed in, so they must share the next group: a gets revision 1, and
  // b, c and d all get 2.
  release_first.set_value();
  EXPECT_EQ(first.get(), 1u);
  for (auto& f : rest) EXPECT_EQ(f.get(), 2u);
  EXPECT_EQ(fx.group_sizes, (std::vector<std::size_t>{1, 3}));
  const auto stats = fx.c->stats();
  EXPECT_EQ(stats.groups, 2u);
  EXPECT_EQ(stats.max_group, 3u);
  // With every admission gone no request is counted and only the base reservation is left.
  EXPECT_EQ(stats.requests, 0u);
  EXPECT_EQ(stats.reserved_bytes, kBaseReservation);
}

TEST(CatalogCommitter, AdmissionWaitsForBoundSameChunkAndExclusive) {
  Fixture fx;
  ASSERT_TRUE(fx.c->set_queue_bound(1));
  // The bound runs from 1 to 256: 0 and 257 are refused here, and 256 is accepted further down.
  EXPECT_FALSE(fx.c->set_queue_bound(0));
  EXPECT_FALSE(fx.c->set_queue_bound(257));
  {
    auto a = fx.c->admit({"x"}, 100);
    ASSERT_TRUE(a);
    ASSERT_TRUE(fx.c->commit(*a, {rec("x")}, fx.writer, fx.current));
    a->mark_confirmed();
    auto second =
        std::async(std::launch::async, [&] { return fx.c->admit({"y"}, 100).has_value(); });
    EXPECT_TRUE(still_blocked(second));  // committed, but the place is still held
    // Moving the admission into an optional lets the test end it at a chosen point instead of at
    // the end of the scope.
    std::optional<Admission> drop(std::move(*a));
    drop.reset();
    EXPECT_TRUE(second.get());
  }
  ASSERT_TRUE(fx.c->set_queue_bound(256));
  {
    // The wide bound rules out a full queue, so the wait comes from the shared id. One id in
    // common is enough, even though "other" is not asked for again.
    auto a = fx.c->admit({"same", "other"}, 100);
    auto twin =
        std::async(std::launch::async, [&] { return fx.c->admit({"same"}, 100).has_value(); });
    EXPECT_TRUE(still_blocked(twin));
    std::optional<Admission> drop(std::move(*a));
    drop.reset();
    EXPECT_TRUE(twin.get());
  }
  {
    // Exactly kPlaceLimit bytes still get a shared place; one byte more makes the admission
    // exclusive.
    auto place = fx.c->admit({}, kPlaceLimit);
    ASSERT_TRUE(place);
    EXPECT_FALSE(place->exclusive());
    auto exclusive = std::async(std::launch::async, [&] {
      // The admission ends when this lambda returns, which is what lets the later request for "z"
      // through.
      auto e = fx.c->admit({}, kPlaceLimit + 1);
      return e && e->exclusive();
    });
    // Gives the exclusive request time to start waiting; if "z" came first it could be let in
    // beside the open place.
    std::this_thread::sleep_for(50ms);
    // A waiting exclusive admission holds back new places.
    auto later = std::async(std::launch::async, [&] { return fx.c->admit({"z"}, 10).has_value(); });
    EXPECT_TRUE(still_blocked(exclusive));
    EXPECT_TRUE(still_blocked(later));
    std::optional<Admission> drop(std::move(*place));
    drop.reset();
    EXPECT_TRUE(exclusive.get());
    EXPECT_TRUE(later.get());
  }
}

TEST(CatalogCommitter, StopDeadlineEndsWaitsAndShutdownDrains) {
  Fixture fx;
  ASSERT_TRUE(fx.c->set_queue_bound(1));
  auto held = fx.c->admit({"x"}, 100);
  ASSERT_TRUE(held);
  // The deadline is read from the manual clock, so the real 150 ms spent in still_blocked do not
  // bring it nearer. Advancing by 11 s passes the 10 s mark.
  fx.c->note_stop(fx.clock->steady_now() + 10s);
  auto waiting = std::async(std::launch::async, [&] { return fx.c->admit({"y"}, 100); });
  EXPECT_TRUE(still_blocked(waiting));  // not before the deadline
  fx.clock->advance(11s);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "catalog admission stop deadline expired");
  EXPECT_EQ(r.error().code(), qel_error::code::IO_TIMEOUT);

  // Shutdown waits for the place still held from before the stop, and refuses new admissions once
  // it is done.
  auto shut = std::async(std::launch::async, [&] { return fx.c->shutdown(); });
  EXPECT_TRUE(still_blocked(shut));
  std::optional<Admission> drop(std::move(*held));
  drop.reset();
  EXPECT_TRUE(shut.get());
  EXPECT_EQ(fx.c->admit({"z"}, 1).error().message(), "catalog admission is closed");
}

TEST(CatalogCommitter, PlacedFilesWithoutCommitLatchTheStore) {
  Fixture fx;
  {
    auto a = fx.c->admit({"x"}, 100);
    // Marked installed but never confirmed, so its end latches the committer: an unrelated chunk
    // is refused and shutdown returns the same error.
    a->mark_installed();
  }
  const char* msg = "installed chunk namespace did not complete its durability barriers";
  auto next = fx.c->admit({"y"}, 100);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), msg);
  EXPECT_EQ(fx.c->shutdown().error().message(), msg);

  // A failing group fails its members; the store's writer latches it.
  Fixture fy;
  CatalogCommitter::GroupWriter failing = [&](std::vector<LocalChunkRecord>&, bool) {
    return qel_error::Result<std::uint64_t>(
        std::unexpected(fy.c->fail(qel_error::Error::coded(qel_error::code::IO_OTHER, "disk"))));
  };
  auto a = fy.c->admit({"x"}, 100);
  auto r = fy.c->commit(*a, {rec("x")}, failing, fy.current);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk");
  // This writer would succeed, so the repeated "disk" error comes from the latch and not from the
  // write.
  EXPECT_EQ(fy.c->commit(*a, {rec("x")}, fy.writer, fy.current).error().message(), "disk");
}

}  // namespace
}  // namespace qel::node::chunk::catalog_commit
