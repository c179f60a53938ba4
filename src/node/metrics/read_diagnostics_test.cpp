/*
 * Drives a ReadDiagnostics table with a clock set by hand, so that starts, ends and sums can be
 * checked as exact numbers, and reads the results back through the JSON text of a snapshot. Each
 * test builds its own table, because slots are handed out once and are not reused. Work is
 * simulated by moving the clock between opening a span and ending it. The concurrent test uses the
 * real clock instead, so it checks counts and byte totals rather than times.
 */
#include "src/node/metrics/read_diagnostics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace {

using namespace qel::node::metrics;
using Json = nlohmann::json;

// A monotonic clock set by the test; a negative reading is a failed one.
class SetClock final : public qel::clock::Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return {}; }
  std::chrono::steady_clock::time_point steady_now() const override {
    // A negative value passes straight through as a time before the clock's epoch, which is how a
    // test makes a reading fail.
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns.load()));
  }
  // Starts at 1000 and not 0, because 0 is what the table stores for a failed reading.
  std::atomic<std::int64_t> ns{1000};
};

struct Table {
  // Must stay above `d`: members are initialised in declaration order, and create() is given this
  // clock.
  std::shared_ptr<SetClock> clock = std::make_shared<SetClock>();
  std::shared_ptr<ReadDiagnostics> d = ReadDiagnostics::create(clock);
  Json json() const { return Json::parse(d->snapshot().to_json()); }
};

TEST(ReadDiagnostics, AnUntouchedTableSnapshotsItsConstantsAndEveryPhase) {
  Table t;
  const auto j = t.json();
  EXPECT_EQ(j["schema_version"], 4);
  EXPECT_EQ(j["capacity"], 256);
  EXPECT_EQ(j["object_capacity"], 120);
  EXPECT_EQ(j["metadata_bytes"], 63440);
  EXPECT_EQ(j["sampled_monotonic_ns"], 1000);
  EXPECT_TRUE(j["process_cpu_ns"].is_number_unsigned());
  EXPECT_TRUE(j["records"].empty());
  EXPECT_TRUE(j["object_records"].empty());
  ASSERT_EQ(j["coarse_phases"].size(), 28u);
  EXPECT_EQ(j["coarse_phases"][0]["phase"], "crc_storage");
  EXPECT_EQ(j["coarse_phases"][27]["phase"], "meta_sync_inode_metadata_rpc");
  for (const auto& p : j["coarse_phases"]) {
    for (const char* k : {"first_start_ns", "last_end_ns", "wall_ns", "calls", "bytes"}) {
      EXPECT_EQ(p[k], 0) << p;
    }
  }
  // Keys come out in ascending byte order.
  const std::string text = t.d->snapshot().to_json();
  // Checked on the raw text, because the parsed document sorts its keys itself and would hide a
  // wrong order. The opening quote in the pattern keeps "object_capacity" from matching.
  EXPECT_LT(text.find("\"capacity\""), text.find("\"clock_failures\""));
  EXPECT_LT(text.find("\"object_records\""), text.find("\"overflow\""));
}

TEST(ReadDiagnostics, RecordsFillOnceAndCloseOnEveryPath) {
  Table t;
  {
    auto ok = t.d->begin(static_cast<std::uint8_t>(ReadDiagnosticStage::PeerObject));
    ASSERT_TRUE(ok);
    t.clock->ns = 1500;
    ok->finish(true);
    t.clock->ns = 9999;  // ending after finish records nothing more
  }
  {
    // Never finished, so its destructor at the closing brace closes the record at 12000 with
    // success false.
    auto lost = t.d->begin(17);  // beyond the stage table: fuse_read
    t.clock->ns = 12000;
  }
  // Two slots are already used, so 254 more fill the table. Each temporary span ends at once, yet
  // its slot is not given back, and the next two calls are refused.
  for (int i = 2; i < 256; ++i) EXPECT_TRUE(t.d->begin(1));
  EXPECT_FALSE(t.d->begin(1));
  EXPECT_FALSE(t.d->begin(1));
  const auto j = t.json();
  ASSERT_EQ(j["records"].size(), 256u);
  EXPECT_EQ(j["overflow"], 2);
  const auto& first = j["records"][0];
  EXPECT_EQ(first["id"], 1);
  EXPECT_EQ(first["stage"], "peer_object");
  EXPECT_EQ(first["start_ns"], 1000);
  EXPECT_EQ(first["end_ns"], 1500);
  EXPECT_EQ(first["success"], true);
  EXPECT_EQ(first["completed"], true);
  EXPECT_TRUE(first["root_segment_overlap_ns"].is_null());
  const auto& lost = j["records"][1];
  EXPECT_EQ(lost["stage"], "fuse_read");
  EXPECT_EQ(lost["completed"], true);
  EXPECT_EQ(lost["success"], false);
  EXPECT_EQ(lost["end_ns"], 12000);
}

TEST(ReadDiagnostics, CoarsePhasesSkipUnknownNamesAndFailedStarts) {
  Table t;
  EXPECT_FALSE(t.d->begin_coarse("no_such_phase", 1));
  {
    // Both spans end at the closing brace, when the clock reads 5000: the first ran from 1000 and
    // the second from 2000.
    auto a = t.d->begin_coarse("persist_body_sync", 10);
    t.clock->ns = 2000;
    auto b = t.d->begin_coarse("persist_body_sync", 5);
    t.clock->ns = 5000;
  }
  t.clock->ns = -1;
  // The start reads as 0 here, so ending the span at 6000 must add no call to crc_storage and no
  // second clock failure.
  auto failed = t.d->begin_coarse("crc_storage", 3);
  t.clock->ns = 6000;
  failed.reset();
  const auto j = t.json();
  EXPECT_EQ(j["clock_failures"], 1);
  const auto& p = j["coarse_phases"][14];
  EXPECT_EQ(p["phase"], "persist_body_sync");
  EXPECT_EQ(p["calls"], 2);
  EXPECT_EQ(p["bytes"], 15);
  EXPECT_EQ(p["first_start_ns"], 1000);
  EXPECT_EQ(p["last_end_ns"], 5000);
  // Overlapping spans are summed, not merged: the time from 2000 to 5000 counts twice.
  EXPECT_EQ(p["wall_ns"], 4000 + 3000);
  EXPECT_EQ(j["coarse_phases"][0]["calls"], 0);
}

TEST(ReadDiagnostics, ObjectRecordsCarryKindOutcomeAndTag) {
  Table t;
  const std::uint8_t id[] = {1, 2, 3};
  struct Case {
    std::uint8_t kind;
    int outcome;  // 1 success, 0 failure, -1 abandoned
    const char* stage;
  } cases[] = {{1, 1, "peer_read_verify"},
               {2, 0, "cache_hit_read_verify"},
               {3, -1, "cache_hit_root_fallback"},
               {0, 1, "cache_hit_read_verify"}};
  for (const auto& c : cases) {
    auto s = t.d->begin_object(c.kind, id);
    ASSERT_TRUE(s);
    // The abandoned case skips finish(), so the span's destructor closes the record as failed.
    if (c.outcome >= 0) s->finish(c.outcome == 1);
  }
  const auto j = t.json();
  ASSERT_EQ(j["object_records"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& r = j["object_records"][i];
    EXPECT_EQ(r["stage"], cases[i].stage) << i;
    EXPECT_EQ(r["completed"], true) << i;
    EXPECT_EQ(r["success"], cases[i].outcome == 1) << i;
    EXPECT_EQ(r["tag"], j["object_records"][0]["tag"]);
  }
  // The tag fits in seven bytes. Equal identities gave equal tags above, whatever the kind.
  EXPECT_LT(j["object_records"][0]["tag"].get<std::uint64_t>(), std::uint64_t{1} << 56);
  for (int i = 4; i < 120; ++i) EXPECT_TRUE(t.d->begin_object(1, id));
  EXPECT_FALSE(t.d->begin_object(1, id));
  EXPECT_EQ(t.json()["object_overflow"], 1);
}

TEST(ReadDiagnostics, ConsumerAndProducerWorkWithTheirOverlap) {
  Table t;
  auto span = t.d->begin(7);
  ASSERT_TRUE(span);
  const auto slot = span->slot();
  auto token = t.d->token(slot);
  // Copies that outlive the producer and consumer, for the overlap cases at the end of the test.
  IntervalList producer_list, consumer_list;
  {
    ReadDiagnosticProducer producer(t.d, slot);
    ReadDiagnosticConsumer consumer(t.d, slot);
    // Producer hashes [1000,3000) and [4000,6000); the consumer's segment
    // hashing [2000,5000) overlaps both by 1000.
    t.clock->ns = 1000;
    // measure() reads the clock before and after the callback, so moving the clock inside it sets
    // the length of the work.
    producer.measure(100, [&] { t.clock->ns = 3000; });
    // The clock goes back from 3000 to 2000, which lets one thread produce intervals that overlap.
    t.clock->ns = 2000;
    consumer.measure(ConsumerWork::SegmentBlake3, 50, [&] { t.clock->ns = 5000; });
    t.clock->ns = 4000;
    producer.measure(100, [&] { t.clock->ns = 6000; });
    consumer.measure(ConsumerWork::SinkWrite, 7, [] {});
    token.root_segment_overlap(producer.intervals(), consumer.intervals());
    producer_list = producer.intervals();
    consumer_list = consumer.intervals();
    token.first_data();
    t.clock->ns = 7000;
    token.first_data();  // the first stamp wins
    token.body_end(6500);
    token.consumer(5000);  // 2000 waiting, 1500 of it before the body end
  }
  // A second consumer replaces the buckets but adds its dropped intervals.
  {
    ReadDiagnosticConsumer again(t.d, slot);
    // The interval list holds 64, so two of the 66 are dropped, while the bucket still counts 66
    // calls of 5 ns, 330 in all.
    for (int i = 0; i < 66; ++i) {
      t.clock->ns += 10;
      again.measure(ConsumerWork::SegmentBlake3, 1, [&] { t.clock->ns += 5; });
    }
  }
  span->finish(true);
  const auto r = t.json()["records"][0];
  EXPECT_EQ(r["root_segment_overlap_ns"], 2000);
  EXPECT_EQ(r["root_segment_overlap_pairs"], 2);
  EXPECT_EQ(r["producer_root_work"], Json({{"bytes", 200}, {"calls", 2}, {"wall_ns", 4000}}));
  EXPECT_EQ(r["consumer_work"]["segment_blake3"],
            Json({{"bytes", 66}, {"calls", 66}, {"wall_ns", 330}}));
  // The earlier 7-byte sink write is gone, because the second consumer published a full set of
  // buckets over it.
  EXPECT_EQ(r["consumer_work"]["sink_write"], Json({{"bytes", 0}, {"calls", 0}, {"wall_ns", 0}}));
  EXPECT_EQ(r["interval_overflow"], 2);
  EXPECT_EQ(r["first_data_ns"], 6000);
  EXPECT_EQ(r["consumer_ns"], 2000);
  EXPECT_EQ(r["consumer_before_body_ns"], 1500);
  EXPECT_EQ(r["consumer_calls"], 1);

  // An empty list, or one that dropped an interval, leaves the overlap unset.
  auto other = t.d->begin(7);
  auto tok = t.d->token(other->slot());
  tok.root_segment_overlap(producer_list, IntervalList{});
  IntervalList full = consumer_list;
  full.dropped = 1;
  tok.root_segment_overlap(producer_list, full);
  EXPECT_TRUE(t.json()["records"][1]["root_segment_overlap_ns"].is_null());
}

TEST(ReadDiagnostics, ConcurrentWritersAndASnapshotShareTheTableWithoutLocks) {
  auto d = ReadDiagnostics::create();
  constexpr int kThreads = 8, kEach = 64;
  std::atomic<bool> go{false}, done{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < kThreads; ++i) {
    writers.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int k = 0; k < kEach; ++k) {
        auto span = d->begin(7);
        // Opened whether or not a record slot was left, so the coarse totals cover all 512 rounds
        // while only 256 get a record.
        auto coarse = d->begin_coarse("peer_slot_wait", 2);
        if (span) {
          d->token(span->slot()).first_data();
          span->finish(k % 2 == 0);
        }
      }
    });
  }
  std::thread reader([&] {
    while (!done) (void)d->snapshot().to_json();
  });
  go = true;
  for (auto& w : writers) w.join();
  // Set only after the writers have joined, so the reader can take snapshots throughout their
  // work.
  done = true;
  reader.join();
  const auto j = Json::parse(d->snapshot().to_json());
  EXPECT_EQ(j["records"].size(), 256u);
  EXPECT_EQ(j["overflow"], kThreads * kEach - 256);
  EXPECT_EQ(j["coarse_phases"][4]["calls"], kThreads * kEach);
  EXPECT_EQ(j["coarse_phases"][4]["bytes"], 2 * kThreads * kEach);
  for (const auto& r : j["records"]) EXPECT_EQ(r["completed"], true);
}

}  // namespace
