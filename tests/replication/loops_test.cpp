// The reaper loop on an injected clock (ticks, the release-wanted wake and
// the shortened wait after a productive pass), the external collection
// pages, and write-lease renewal due times.
#include "src/node/fault/loops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "lib/metrics/metrics.h"
#include "src/node/fault/lease_keeper.h"
#include "src/node/fault/suspect.h"
#include "src/node/gc/collect.h"
#include "src/node/gc/release_metrics.h"
#include "src/node/runtime/runtime.h"
#include "src/runtime/executor/executor_asio.h"
#include "tests/dfs_backend/fake_meta.h"
#include "tests/replication/test_peers.h"

namespace {

using namespace qel::replication_testing;
using namespace std::chrono_literals;
namespace gc = qel::node::gc;
namespace code = qel_error::code;

// Counts the collector's calls; a listed generation can be scripted.
class CountingControl : public gc::GcControl {
 public:
  qel_error::Status retain(const std::string&, const std::string&,
                           const std::optional<std::string>&) override {
    return {};
  }
  qel_error::Status retain_fenced(const std::string&, const std::string&,
                                  const std::optional<std::string>&) override {
    return {};
  }
  // The reaper test runs the collector on runtime threads while the test thread polls the
  // counters, so the update is made under the mutex. One call may carry many ids: 256 dropped pins
  // flushed together raise released by 256 but release_calls by 1.
  qel_error::Status release(const std::vector<std::string>& ids) override {
    std::lock_guard lock(mu);
    released += ids.size();
    ++release_calls;
    return {};
  }
  // Forwards to collect_batch so that both entry points feed the same counters and consume the
  // same script; the lock is taken there, and taking it here as well would deadlock on the
  // non-recursive mutex.
  qel_error::Result<gc::CollectReply> collect(
      std::uint64_t completed, std::vector<qel::dfs::ChunkObject> inventory) override {
    return collect_batch(completed, std::move(inventory));
  }
  // Answers with a copy of reply, so the additions made for one call do not stay in the template
  // that later calls start from.
  qel_error::Result<gc::CollectReply> collect_batch(
      std::uint64_t completed, std::vector<qel::dfs::ChunkObject> page) override {
    std::lock_guard lock(mu);
    ++collects;
    pages.push_back(page.size());
    gc::CollectReply r = reply;
    // The node counts as waiting until it reports the generation as completed. With generation 4,
    // a call with completed 0 gets "w" in the list, and a call with completed 4 gets the list as
    // the template has it.
    if (completed < r.state.generation) r.state.waiting_nodes = {"w"};
    // Each call uses up one scripted flag from the front. Once the script is empty the flag set in
    // reply applies, so a test has to script as many entries as it expects calls to depend on.
    if (!listing_script.empty()) {
      r.list_external_inventory = listing_script.front();
      listing_script.erase(listing_script.begin());
    }
    return r;
  }
  // Takes a pointer to an int member so that one locked reader serves both collects and
  // release_calls. The size_t field released does not fit this signature.
  int count(int CountingControl::*field) {
    std::lock_guard lock(mu);
    return this->*field;
  }
  std::mutex mu;
  int collects = 0, release_calls = 0;
  std::size_t released = 0;
  std::vector<std::size_t> pages;
  std::vector<bool> listing_script;
  gc::CollectReply reply;
};

// Polls about 500 times with 10 ms of real sleep, so roughly 5 seconds, and checks once more after
// the last sleep. Real time is needed even with a manual clock, because the loops under test run
// on other threads and need a moment to react after the clock moves.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(Reaper, TicksWakesAndAShorterWaitAfterAProductivePass) {
  TempDir dir;
  auto store = *LocalChunkStore::open(dir.path() + "/w", "w");
  qel::dfs::ReplicaTarget target;
  target.node_id = "w";
  target.node_epoch = kNodeEpoch;
  target.device = *store->device_descriptor();
  // The chunk is persisted before the loop starts, so that a later collection has a real record to
  // remove and its disappearance can be observed in the store.
  const auto doomed = chunk_of(700, 5);
  ASSERT_TRUE(store->persist(doomed, target, 1, 1));

  auto control = std::make_shared<CountingControl>();
  auto refs = gc::GcReferences::build(control);
  auto collector = std::make_shared<gc::Collector>("w", refs, nullptr, gc::LocalTarget{store});
  // Time moves on this clock when the test calls advance, which makes the number of due ticks
  // exact however slowly the worker threads run.
  auto clock = std::make_shared<qel::clock::ManualClock>();
  qel::node::runtime::Options o;
  o.workers = 2;
  auto rt = std::move(*qel::node::runtime::Runtime::create(o));
  qel::runtime::ShutdownSender shutdown;
  std::promise<qel_error::Status> ended;
  // The completion handler moves the loop's final status into the promise, which lets the test
  // thread wait for the end of the coroutine with a time limit.
  asio::co_spawn(qel::runtime::unwrap(rt.handle().executor()),
                 qel::node::fault::reaper_loop(collector, shutdown.subscribe(), clock, {}),
                 [&](std::exception_ptr, qel_error::Status s) { ended.set_value(std::move(s)); });

  // The first tick is immediate; the next waits its 5 seconds.
  ASSERT_TRUE(eventually([&] { return control->count(&CountingControl::collects) == 1; }));
  // A real pause with the clock standing still: if the loop did not wait on the injected clock, a
  // second collect would have time to show up before the count is checked again.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(control->count(&CountingControl::collects), 1);

  // The 256th dropped pin wakes a flush-only pass between ticks.
  {
    // The inner scope is what drops the pins: all 256 are held until the closing brace and then
    // released together, with no clock movement in between.
    std::vector<std::shared_ptr<gc::GcPin>> pins;
    for (int i = 0; i < 256; ++i)
      pins.push_back(*refs->pin_mode("inode", std::nullopt, std::nullopt));
  }
  // One release call while collects stays at 1 shows that the wake flushed the dropped pins
  // without running a collection.
  ASSERT_TRUE(eventually([&] { return control->count(&CountingControl::release_calls) == 1; }));
  EXPECT_EQ(control->count(&CountingControl::collects), 1);

  // A tick whose pass collects: the next tick follows 1 second later.
  {
    // The loop is still running and may read reply at the same time, so both fields change under
    // one lock; otherwise a pass could see the new generation without its chunk id.
    std::lock_guard lock(control->mu);
    control->reply.state.generation = 1;
    control->reply.state.chunk_ids = {doomed.object.id};
  }
  // Five seconds make the next ordinary tick due. The count then goes from 1 to 3, so this single
  // productive pass calls the control twice, and the doomed chunk's record is gone from the store.
  clock->advance(5s);
  ASSERT_TRUE(eventually([&] { return !store->record(doomed.object.id.str()).has_value(); }));
  ASSERT_TRUE(eventually([&] { return control->count(&CountingControl::collects) == 3; }));
  std::this_thread::sleep_for(100ms);  // the pass ends and sets its next tick
  // One second would not reach an ordinary tick, which comes after 5 seconds, so a fourth collect
  // here can come from the shortened wait alone. The pause before it matters: the wait must
  // already be set when the clock moves.
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return control->count(&CountingControl::collects) == 4; }))
      << control->count(&CountingControl::collects);
  // The same generation is still offered, but it has been completed by now, so this pass makes one
  // call instead of two and the count rests at 4.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(control->count(&CountingControl::collects), 4);

  shutdown.set(true);
  // Taking the future after the shutdown is fine even if the loop has already ended, because the
  // promise keeps the value until it is read. The bounded wait turns a loop that ignores the flag
  // into a test failure instead of a hang.
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

// An external object listing without an end: each successful call yields one new object and the
// next continuation, "k1", "k2" and so on. It records what it was asked, so a test can tell a
// repeated page from a new one.
class PagedObjects : public gc::ExternalObjects {
 public:
  // Ids are appended without removing duplicates, so deleting the same object twice would show up
  // in the size of the list.
  qel_error::Status delete_objects(const std::vector<qel::dfs::ChunkId>& ids) override {
    deleted.insert(deleted.end(), ids.begin(), ids.end());
    return {};
  }
  qel_error::Result<Page> list_objects(const std::optional<std::string>& continuation,
                                       std::size_t max_count) override {
    EXPECT_EQ(max_count, 1000u);
    // Recorded before the failure check, so a listing that fails still leaves its continuation in
    // the list. A call without a continuation, meaning the start of the listing, is recorded as an
    // empty string.
    continuations.push_back(continuation.value_or(""));
    // Returns before listed is raised, so a failed call uses up no page and the retry gets the
    // object and continuation the failed call would have got.
    if (fail_listing) return qel_error::fail(code::IO_UNAVAILABLE, "bucket away");
    Page p;
    p.objects.push_back(chunk_of(10, static_cast<unsigned>(++listed)).object);
    p.continuation = "k" + std::to_string(listed);
    return p;
  }
  std::vector<qel::dfs::ChunkId> deleted;
  std::vector<std::string> continuations;
  int listed = 0;
  bool fail_listing = false;
};

// The flag in one reply decides whether the next call carries a listed page, also across passes.
// With up to 3 pages and replies true, false, false, the first pass sends 0 objects, is told to
// list, sends 1 and is told to stop; the second pass starts again with 0 and ends after that one
// call.
TEST(ExternalCollector, PagesPerPassFollowTheServersListingFlag) {
  struct Case {
    std::string name;
    std::uint32_t pages;
    std::vector<bool> script;         // list_external_inventory of each reply
    std::vector<std::size_t> first;   // page sizes of the first pass
    std::vector<std::size_t> second;  // and of the second
  };
  const std::vector<Case> cases = {
      {"one page per pass", 1, {true, true}, {0}, {1}},
      {"three pages, starting unlisted",
       3,
       {true, true, true, true, true, true},
       {0, 1, 1},
       {1, 1, 1}},
      {"the server stops the listing", 3, {true, false, false}, {0, 1}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto control = std::make_shared<CountingControl>();
    control->listing_script = c.script;
    auto objects = std::make_shared<PagedObjects>();
    gc::Collector collector("w", gc::GcReferences::build(control), nullptr,
                            gc::ExternalTarget{objects, c.pages});
    // The assertion tests that the pass succeeded, not how much it deleted; a successful pass that
    // deletes nothing still counts as true.
    ASSERT_TRUE(collector.collect_once());
    EXPECT_EQ(control->pages, c.first);
    // Cleared between the passes so that the second comparison covers the second pass alone, while
    // the collector keeps its listing state from the first.
    control->pages.clear();
    ASSERT_TRUE(collector.collect_once());
    EXPECT_EQ(control->pages, c.second);
  }
  // A failed listing keeps the continuation: the same page is listed again.
  auto control = std::make_shared<CountingControl>();
  // The first pass has no flag yet and lists nothing. The second lists from the start and receives
  // "k1", the third fails while asking for "k1", and the fourth asks for "k1" again, which gives
  // three recorded continuations for four passes.
  control->listing_script = {true, true, true};
  auto objects = std::make_shared<PagedObjects>();
  gc::Collector collector("w", gc::GcReferences::build(control), nullptr,
                          gc::ExternalTarget{objects, 1});
  ASSERT_TRUE(collector.collect_once());
  ASSERT_TRUE(collector.collect_once());
  objects->fail_listing = true;
  // The listing error is the result of the pass. It must not advance the continuation, or the
  // objects of the failed page would be skipped.
  EXPECT_FALSE(collector.collect_once());
  objects->fail_listing = false;
  ASSERT_TRUE(collector.collect_once());
  EXPECT_EQ(objects->continuations, (std::vector<std::string>{"", "k1", "k1"}));
  // A pending generation deletes its objects once.
  {
    std::lock_guard lock(control->mu);
    control->reply.state.generation = 4;
    control->reply.state.chunk_ids = {qel::dfs::ChunkId("c1"), qel::dfs::ChunkId("c2")};
  }
  // The value is the number of objects deleted. The control keeps offering generation 4 with the
  // same two ids, so the 0 of the second pass comes from the collector remembering the generation
  // it finished.
  EXPECT_EQ(*collector.collect_once(), 2u);
  EXPECT_EQ(*collector.collect_once(), 0u);
  EXPECT_EQ(objects->deleted.size(), 2u);
}

// Replaces the renewal call alone. A renewed lease is a copy with its epoch raised by 1 and its
// expiry moved 30 seconds past the old expiry, not past the current time, so expected values
// follow from the input lease.
class RenewingMeta : public qel::node::vfs::dfs::testing::FakeMeta {
 public:
  qel_error::Result<qel::dfs::WriteLease> renew_write_lease(
      const qel::dfs::WriteLease& current) override {
    // Counted before the failure check, so refused renewals count as well.
    ++renewals;
    if (fail) return qel_error::fail(code::META_DFS_CONFLICT, "lease lost");
    auto next = current;
    next.lease_epoch += 1;
    next.expires_at_unix_ms += 30000;
    return next;
  }
  int renewals = 0;
  bool fail = false;
};

TEST(LeaseKeeper, DueFiveSecondsBeforeExpiryAndRenewedInPlace) {
  namespace lk = qel::node::fault::lease_keeper;
  // The clock starts at 1,000,000 ms after the epoch, so the expiries below read directly as that
  // time plus what is left of the lease.
  const auto t = std::chrono::system_clock::time_point{} + 1000000ms;
  qel::clock::ManualClock clock(t);
  struct Case {
    std::uint64_t expires;
    bool due;
  };
  // The limit belongs to the due side: with 5000 ms left the lease is renewed, with 5001 ms left
  // it is not.
  for (const auto& c :
       std::vector<Case>{{1000000 + 4999, true}, {1000000 + 5000, true}, {1000000 + 5001, false}}) {
    SCOPED_TRACE(c.expires);
    qel::dfs::WriteLease lease;
    lease.expires_at_unix_ms = c.expires;
    EXPECT_EQ(lk::should_renew(lease, clock), c.due);
  }
  // A clock set before the epoch is treated as standing at 0, so an expiry of 5000 is due and 5001
  // is not. Counting from minus 10 seconds would leave 15 seconds on the first lease, and a
  // negative time converted to unsigned would become a huge one.
  qel::clock::ManualClock before_epoch(std::chrono::system_clock::time_point{} - 10s);
  qel::dfs::WriteLease lease;
  lease.expires_at_unix_ms = 5000;
  EXPECT_TRUE(lk::should_renew(lease, before_epoch));
  lease.expires_at_unix_ms = 5001;
  EXPECT_FALSE(lk::should_renew(lease, before_epoch));

  RenewingMeta meta;
  lease.expires_at_unix_ms = 1000000 + 60000;
  ASSERT_TRUE(lk::ensure_fresh(lease, meta, clock));
  EXPECT_EQ(meta.renewals, 0);
  // With 1 second left the lease is replaced in the caller's variable: 1,001,000 plus the 30,000
  // of the renewal gives 1,031,000. The lease with 60 seconds left caused no call at all.
  lease.expires_at_unix_ms = 1000000 + 1000;
  ASSERT_TRUE(lk::ensure_fresh(lease, meta, clock));
  EXPECT_EQ(meta.renewals, 1);
  EXPECT_EQ(lease.expires_at_unix_ms, 1000000u + 31000);
  meta.fail = true;
  const auto held = lease;
  // The expiry equals the current time, so the renewal is attempted and refused. The whole lease
  // is then compared with a copy, because a failed renewal must not leave it partly changed.
  lease.expires_at_unix_ms = 1000000;
  auto kept = lease;
  EXPECT_FALSE(lk::ensure_fresh(lease, meta, clock));
  EXPECT_EQ(lease, kept);
  (void)held;
}

}  // namespace

namespace {

namespace sus = qel::node::fault::suspect;

TEST(SuspectReview, GateAdmitsOneReviewAtATimeAndEachChunkOncePerMinute) {
  auto clock = std::make_shared<qel::clock::ManualClock>();
  sus::SuspectReviewGate gate(clock);
  {
    // The admission is held by the returned object, so the review lasts as long as first is in
    // scope. Leaving the block ends the review but does not erase the time at which c1 was
    // admitted.
    auto first = gate.admit("c1");
    ASSERT_TRUE(first);
    EXPECT_FALSE(gate.admit("c2"));  // one review at a time
  }
  clock->advance(30s);
  // A refused attempt does not restart the minute: c1 is admitted at 0 s, refused at 30 s and
  // admitted again at 60 s, which also shows that exactly 60 seconds are enough.
  EXPECT_FALSE(gate.admit("c1"));  // 30 s after its admission
  EXPECT_TRUE(gate.admit("c2"));
  clock->advance(30s);
  EXPECT_TRUE(gate.admit("c1"));
  // A full map of recent chunks refuses a new one until some age out.
  for (int i = 0; i < 4096; ++i) (void)gate.admit("x" + std::to_string(i));
  // The loop dropped each admission at once, so no review is running and the refusal comes from
  // the number of remembered chunks.
  EXPECT_FALSE(gate.admit("new"));
  // The clock stood still during the loop, so a single step of more than a minute ages out all the
  // remembered chunks together.
  clock->advance(61s);
  EXPECT_TRUE(gate.admit("new"));
}

TEST(SuspectReview, BatchesOfEightAndTheFirstErrorKept) {
  auto clock = std::make_shared<qel::clock::ManualClock>();
  sus::SuspectQueue queue(clock);
  for (int i = 0; i < 10; ++i) queue.report({"p1", "peer://p1", "c" + std::to_string(i), 1});
  int calls = 0;
  // Of the ten copies, c1 and c2 fail with different messages, c3 is found invalid and the others
  // are not confirmed, so one batch of eight contains all three outcomes.
  sus::ReviewCall review = [&](const sus::SuspectCopy& c) -> qel_error::Result<bool> {
    ++calls;
    if (c.chunk_id == "c1") return qel_error::fail(code::IO_UNAVAILABLE, "first");
    if (c.chunk_id == "c2") return qel_error::fail(code::IO_UNAVAILABLE, "second");
    return c.chunk_id == "c3";
  };
  auto first = sus::review_batch(queue, review);
  // Failed reviews count as reviewed and do not stop the batch. The error kept is that of c1,
  // since copies are taken in the order they were reported.
  EXPECT_EQ(first.reviewed, 8u);
  EXPECT_EQ(first.invalid, 1u);
  ASSERT_TRUE(first.first_error);
  EXPECT_EQ(first.first_error->message(), "first");
  auto second = sus::review_batch(queue, review);
  // Ten reports less the eight already taken leave c8 and c9. The copies whose review failed are
  // not put back into the queue, hence ten calls in total.
  EXPECT_EQ(second.reviewed, 2u);
  EXPECT_FALSE(second.first_error);
  EXPECT_EQ(calls, 10);
}

// The renewal service on an injected clock: the first pass at once, then
// one a second; a failed pass does not end it, ticks missed meanwhile
// follow back to back, and the shutdown flag ends it cleanly.
TEST(LeaseKeeper, TheServiceRenewsEverySecondAndOutlivesAFailedPass) {
  namespace lk = qel::node::fault::lease_keeper;
  auto clock = std::make_shared<qel::clock::ManualClock>();
  qel::node::runtime::Options o;
  o.workers = 2;
  auto rt = std::move(*qel::node::runtime::Runtime::create(o));
  std::atomic<int> passes{0};
  lk::LeaseKeeper::Pass pass = [&passes]() -> qel_error::Status {
    // The counter goes up before the failure is returned, so the failed second pass is visible to
    // the test as a count of 2.
    if (++passes == 2) return qel_error::fail(code::IO_UNAVAILABLE, "meta away");
    return {};
  };
  qel::runtime::ShutdownSender shutdown;
  std::promise<qel_error::Status> ended;
  asio::co_spawn(qel::runtime::unwrap(rt.handle().executor()),
                 lk::LeaseKeeper::run(pass, shutdown.subscribe(), clock),
                 [&](std::exception_ptr, qel_error::Status s) { ended.set_value(std::move(s)); });
  // The clock must not move before the first pass has run, or the ticks counted below would start
  // from an unknown point.
  ASSERT_TRUE(eventually([&] { return passes.load() == 1; }));
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return passes.load() == 2; }));
  // Three seconds in one step make three ticks due, so the count goes from 2 to 5. A loop that
  // dropped missed ticks would stop at 3.
  clock->advance(3s);
  ASSERT_TRUE(eventually([&] { return passes.load() == 5; })) << passes.load();
  shutdown.set(true);
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // A successful end shows that the error of the second pass was not kept as the result of the
  // service.
  EXPECT_TRUE(f.get());
}

// The review service: a batch of at most 8 at once, the rest at the next
// tick 5 seconds later, each outcome counted.
TEST(SuspectReview, TheServiceReviewsEightPerTickAndCountsTheOutcomes) {
  auto clock = std::make_shared<qel::clock::ManualClock>();
  auto queue = std::make_shared<sus::SuspectQueue>(clock);
  for (int i = 0; i < 10; ++i) queue->report({"p1", "peer://p1", "c" + std::to_string(i), 1});
  qel::node::runtime::Options o;
  o.workers = 2;
  auto rt = std::move(*qel::node::runtime::Runtime::create(o));
  std::mutex mu;
  std::vector<std::string> reviewed, events;
  sus::SuspectReviewer::Review review =
      [&](const sus::SuspectCopy& c) -> asio::awaitable<qel_error::Result<bool>> {
    {
      // The lock lives in its own block and is released before the coroutine returns its result.
      // The copy is noted before its outcome is known, so a full reviewed list does not yet mean
      // that all events have been reported.
      std::lock_guard lock(mu);
      reviewed.push_back(c.chunk_id);
    }
    if (c.chunk_id == "c1") co_return qel_error::fail(code::IO_UNAVAILABLE, "peer away");
    co_return c.chunk_id == "c3";
  };
  sus::SuspectReviewer::Event event = [&](std::string_view e) {
    std::lock_guard lock(mu);
    // The name arrives as a view and is stored as a string of its own, so it stays valid after the
    // callback returns.
    events.emplace_back(e);
  };
  auto count = [&](auto& v) {
    std::lock_guard lock(mu);
    return v.size();
  };
  qel::runtime::ShutdownSender shutdown;
  std::promise<qel_error::Status> ended;
  asio::co_spawn(qel::runtime::unwrap(rt.handle().executor()),
                 sus::SuspectReviewer::run(queue, review, event, shutdown.subscribe(), clock),
                 [&](std::exception_ptr, qel_error::Status s) { ended.set_value(std::move(s)); });
  ASSERT_TRUE(eventually([&] { return count(reviewed) == 8; }));
  clock->advance(5s);
  ASSERT_TRUE(eventually([&] { return count(reviewed) == 10; }));
  shutdown.set(true);
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  // The events are read after the service has ended, because the last outcome may be reported
  // after its chunk appears in reviewed. Of ten reviews, c3 is the invalid one and c1 fails with
  // an error, which leaves 8 not confirmed.
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count(events.begin(), events.end(), "suspect_copy_invalid"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "suspect_copy_not_confirmed"), 8);
}

}  // namespace

namespace {

TEST(GcMetrics, ReleaseAndScrubFamiliesReachTheRegistry) {
  qel_metrics::Registry registry;
  // The release metrics can be registered once per registry, and a second attempt is refused. The
  // scrub counter differs: asking for it again returns a usable counter.
  auto metrics = qel::node::gc::register_release_metrics(registry);
  ASSERT_TRUE(metrics);
  EXPECT_FALSE(qel::node::gc::register_release_metrics(registry));  // names are taken
  auto control = std::make_shared<CountingControl>();
  auto refs = gc::GcReferences::build(control, *metrics);
  { auto pin = *refs->pin("inode", std::nullopt); }
  auto scrub = qel::node::gc::scrub_counter(registry);
  ASSERT_TRUE(scrub);
  ASSERT_TRUE(qel::node::gc::scrub_counter(registry));  // shared, not refused
  (*scrub)("bytes_verified", 4096);
  // Dropping a pin queues its release without sending it, so the pending gauge shows 1 until flush
  // is called. Encoding gives a snapshot, which is why the text has to be produced again after the
  // flush.
  auto text = qel_metrics::encode_text(registry);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("qel_dfs_gc_release_pending 1"), std::string::npos) << *text;
  ASSERT_TRUE(refs->flush());
  text = qel_metrics::encode_text(registry);
  EXPECT_NE(text->find("qel_dfs_gc_release_pending 0"), std::string::npos) << *text;
  EXPECT_NE(text->find("qel_dfs_gc_released_total 1"), std::string::npos) << *text;
  EXPECT_NE(text->find("qel_dfs_scrub_total{event=\"bytes_verified\"} 4096"), std::string::npos)
      << *text;
}

}  // namespace
