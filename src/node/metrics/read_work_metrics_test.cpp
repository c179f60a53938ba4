/*
 * Checks the read-path metrics through the text the registry exports: a test records through a
 * handle, encodes the registry and compares one series with the expected string. Each fixture
 * builds its own registry, so the expected totals hold only what that test recorded. Tests that
 * measure time run on a manual clock, which makes their nanosecond figures exact.
 */
#include "src/node/metrics/read_work_metrics.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qel::node::metrics::NamedValue;
using qel::node::metrics::PeerFillClock;
using qel::node::metrics::PipelineStage;
using qel::node::metrics::ReadDiagnostics;
using qel::node::metrics::ReadWorkMetrics;
using qel::node::metrics::ScanWork;

// The value of one exported series, or none when the series is absent.
std::optional<std::string> series(const qel_metrics::Registry& reg, const std::string& name) {
  // Encodes the whole registry on each call, so the result includes everything recorded so far. A
  // failed encoding gives the same empty result as an absent series.
  auto text = qel_metrics::encode_text(reg);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // The name must be followed by a space, so callers give the full label set in exported order,
    // and a family name does not match a longer name that starts with it. The size test comes
    // first to keep the index in range.
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == ' ') {
      return line.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// Counts lines that start with the prefix. Callers end it with an opening brace, so a family whose
// name merely begins the same way is not counted.
std::size_t count_prefix(const qel_metrics::Registry& reg, const std::string& prefix) {
  auto text = qel_metrics::encode_text(reg);
  std::size_t n = 0;
  std::istringstream lines(text.value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

struct Fixture {
  qel_metrics::Registry reg;
  // Must stay declared after the registry, because members are initialised in declaration order
  // and this one registers into it. A failed registration throws here, before the test body runs.
  ReadWorkMetrics m = ReadWorkMetrics::register_in(reg).value();
  std::optional<std::string> at(const std::string& s) const { return series(reg, s); }
};

TEST(ReadWorkMetrics, RegistersOnceAndExportsEveryPrecreatedChildAtZero) {
  Fixture f;
  f.m.attach_diagnostics(ReadDiagnostics::create());
  // A second registration shares the families and carries no table.
  auto again = ReadWorkMetrics::register_in(f.reg);
  ASSERT_TRUE(again);
  // The table was attached to the fixture's handle after the registry had stored its own clone, so
  // a handle from the registry does not see it.
  EXPECT_EQ(again->diagnostics(), nullptr);
  again->fetch_event("joined");
  EXPECT_EQ(f.at(R"(qel_dfs_fetch_events_total{event="joined"})"), "1");

  EXPECT_EQ(count_prefix(f.reg, "qel_dfs_native_write_resources{"), 25u);
  EXPECT_EQ(count_prefix(f.reg, "qel_dfs_read_buffer_events_total{"), 8u);
  EXPECT_EQ(count_prefix(f.reg, "qel_dfs_read_buffer_bytes_total{"), 8u);
  // Nothing is created in advance for this family; its series appear once a capacity is recorded.
  EXPECT_EQ(count_prefix(f.reg, "qel_dfs_read_buffer_capacity_bytes{"), 0u);
  EXPECT_EQ(count_prefix(f.reg, "qel_dfs_read_checks_total{"), 10u);
  EXPECT_EQ(count_prefix(f.reg, "qel_dfs_read_pipeline_peak{"), 5u);
  EXPECT_EQ(count_prefix(f.reg, "qel_dfs_peer_read_events_total{"), 17u);
  EXPECT_EQ(f.at(R"(qel_dfs_native_write_resources{resource="descriptor_limit_bytes"})"), "0");
  EXPECT_EQ(f.at(R"(qel_dfs_read_buffer_events_total{role="reply",event="zero"})"), "0");
  EXPECT_EQ(f.at("qel_dfs_peer_disk_cache_stream_frame_peak_bytes"), "0");
  // The array children are the exported series.
  f.m.core().check(qel::node::metrics::ReadCheck::FullGrant).inc();
  // Ties the enum order to the label order: FullGrant is index 9, so the tenth child must carry
  // the full_grant label. Reordering one without the other would count under the wrong stage.
  EXPECT_EQ(f.at(R"(qel_dfs_read_checks_total{stage="full_grant"})"), "1");

  // The payload families come from the same registry, once.
  auto payload = qel::node::metrics::DfsPayloadMetrics::register_in(f.reg);
  ASSERT_TRUE(payload);
  payload->record("grpc", "send", "read", 4096);
  // Registering again must neither fail nor reset the family: the 4096 recorded before it is still
  // expected below.
  ASSERT_TRUE(qel::node::metrics::DfsPayloadMetrics::register_in(f.reg));
  EXPECT_EQ(
      f.at(R"(qel_dfs_payload_bytes_total{transport="grpc",direction="send",operation="read"})"),
      "4096");
  EXPECT_EQ(f.at(R"(qel_dfs_peer_admissions_total{operation="replica",outcome="rejected"})"), "0");
}

TEST(ReadWorkMetrics, ObserversRecordOnlyKnownLabelsAndFittingValues) {
  Fixture f;
  const auto& m = f.m;
  // One label is only the start of a known value and one is empty; neither may record, since
  // labels match as a whole.
  m.fetch_event("skip");
  m.fetch_event("");
  m.fetch_event("skip_busy");
  EXPECT_EQ(f.at(R"(qel_dfs_fetch_events_total{event="skip_busy"})"), "1");
  // Expects no series at all, not a zero one: an unknown label must not add to the export.
  EXPECT_EQ(f.at(R"(qel_dfs_fetch_events_total{event="skip"})"), std::nullopt);
  EXPECT_EQ(f.at(R"(qel_dfs_fetch_events_total{event=""})"), std::nullopt);

  // copy takes any stage; hash only its own eleven.
  m.copy("fill_to_output", 10);
  m.hash("fill_to_output", 10);
  m.hash("cache_full_hash", 7);
  EXPECT_EQ(f.at(R"(qel_dfs_read_copy_bytes_total{stage="fill_to_output"})"), "10");
  EXPECT_EQ(f.at(R"(qel_dfs_read_hash_bytes_total{stage="fill_to_output"})"), std::nullopt);
  EXPECT_EQ(f.at(R"(qel_dfs_read_hash_bytes_total{stage="cache_full_hash"})"), "7");
  m.crc_read("range_send", 64);
  m.crc_read("range_send", 64);
  EXPECT_EQ(f.at(R"(qel_dfs_crc32c_read_bytes_total{stage="range_send"})"), "128");
  EXPECT_EQ(f.at(R"(qel_dfs_crc32c_read_calls_total{stage="range_send"})"), "2");

  // A zero cache stage time is no observation; a zero fill wall time is one.
  m.peer_cache_stage_ns("prepare", 0);
  m.peer_cache_fill_stage("lookup", 0, false, 0);
  m.peer_cache_fill_stage("bogus", 5, true, 5);
  EXPECT_EQ(f.at(R"(qel_dfs_peer_disk_cache_stage_observations_total{stage="prepare"})"), "0");
  EXPECT_EQ(f.at(R"(qel_dfs_peer_disk_cache_fill_stage_observations_total{stage="lookup"})"), "1");
  // The lookup call passed cpu_valid as false, so its wall time counts as an observation but its
  // CPU time does not.
  EXPECT_EQ(
      f.at(R"(qel_dfs_peer_disk_cache_fill_stage_thread_cpu_observations_total{stage="lookup"})"),
      "0");

  // Idle exceeds total here, so active is expected to stop at 0 instead of wrapping around from 10
  // - 15.
  m.read_buffer_capacity("serve", 10, 15, 100, 12);
  EXPECT_EQ(f.at(R"(qel_dfs_read_buffer_capacity_bytes{role="serve",state="active"})"), "0");
  EXPECT_EQ(f.at(R"(qel_dfs_read_buffer_capacity_bytes{role="serve",state="idle"})"), "15");

  // 2^63 does not fit a gauge: the old value stays; control_limit_bytes is fixed.
  m.peer_serve_resources(3, 1, 2, 100, 9);
  m.peer_serve_resources(std::uint64_t{1} << 63, 1, 2, 100, 9);
  EXPECT_EQ(f.at(R"(qel_dfs_peer_serve_resources{resource="residents"})"), "3");
  EXPECT_EQ(f.at(R"(qel_dfs_peer_serve_resources{resource="control_limit_bytes"})"), "65536");

  // Mixes an accepted pair, an unknown name and a value too large for a gauge. The last leaves its
  // series at the initial 0, while the unknown name creates none.
  const NamedValue commit[] = {{"groups", 4}, {"nonsense", 1}, {"failed", ~0ULL}};
  m.catalog_commit_resources(commit);
  EXPECT_EQ(f.at(R"(qel_dfs_catalog_commit_resources{resource="groups"})"), "4");
  EXPECT_EQ(f.at(R"(qel_dfs_catalog_commit_resources{resource="failed"})"), "0");
  EXPECT_EQ(f.at(R"(qel_dfs_catalog_commit_resources{resource="nonsense"})"), std::nullopt);

  m.native_write_live({.live_limit_bytes = 8, .live_bytes = 2, .stopped = true});
  EXPECT_EQ(f.at(R"(qel_dfs_native_write_resources{resource="stopped"})"), "1");
  EXPECT_EQ(f.at(R"(qel_dfs_native_write_resources{resource="live_limit_bytes"})"), "8");
}

TEST(ReadWorkMetrics, ScopesRecordOnceWhenTheyEndOnAnyPath) {
  Fixture f;
  auto clock = std::make_shared<qel::clock::ManualClock>();
  // Set before any scope is opened, because a scope works on the clock of the handle it came from.
  f.m.set_clock(clock);
  auto authorize = [&](bool fail) -> bool {
    auto scope = f.m.authorization_scope("meta_rpc");
    clock->advance(3ms);
    if (fail) return false;  // the error path leaves the scope too
    return true;
  };
  EXPECT_FALSE(authorize(true));
  EXPECT_TRUE(authorize(false));
  EXPECT_EQ(f.at(R"(qel_dfs_read_authorization_calls_total{stage="meta_rpc"})"), "2");
  // Two scopes of 3 ms each, one left by the early return, add up to 6,000,000 ns.
  EXPECT_EQ(f.at(R"(qel_dfs_read_authorization_nanoseconds_total{stage="meta_rpc"})"), "6000000");

  {
    // The inner block ends the scan before the checks, since its totals are recorded on
    // destruction. The 100 scanned bytes appear as both scan and hash bytes, the 40 copied ones as
    // copy bytes.
    ScanWork scan(f.m);
    scan.scanned(100);
    scan.copied(40);
  }
  EXPECT_EQ(f.at("qel_dfs_read_scans_total"), "1");
  EXPECT_EQ(f.at("qel_dfs_read_scan_bytes_total"), "100");
  EXPECT_EQ(f.at(R"(qel_dfs_read_hash_bytes_total{stage="root_local_scan"})"), "100");
  EXPECT_EQ(f.at(R"(qel_dfs_read_copy_bytes_total{stage="scan_to_range"})"), "40");

  // Peaks are counters holding the lifetime peak.
  auto& rpc = f.m.activities().stage(PipelineStage::RangeRpc);
  // Two overlapping scopes set the peak to 2; the later single scope reaches only 1 and must not
  // add to it. The durations sum to 5 + 5 + 1 = 11 ns.
  rpc.begin_scope();
  rpc.begin_scope();
  rpc.add_bytes(4096);
  rpc.release_bytes(4096);
  rpc.end_scope(5ns);
  rpc.end_scope(5ns);
  rpc.begin_scope();
  rpc.end_scope(1ns);
  EXPECT_EQ(f.at(R"(qel_dfs_read_pipeline_peak{stage="range_rpc"})"), "2");
  EXPECT_EQ(f.at(R"(qel_dfs_read_pipeline_active{stage="range_rpc"})"), "0");
  EXPECT_EQ(f.at(R"(qel_dfs_read_pipeline_calls_total{stage="range_rpc"})"), "3");
  EXPECT_EQ(f.at(R"(qel_dfs_read_pipeline_nanoseconds_total{stage="range_rpc"})"), "11");
  EXPECT_EQ(f.at(R"(qel_dfs_read_pipeline_peak_bytes{stage="range_rpc"})"), "4096");
  EXPECT_EQ(f.at(R"(qel_dfs_read_pipeline_bytes{stage="range_rpc"})"), "0");
}

TEST(ReadWorkMetrics, AFillClockReadOnAnotherThreadHasNoCpuSample) {
  auto clock = std::make_shared<qel::clock::ManualClock>();
  const auto started = PeerFillClock::start(*clock);
  clock->advance(7ns);
  const auto same = started.elapsed(*clock);
  EXPECT_EQ(same.wall_ns, 7u);
  // Only the validity is checked, because CPU time comes from the real thread and not from the
  // manual clock.
  EXPECT_TRUE(same.cpu_valid);
  PeerFillClock::Elapsed other;
  // Joining at once keeps the captured references alive and makes the thread's write to the result
  // visible before it is read.
  std::thread([&] { other = started.elapsed(*clock); }).join();
  EXPECT_EQ(other.wall_ns, 7u);
  EXPECT_FALSE(other.cpu_valid);
}

}  // namespace
