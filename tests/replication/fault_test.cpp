// The scrub paced at its byte rate on an injected clock, a flipped byte
// found and reported as corruption, and repair claims copied from the
// healthy local source along a chain of in-process peers.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <future>

#include "src/node/fault/repair.h"
#include "src/node/fault/scrub.h"
#include "src/node/runtime/runtime.h"
#include "src/runtime/executor/executor_asio.h"
#include "tests/replication/test_peers.h"

namespace {

using namespace qel::replication_testing;
using namespace std::chrono_literals;
namespace scrub = qel::node::fault::scrub;
namespace repair = qel::node::fault::repair;
using std::chrono::nanoseconds;
namespace code = qel_error::code;

constexpr std::uint64_t MiB = 1u << 20;

// Each charge moves the deadline to max(deadline, start) plus bytes divided by rate, and the wait
// returned is what remains from now to that deadline, at least zero.
TEST(ScrubPacer, ChargesFromTheLaterOfDeadlineAndStartWithoutBankingIdleTime) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  scrub::Pacer pacer(MiB, t0);
  struct Step {
    std::uint64_t bytes;
    nanoseconds start, now, wait;
  };
  // The steps share one pacer, so their order matters. At 1 MiB/s the deadlines run 1s, 5s, 21s,
  // 23s, 30s and 30.5s after t0. The second step waits 5s - 0.5s = 4.5s; the fourth starts at
  // 20.5s, before the 21s deadline, so it ends at 23s and waits 2.5s; the last is looked at only
  // at 40s and waits nothing.
  const std::vector<Step> steps = {
      {MiB, 0s, 0s, 1s},             // one second of bytes
      {4 * MiB, 0s, 500ms, 4500ms},  // queued behind the first deadline
      {MiB, 20s, 20s, 1s},           // idle time is not banked
      {2 * MiB, 20500ms, 20500ms, 2500ms},
      {0, 30s, 30s, 0s},
      {MiB / 2, 30s, 40s, 0s},  // a deadline already past
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = steps[i];
    EXPECT_EQ(pacer.account(s.bytes, t0 + s.start, t0 + s.now), s.wait);
  }
}

// Stands in for real sleeping in the scrub test. The limit is the number of waits after which the
// service is told to stop, so it also fixes how far the run gets.
struct WaitRecorder {
  std::shared_ptr<qel::clock::ManualClock> clock;
  std::vector<nanoseconds> waits;
  std::size_t limit = 0;
};

// Advances the manual clock by the requested time instead of sleeping, so hours of pacing pass at
// once. It returns true while fewer than limit waits are recorded; with a limit of 5 the fifth
// wait returns false and ends the run. The recorder is held by raw pointer and must outlive the
// coroutine.
asio::awaitable<bool> recorded_wait(WaitRecorder* r, nanoseconds d) {
  r->waits.push_back(d);
  r->clock->advance(d);
  co_return r->waits.size() < r->limit;
}

qel::node::runtime::Runtime make_runtime() {
  qel::node::runtime::Options o;
  o.workers = 2;
  return std::move(*qel::node::runtime::Runtime::create(o));
}

// Runs a coroutine on the runtime's executor and blocks the calling thread for its result,
// rethrowing an exception that escaped it.
template <class T>
T run_on(qel::node::runtime::Runtime& rt, asio::awaitable<T> a) {
  std::promise<T> p;
  auto f = p.get_future();
  // The completion handler refers to the promise on this stack frame, so the function must not
  // return before the handler has delivered a result.
  asio::co_spawn(qel::runtime::unwrap(rt.handle().executor()), std::move(a),
                 [&p](std::exception_ptr e, T v) {
                   if (e) {
                     p.set_exception(e);
                   } else {
                     p.set_value(std::move(v));
                   }
                 });
  // Passing 60 seconds only records a test failure; the get below still blocks until the coroutine
  // finishes.
  EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
  return f.get();
}

// Takes the node id and device descriptor from the store itself, so that the target names the same
// store the chunk is persisted to.
qel::dfs::ReplicaTarget local_target(const LocalChunkStore& store) {
  qel::dfs::ReplicaTarget t;
  t.node_id = store.node_identity();
  t.node_epoch = kNodeEpoch;
  t.data_endpoint = "peer://" + t.node_id;
  t.device = *store.device_descriptor();
  return t;
}

TEST(Scrub, PacedAtItsRateAndAFlippedByteIsQuarantinedAndCounted) {
  TempDir dir;
  auto store = *LocalChunkStore::open(dir.path() + "/w", "w");
  // The sizes add up to 7 MiB, which is 7 seconds of pacing at 1 MiB/s, and differ from each other
  // so that the recorded waits reveal the order of the copies.
  const std::vector<std::size_t> sizes = {4 * MiB, MiB, 2 * MiB};
  std::vector<StagedChunk> chunks;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    chunks.push_back(chunk_of(sizes[i], static_cast<unsigned>(40 + i)));
    ASSERT_TRUE(store->persist(chunks.back(), local_target(*store), 1, 1));
  }
  const auto bad = chunks[1].object.id.str();
  ASSERT_TRUE(flip_byte(*store, bad, 12345));

  auto clock = std::make_shared<qel::clock::ManualClock>();
  std::map<std::string, std::uint64_t> counters;
  std::mutex mu;
  // The service runs on the runtime's worker threads, so the counter map is updated under a lock.
  scrub::Counter counter = [&](std::string_view event, std::uint64_t n) {
    std::lock_guard lock(mu);
    counters[std::string(event)] += n;
  };
  // The options are the byte rate, the delay before the first round and the interval between round
  // starts.
  scrub::ScrubService service(store, {MiB, 5s, 3600s}, clock, counter);
  WaitRecorder rec{clock, {}, 5};  // start delay, three copies, the round wait
  scrub::Wait wait = [&rec](nanoseconds d) { return recorded_wait(&rec, d); };
  auto rt = make_runtime();
  auto done = run_on(rt, service.run(std::move(wait)));
  ASSERT_TRUE(done) << done.error().display();

  // In chunk-id order, each copy costs its length at 1 MiB/s (the corrupt
  // one its recorded length); the next round starts an interval after the
  // start of this one.
  auto ordered = chunks;
  // Chunk ids do not follow the order of creation, so the expected waits have to be sorted by id
  // as well.
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.object.id.str() < b.object.id.str(); });
  std::vector<nanoseconds> expected = {5s};
  for (const auto& c : ordered) expected.push_back(std::chrono::seconds(c.object.length / MiB));
  // The three copies used 4 + 1 + 2 = 7 seconds of the round's 3600, leaving 3593 to wait. The 5
  // second start delay came before the round and is not subtracted.
  expected.push_back(3600s - 7s);
  EXPECT_EQ(rec.waits, expected);
  EXPECT_EQ(counters["chunks_verified"], 2u);
  // Only the 4 MiB and 2 MiB copies count; the corrupt 1 MiB copy costs pacing time but adds no
  // verified bytes.
  EXPECT_EQ(counters["bytes_verified"], 6 * MiB);
  EXPECT_EQ(counters["corrupt_found"], 1u);
  EXPECT_EQ(counters["rounds_completed"], 1u);
  EXPECT_EQ(counters["errors"], 0u);
  const auto quarantined = store->quarantined_chunks();
  ASSERT_EQ(quarantined.size(), 1u);
  EXPECT_EQ(quarantined[0].id(), bad);
}

// The metadata server's side of repair, scripted.
class ScriptedAuthority : public repair::ReplicationTaskAuthority {
 public:
  // The request is recorded before a queued error is returned, so corruption_reports also holds
  // failed attempts and a test can compare a retry with the call it repeats. Each queued error
  // fails one call, oldest first.
  qel_error::Status report_corrupt_chunk(qel::dfs::ReportChunkCorruption r) override {
    corruption_reports.push_back(r);
    if (!corruption_errors.empty()) {
      auto e = corruption_errors.front();
      corruption_errors.erase(corruption_errors.begin());
      return std::unexpected(e);
    }
    return {};
  }
  // Queued errors are used up before next_claim is looked at, so a claim set together with an
  // error survives the failed call and goes to the retry. With neither set, the answer is an empty
  // optional, meaning there is no work.
  qel_error::Result<std::optional<qel::dfs::ReplicationClaim>> claim(
      qel::dfs::ClaimReplicationTask request) override {
    claims.push_back(request);
    if (!claim_errors.empty()) {
      auto e = claim_errors.front();
      claim_errors.erase(claim_errors.begin());
      return std::unexpected(e);
    }
    if (!next_claim) return std::optional<qel::dfs::ReplicationClaim>();
    auto c = *next_claim;
    // A claim is handed out once; later requests find no work until the test sets another.
    next_claim.reset();
    // The claim is bound to whoever asked by copying the operation id and worker identity from the
    // request, so tests need not fill these in.
    c.operation_id = request.operation_id;
    c.worker_node_id = request.caller_id;
    c.worker_session_id = request.caller_session_id;
    c.worker_node_epoch = request.caller_node_epoch;
    return std::optional<qel::dfs::ReplicationClaim>(c);
  }
  // The returned task follows from the report alone: an error text gives RetryWaiting, its absence
  // Completed.
  qel_error::Result<qel::dfs::ReplicationTask> report(qel::dfs::ReportReplicationTask r) override {
    reports.push_back(r);
    qel::dfs::ReplicationTask t;
    t.id = r.claim.task_id;
    t.chunk_id = r.claim.chunk.id;
    t.desired_copies = static_cast<std::uint16_t>(r.claim.replica_group.targets.size());
    t.placement_epoch = r.claim.replica_group.placement_epoch;
    t.state = r.error ? qel::dfs::ReplicationTaskState::RetryWaiting
                      : qel::dfs::ReplicationTaskState::Completed;
    t.attempt = 1;
    return t;
  }
  std::vector<qel::dfs::ReportChunkCorruption> corruption_reports;
  std::vector<qel_error::Error> corruption_errors, claim_errors;
  std::vector<qel::dfs::ClaimReplicationTask> claims;
  std::vector<qel::dfs::ReportReplicationTask> reports;
  std::optional<qel::dfs::ReplicationClaim> next_claim;
};

// Sets up three peers, with the worker running on w, whose store already holds the test chunk.
// Neither p1 nor p2 is given a copy, so finding one there later shows that the repair chain
// carried it.
class Repair : public ::testing::Test {
 protected:
  Repair()
      : peers(std::make_shared<TestPeers>(std::vector<std::pair<std::string, std::string>>{
            {"w", "A"}, {"p1", "B"}, {"p2", "C"}})),
        authority(std::make_shared<ScriptedAuthority>()),
        clock(std::make_shared<qel::clock::ManualClock>(std::chrono::system_clock::time_point{} +
                                                        std::chrono::hours(24 * 365 * 50))),
        chain(std::make_shared<rep::ReplicaChain>("w", peers->node("w").store, peers, kNodeEpoch)),
        worker("w", kNodeEpoch, "s1", peers->node("w").store, authority, chain, clock),
        chunk(chunk_of(100000, 77)) {
    auto t = peers->node("w").target();
    EXPECT_TRUE(peers->node("w").store->persist(chunk, t, 4, 3));
  }
  // Builds a claim that the worker can execute in full: w, the holder of the source, leads the
  // chain, and the claim expires 60 seconds ahead on the manual clock. Tests change single fields
  // to provoke one failure at a time.
  qel::dfs::ReplicationClaim claim_for(const StagedChunk& c) const {
    qel::dfs::ReplicationClaim claim;
    claim.task_id = qel::dfs::ReplicationTaskId("repair:" + c.object.id.str());
    claim.chunk = c.object;
    claim.placement_revision = 4;
    claim.replica_group = peers->group("g", {"w", "p1", "p2"});
    claim.replication = config(3, 3, 3, 1);
    claim.expires_at_unix_ms = qel::clock::now_unix_ms(*clock) + 60000;
    return claim;
  }
  // Members are initialized in declaration order: the chain uses peers, and the worker uses peers,
  // authority, chain and clock, so these must stay above it.
  std::shared_ptr<TestPeers> peers;
  std::shared_ptr<ScriptedAuthority> authority;
  std::shared_ptr<qel::clock::ManualClock> clock;
  std::shared_ptr<rep::ReplicaChain> chain;
  repair::ReplicationWorker worker;
  StagedChunk chunk;
};

TEST_F(Repair, AClaimIsCopiedFromTheHealthySourceAlongItsChainAndReported) {
  // Nothing to do: one claim per step, each with a new identity.
  ASSERT_TRUE(std::holds_alternative<repair::Idle>(*worker.run_once()));
  ASSERT_TRUE(std::holds_alternative<repair::Idle>(*worker.run_once()));
  ASSERT_EQ(authority->claims.size(), 2u);
  EXPECT_EQ(authority->claims[0].operation_id.str(), "repair-claim:s1:1");
  EXPECT_EQ(authority->claims[1].operation_id.str(), "repair-claim:s1:2");
  EXPECT_EQ(authority->claims[0].lease_seconds, 120u);

  // A claim lost to an unavailable server is resent with its identity.
  authority->claim_errors.push_back(qel_error::Error::coded(code::IO_UNAVAILABLE, "away"));
  authority->next_claim = claim_for(chunk);
  // This call consumes the queued error and leaves next_claim in place; the following call
  // receives it. Entries 2 and 3 of claims are therefore two sends of the same request.
  EXPECT_FALSE(worker.run_once());
  auto step = worker.run_once();
  ASSERT_TRUE(step) << step.error().display();
  ASSERT_TRUE(std::holds_alternative<repair::Reported>(*step));
  EXPECT_EQ(authority->claims[2].operation_id, authority->claims[3].operation_id);
  EXPECT_EQ(std::get<repair::Reported>(*step).task.state,
            qel::dfs::ReplicationTaskState::Completed);

  ASSERT_EQ(authority->reports.size(), 1u);
  const auto& report = authority->reports[0];
  EXPECT_FALSE(report.error) << *report.error;
  EXPECT_FALSE(report.source_invalid);
  // One acknowledgement is expected for each of the three targets, in chain order, with p1 and p2
  // after the source.
  ASSERT_EQ(report.durable_acks.size(), 3u);
  EXPECT_EQ(report.durable_acks[1].node_id, "p1");
  EXPECT_EQ(report.durable_acks[2].node_id, "p2");
  EXPECT_TRUE(peers->holds("p1", chunk.object.id.str()));
  EXPECT_TRUE(peers->holds("p2", chunk.object.id.str()));
}

// A claim that cannot be carried out is still a successful step for the worker: run_once returns a
// value, and the failure travels in the report. Only a missing local source sets source_invalid; a
// malformed claim says nothing about the copy held here.
TEST_F(Repair, BadSourcesAndBadClaimsAreReportedWithTheirCause) {
  struct Case {
    std::string name;
    std::function<qel::dfs::ReplicationClaim()> claim;
    std::string error;  // substring of the report's error
    bool source_invalid;
  };
  const auto other = chunk_of(5000, 78);  // not held here
  const std::vector<Case> cases = {
      {"empty chunk",
       [&] {
         auto c = claim_for(chunk);
         c.chunk.length = 0;
         return c;
       },
       "repair chunk exceeds the staging budget", false},
      {"over 4 MiB",
       [&] {
         auto c = claim_for(chunk);
         // One byte over the limit, the smallest length that is refused for being too large.
         c.chunk.length = 4 * MiB + 1;
         return c;
       },
       "repair chunk exceeds the staging budget", false},
      {"no local source", [&] { return claim_for(other); }, "", true},
      {"chain not led by this node",
       [&] {
         auto c = claim_for(chunk);
         // This node is still in the group but second, so it would not be the one to feed the
         // chain.
         c.replica_group = peers->group("g", {"p1", "w", "p2"});
         c.replication.local_copy = qel::dfs::LocalCopyPolicy::Preferred;
         return c;
       },
       "repair claim does not execute its full source-first chain", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    authority->next_claim = c.claim();
    auto step = worker.run_once();
    ASSERT_TRUE(step) << step.error().display();
    // All cases share one authority and its reports accumulate, so the newest entry belongs to the
    // current case.
    const auto& report = authority->reports.back();
    ASSERT_TRUE(report.error);
    EXPECT_NE(report.error->find(c.error), std::string::npos) << *report.error;
    EXPECT_EQ(report.source_invalid, c.source_invalid);
    EXPECT_TRUE(report.durable_acks.empty());
  }
  // A claim past its expiry lapses without work or report.
  const auto reports = authority->reports.size();
  auto lapsed = claim_for(chunk);
  // Expiry equal to the current time already counts as expired, which pins the boundary. The
  // authority does hand this claim out, so the Idle result is the worker's own decision.
  lapsed.expires_at_unix_ms = qel::clock::now_unix_ms(*clock);
  authority->next_claim = lapsed;
  ASSERT_TRUE(std::holds_alternative<repair::Idle>(*worker.run_once()));
  EXPECT_EQ(authority->reports.size(), reports);
}

TEST_F(Repair, ACorruptLocalCopyIsReportedBeforeAnyClaim) {
  // A flipped byte: the repair read finds it, reports the source invalid,
  // and the quarantined copy is reported as corrupt next.
  ASSERT_TRUE(flip_byte(*peers->node("w").store, chunk.object.id.str(), 99));
  authority->next_claim = claim_for(chunk);
  // The damage is not yet known when this step starts, so the worker claims as usual and discovers
  // it on reading the source. The step itself succeeds, with the failure in its report.
  ASSERT_TRUE(worker.run_once());
  ASSERT_EQ(authority->reports.size(), 1u);
  EXPECT_TRUE(authority->reports[0].source_invalid);
  // The bad bytes were stopped at the source: nothing reached the next peer in the chain.
  EXPECT_FALSE(peers->holds("p1", chunk.object.id.str()));

  // Baseline for showing that the corruption reports below take the place of claims.
  const auto claims = authority->claims.size();
  // A conflict is retried with the same identity; once accepted, the copy
  // is not reported again.
  authority->corruption_errors.push_back(qel_error::Error::coded(code::META_DFS_CONFLICT, "race"));
  // The first corruption report meets the queued conflict and fails the step; the next step sends
  // it again and is accepted.
  EXPECT_FALSE(worker.run_once());
  EXPECT_TRUE(worker.run_once());
  ASSERT_EQ(authority->corruption_reports.size(), 2u);
  EXPECT_EQ(authority->corruption_reports[0].operation_id,
            authority->corruption_reports[1].operation_id);
  EXPECT_EQ(authority->corruption_reports[0].chunk_id, chunk.object.id);
  // Neither of those two steps asked for work, including the one that succeeded: a pending
  // corruption report uses up the whole step.
  EXPECT_EQ(authority->claims.size(), claims);
  EXPECT_TRUE(worker.run_once());  // nothing left to report: a claim
  EXPECT_EQ(authority->corruption_reports.size(), 2u);
  EXPECT_EQ(authority->claims.size(), claims + 1);
}

}  // namespace
