/*
 * Drives the store engine end to end: writes go in through the blocking, callback and coroutine
 * entry points, and the tests check the replies, the visible state, the metrics and what a later
 * opening recovers. Many tests put a FaultLog between the store and the in-memory log, so that one
 * flag can fence, refuse, delay or hold the log at a chosen moment. Since the loops run on their
 * own threads, tests poll real-time deadlines for their effects, while tests of expiry and cleanup
 * advance a manual clock. Tests that reopen a log first let go of the store that wrote it.
 */
#include "src/meta/store/engine/store.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <vector>

#include "lib/clock/clock.h"
#include "src/meta/store/engine/test_support.h"
#include "src/meta/store/records/image.h"
#include "src/meta/store/state/replay/state_image.h"

namespace qel::meta::store::engine {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace code = qel_error::code;

// Joins the gtest fixture with StoreFixture, which supplies the pool, the logs and the transaction
// builders. The helpers below give each test a blocking call for the coroutine interface and
// another for the direct write path.
class StoreTest : public ::testing::Test, public StoreFixture {
 protected:
  template <typename T>
  T run(asio::awaitable<T> a) {
    // Blocks the test thread until the coroutine has finished on the pool. With use_future, an
    // exception thrown in the coroutine is thrown again by get(), so it fails the test instead of
    // vanishing on a pool thread.
    return asio::co_spawn(pool, std::move(a), asio::use_future).get();
  }

  // Without a policy the store starts no checkpoint loop, so tests that leave it out decide
  // themselves when a checkpoint runs. A failed opening is recorded with EXPECT, since ASSERT
  // cannot be used in a function that returns a value, and the caller gets null.
  std::shared_ptr<Store> open(std::shared_ptr<journal::MetaLog> log,
                              std::optional<journal::MaintenancePolicy> p = std::nullopt,
                              history::Limits limits = big_limits()) {
    auto s = Store::open_log_with_options(std::move(log), p, limits);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }

  // Goes straight to mutate, which lets a test pick the lane and waits on the calling thread. Such
  // a caller may also deliver other replies of its group before it returns.
  static Reply commit(Store& s, txn::MetaTxn t, Lane lane = Lane::Foreground) {
    return s.mutate(Mutation(std::move(t)), lane);
  }
};

TEST_F(StoreTest, CommitsRetriesAndReadsThroughTheInterface) {
  auto store = open(memory());
  const auto& m = store->published()->metrics;
  // Opening an empty log appends nothing of its own, so the counts checked at the end of the test
  // come from the writes below.
  EXPECT_EQ(m.wal_batches.get(), 0u);
  EXPECT_EQ(m.history_index_bytes.get(), 65536);
  EXPECT_EQ(m.revision.get(), 0);

  // The last argument of put_if is the revision its condition expects. Zero holds while the key is
  // absent, so this first write commits and takes revision 1.
  auto r = run(store->compare_and_commit(put_if("c", "r1", "s", "a", "v1", 0)));
  ASSERT_TRUE(committed_of(r)) << (r ? "condition failed" : r.error().message());
  EXPECT_EQ(committed_of(r)->revision, 1u);
  // A later read sees the change.
  auto snap = run(store->read(state::read::kind::DfsDentry{qel::dfs::DentryKey{
      qel::dfs::NamespaceId("ns"), qel::dfs::InodeId("s"), qel::dfs::Bytes{'a'}}}));
  ASSERT_TRUE(snap) << snap.error().debug();
  ASSERT_TRUE(snap->entity);
  EXPECT_EQ(*snap->entity, item("s", "a", "v1"));
  // The same request again is answered from its saved outcome.
  auto retry = commit(*store, put_if("c", "r1", "s", "a", "v1", 0));
  // The retry counts as failed, not as committed again. Its condition of 0 no longer holds either,
  // as the key is now at revision 1, so it is the saved outcome in the answer that shows the
  // request key was recognised.
  ASSERT_TRUE(failed_of(retry));
  ASSERT_TRUE(failed_of(retry)->outcome);
  EXPECT_EQ(failed_of(retry)->outcome->key, model::RequestKey("c", "r1"));
  // A condition that does not hold: nothing applied, no outcome.
  auto stale = commit(*store, put_if("c", "r2", "s", "a", "v2", 0), Lane::Background);
  ASSERT_TRUE(failed_of(stale));
  EXPECT_FALSE(failed_of(stale)->outcome);
  EXPECT_EQ(store->committed().value()->revision, 1u);
  // Invalid transactions are refused by the state's validation.
  txn::MetaTxn bad = put_if("", "r3", "s", "b", "v", 0);
  // An empty caller id yields an error Result, a third kind of answer beside a committed outcome
  // and a failed condition. Callers have to check the Result before they look at the outcome.
  auto refused = commit(*store, std::move(bad));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "request key must include caller_id and request_id");

  // Of the four writes only the first reached the log. The retry, the stale condition and the
  // invalid transaction were answered without a record, so batches, records, revision and sequence
  // all stand at 1.
  EXPECT_EQ(m.wal_batches.get(), 1u);
  EXPECT_EQ(m.wal_records.get(), 1u);
  EXPECT_EQ(m.revision.get(), 1);
  EXPECT_EQ(m.log_sequence.get(), 1);

  auto ready = run(store->backend_readiness());
  EXPECT_EQ(ready.detail, "volatile backend health probe passed");
  EXPECT_TRUE(ready.backend_healthy);
  // Health and persistence are separate answers: the memory log passes its probe but does not
  // count as persistent.
  EXPECT_FALSE(ready.persistence_ready);
  EXPECT_TRUE(run(store->health()));
  // Every admitted write's keys and charge are released after its answer.
  EXPECT_EQ(store->in_flight()->charged_bytes(), 0u);
}

TEST_F(StoreTest, MixedGroupsAnswerEveryCallerWithItsOwnResult) {
  auto log = std::make_shared<FaultLog>(memory());
  auto store = open(log);
  ASSERT_TRUE(committed_of(commit(*store, put_if("c", "seed", "s", "shared", "v0", 0))));
  // Many callers at once: each group mixes winners, losers of the same
  // condition and invalid transactions.
  constexpr int kCallers = 64;
  // Sized before the threads start, so the elements never move. Each thread writes its own element
  // and the joins come before the reads, so no lock is needed.
  std::vector<Reply> replies(kCallers);
  std::vector<std::thread> ts;
  for (int i = 0; i < kCallers; ++i) {
    ts.emplace_back([&, i] {
      txn::MetaTxn t;
      if (i % 3 == 0) {
        // The seed left the shared key at revision 1, and 22 callers (i = 0, 3, ... 63) expect
        // exactly that. The first one applied moves the key on, so the other 21 find their
        // condition broken, whether they sit in the same group or a later one.
        t = put_if("c", "shared-" + std::to_string(i), "s", "shared", "w" + std::to_string(i), 1);
      } else if (i % 3 == 1) {
        t = put_if("c", "own-" + std::to_string(i), "s", "own" + std::to_string(i), "v", 0);
      } else {
        t = put_if("c", "bad-" + std::to_string(i), "s", "x", "v", 0);
        // Without conditions the transaction is refused by validation whatever its timing. Its
        // error must reach this caller alone and must not fail the valid neighbours in its group.
        t.conditions.clear();
      }
      replies[i] = commit(*store, std::move(t));
    });
  }
  for (auto& t : ts) t.join();
  int shared_winners = 0;
  for (int i = 0; i < kCallers; ++i) {
    if (i % 3 == 0) {
      ASSERT_TRUE(replies[i]);
      if (committed_of(replies[i]))
        ++shared_winners;
      else
        EXPECT_FALSE(failed_of(replies[i])->outcome);
    } else if (i % 3 == 1) {
      EXPECT_TRUE(committed_of(replies[i]));
    } else {
      ASSERT_FALSE(replies[i]);
      EXPECT_EQ(replies[i].error().message(), "transaction must include conditions");
    }
  }
  EXPECT_EQ(shared_winners, 1);
  const auto st = store->committed().value();
  // One revision for the seed, one for the single shared winner and (64 + 1) / 3 = 21 for the own
  // keys (i = 1, 4, ... 61), which makes 23. Losers and invalid transactions use up no revision.
  EXPECT_EQ(st->revision, 1u + 1u + (kCallers + 1) / 3);
  EXPECT_LT(log->appends.load(), kCallers);
}

TEST_F(StoreTest, FencedAppendFailsTheGroupAndStopsTheStore) {
  auto log = std::make_shared<FaultLog>(memory());
  auto store = open(log);
  ASSERT_TRUE(committed_of(commit(*store, put_if("c", "r0", "s", "a", "v", 0))));
  // Raised after one good commit, so the store has a healthy published state to lose when the next
  // append is fenced.
  log->fence_appends = true;
  std::vector<Reply> replies(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      replies[i] = commit(
          *store, put_if("c", "f" + std::to_string(i), "s", "k" + std::to_string(i), "v", 0));
    });
  }
  for (auto& t : ts) t.join();
  int fenced = 0;
  for (auto& r : replies) {
    ASSERT_FALSE(r);
    if (r.error().code() == code::META_LOG_FENCED) {
      ++fenced;
      EXPECT_EQ(r.error().message().rfind("operation log commit failed: ", 0), 0u)
          << r.error().message();
    } else {
      // Callers after the failed group find the store failed or stopped.
      EXPECT_EQ(r.error().code(), code::IO_UNAVAILABLE);
    }
  }
  // How many of the eight share the failing group depends on timing, from one to all of them. The
  // failure itself is counted once below, because the store takes no further group after it.
  EXPECT_GE(fenced, 1);
  EXPECT_EQ(store->published()->metrics.wal_failures.get(), 1u);
  EXPECT_EQ(store->published()->metrics.wal_batches.get(), 1u);
  // Revision 1 was committed and published properly, yet it is withheld as well: after a failed
  // append the store stops answering from memory, and the reads, watch and scan below are refused
  // too.
  auto c = store->committed();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "store backend commit failed; restart Meta to reload authority");
  auto later = commit(*store, put_if("c", "later", "s", "z", "v", 0));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().code(), code::IO_UNAVAILABLE);
  EXPECT_FALSE(run(store->health()));
  auto ready = run(store->backend_readiness());
  EXPECT_FALSE(ready.backend_healthy);
  EXPECT_EQ(ready.detail.rfind("store unavailable before backend probe: ", 0), 0u);
  EXPECT_FALSE(run(store->read(state::read::kind::DfsGc{})));
  EXPECT_FALSE(run(store->watch(0, 10)));
  EXPECT_FALSE(run(store->scan_owner_roots_for_recovery("n")));
}

TEST_F(StoreTest, ReadersNeverSeeAnUnpublishedRevision) {
  auto log = std::make_shared<FaultLog>(memory());
  auto store = open(log);
  std::atomic<bool> stop{false};
  std::atomic<int> violations{0};
  std::thread reader([&] {
    std::uint64_t last = 0;
    while (!stop) {
      auto s = store->committed();
      if (!s) continue;
      // The state is taken before the durable revision is loaded. In the opposite order the reader
      // could load 5, let a group commit, then see revision 6 and count a violation that never
      // happened.
      const auto rev = (*s)->revision;
      if (rev > log->durable_revision.load() || rev < last) ++violations;
      last = rev;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        auto r = commit(*store, put_if("c" + std::to_string(w), std::to_string(i), "w",
                                       std::to_string(w) + "-" + std::to_string(i), "v", 0));
        // ASSERT inside a thread's lambda leaves that lambda, not the test. A writer that stops
        // early also shows in the final count of 800.
        ASSERT_TRUE(committed_of(r));
        // Once answered, the change is visible.
        if (store->committed().value()->revision < committed_of(r)->revision) ++violations;
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(violations.load(), 0);
  // Four writers with 200 distinct keys each make 800 commits, and each commit advances the
  // revision by one from 0.
  EXPECT_EQ(store->committed().value()->revision, 800u);
}

TEST_F(StoreTest, FullLogFailsTheGroupAndLeavesTheStoreUsable) {
  for (const bool with_policy : {false, true}) {
    SCOPED_TRACE(with_policy);
    auto log = std::make_shared<FaultLog>(memory());
    // The record threshold and the 60 s interval are out of reach here, so neither starts a
    // checkpoint during the test. The last argument bounds how long a group may wait for log room,
    // here 50 ms.
    auto store = open(
        log, with_policy ? std::optional(policy(1 << 30, 60000, 10, 30000, 50)) : std::nullopt);
    log->refuse_capacity = true;
    const auto start = qel::clock::system_clock()->steady_now();
    auto r = commit(*store, put_if("c", "r", "s", "a", "v", 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "WAL capacity wait expired before append; group not written");
    // Only the store with a policy has a configured capacity wait, so only there is a minimum
    // delay checked.
    if (with_policy) {
      EXPECT_GE(qel::clock::system_clock()->steady_now() - start, 50ms);
    }
    EXPECT_EQ(store->published()->metrics.wal_capacity_rejections.get(), 1u);
    EXPECT_EQ(store->published()->metrics.wal_batches.get(), 0u);
    log->refuse_capacity = false;
    // The same request key commits now. The refused group left no saved outcome behind, otherwise
    // this would be answered as a retry.
    EXPECT_TRUE(committed_of(commit(*store, put_if("c", "r", "s", "a", "v", 0))));
  }
}

TEST_F(StoreTest, CheckpointAtRecordThresholdAndCapacityWaitEndsOnCheckpoint) {
  // Room for a few records only: the capacity wait wakes the checkpoint
  // loop, whose installation frees the log. The forty records need several
  // installations, and each is counted before the next one starts; with
  // room for more than half of them, the one installation they need could
  // free the log before the fault log has counted it.
  auto inner = memory(1 << 10, 1 << 10, 1 << 10);
  auto log = std::make_shared<FaultLog>(inner);
  // A threshold of 5 records and a capacity wait of up to 5 s. Each commit must succeed although
  // the log cannot hold all forty records, so the wait has to end through a checkpoint and not by
  // running out.
  auto store = open(log, policy(5, 60000, 5, 30000, 5000));
  for (int i = 0; i < 40; ++i) {
    auto r = commit(*store, put_if("c", std::to_string(i), "s", std::to_string(i), "v", 0));
    ASSERT_TRUE(committed_of(r)) << (r ? "condition" : r.error().message());
  }
  EXPECT_GE(log->installs.load(), 1);
  // The log counts an install before the checkpoint task records it.
  const auto& m = store->published()->metrics;
  const auto until = qel::clock::system_clock()->steady_now() + 5s;
  while (m.checkpoints.get() < 1 && qel::clock::system_clock()->steady_now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(m.checkpoints.get(), 1u);
  // A capacity wait that had expired would be counted here. Zero means that each full log was
  // relieved in time.
  EXPECT_EQ(m.wal_capacity_rejections.get(), 0u);
}

TEST_F(StoreTest, CheckpointScheduleIntervalAndForcedLooks) {
  auto log = std::make_shared<FaultLog>(memory());
  // The record threshold is out of reach, which leaves two triggers to tell apart: the 30 ms
  // interval and an explicit wake.
  auto store = open(log, policy(1 << 30, 30, 5, 30000, 5000));
  // The log counts an install before the task records it in the metrics:
  // each wait is for everything the check that follows reads.
  const auto& m = store->published()->metrics;
  // Gives up after 5 s without failing by itself. The expectations after each call then report
  // which value was missing.
  const auto wait_for = [](auto done) {
    const auto until = qel::clock::system_clock()->steady_now() + 5s;
    while (!done() && qel::clock::system_clock()->steady_now() < until) {
      std::this_thread::sleep_for(1ms);
    }
  };
  // Nothing after the (empty) checkpoint: the interval alone takes none.
  std::this_thread::sleep_for(120ms);
  // About four intervals have passed. With no record since the empty checkpoint there is nothing
  // new to save, so the interval must not install the same state again.
  EXPECT_EQ(log->installs.load(), 0);
  // A forced look does.
  store->published()->checkpoint_wake->notify();
  wait_for([&] { return log->installs.load() >= 1 && m.checkpoints.get() >= 1; });
  EXPECT_EQ(log->installs.load(), 1);
  EXPECT_EQ(m.checkpoints.get(), 1u);
  // A record after it: the interval takes the next one.
  ASSERT_TRUE(committed_of(commit(*store, put_if("c", "r", "s", "a", "v", 0))));
  // The first checkpoint covered sequence 0, so the sequence gauge reaches 1 only when the second
  // one, which includes the new record, has been recorded.
  wait_for([&] {
    return log->installs.load() >= 2 && m.checkpoints.get() >= 2 &&
           m.checkpoint_sequence.get() == 1;
  });
  EXPECT_EQ(log->installs.load(), 2);
  EXPECT_EQ(m.checkpoints.get(), 2u);
  EXPECT_EQ(m.checkpoint_sequence.get(), 1);
  // Once the store has failed, no checkpoint starts.
  log->fence_appends = true;
  // The fenced append fails the store. The wake that follows would force a checkpoint on a healthy
  // store, as it did above, and the 60 ms pause also spans two intervals, so both triggers are
  // shown to be off.
  EXPECT_FALSE(commit(*store, put_if("c", "r2", "s", "b", "v", 0)));
  store->published()->checkpoint_wake->notify();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(log->installs.load(), 2);
}

TEST_F(StoreTest, SlowCheckpointPastItsDeadlineKeepsTheGateAndStillCounts) {
  auto log = std::make_shared<FaultLog>(memory());
  log->install_delay_ms = 300;
  // With a threshold of 1 the single commit below starts a checkpoint. Its install takes 300 ms
  // while the loop watches it for just 50 ms.
  auto store = open(log, policy(1, 60000, 5, 50, 5000));
  ASSERT_TRUE(committed_of(commit(*store, put_if("c", "r", "s", "a", "v", 0))));
  // The observation deadline (50 ms) passes while the task runs; the gate
  // stays closed and no second checkpoint starts.
  const auto until = qel::clock::system_clock()->steady_now() + 5s;
  while (!store->published()->checkpoint_gate.load() &&
         qel::clock::system_clock()->steady_now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(store->published()->checkpoint_gate.load());
  std::this_thread::sleep_for(120ms);
  // At least 120 ms have gone by since the gate was seen closed: past the 50 ms deadline and well
  // short of the 300 ms install. The task is therefore still running although the loop has stopped
  // waiting for it.
  EXPECT_TRUE(store->published()->checkpoint_gate.load());
  EXPECT_EQ(store->published()->metrics.checkpoint_inflight.get(), 1);
  EXPECT_EQ(log->installs.load(), 0);
  // The checks below run as soon as the gate opens, so the task must record its counts, duration
  // and sequence before it opens the gate. Reversing that order would make them read old values.
  while (store->published()->checkpoint_gate.load() &&
         qel::clock::system_clock()->steady_now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(log->installs.load(), 1);
  EXPECT_EQ(store->published()->metrics.checkpoints.get(), 1u);
  // Missing the observation deadline is no failure. The late install counts as an ordinary
  // checkpoint.
  EXPECT_EQ(store->published()->metrics.checkpoint_failures.get(), 0u);
  EXPECT_EQ(store->published()->metrics.checkpoint_inflight.get(), 0);
  EXPECT_EQ(store->published()->metrics.checkpoint_sequence.get(), 1);
  EXPECT_GE(store->published()->metrics.checkpoint_duration.count(), 1u);
}

// The log holds a group a moment before the store publishes it: a look in
// between must not capture the state the newest checkpoint already covers.
TEST_F(StoreTest, CheckpointWaitsForTheRecordsItCountsToBePublished) {
  auto log = std::make_shared<FaultLog>(memory());
  // The record is in the log 200 ms before its answer lets the store publish revision 1. That
  // gives the checkpoint loop time to notice one new record while the visible state is still
  // empty.
  log->append_answer_delay_ms = 200;
  auto store = open(log, policy(1, 60000, 5, 30000, 5000));
  ASSERT_TRUE(committed_of(commit(*store, put_if("c", "r", "s", "a", "v", 0))));
  log->append_answer_delay_ms = 0;
  const auto until = qel::clock::system_clock()->steady_now() + 5s;
  while (store->published()->metrics.checkpoints.get() < 1 &&
         qel::clock::system_clock()->steady_now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  // Settle: a second checkpoint would follow a first taken too early.
  std::this_thread::sleep_for(60ms);
  // A capture taken inside the gap would have installed anchor 0 first and then needed another
  // checkpoint for the record, giving 0 and 1. One anchor at 1 shows the loop waited for the
  // publication.
  EXPECT_EQ(log->installed_anchors(), std::vector<std::uint64_t>{1});
  EXPECT_EQ(store->published()->metrics.checkpoint_sequence.get(), 1);
}

TEST_F(StoreTest, FailedCheckpointCountsAndReopens) {
  auto log = std::make_shared<FaultLog>(memory());
  log->fail_install = true;
  auto store = open(log);
  std::jthread task;
  // With no deadline the call returns when the checkpoint has ended or the store stops. The task
  // handle belongs to the caller, because the task may outlive the wait.
  auto r = checkpoint_visible(store->published(), log, std::nullopt, task);
  // Two layers to unpack: the optional says whether the checkpoint ended while it was being
  // watched, and the Status inside says how it ended.
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message(), "install refused");
  // Joined before the metrics are read, since the task may still be finishing after it has handed
  // over its result.
  task.join();
  const auto& m = store->published()->metrics;
  EXPECT_EQ(m.checkpoints.get(), 0u);
  EXPECT_EQ(m.checkpoint_failures.get(), 1u);
  EXPECT_EQ(m.checkpoint_inflight.get(), 0);
  EXPECT_FALSE(store->published()->checkpoint_gate.load());
}

TEST_F(StoreTest, ReopeningAfterCommitsAndACheckpointYieldsTheSameState) {
  auto inner = memory();
  state::State before;
  {
    auto store = open(inner);
    for (int i = 0; i < 30; ++i) {
      // Thirty writes cycle over seven keys. The first seven create them with condition 0; from i
      // = 7 on each write expects the revision its key has now, so i = 7 replaces key 0 at
      // revision 1.
      ASSERT_TRUE(committed_of(
          commit(*store,
                 put_if("c", std::to_string(i), "s", std::to_string(i % 7), "v" + std::to_string(i),
                        i < 7 ? 0
                              : store->committed()
                                    .value()
                                    ->authority.get(item_key("s", std::to_string(i % 7)))
                                    ->revision))));
      // Taken after the sixteenth commit, so the reopening below has to combine both sources: the
      // image for records 1 to 16 and the log for what came later.
      if (i == 15) {
        std::jthread task;
        auto r = checkpoint_visible(store->published(), inner, std::nullopt, task);
        ASSERT_TRUE(r && *r);
      }
    }
    ASSERT_TRUE(committed_of(run(store->register_node_session(
        model::RequestKey("node-1", "reg-1"), state::testing::lease("node-1", "s1")))));
    // Copied by value, because the store is destroyed at the end of this block and the log must
    // have no running writer when it is opened again.
    before = *store->committed().value();
  }
  auto reopened = open(inner);
  const auto after = reopened->committed().value();
  EXPECT_EQ(after->revision, before.revision);
  EXPECT_TRUE(after->authority == before.authority);
  EXPECT_TRUE(after->requests == before.requests);
  EXPECT_EQ(after->tip.sequence, before.tip.sequence);
  EXPECT_EQ(after->tip.chain_hash, before.tip.chain_hash);
  EXPECT_EQ(reopened->published()->metrics.checkpoint_sequence.get(), 16);
  // Request 3 was committed before the checkpoint, so its saved outcome can come back only through
  // the image. Losing it there would turn a late retry into a new write.
  auto retry = commit(*reopened, put_if("c", "3", "s", "3", "v3", 0));
  ASSERT_TRUE(failed_of(retry));
  ASSERT_TRUE(failed_of(retry)->outcome);
  EXPECT_EQ(failed_of(retry)->outcome->key, model::RequestKey("c", "3"));
  // The reopened store appends after the recovered tip.
  EXPECT_TRUE(committed_of(commit(*reopened, put_if("c", "new", "s", "new", "v", 0))));
}

TEST_F(StoreTest, StartupRetentionTrimsRecoveredHistory) {
  auto inner = memory();
  {
    auto store = open(inner);
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(committed_of(
          commit(*store, put_if("c", std::to_string(i), "s", std::to_string(i), "v", 0))));
    }
  }
  auto limits = big_limits();
  // Ten outcomes are in the log and four may stay, so opening has to evict 10 - 4 = 6 before the
  // store is handed out.
  limits.request_outcomes_max = 4;
  auto store = open(inner, std::nullopt, limits);
  ASSERT_TRUE(store);
  EXPECT_LE(store->committed().value()->requests.len(), 4u);
  EXPECT_GE(store->published()->metrics.wal_batches.get(), 1u);
  // The trim is itself written to the log, and at startup each batch carries a single record, so
  // the two counters agree.
  EXPECT_EQ(store->published()->metrics.wal_batches.get(),
            store->published()->metrics.wal_records.get());
  EXPECT_EQ(store->published()->metrics.request_evictions.get(), 6u);
}

TEST_F(StoreTest, ReadViewsPinOneStateWithinTheirBudget) {
  auto log = std::make_shared<FaultLog>(memory());
  read_view::ReadLimits rl;
  rl.max_views = 2;
  rl.pin_lifetime = 200ms;
  rl.reap_interval = 20ms;
  // View lifetimes run on a manual clock.
  auto clock = std::make_shared<qel::clock::ManualClock>();
  StoreOptions options;
  options.limits = big_limits();
  options.read_limits = rl;
  options.clock = clock;
  // Opened through the general entry point, since the shorter ones take no clock. The view
  // lifetime of 200 ms is then measured on the manual clock and cannot run out because the test is
  // slow.
  auto opened = Store::open(log, options);
  ASSERT_TRUE(opened);
  auto store = *opened;
  ASSERT_TRUE(committed_of(commit(*store, put_if("c", "r", "s", "a", "v", 0))));
  auto v1 = run(store->read_view());
  auto v2 = run(store->read_view());
  ASSERT_TRUE(v1 && v2);
  auto v3 = run(store->read_view());
  ASSERT_FALSE(v3);
  EXPECT_EQ(v3.error().message(), "Meta read view count exhausted");
  // Two views of one state take its pages once.
  const auto pages = store->read_budget()->free_pages();
  // Charges are rounded up to whole pages of 4096 bytes: 4096 bytes take (4096 + 4095) / 4096 = 1
  // page, and 5000 bytes take 2. Both views pin the same state, so this amount is subtracted once
  // below.
  const auto per_state = (store->committed().value()->pin_charge().value() + 4095) / 4096;
  EXPECT_EQ(pages, rl.max_bytes / 4096 - per_state);

  // A later commit is not seen through the view.
  ASSERT_TRUE(committed_of(commit(*store, put_if("c", "r2", "s", "b", "v", 0))));
  auto snap = v1->snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->first, 1u);
  EXPECT_EQ(snap->second.size(), 1u);
  auto stats = v1->statistics();
  ASSERT_TRUE(stats);
  EXPECT_EQ(
      stats->dump(),
      R"({"entities":{"dfs_dentry":1},"events":1,"requests":1,"revision":1,"watch_floor":0})");
  auto missing = v1->lookup(item_key("s", "b"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->entity);
  EXPECT_EQ(missing->revision, 1u);

  *v2 = MetaReadView();
  // Overwriting v2 with an empty view gave its permit back, so another view fits under the limit
  // of two again.
  auto v4 = run(store->read_view());
  ASSERT_TRUE(v4);
  // Expiry: reads fail, and the reaper frees the permits though the
  // caller still holds the views.
  clock->advance(199ms);
  // One millisecond before the end of the lifetime the view still reads. At exactly 200 ms it is
  // expired, so the limit itself no longer belongs to the lifetime.
  EXPECT_TRUE(v1->lookup(item_key("s", "a")));
  clock->advance(1ms);
  auto expired = v1->read(state::read::kind::DfsGc{});
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), "Meta read view expired; acquire a fresh view");
  // Polled on the real clock, because the manual one stands still unless the test moves it, and
  // the reaper frees the permits from its own thread.
  const auto until = qel::clock::system_clock()->steady_now() + 10s;
  while (store->read_budget()->free_views() != 2u &&
         qel::clock::system_clock()->steady_now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(store->read_budget()->free_views(), 2u);
  auto v5 = run(store->read_view());
  ASSERT_TRUE(v5);
  // After the commit path fails, live views fail too.
  log->fence_appends = true;
  EXPECT_FALSE(commit(*store, put_if("c", "r3", "s", "c", "v", 0)));
  // The manual clock has not moved since v5 was taken, so the view has not expired. The error can
  // only come from the failed commit path.
  auto poisoned = v5->lookup(item_key("s", "a"));
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().message(), "Meta read authority failed; restart to reload");
}

TEST_F(StoreTest, DroppingTheStoreEndsTheLoopAndPoisons) {
  auto store = open(memory());
  // A second owner of the published state keeps it alive past the store, which lets the test see
  // its final flag and tell the two later errors apart.
  auto visible = store->published();
  auto view = store->pin_view();
  ASSERT_TRUE(view);
  store.reset();
  EXPECT_TRUE(visible->is_poisoned());
  auto r = view->lookup(item_key("s", "a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Meta read authority failed; restart to reload");
  // Drops the last owner of the published state. The error changes from failed to retired, which
  // shows that a view does not keep that state alive and has to cope with its absence.
  visible.reset();
  r = view->lookup(item_key("s", "a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Meta read authority retired");
}

TEST_F(StoreTest, MetricsRegisterInOrderAndRefuseADuplicate) {
  auto a = open(memory());
  auto b = open(memory());
  qel_metrics::Registry registry;
  ASSERT_TRUE(a->register_metrics(registry));
  // Both stores export the same metric names, so one registry can serve a single store and must
  // report the second attempt as an error.
  auto again = b->register_metrics(registry);
  ASSERT_FALSE(again);
  auto text = qel_metrics::encode_text(registry);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("qel_meta_history_index_bytes 65536"), std::string::npos);
  EXPECT_LT(text->find("qel_meta_requests_retained"),
            text->find("qel_meta_checkpoint_duration_seconds"));
}

TEST_F(StoreTest, GroupsSplitAtTheBatchByteLimitInQueueOrder) {
  // One record fits a group, two do not: the first group is appended alone
  // before the second item joins a new one.
  auto log = std::make_shared<FaultLog>(memory(4096, 4096, 1 << 30));
  auto store = open(log);
  // One value of 2300 bytes fits the 4096-byte batch limit, while two need at least 4600. The
  // second write therefore has to open a new group even when both are already queued.
  const std::string big(2300, 'x');
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Reply> replies;
  for (int i = 0; i < 2; ++i) {
    store->submit(Mutation(put_if("c", std::to_string(i), "s", std::to_string(i), big, 0)),
                  Lane::Foreground, [&](Reply r) {
                    std::lock_guard lock(mu);
                    replies.push_back(std::move(r));
                    cv.notify_one();
                  });
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return replies.size() == 2; }));
  // The vector is filled in the order of the answers, so finding revision 1 at the front and 2
  // behind it checks the reply order as well as the commit order.
  ASSERT_TRUE(committed_of(replies[0])) << (replies[0] ? "" : replies[0].error().message());
  ASSERT_TRUE(committed_of(replies[1])) << (replies[1] ? "" : replies[1].error().message());
  EXPECT_EQ(committed_of(replies[0])->revision, 1u);
  EXPECT_EQ(committed_of(replies[1])->revision, 2u);
  EXPECT_EQ(log->appends.load(), 2);
  // A record above the framed limit fails alone and changes nothing.
  auto huge = commit(*store, put_if("c", "huge", "s", "h", std::string(5000, 'y'), 0));
  ASSERT_FALSE(huge);
  EXPECT_EQ(store->committed().value()->revision, 2u);
}

TEST_F(StoreTest, CleanupTickRetiresHistoryAndStaleGrants) {
  auto limits = big_limits();
  limits.request_retention = journal::Millis(100);
  limits.watch_retention = journal::Millis(100);
  // Cleanup ticks follow a manual clock: none runs before the grants have
  // been seen, however slowly the test itself runs.
  auto clock = std::make_shared<qel::clock::ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50)));
  StoreOptions options;
  options.limits = limits;
  options.clock = clock;
  auto opened = Store::open(memory(), options);
  ASSERT_TRUE(opened) << opened.error().message();
  auto store = *opened;
  txn::MetaTxn t = put_if("c", "grants", "s", "a", "v", 0);
  for (const char* session : {"s1", "s2", "s3"}) {
    // No root with this id is ever stored, which is what makes the three grants stale and open to
    // cleanup.
    model::RootAccessGrant g;
    g.root_id = "gone";
    g.root_epoch = 1;
    g.home_node_id = "home-1";
    g.home_session_id = "hs";
    g.holder_node_id = "holder";
    g.session_id = session;
    g.access_generation = 1;
    // The grants go into the same transaction as the put, so the store commits them in one record
    // and the batch count below is still 1.
    t.mutations.insert(t.mutations.begin(), txn::mutation::Put{model::MetaEntity(g)});
  }
  ASSERT_TRUE(committed_of(commit(*store, std::move(t))));
  const auto grants_left = [&] {
    std::size_t n = 0;
    // Holding the state for the whole loop matters: the store may publish a new one at any moment,
    // and the iteration must stay on a single consistent version.
    const auto st = store->committed().value();
    for (const auto& [k, v] : st->authority) {
      if (k == model::MetaKey::root_grant("gone", "holder", "s1") ||
          k == model::MetaKey::root_grant("gone", "holder", "s2") ||
          k == model::MetaKey::root_grant("gone", "holder", "s3")) {
        ++n;
      }
    }
    return n;
  };
  EXPECT_EQ(grants_left(), 3u);
  EXPECT_EQ(store->published()->metrics.wal_batches.get(), 1u);
  // Each step passes the retention and the tick period.
  for (int i = 0;
       i < 1000 && (grants_left() != 0 || store->committed().value()->requests.len() != 0 ||
                    store->committed().value()->events.len() != 0);
       ++i) {
    // The manual step makes a cleanup due, and the short real pause lets the store's threads act
    // on it. The loop is capped at 1000 rounds, so a cleanup that never comes ends in failed
    // checks and not in a hang.
    clock->advance(200ms);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(grants_left(), 0u);
  EXPECT_EQ(store->committed().value()->requests.len(), 0u);
  EXPECT_EQ(store->committed().value()->events.len(), 0u);
  EXPECT_GE(store->published()->metrics.request_evictions.get(), 1u);
  // Cleanups go through the log like any other write, so at least one batch has joined the first.
  EXPECT_GE(store->published()->metrics.wal_batches.get(), 2u);
  EXPECT_FALSE(store->published()->is_poisoned());
  // Quiet ticks append nothing.
  const auto batches = store->published()->metrics.wal_batches.get();
  // Ten more due ticks with nothing left to retire. A cleanup that appended empty records would
  // make an idle store fill its log.
  for (int i = 0; i < 10; ++i) {
    clock->advance(200ms);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(store->published()->metrics.wal_batches.get(), batches);
}

// Submits without waiting; the replies arrive in `replies` in answer order.
struct Replies {
  std::mutex mu;
  std::condition_variable cv;
  // Keyed by the index the test chose for the write, so each reply can be checked against its
  // request whatever order the replies came in.
  std::map<int, Reply> by_index;

  // The callback keeps a plain pointer to this object, so the object has to live until the reply
  // has come. The lock is needed because replies are delivered on the store's threads.
  std::move_only_function<void(Reply)> slot(int i) {
    return [this, i](Reply r) {
      std::lock_guard lock(mu);
      by_index.emplace(i, std::move(r));
      cv.notify_all();
    };
  }
  // Returns false if fewer than n different writes were answered within 10 s. Once it has returned
  // true for all submitted writes, the tests read the map without the lock.
  bool wait(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return by_index.size() >= n; });
  }
};

TEST_F(StoreTest, GroupFlushedMidBatchIntoAFullLogFailsTheRestOfTheBatch) {
  // One big record per group: the second item of a ready batch flushes the
  // first into a log that has no room, and the rest of the batch is turned
  // away unprepared.
  auto log = std::make_shared<FaultLog>(memory(4096, 4096, 1 << 30));
  auto store = open(log);
  Replies replies;
  // Holding the first append open is what makes the batch predictable: the writes submitted
  // meanwhile pile up in the queue and are taken together when it ends.
  log->hold_appends = true;
  store->submit(Mutation(put_if("c", "first", "s", "first", "v", 0)), Lane::Foreground,
                replies.slot(0));
  // The loop is inside the first append; the next three queue up behind it.
  while (log->capacity_checks.load() == 0) std::this_thread::sleep_for(1ms);
  // At 2300 bytes each, no two of these fit a 4096-byte group, so preparing the second one forces
  // the first out to the log.
  const std::string big(2300, 'x');
  for (int i = 1; i <= 3; ++i) {
    store->submit(Mutation(put_if("c", std::to_string(i), "s", std::to_string(i), big, 0)),
                  Lane::Foreground, replies.slot(i));
  }
  // Set before the held append is released. The other way round the loop could append the next
  // group before it saw that the log was full.
  log->refuse_capacity = true;
  log->hold_appends = false;
  ASSERT_TRUE(replies.wait(4));
  ASSERT_TRUE(committed_of(replies.by_index[0]));
  // Three stages give three messages. Write 1 was prepared and its group found no room; write 2
  // had been prepared behind it, so it falls with that group; write 3 was still waiting and is
  // turned away without being prepared.
  const std::pair<int, const char*> expected[] = {
      {1, "WAL capacity wait expired before append; group not written"},
      {2, "earlier prepared group was not appended"},
      {3, "ready batch rejected before preparation due to WAL capacity"},
  };
  for (const auto& [i, text] : expected) {
    ASSERT_FALSE(replies.by_index[i]) << i;
    EXPECT_EQ(replies.by_index[i].error().message(), text) << i;
    EXPECT_EQ(replies.by_index[i].error().code(), code::IO_UNAVAILABLE) << i;
  }
  EXPECT_EQ(store->committed().value()->revision, 1u);
  // One refused group is one rejection, although three callers were turned away by it.
  EXPECT_EQ(store->published()->metrics.wal_capacity_rejections.get(), 1u);
  EXPECT_EQ(log->appends.load(), 1);
  // Nothing was half-applied: the same writes commit once the log has room.
  log->refuse_capacity = false;
  for (int i = 1; i <= 3; ++i) {
    auto r = commit(*store, put_if("c", std::to_string(i), "s", std::to_string(i), big, 0));
    ASSERT_TRUE(committed_of(r)) << i;
    // The refused writes used up no revision and left no saved outcome, so with the same request
    // keys they now take 2, 3 and 4.
    EXPECT_EQ(committed_of(r)->revision, 1u + static_cast<std::uint64_t>(i));
  }
}

TEST_F(StoreTest, RecordOverTheFramedLimitFailsAloneInItsGroup) {
  // The record limit is 4096 bytes but the batch limit is 1 MiB, so the three writes queued behind
  // the held append can share a group and the big one still breaks its own limit.
  auto log = std::make_shared<FaultLog>(memory(4096, 1 << 20, 1 << 30));
  auto store = open(log);
  Replies replies;
  log->hold_appends = true;
  store->submit(Mutation(put_if("c", "first", "s", "first", "v", 0)), Lane::Foreground,
                replies.slot(0));
  while (log->capacity_checks.load() == 0) std::this_thread::sleep_for(1ms);
  store->submit(Mutation(put_if("c", "a", "s", "a", "v", 0)), Lane::Foreground, replies.slot(1));
  // The value alone stays under 4096 bytes. Together with the rest of the record and its framing
  // it goes over, and that total is what the limit applies to.
  store->submit(Mutation(put_if("c", "huge", "s", "h", std::string(4000, 'y'), 0)),
                Lane::Foreground, replies.slot(2));
  store->submit(Mutation(put_if("c", "b", "s", "b", "v", 0)), Lane::Foreground, replies.slot(3));
  log->hold_appends = false;
  ASSERT_TRUE(replies.wait(4));
  ASSERT_FALSE(replies.by_index[2]);
  EXPECT_EQ(replies.by_index[2].error().message(), "record exceeds framed byte limit");
  EXPECT_EQ(replies.by_index[2].error().code(), code::IO_CAPACITY);
  // Its neighbours in the group commit, one revision apart.
  ASSERT_TRUE(committed_of(replies.by_index[1]));
  ASSERT_TRUE(committed_of(replies.by_index[3]));
  // Write a takes revision 2 and b takes 3. The refused write between them must not leave a gap,
  // or a replay of the records would number b differently.
  EXPECT_EQ(committed_of(replies.by_index[3])->revision,
            committed_of(replies.by_index[1])->revision + 1);
  // One append for the held write and one for the group of a and b.
  EXPECT_EQ(log->appends.load(), 2);
  EXPECT_FALSE(store->committed().value()->authority.get(item_key("s", "h")));
  EXPECT_FALSE(store->published()->is_poisoned());
  // The group's state, rebuilt after the refusal, is the one its records
  // replay to.
  const state::State published = *store->committed().value();
  // The log is reopened only after its first store is gone. The comparison that follows covers the
  // whole state, so any trace of the refused write would show as a difference.
  store.reset();
  auto reopened = open(log);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(*reopened->committed().value() == published);
}

TEST_F(StoreTest, OpeningRefusesACheckpointPastTheTipAndRetentionWithoutRoom) {
  auto inner = memory();
  {
    auto store = open(inner);
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(committed_of(
          commit(*store, put_if("c", std::to_string(i), "s", std::to_string(i), "v", 0))));
    }
    std::jthread task;
    auto r = checkpoint_visible(store->published(), inner, std::nullopt, task);
    ASSERT_TRUE(r && *r);
  }
  {
    // An anchor at the tip opens; one record past it does not.
    auto log = std::make_shared<FaultLog>(inner);
    // The store opened here dies at the end of the statement, so the log is free again for the
    // next opening. The anchor stands at 6, equal to the tip; shifted by one it claims a record 7
    // that the log does not hold.
    EXPECT_TRUE(Store::open_log_with_options(log, std::nullopt, big_limits()));
    log->shift_recovered_anchor = 1;
    auto refused = Store::open_log_with_options(log, std::nullopt, big_limits());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Meta operation log: checkpoint exceeds recovered log tip");
  }
  {
    // The recovered history must shrink to fit, and the log has no room
    // for the retention record.
    auto log = std::make_shared<FaultLog>(inner);
    log->refuse_capacity = true;
    auto limits = big_limits();
    // Six outcomes were recovered and two may stay, so the opening cannot finish without writing a
    // trim.
    limits.request_outcomes_max = 2;
    auto refused = Store::open_log_with_options(log, std::nullopt, limits);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "startup retention has no bounded WAL capacity");
    EXPECT_EQ(refused.error().code(), code::IO_CAPACITY);
    // The refusal came before any append, so the log is unchanged and a later opening with room
    // can start from the same history.
    EXPECT_EQ(log->appends.load(), 0);
    // With room the same opening trims it.
    log->refuse_capacity = false;
    auto opened = Store::open_log_with_options(log, std::nullopt, limits);
    ASSERT_TRUE(opened);
    EXPECT_LE((*opened)->committed().value()->requests.len(), 2u);
  }
}

TEST_F(StoreTest, CaptureChargeIsReadOffTheStateAndRefusedBeforeAnyCopy) {
  auto log = std::make_shared<FaultLog>(memory());
  log->image_max = 4096;
  // The last argument lowers the capture limit from the default of 2 GiB to 8192 bytes, which a
  // handful of records is enough to exceed.
  auto opened =
      Store::open_log_with_policies(log, big_limits(), read_view::ReadLimits{}, std::nullopt, 8192);
  ASSERT_TRUE(opened) << opened.error().message();
  auto store = *opened;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(committed_of(
        commit(*store, put_if("c", std::to_string(i), "s", std::to_string(i), "v", 0))));
  }
  ASSERT_TRUE(committed_of(run(store->register_node_session(
      model::RequestKey("node-1", "reg-1"), state::testing::lease("node-1", "s1")))));
  // The charge of the state equals that of its capture.
  const auto st = store->committed().value();
  // Two routes to one number: read off the live state, and computed from a finished capture. They
  // must agree, because the limit is judged by the first so that an oversized state is refused
  // before it is copied.
  const auto direct = state::replay::image_capture_charge(*st);
  const auto captured = records::StateImage::capture_charge(state::replay::capture(*st),
                                                            st->command_index_charge().value());
  ASSERT_TRUE(direct && captured);
  EXPECT_EQ(*direct, *captured);
  // Makes sure the state really is over the limit. Without this the refusal expected below could
  // be missing for want of data.
  ASSERT_GT(*direct, 8192u);
  // Over the capture limit: refused with its own error, nothing installed.
  std::jthread task;
  auto r = checkpoint_visible(store->published(), log, std::nullopt, task);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message(), "checkpoint capture logical charge exceeded");
  EXPECT_EQ(r->error().code(), code::IO_CAPACITY);
  task.join();
  EXPECT_EQ(log->installs.load(), 0);
  EXPECT_EQ(store->published()->metrics.checkpoint_failures.get(), 1u);
  EXPECT_FALSE(store->published()->checkpoint_gate.load());
}

TEST(StoreMetrics, GaugesSaturateAtTheSignedMaximum) {
  auto m = metrics::StoreMetrics::create().value();
  // Values up to kGaugeMax pass unchanged and larger ones stick to it. A plain conversion would
  // turn the last case, with all bits set, into -1 and show a huge count as a negative one.
  const std::pair<std::uint64_t, std::int64_t> cases[] = {
      {0, 0},
      {static_cast<std::uint64_t>(metrics::kGaugeMax) - 1, metrics::kGaugeMax - 1},
      {static_cast<std::uint64_t>(metrics::kGaugeMax), metrics::kGaugeMax},
      {static_cast<std::uint64_t>(metrics::kGaugeMax) + 1, metrics::kGaugeMax},
      {~std::uint64_t{0}, metrics::kGaugeMax},
  };
  for (const auto& [in, out] : cases) {
    metrics::StoreMetrics::set(m.checkpoint_sequence, in);
    EXPECT_EQ(m.checkpoint_sequence.get(), out) << in;
  }
  // Both fields lie above the signed range, so publish has to apply the same clamp to the revision
  // and to the log sequence.
  state::State s;
  s.revision = ~std::uint64_t{0};
  s.tip.sequence = std::uint64_t{1} << 63;
  m.publish(s);
  EXPECT_EQ(m.revision.get(), metrics::kGaugeMax);
  EXPECT_EQ(m.log_sequence.get(), metrics::kGaugeMax);
}

TEST_F(StoreTest, AThrowingLogCallFailsTheGroupWithItsCause) {
  auto log = std::make_shared<FaultLog>(memory());
  auto store = open(log);
  log->throw_appends = true;
  // The exception is turned into an error Result for the waiting caller, so it does not escape
  // from the commit loop's thread. The cause is searched for within the message because the commit
  // context stands in front of it.
  auto r = commit(*store, put_if("c", "r", "s", "a", "v", 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), code::IO_UNAVAILABLE);
  EXPECT_NE(r.error().message().find("log call failed: disk on fire"), std::string::npos)
      << r.error().message();
  // A throwing append poisons the store just as a fenced one does, unlike a full log, which leaves
  // it usable.
  EXPECT_TRUE(store->published()->is_poisoned());
}

TEST_F(StoreTest, DestroyingTheStoreMidWaitReturnsAtOnce) {
  // The commit loop waits for log room (up to 30 s) and the checkpoint loop
  // for its next look; destroying the store ends both waits.
  auto log = std::make_shared<FaultLog>(memory());
  auto store = open(log, policy(1 << 30, 60000, 10, 30000, 30000));
  log->refuse_capacity = true;
  Replies replies;
  store->submit(Mutation(put_if("c", "r", "s", "a", "v", 0)), Lane::Foreground, replies.slot(0));
  while (log->capacity_checks.load() < 3) std::this_thread::sleep_for(1ms);
  // After three capacity checks the commit loop has been refused and is asking again, so the reset
  // below lands inside its wait and not before it.
  const auto start = qel::clock::system_clock()->steady_now();
  store.reset();
  EXPECT_LT(qel::clock::system_clock()->steady_now() - start, 1s);
  // The waiting write is still answered, with an error. A store that stopped without replying
  // would leave its callers hanging.
  ASSERT_TRUE(replies.wait(1));
  EXPECT_FALSE(replies.by_index[0]);
}

// Eight writers race random transactions over their own keys and a shared
// key space, with checkpoints in between; every answer must agree with a
// model applied in commit order, and the final state with the model.
TEST_F(StoreTest, SoakMatchesASequentialModel) {
  constexpr int kThreads = 8;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // A sanitized store runs each commit many times slower: fewer rounds,
  // still several checkpoints in between.
  constexpr int kPerThread = 1500;
#else
  constexpr int kPerThread = 10000;
#endif
  auto log = std::make_shared<FaultLog>(memory());
  // A checkpoint is due after 2000 records or 200 ms, so several run while the writers are busy.
  auto store = open(log, policy(2000, 200, 5, 30000, 5000));

  struct Applied {
    std::uint64_t revision;
    std::string name;
    std::string value;
  };
  // One list per thread, merged after the joins, so recording a commit needs no lock and adds no
  // ordering between the writers.
  std::vector<std::vector<Applied>> applied(kThreads);
  std::atomic<int> anomalies{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      // Fixed seeds repeat each thread's random draws from run to run. How the threads interleave,
      // and so who wins a shared key, still varies.
      std::mt19937_64 rng(1234 + t);
      // The thread's view of its own keys: name -> revision.
      std::map<std::string, std::uint64_t> own;
      std::vector<std::string> done;
      for (int i = 0; i < kPerThread; ++i) {
        const std::string req = std::to_string(t) + "/" + std::to_string(i);
        // Out of ten draws, six write an own key properly, two use a stale condition, one fights
        // over a shared key and one repeats an old request.
        const int kind = static_cast<int>(rng() % 10);
        const std::string value = "v" + std::to_string(rng() % 1000);
        if (kind < 6) {
          // Own key with the right condition: must commit.
          const std::string name = "t" + std::to_string(t) + "-" + std::to_string(rng() % 50);
          const auto it = own.find(name);
          auto r = commit(*store,
                          put_if("soak", req, "s", name, value, it == own.end() ? 0 : it->second));
          const auto* c = committed_of(r);
          // No other thread writes these keys, so the remembered revision must still be current
          // and anything but a commit is an anomaly.
          if (!c) {
            ++anomalies;
            continue;
          }
          own[name] = c->revision;
          done.push_back(req);
          applied[t].push_back({c->revision, name, value});
        } else if (kind < 8) {
          // Own key with a stale condition: must fail without an outcome.
          const std::string name = "t" + std::to_string(t) + "-" + std::to_string(rng() % 50);
          const auto it = own.find(name);
          // Picks an expectation that cannot hold: revision 1 for a key that does not exist, and
          // absence for one that does.
          const std::uint64_t wrong = it == own.end() ? 1 : 0;
          auto r = commit(*store, put_if("soak", req, "s", name, value, wrong),
                          kind == 7 ? Lane::Background : Lane::Foreground);
          const auto* f = failed_of(r);
          if (!f || f->outcome) ++anomalies;
        } else if (kind == 8) {
          // A shared key: whoever wins, the outcome is recorded by revision.
          const std::string name = "shared-" + std::to_string(rng() % 4);
          const auto now = store->committed().value();
          // The pointer leads into the state held by `now`, which keeps it valid. Another writer
          // may change the key before the commit below, so winning and losing are both proper
          // answers here and only an error is an anomaly.
          const auto* seen = now->authority.get(item_key("s", name));
          auto r = commit(*store, put_if("soak", req, "s", name, value, seen ? seen->revision : 0));
          if (!r) {
            ++anomalies;
          } else if (const auto* c = committed_of(r)) {
            done.push_back(req);
            applied[t].push_back({c->revision, name, value});
          }
        } else if (!done.empty()) {
          // Retry of an earlier committed request: answered from its saved
          // outcome, never applied twice.
          const std::string old = done[rng() % done.size()];
          // The repeated request carries a different write on purpose. If it were taken for a new
          // one it could create the key "retry", which the model does not know, so the key count
          // at the end would disagree.
          auto r = commit(*store, put_if("soak", old, "s", "retry", value, 0));
          const auto* f = failed_of(r);
          if (!f || !f->outcome || f->outcome->key.request_id != old) ++anomalies;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(anomalies.load(), 0);

  std::vector<Applied> all;
  for (auto& v : applied) all.insert(all.end(), v.begin(), v.end());
  // Revisions give the commit order across all threads, so sorting by them turns eight separate
  // lists into the one sequence the store must have applied.
  std::sort(all.begin(), all.end(),
            [](const Applied& a, const Applied& b) { return a.revision < b.revision; });
  std::map<std::string, std::pair<std::string, std::uint64_t>> model;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Revisions are dense: one per committed transaction.
    ASSERT_EQ(all[i].revision, i + 1);
    // Replayed in commit order, a later write replaces an earlier one, so the model ends with the
    // last value and revision of each name.
    model[all[i].name] = {all[i].value, all[i].revision};
  }
  const auto st = store->committed().value();
  EXPECT_EQ(st->revision, all.size());
  // Equal sizes rule out extra keys in the store, and the loop below rules out missing or wrong
  // ones.
  EXPECT_EQ(st->authority.len(), model.size());
  for (const auto& [name, vr] : model) {
    const auto* v = st->authority.get(item_key("s", name));
    ASSERT_NE(v, nullptr) << name;
    EXPECT_EQ(v->entity, item("s", name, vr.first)) << name;
    EXPECT_EQ(v->revision, vr.second);
  }
  EXPECT_GE(store->published()->metrics.checkpoints.get(), 1u);
  // The same state comes back from the log.
  auto inner_state = *st;
  // Stops the loops and releases the log before it is opened again. The recovered entries then
  // come from the newest checkpoint and the records after it, and must equal the copy taken above.
  store.reset();
  auto reopened = open(log);
  EXPECT_TRUE(reopened->committed().value()->authority == inner_state.authority);
}

}  // namespace
}  // namespace qel::meta::store::engine
