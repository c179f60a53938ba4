// The data-path metrics behind the read engine's hooks and a read buffer
// pool, read back from the exposition.
#include "src/node/assembly/read_work_hooks.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/metrics/metrics.h"

namespace {

using namespace std::chrono_literals;
namespace activity = qel::node::read::activity;

// Each test builds its own registry, so counts begin at zero and cannot leak between tests. `reg`
// has to stay declared before `metrics`: members are initialised in declaration order, and the
// initialiser of `metrics` registers into `reg`.
struct Hooked {
  qel_metrics::Registry reg;
  qel::node::metrics::ReadWorkMetrics metrics =
      qel::node::metrics::ReadWorkMetrics::register_in(reg).value();
  // The value of one exposed series, or -1 when it is not exposed.
  long long value(const std::string& series) {
    // The registry is encoded again on every call, so a value read inside a scope shows the state
    // at that moment.
    const std::string text = *qel_metrics::encode_text(reg);
    // The newline in front and the space behind pin the match to a whole series name at the start
    // of a line. A series on the very first line of the text would therefore not be found.
    const auto at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    // The 2 skips that newline and that space; stoll then stops at the first character that is no
    // digit, so the lines after it do no harm. A fraction would be cut off.
    return std::stoll(text.substr(at + series.size() + 2));
  }
};

// One storage block goes through allocate, return and reuse, and the counters must tell these
// apart.
TEST(ReadWorkHooks, ABufferPoolCountsItsEventsAndPublishesItsStorage) {
  Hooked h;
  auto pool = qel::node::read::buffer::ReadBufferPool::create("reply");
  ASSERT_TRUE(pool->configure_byte_limit(1 << 20));
  pool->attach_metrics(qel::node::assembly::buffer_metrics_sink(h.metrics));
  {
    auto first = pool->try_take(8192);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(h.value(R"(qel_dfs_read_buffer_capacity_bytes{role="reply",state="active"})"), 8192);
  }  // kept idle
  // The idle 8192-byte block serves this smaller request, so no second allocation is counted. Byte
  // counters and the active gauge go by the size of the block, hence 8192 for the reuse and not
  // 4096.
  auto again = pool->try_take(4096);
  ASSERT_TRUE(again && *again);
  struct Case {
    const char* series;
    long long want;
  } cases[] = {
      {R"(qel_dfs_read_buffer_events_total{role="reply",event="allocate"})", 1},
      {R"(qel_dfs_read_buffer_bytes_total{role="reply",event="allocate"})", 8192},
      {R"(qel_dfs_read_buffer_events_total{role="reply",event="zero"})", 1},
      {R"(qel_dfs_read_buffer_bytes_total{role="reply",event="zero"})", 8192},
      {R"(qel_dfs_read_buffer_events_total{role="reply",event="return"})", 1},
      {R"(qel_dfs_read_buffer_events_total{role="reply",event="reuse"})", 1},
      {R"(qel_dfs_read_buffer_bytes_total{role="reply",event="reuse"})", 8192},
      {R"(qel_dfs_read_buffer_events_total{role="serve",event="allocate"})", 0},
      // Reused storage is handed out again: nothing idle, all of it active.
      {R"(qel_dfs_read_buffer_idle_bytes{role="reply"})", 0},
      {R"(qel_dfs_read_buffer_capacity_bytes{role="reply",state="total"})", 8192},
      {R"(qel_dfs_read_buffer_capacity_bytes{role="reply",state="active"})", 8192},
      {R"(qel_dfs_read_buffer_capacity_bytes{role="reply",state="limit"})", 1 << 20},
      {R"(qel_dfs_read_buffer_capacity_bytes{role="reply",state="peak"})", 8192},
  };
  // The "serve" series must read 0 and not -1: it is exposed although no pool of that role exists
  // here, and the "reply" pool must not move it.
  for (const auto& c : cases) EXPECT_EQ(h.value(c.series), c.want) << c.series;
  // A second sink does not replace the first.
  qel_metrics::Registry other;
  pool->attach_metrics(qel::node::assembly::buffer_metrics_sink(
      qel::node::metrics::ReadWorkMetrics::register_in(other).value()));
  { auto more = pool->try_take(100); }
  // `again` still holds the only block, so the 100-byte take had to allocate. The count going from
  // 1 to 2 in the first registry shows that its sink is still the one in use.
  EXPECT_EQ(h.value(R"(qel_dfs_read_buffer_events_total{role="reply",event="allocate"})"), 2);
}

// Two overlapping scopes of one stage must add up in the live gauges, while the peaks and totals
// outlast them.
TEST(ReadWorkHooks, StageScopesMoveTheirPipelineSeries) {
  Hooked h;
  auto stages = qel::node::assembly::read_activities(h.metrics);
  // This clock moves only when advanced, which makes the nanosecond totals below exact.
  qel::clock::ManualClock clock(std::chrono::system_clock::time_point{},
                                std::chrono::steady_clock::time_point{} + 1h);
  {
    auto outer =
        activity::ActivityGuard::start(stages.get(), activity::Stage::ReplyBytes, 300, clock);
    auto inner =
        activity::ActivityGuard::start(stages.get(), activity::Stage::ReplyBytes, 200, clock);
    // Both guards are open here: 2 scopes, and 300 + 200 = 500 bytes.
    EXPECT_EQ(h.value(R"(qel_dfs_read_pipeline_active{stage="reply_bytes"})"), 2);
    EXPECT_EQ(h.value(R"(qel_dfs_read_pipeline_bytes{stage="reply_bytes"})"), 500);
    // The advance falls inside both scopes, so each one lasts 3 ms and the stage's total is
    // 6,000,000 ns: overlapping time is summed per scope, not counted once.
    clock.advance(3ms);
  }
  // Only its own stage moved; the peaks stay at the process-lifetime high.
  struct Case {
    const char* series;
    long long want;
  } cases[] = {
      {R"(qel_dfs_read_pipeline_active{stage="reply_bytes"})", 0},
      {R"(qel_dfs_read_pipeline_bytes{stage="reply_bytes"})", 0},
      {R"(qel_dfs_read_pipeline_peak{stage="reply_bytes"})", 2},
      {R"(qel_dfs_read_pipeline_peak_bytes{stage="reply_bytes"})", 500},
      {R"(qel_dfs_read_pipeline_calls_total{stage="reply_bytes"})", 2},
      {R"(qel_dfs_read_pipeline_nanoseconds_total{stage="reply_bytes"})", 6'000'000},
      {R"(qel_dfs_read_pipeline_calls_total{stage="reply_wait"})", 0},
      {R"(qel_dfs_read_pipeline_calls_total{stage="range_rpc"})", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(h.value(c.series), c.want) << c.series;
  {
    // A lone scope of 100 bytes brings the live count to 1, below the peak of 2, so the peak must
    // hold while the calls go from 2 to 3.
    auto again =
        activity::ActivityGuard::start(stages.get(), activity::Stage::ReplyBytes, 100, clock);
  }
  EXPECT_EQ(h.value(R"(qel_dfs_read_pipeline_peak{stage="reply_bytes"})"), 2);
  EXPECT_EQ(h.value(R"(qel_dfs_read_pipeline_calls_total{stage="reply_bytes"})"), 3);
}

TEST(ReadWorkHooks, AMountReportsItsTasksAndCompletionWaits) {
  Hooked h;
  auto clock = std::make_shared<qel::clock::ManualClock>(
      std::chrono::system_clock::time_point{}, std::chrono::steady_clock::time_point{} + 1h);
  // fuse_read_activity takes the metrics by value, so the manual clock is put in place before the
  // hooks are built.
  h.metrics.set_clock(clock);
  auto a = qel::node::assembly::fuse_read_activity(h.metrics);
  // Accepted tasks rise to 2, fall to 1, rise to 2 again, then drain.
  for (auto [before, after] : {std::pair{0, 1}, {1, 2}, {2, 1}, {1, 2}, {2, 1}, {1, 0}}) {
    // Only a rise counts as a start: 0 to 1, 1 to 2 and again 1 to 2 make the 3 calls expected
    // below. The highest `after` is the peak of 2, and the last pair leaves the live count at 0.
    a.tasks(before, after);
  }
  {
    // The returned scope keeps the stage active until the block ends, so the 2 ms advance is what
    // its nanosecond total must show.
    auto wait = a.completion_wait();
    EXPECT_EQ(h.value(R"(qel_dfs_read_pipeline_active{stage="completion_wait"})"), 1);
    clock->advance(2ms);
  }
  struct Case {
    const char* series;
    long long want;
  } cases[] = {
      {R"(qel_dfs_read_pipeline_active{stage="fuse_task"})", 0},
      {R"(qel_dfs_read_pipeline_peak{stage="fuse_task"})", 2},
      {R"(qel_dfs_read_pipeline_calls_total{stage="fuse_task"})", 3},
      {R"(qel_dfs_read_pipeline_active{stage="completion_wait"})", 0},
      {R"(qel_dfs_read_pipeline_calls_total{stage="completion_wait"})", 1},
      {R"(qel_dfs_read_pipeline_nanoseconds_total{stage="completion_wait"})", 2'000'000},
  };
  for (const auto& c : cases) EXPECT_EQ(h.value(c.series), c.want) << c.series;
  // No read-timing table: reads take no record.
  EXPECT_FALSE(a.read_record);
}

TEST(ReadWorkHooks, EachMountReadTakesOneReadTimingRecord) {
  Hooked h;
  // The table is attached before the hooks are built; the test above shows that `read_record`
  // stays empty without one.
  h.metrics.attach_diagnostics(qel::node::metrics::ReadDiagnostics::create());
  auto a = qel::node::assembly::fuse_read_activity(h.metrics);
  ASSERT_TRUE(a.read_record);
  // Each call opens a record and returns the callback that closes it with the read's outcome. The
  // snapshot lists the records in the order they were opened.
  auto ok = a.read_record();
  auto failed = a.read_record();
  ASSERT_TRUE(ok && failed);
  ok(true);
  failed(false);
  { auto abandoned = a.read_record(); }  // the read never replied
  const auto snap = h.metrics.diagnostics()->snapshot();
  // The abandoned read counts as well: dropping its callback uncalled still leaves a third record,
  // which must not show success.
  ASSERT_EQ(snap.records.size(), 3u);
  for (const auto& r : snap.records) EXPECT_EQ(r.stage, "fuse_read");
  EXPECT_TRUE(snap.records[0].completed && snap.records[0].success);
  EXPECT_TRUE(snap.records[1].completed);
  EXPECT_FALSE(snap.records[1].success);
  EXPECT_FALSE(snap.records[2].success);
}

// Names known to a family move their series; an unknown name must not create a new one.
TEST(ReadWorkHooks, TheEngineSinkKeepsToTheFamiliesLabelSets) {
  Hooked h;
  auto sink = qel::node::assembly::read_work_sink(h.metrics);
  sink->read_check("batch_group");
  sink->read_check("local_probe");
  sink->read_check("local_probe");
  // The value -1 expected for this name means the series is absent, not merely zero.
  sink->read_check("no_such_stage");
  sink->copy("staging_to_output", 4096);
  sink->fetch_event("skip_busy");
  // "skip" is only the beginning of the known label "skip_busy", so this shows that labels are
  // matched whole.
  sink->fetch_event("skip");
  // The arguments are told apart by position alone: the first must land in "jobs" and the third in
  // "metadata_peak_bytes".
  sink->fetch_resources(2, 100, 300, 8);
  struct Case {
    const char* series;
    long long want;
  } cases[] = {
      {R"(qel_dfs_read_checks_total{stage="batch_group"})", 1},
      {R"(qel_dfs_read_checks_total{stage="local_probe"})", 2},
      {R"(qel_dfs_read_checks_total{stage="no_such_stage"})", -1},
      {R"(qel_dfs_read_copy_bytes_total{stage="staging_to_output"})", 4096},
      {R"(qel_dfs_fetch_events_total{event="skip_busy"})", 1},
      {R"(qel_dfs_fetch_events_total{event="skip"})", -1},
      {R"(qel_dfs_fetch_resources{resource="jobs"})", 2},
      {R"(qel_dfs_fetch_resources{resource="metadata_peak_bytes"})", 300},
  };
  for (const auto& c : cases) EXPECT_EQ(h.value(c.series), c.want) << c.series;
}

}  // namespace
