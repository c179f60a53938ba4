/*
 * Drives a metrics registry end to end: families are created, registered, updated through their
 * handles, then encoded to text that is compared with literal expectations. Each test builds its
 * own Registry, so names can repeat between tests without clashing. Updates made after
 * registration must show up in the text, because a handle and the registry share the same
 * underlying series. The bundle tests cover the layer above, where a struct's static build
 * function registers its families on first request and later requests get the stored bundle back.
 */
#include "lib/metrics/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qel_metrics {
namespace {

// An encoding failure is recorded without stopping the test, and the caller then compares against
// a fallback text, so the report shows both the error and the mismatch.
std::string text_of(const Registry& r) {
  auto t = encode_text(r);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().display());
  return t.value_or("");
}

TEST(EncodeTextTest, EmptyRegistryIsOnlyEof) {
  Registry r;
  EXPECT_EQ(text_of(r), "# EOF\n");
}

TEST(EncodeTextTest, PopulatedRegistryInRegistrationOrder) {
  Registry r;
  // The names are deliberately out of alphabetical order (z, a, m), so an encoder that sorted
  // families by name would fail the comparison below.
  auto requests =
      CounterFamily::create("qel_z_requests_total", "Requests by route.", {"route", "code"});
  auto bytes = Counter::create("qel_a_bytes_total", "Bytes with \\ and\nnewline.");
  auto depth = Gauge::create("qel_m_depth", "Depth.");
  auto ratio = FloatGauge::create("qel_m_ratio", "Ratio.");
  auto lat = HistogramFamily::create("qel_m_latency_seconds", "Latency.", {"op"}, {0.5, 1, 2.5});
  // This family never gets a series, so the expected text holds neither a HELP nor a TYPE line for
  // it.
  auto unused = GaugeFamily::create("qel_m_unused", "No series yet.", {"x"});
  // Elements of a braced list are evaluated left to right, so the registration order is fixed, and
  // all six calls have run before the first result is checked.
  for (auto res :
       {register_collector(r, requests), register_collector(r, bytes), register_collector(r, depth),
        register_collector(r, ratio), register_collector(r, lat), register_collector(r, unused)}) {
    ASSERT_TRUE(res.has_value()) << res.error().display();
  }
  // Series within a family come out sorted by label value, not by creation: /b is touched first
  // but printed after /a.
  requests.with_labels({"/b", "200"}).inc(9223372036854775807ull);
  // The value is 2^53 + 1, which a double cannot hold, so a counter printed by way of floating
  // point would end in 2 instead of 3. The label value carries a quote, a backslash and a newline,
  // which are the three characters that need escaping there.
  requests.with_labels({"/a\"\\\n", "500"}).inc(9007199254740993ull);
  bytes.inc(18446744073709551615ull);
  depth.set(-42);
  ratio.set(0.125);
  auto read = lat.with_labels({"read"});
  // Buckets are cumulative and their upper bounds inclusive. With bounds 0.5, 1 and 2.5, the value
  // 0.25 counts from the first bucket, 1.0 from the second, and 7 only in +Inf, which gives 1, 2,
  // 2, 3.
  read.observe(0.25);
  read.observe(1.0);
  read.observe(7);
  EXPECT_EQ(read.count(), 3u);
  // Exact comparison works because 0.25, 1, 7 and their sum are all exactly representable in
  // binary.
  EXPECT_EQ(read.sum(), 8.25);

  EXPECT_EQ(text_of(r),
            "# HELP qel_z_requests_total Requests by route.\n"
            "# TYPE qel_z_requests_total counter\n"
            "qel_z_requests_total{route=\"/a\\\"\\\\\\n\",code=\"500\"} 9007199254740993\n"
            "qel_z_requests_total{route=\"/b\",code=\"200\"} 9223372036854775807\n"
            "# HELP qel_a_bytes_total Bytes with \\\\ and\\nnewline.\n"
            "# TYPE qel_a_bytes_total counter\n"
            "qel_a_bytes_total 18446744073709551615\n"
            "# HELP qel_m_depth Depth.\n"
            "# TYPE qel_m_depth gauge\n"
            "qel_m_depth -42\n"
            "# HELP qel_m_ratio Ratio.\n"
            "# TYPE qel_m_ratio gauge\n"
            "qel_m_ratio 0.125\n"
            "# HELP qel_m_latency_seconds Latency.\n"
            "# TYPE qel_m_latency_seconds histogram\n"
            "qel_m_latency_seconds_bucket{op=\"read\",le=\"0.5\"} 1\n"
            "qel_m_latency_seconds_bucket{op=\"read\",le=\"1\"} 2\n"
            "qel_m_latency_seconds_bucket{op=\"read\",le=\"2.5\"} 2\n"
            "qel_m_latency_seconds_bucket{op=\"read\",le=\"+Inf\"} 3\n"
            "qel_m_latency_seconds_sum{op=\"read\"} 8.25\n"
            "qel_m_latency_seconds_count{op=\"read\"} 3\n"
            "# EOF\n");
}

TEST(EncodeTextTest, CarriageReturnsBeforeNewlinesAreDropped) {
  Registry r;
  // The carriage return ends up directly before the newline that closes the HELP line, and that is
  // where the encoder removes it. The gauge is never set, yet prints 0, since an unlabelled metric
  // has its sample from the start.
  auto g = Gauge::create("qel_g", "help ends in cr\r");
  ASSERT_TRUE(register_collector(r, g).has_value());
  EXPECT_EQ(text_of(r), "# HELP qel_g help ends in cr\n# TYPE qel_g gauge\nqel_g 0\n# EOF\n");
}

TEST(EncodeTextTest, InvalidUtf8IsRefused) {
  Registry r;
  auto fam = CounterFamily::create("qel_c_total", "c", {"v"});
  ASSERT_TRUE(register_collector(r, fam).has_value());
  // The byte 0xff cannot occur in UTF-8. Touching the series is needed, because a family without
  // series adds nothing to the output; the bad label is reported by the encoder, not here.
  fam.with_labels({"ok\xff"}).inc();
  auto t = encode_text(r);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().variant(), MetricsError::Variant::Utf8);
  EXPECT_TRUE(t.error().display().starts_with("Prometheus text encoding produced invalid UTF-8: "))
      << t.error().display();
}

TEST(RegistrationTest, DuplicateAndInvalidFamiliesAreRefused) {
  Registry r;
  auto first = Counter::create("qel_x_total", "First.");
  ASSERT_TRUE(register_collector(r, first).has_value());
  // Incrementing after registration lets the final text show that the refused calls neither
  // replaced nor reset the first family.
  first.inc(5);
  // The clash is on the name alone: a different metric type and help text do not make it a new
  // family.
  auto again = register_collector(r, Gauge::create("qel_x_total", "Second."));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().variant(), MetricsError::Variant::Prometheus);
  EXPECT_TRUE(again.error().display().starts_with("Prometheus collector registration failed: "));
  EXPECT_TRUE(again.error().debug().starts_with("Prometheus("));
  EXPECT_FALSE(r.register_family(first).has_value());  // the same handle twice
  EXPECT_EQ(text_of(r),
            "# HELP qel_x_total First.\n# TYPE qel_x_total counter\nqel_x_total 5\n# EOF\n");

  // Creating a metric returns a plain handle even for a bad definition, so the refusal appears at
  // registration. The cases are a name starting with a digit, a label with the reserved double
  // underscore, a repeated label, bounds that do not strictly increase, and le, which histograms
  // use for their own buckets.
  EXPECT_FALSE(register_collector(r, Counter::create("1bad", "h")).has_value());
  EXPECT_FALSE(register_collector(r, CounterFamily::create("qel_l", "h", {"__x"})).has_value());
  EXPECT_FALSE(register_collector(r, CounterFamily::create("qel_l2", "h", {"a", "a"})).has_value());
  EXPECT_FALSE(register_collector(r, Histogram::create("qel_h", "h", {1, 1})).has_value());
  EXPECT_FALSE(
      register_collector(r, HistogramFamily::create("qel_h2", "h", {"le"}, {1})).has_value());
  EXPECT_EQ(MetricsError::bundle_poisoned().debug(), "BundlePoisoned");
  EXPECT_EQ(MetricsError::bundle_poisoned().display(),
            "metrics bundle initialization lock poisoned");
}

TEST(RegistrationTest, WrongLabelCountNeverReachesTheExposition) {
  Registry r;
  auto fam = CounterFamily::create("qel_w_total", "w", {"a", "b"});
  ASSERT_TRUE(register_collector(r, fam).has_value());
  // One value for two labels still yields a handle that can be incremented, but it is detached
  // from the output: not even the family header appears.
  fam.with_labels({"only-one"}).inc();
  EXPECT_EQ(text_of(r), "# EOF\n");
}

// Counts runs of PeerBundle::build across the whole process, so a test that checks it has to reset
// it first.
std::atomic<int> g_builds{0};

// The returned bundle holds the same handle that was registered, so increments through any copy
// reach the registry's series. A refused registration leaves build early with the error.
struct PeerBundle {
  Counter calls;
  static std::expected<PeerBundle, MetricsError> build(Registry& r) {
    g_builds.fetch_add(1);
    PeerBundle b{Counter::create("qel_peer_calls_total", "Calls.")};
    QEL_METRICS_TRY(register_collector(r, b.calls));
    return b;
  }
};

TEST(BundleTest, ConcurrentFirstRequestsBuildOnce) {
  Registry r;
  g_builds = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto b = r.get_or_register<PeerBundle>();
        // Inside the lambda a failed assertion returns from this thread's function only; the other
        // threads and the test body carry on.
        ASSERT_TRUE(b.has_value());
        b->calls.inc();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(g_builds.load(), 1);
  // Asking once more yields a handle to the same counter: 8 threads times 100 increments is 800.
  EXPECT_EQ(r.get_or_register<PeerBundle>()->calls.get(), 800u);
  EXPECT_EQ(text_of(r),
            "# HELP qel_peer_calls_total Calls.\n# TYPE qel_peer_calls_total counter\n"
            "qel_peer_calls_total 800\n# EOF\n");
}

// Checks that no update is lost while series are being created and the registry is encoded at the
// same time. Labels are looked up again on each iteration to keep that path contended.
TEST(BundleTest, UpdatesRaceWithEncodingAndNewSeries) {
  Registry r;
  auto fam = HistogramFamily::create("qel_race_seconds", "Race.", {"t"}, latency_buckets());
  auto total = CounterFamily::create("qel_race_total", "Race.", {"t"});
  ASSERT_TRUE(register_collector(r, fam).has_value());
  ASSERT_TRUE(register_collector(r, total).has_value());
  std::atomic<bool> stop{false};
  std::thread encoder([&] {
    while (!stop.load()) EXPECT_TRUE(encode_text(r).has_value());
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      std::string label = std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        fam.with_labels({label}).observe(0.001 * (i % 7));
        total.with_labels({label}).inc();
      }
    });
  }
  for (auto& w : writers) w.join();
  // The flag is set only after the writers have finished, so encoding can overlap their whole run,
  // and the encoder is joined before the final text is taken.
  stop = true;
  encoder.join();
  std::string t = text_of(r);
  for (int k = 0; k < 4; ++k) {
    std::string l = std::to_string(k);
    // Including the newline in the search makes the count exact; otherwise 20000 would match as
    // well.
    EXPECT_NE(t.find("qel_race_total{t=\"" + l + "\"} 2000\n"), std::string::npos);
    EXPECT_NE(t.find("qel_race_seconds_count{t=\"" + l + "\"} 2000\n"), std::string::npos);
  }
}

// Its second family reuses PeerBundle's name, so build fails halfway only in a registry where
// PeerBundle was built before.
struct HalfBundle {
  static std::expected<HalfBundle, MetricsError> build(Registry& r) {
    QEL_METRICS_TRY(register_collector(r, Counter::create("qel_half_a_total", "a")));
    QEL_METRICS_TRY(register_collector(r, Counter::create("qel_peer_calls_total", "clash")));
    return HalfBundle{};
  }
};

struct ThrowingBundle {
  static std::expected<ThrowingBundle, MetricsError> build(Registry&) {
    throw std::runtime_error("constructor failed");
  }
};

TEST(BundleTest, FailedConstructorStoresNothingAndThrowingOnePoisons) {
  Registry r;
  // Must come first: it claims the name that HalfBundle's second registration runs into.
  ASSERT_TRUE(r.get_or_register<PeerBundle>().has_value());
  auto half = r.get_or_register<HalfBundle>();
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error().variant(), MetricsError::Variant::Prometheus);
  // Nothing stored: the next request builds again and now clashes on its
  // first family, which stayed registered.
  auto again = r.get_or_register<HalfBundle>();
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().display().find("qel_half_a_total"), std::string::npos);

  // The exception does not reach the caller; it is turned into the poisoned error.
  auto thrown = r.get_or_register<ThrowingBundle>();
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().variant(), MetricsError::Variant::BundlePoisoned);
  // PeerBundle was stored successfully earlier, yet is refused now: poisoning covers the
  // registry's bundles as a whole, not just the type that threw. Encoding keeps working, as the
  // last check shows.
  auto later = r.get_or_register<PeerBundle>();
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().display(), "metrics bundle initialization lock poisoned");
  EXPECT_NE(text_of(r).find("qel_peer_calls_total 0\n"), std::string::npos);
}

TEST(TraceRuntimeMetricsTest, FamiliesAndRecording) {
  Registry r;
  auto m = r.get_or_register<TraceRuntimeMetrics>();
  ASSERT_TRUE(m.has_value());
  std::string fresh = text_of(r);
  // The queue_full series is present at 0 before any drop, whereas the batches family stays out of
  // the text until a first result is recorded.
  EXPECT_NE(fresh.find("qel_trace_dropped_spans_total{reason=\"queue_full\"} 0\n"),
            std::string::npos);
  EXPECT_EQ(fresh.find("qel_trace_export_batches_total"), std::string::npos);
  EXPECT_NE(fresh.find("# HELP qel_trace_export_duration_seconds OTLP batch export latency in "
                       "seconds.\n# TYPE qel_trace_export_duration_seconds histogram\n"
                       "qel_trace_export_duration_seconds_bucket{le=\"0.0001\"} 0\n"
                       "qel_trace_export_duration_seconds_bucket{le=\"0.00025\"} 0\n"),
            std::string::npos)
      << fresh;
  EXPECT_NE(fresh.find("qel_trace_export_queue_depth 0\n"), std::string::npos);

  // A failed batch counts as an error and its 0.2 s duration is observed, but its 10 spans are not
  // added and the last success time stays at 0.
  m->record_export_batch(10, std::chrono::milliseconds(200), false);
  EXPECT_EQ(m->export_batches.with_labels({"error"}).get(), 1u);
  EXPECT_EQ(m->export_duration.count(), 1u);
  EXPECT_DOUBLE_EQ(m->export_duration.sum(), 0.2);
  EXPECT_EQ(m->exported_spans.get(), 0u);
  EXPECT_EQ(m->last_success.get(), 0.0);
  std::string after_fail = text_of(r);
  EXPECT_NE(after_fail.find("qel_trace_export_batches_total{result=\"error\"} 1\n"),
            std::string::npos);
  EXPECT_EQ(after_fail.find("result=\"ok\""), std::string::npos);

  // The fixed clock makes the success timestamp predictable: 1,700,000,000,250 ms becomes
  // 1,700,000,000.25 s. The cast is there because the tick length of system_clock differs between
  // platforms.
  qel::clock::ManualClock clock(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::milliseconds(1'700'000'000'250))));
  m->record_export_batch(7, std::chrono::nanoseconds(1500000000), true, clock);
  EXPECT_EQ(m->exported_spans.get(), 7u);
  EXPECT_DOUBLE_EQ(m->last_success.get(), 1'700'000'000.25);
  EXPECT_EQ(m->export_duration.count(), 2u);

  m->record_dropped_span("queue_full");
  m->set_queue_depth(3);
  std::string t = text_of(r);
  EXPECT_NE(t.find("qel_trace_dropped_spans_total{reason=\"queue_full\"} 1\n"), std::string::npos);
  EXPECT_NE(t.find("qel_trace_export_queue_depth 3\n"), std::string::npos);
  // The observations are 0.2 s and 1.5 s, so both lie within 2.5 and neither within 0.1.
  EXPECT_NE(t.find("qel_trace_export_duration_seconds_bucket{le=\"2.5\"} 2\n"), std::string::npos);
  EXPECT_NE(t.find("qel_trace_export_duration_seconds_bucket{le=\"0.1\"} 0\n"), std::string::npos);

  // The order of families is the registration order.
  std::vector<std::string> order = {
      "qel_trace_export_batches_total", "qel_trace_exported_spans_total",
      "qel_trace_dropped_spans_total",  "qel_trace_export_duration_seconds",
      "qel_trace_export_queue_depth",   "qel_trace_last_success_timestamp_seconds"};
  // Holds one past the previous match, so each position must be greater than the last: a match at
  // 120 sets it to 121 and the next must exceed 120. The first match is above 0 because a HELP
  // line precedes it.
  std::size_t at = 0;
  for (const auto& name : order) {
    auto p = t.find("# TYPE " + name + " ");
    ASSERT_NE(p, std::string::npos) << name;
    EXPECT_GT(p, at == 0 ? 0 : at - 1) << name;
    at = p + 1;
  }
  // A second registration of the six names in the same registry is refused.
  EXPECT_FALSE(TraceRuntimeMetrics::register_in(r).has_value());
  EXPECT_EQ(latency_buckets().size(), 15u);
}

}  // namespace
}  // namespace qel_metrics
