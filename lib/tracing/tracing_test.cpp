/*
 * Tests the tracing library from its settings through to export. The early cases drive single
 * parts (validation, sampler, spans, admission, batching) with small collecting fakes, which lock
 * because exports run on another thread. The OTLP cases send real gRPC requests to a collector
 * inside the test process. The start-up cases run in child processes, since the dispatcher can be
 * installed only once per process: each child function ends with _Exit, where 0 means success and
 * any other code tells which check failed.
 */
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "lib/clock/clock.h"
#include "lib/testing/log_capture.h"
#include "lib/tracing/batch.h"
#include "lib/tracing/grpc_context.h"
#include "lib/tracing/init.h"
#include "lib/tracing/otlp.h"
#include "lib/tracing/starter.h"
#include "lib/tracing/test_support.h"
#include "lib/tracing/tracer.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using namespace qel_tracing;
using config::TracingConfig;
using config::TracingError;
namespace collector = opentelemetry::proto::collector::trace::v1;

// ---- fixtures

class RecordingMetrics final : public ExportMetrics {
 public:
  // The elapsed time is left out because it differs from run to run.
  struct Batch {
    std::uint64_t spans;
    bool ok;
  };
  void set_queue_depth(std::uint64_t d) override {
    std::lock_guard l(mu);
    depth = d;
  }
  void record_dropped_span(std::string_view reason) override {
    std::lock_guard l(mu);
    dropped.emplace_back(reason);
  }
  void record_export_batch(std::uint64_t spans, std::chrono::nanoseconds, bool ok) override {
    std::lock_guard l(mu);
    batches.push_back({spans, ok});
  }
  // Returns a copy so that a test can inspect the batches while the pipeline goes on adding to
  // them.
  std::vector<Batch> batches_copy() {
    std::lock_guard l(mu);
    return batches;
  }
  std::mutex mu;
  std::uint64_t depth = 0;
  std::vector<std::string> dropped;
  std::vector<Batch> batches;
};

using CollectingProcessor = qel_tracing::testing::CollectedSpans;

// Batch sizes seen by an exporter, readable from the test thread.
class BatchSizes {
 public:
  void add(std::size_t n) {
    std::lock_guard l(mu_);
    v_.push_back(n);
  }
  std::vector<std::size_t> get() {
    std::lock_guard l(mu_);
    return v_;
  }
  void clear() {
    std::lock_guard l(mu_);
    v_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::size_t> v_;
};

// Keeps only the size of each batch. The sizes object is shared because the exporter itself is
// moved into the pipeline, out of the test's reach.
class CollectingExporter final : public SpanExporter {
 public:
  explicit CollectingExporter(std::shared_ptr<BatchSizes> sizes, bool ok = true)
      : sizes_(std::move(sizes)), ok_(ok) {}
  ExportResult export_batch(std::vector<SpanData> b) override {
    sizes_->add(b.size());
    return ExportResult{ok_, ok_ ? "" : "refused"};
  }
  void set_resource(const Resource&) override {}

 private:
  std::shared_ptr<BatchSizes> sizes_;
  bool ok_;
};

// The sampled flag matters: InstrumentedProcessor does not admit spans without it.
SpanData sampled_span() {
  SpanData d;
  d.context.trace_id = random_trace_id();
  d.context.span_id = random_span_id();
  d.context.flags = kSampledFlag;
  return d;
}

// A fake OTLP collector: records requests, can fail or stall.
class FakeCollector final : public collector::TraceService::Service {
 public:
  enum class Mode { Ok, Fail, Stall };

  FakeCollector() {
    ::grpc::ServerBuilder b;
    // Port 0 lets the system choose a free port, which gRPC writes to port_ during BuildAndStart.
    // endpoint() is therefore correct once the constructor has finished.
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    srv_ = b.BuildAndStart();
  }
  // Calls still open after one second are cancelled, which also releases a handler waiting in
  // Stall mode.
  ~FakeCollector() override { srv_->Shutdown(std::chrono::system_clock::now() + 1s); }

  ::grpc::Status Export(::grpc::ServerContext* ctx, const collector::ExportTraceServiceRequest* req,
                        collector::ExportTraceServiceResponse*) override {
    Mode m = mode.load();
    // Leaves only when the call is cancelled, for example by the client's deadline. A stalled
    // request is not stored, whereas a failed one is.
    if (m == Mode::Stall) {
      while (!ctx->IsCancelled()) std::this_thread::sleep_for(5ms);
      return ::grpc::Status(::grpc::StatusCode::CANCELLED, "stalled");
    }
    std::lock_guard l(mu_);
    requests_.push_back(*req);
    if (m == Mode::Fail) return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "collector down");
    return ::grpc::Status::OK;
  }

  std::vector<collector::ExportTraceServiceRequest> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Atomic because the test thread changes it while gRPC threads read it.
  std::atomic<Mode> mode{Mode::Ok};

 private:
  int port_ = 0;
  std::mutex mu_;
  std::vector<collector::ExportTraceServiceRequest> requests_;
  std::unique_ptr<::grpc::Server> srv_;
};

// Polls every 5 ms on the steady clock, so changes to the wall time do not affect the limit.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = qel::clock::system_clock()->steady_now() + limit;
  while (qel::clock::system_clock()->steady_now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, in case the condition came true during the final sleep.
  return pred();
}

std::string attr(const opentelemetry::proto::trace::v1::Span& s, const std::string& key) {
  for (const auto& kv : s.attributes())
    if (kv.key() == key) return kv.value().string_value();
  // Tells an absent key from one that is present but holds no string.
  return "<absent>";
}

// ---- settings

TEST(TracingConfigTest, Validation) {
  // Each case changes one default configuration and names the message it should produce.
  struct Case {
    std::function<void(TracingConfig&)> change;
    std::string error;  // empty: valid
  } cases[] = {
      {[](TracingConfig&) {}, ""},
      {[](TracingConfig& c) { c.sample_ratio = 1.0; }, ""},
      {[](TracingConfig& c) { c.sample_ratio = 0.0; }, ""},
      {[](TracingConfig& c) { c.sample_ratio = 1.5; }, "sample_ratio must be between 0.0 and 1.0"},
      {[](TracingConfig& c) { c.sample_ratio = std::nan(""); },
       "sample_ratio must be between 0.0 and 1.0"},
      {[](TracingConfig& c) {
         // Both values are zero, which breaks two rules; the expected text shows that the capacity
         // is checked first.
         c.queue_capacity = 0;
         c.max_export_batch_size = 0;
       },
       "queue_capacity must be positive"},
      {[](TracingConfig& c) { c.max_export_batch_size = c.queue_capacity; }, ""},
      {[](TracingConfig& c) { c.max_export_batch_size = c.queue_capacity + 1; },
       "max_export_batch_size must be positive and no larger than queue_capacity"},
      {[](TracingConfig& c) { c.max_export_batch_size = 0; },
       "max_export_batch_size must be positive and no larger than queue_capacity"},
      {[](TracingConfig& c) { c.batch_interval = 0s; },
       "batch_interval and export_timeout must be positive"},
      {[](TracingConfig& c) { c.export_timeout = 0s; },
       "batch_interval and export_timeout must be positive"},
  };
  for (const auto& k : cases) {
    TracingConfig c;
    k.change(c);
    auto r = c.validate();
    if (k.error.empty()) {
      // The message is evaluated only when the expectation fails, so error() is not called on a
      // valid result.
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r) << k.error;
      EXPECT_EQ(r.error().display(), "invalid tracing configuration: " + k.error);
    }
  }
  // Pins the defaults, since process start-up takes only three settings from outside and relies on
  // these for the rest.
  TracingConfig d;
  EXPECT_EQ(d.endpoint, "http://127.0.0.1:4317");
  EXPECT_FALSE(d.enabled);
  EXPECT_EQ(d.queue_capacity, 4096u);
  EXPECT_EQ(d.max_export_batch_size, 512u);
}

TEST(TracingConfigTest, ErrorTexts) {
  EXPECT_EQ(TracingError(TracingError::Variant::Exporter, "x").display(),
            "failed to build OTLP exporter: x");
  EXPECT_EQ(TracingError(TracingError::Variant::Subscriber, "x").display(),
            "failed to install process tracing subscriber: x");
  EXPECT_EQ(TracingError(TracingError::Variant::Runtime, "x").display(),
            "failed to start the OTLP runtime: x");
  EXPECT_EQ(TracingError(TracingError::Variant::Shutdown, "x").display(),
            "failed to flush or stop tracing runtime: x");
  EXPECT_EQ(TracingError(TracingError::Variant::Exporter, "x").debug(), "Exporter(\"x\")");
  // A scheme other than http or https is refused, and an accepted one is cut off the target.
  EXPECT_FALSE(otlp::endpoint_target("grpc://h:1"));
  EXPECT_EQ(*otlp::endpoint_target("http://127.0.0.1:4317"), "127.0.0.1:4317");
}

// ---- sampling and spans

TEST(SamplerTest, ParentBasedWithRatioForRoots) {
  // These ratios give the bounds 0, 2^63 and 2^62.
  Sampler never(0.0), always(1.0), half(0.5);
  SpanContext sampled_parent{random_trace_id(), random_span_id(), kSampledFlag, "", true};
  SpanContext unsampled_parent{random_trace_id(), random_span_id(), 0, "", true};
  auto id = random_trace_id();
  EXPECT_FALSE(never.should_sample(nullptr, id));
  EXPECT_TRUE(always.should_sample(nullptr, id));
  // With a valid parent the ratio is ignored in both directions: 0.0 still samples and 1.0 still
  // does not.
  EXPECT_TRUE(never.should_sample(&sampled_parent, id));
  EXPECT_FALSE(always.should_sample(&unsampled_parent, id));
  int hits = 0;
  for (int i = 0; i < 4000; ++i) hits += half.should_sample(nullptr, random_trace_id()) ? 1 : 0;
  // The standard deviation of 4000 even draws is about 32, so a tolerance of 250 is nearly eight
  // of them and a chance failure is very unlikely.
  EXPECT_NEAR(hits, 2000, 250);
  // The rule reads the lower 8 bytes of the id.
  TraceId low{};
  // The low half reads as 1, which becomes 0 after the shift and lies under any positive bound.
  low[15] = 1;
  EXPECT_TRUE(Sampler(0.001).ratio_samples(low));
  TraceId high{};
  // The low half becomes 2^63 - 1 after the shift, above 0.999 of 2^63. The upper half is zero, so
  // a rule that read it would have sampled this id.
  for (std::size_t i = 8; i < 16; ++i) high[i] = 0xff;
  EXPECT_FALSE(Sampler(0.999).ratio_samples(high));
}

TEST(SpanTest, ChildrenFollowParentsAndLibraryTargetsAreInert) {
  auto proc = std::make_unique<CollectingProcessor>();
  // Stays valid after the move below, because the provider owns the processor until the test ends.
  auto* raw = proc.get();
  auto provider = std::make_shared<TracerProvider>(Sampler(1.0), Resource{}, std::move(proc));
  SpanContext parent_ctx;
  {
    Span parent = provider->start_span("outer", "qel::test", nullptr);
    ASSERT_TRUE(parent.recording());
    // Copied out because the checks after the block still need the parent's span id.
    parent_ctx = parent.context();
    Span child = provider->start_span("inner", "qel::test", &parent_ctx,
                                      {SpanKind::Client, Level::Debug, {{"k", std::int64_t{7}}}});
    EXPECT_EQ(child.context().trace_id, parent_ctx.trace_id);
    // The valid, sampled parent does not help here: the target filter is applied before the parent
    // is looked at.
    Span library = provider->start_span("h2", "hyper::client", &parent_ctx);
    EXPECT_FALSE(library.enabled());
  }
  std::lock_guard l(raw->mu);
  // The handles are destroyed in reverse order, so "inner" arrives before "outer", and the library
  // span leaves nothing behind.
  ASSERT_EQ(raw->spans.size(), 2u);
  EXPECT_EQ(raw->spans[0].name, "inner");
  EXPECT_EQ(raw->spans[0].parent_span_id, parent_ctx.span_id);
  EXPECT_EQ(raw->spans[0].kind, SpanKind::Client);
  EXPECT_TRUE(is_zero(raw->spans[1].parent_span_id));
}

TEST(SpanTest, CorrelationOnlyForSampledCurrentSpans) {
  // The span has valid ids at both ratios; only its sampled flag differs.
  for (double ratio : {1.0, 0.0}) {
    auto provider = std::make_shared<TracerProvider>(Sampler(ratio), Resource{},
                                                     std::make_unique<CollectingProcessor>());
    Span s = provider->start_span("op", "qel::test", nullptr);
    ASSERT_TRUE(s.enabled());
    // Starting a span does not make it current; that takes a ScopedSpan.
    EXPECT_FALSE(current_correlation());
    {
      ScopedSpan scope(s);
      auto c = current_correlation();
      if (ratio == 1.0) {
        ASSERT_TRUE(c);
        EXPECT_EQ(c->trace_id.size(), 32u);
        EXPECT_EQ(c->span_id.size(), 16u);
        EXPECT_EQ(c->trace_id, to_hex(s.context().trace_id));
        EXPECT_EQ(c->trace_id.find_first_not_of("0123456789abcdef"), std::string::npos);
      } else {
        EXPECT_FALSE(c);
        // The ids still travel, with the sampled flag off.
        qel_tracing::grpc::Metadata md;
        qel_tracing::grpc::inject_current_context(md);
        ASSERT_EQ(md.count("traceparent"), 1u);
        // The last field of a traceparent value holds the flags, and 00 means not sampled.
        EXPECT_TRUE(md.find("traceparent")->second.ends_with("-00"));
      }
    }
    // The outermost scope has ended, so the thread is back to having no current span.
    EXPECT_FALSE(current_span_context().valid());
  }
}

// ---- admission, batching, export metrics

TEST(InstrumentedTest, FullQueueDropsAndExportFreesPlaces) {
  auto metrics = std::make_shared<RecordingMetrics>();
  auto queued = std::make_shared<std::atomic<std::size_t>>(0);
  auto inner = std::make_unique<CollectingProcessor>();
  auto* collected = inner.get();
  // The limit of 3 places and the shared counter are what the numbers below follow from.
  InstrumentedProcessor proc(std::move(inner), queued, 3, metrics);
  EXPECT_EQ(proc.debug(), "InstrumentedProcessor { max_queue: 3, .. }");
  SpanData unsampled = sampled_span();
  // An unsampled span takes no place in the queue and is not reported as dropped either.
  unsampled.context.flags = 0;
  proc.on_end(unsampled);
  // Three spans fill the queue and the fourth is refused, giving one drop.
  for (int i = 0; i < 4; ++i) proc.on_end(sampled_span());
  EXPECT_EQ(queued->load(), 3u);
  EXPECT_EQ(collected->spans.size(), 3u);
  ASSERT_EQ(metrics->dropped.size(), 1u);
  EXPECT_EQ(metrics->dropped[0], "queue_full");
  EXPECT_EQ(metrics->depth, 3u);

  auto sizes = std::make_shared<BatchSizes>();
  // Shares the counter with the processor above, so exporting two of the three counted spans
  // leaves 1.
  InstrumentedExporter exporter(std::make_unique<CollectingExporter>(sizes), queued, metrics);
  std::vector<SpanData> batch(2, sampled_span());
  EXPECT_TRUE(exporter.export_batch(std::move(batch)).ok);
  EXPECT_EQ(queued->load(), 1u);
  // From 1, two of these three spans are admitted and the last is refused, which brings the drops
  // to 2.
  proc.on_end(sampled_span());
  proc.on_end(sampled_span());
  proc.on_end(sampled_span());
  EXPECT_EQ(queued->load(), 3u);
  EXPECT_EQ(metrics->dropped.size(), 2u);
  // The count never goes below zero.
  exporter.export_batch(std::vector<SpanData>(5, sampled_span()));
  // Three spans were counted but five exported; the unsigned count stops at 0 instead of wrapping
  // round.
  EXPECT_EQ(queued->load(), 0u);
}

TEST(InstrumentedTest, FailedExportCountsOneErrorBatch) {
  auto metrics = std::make_shared<RecordingMetrics>();
  // Starts at 2, as if both spans had been admitted earlier.
  auto queued = std::make_shared<std::atomic<std::size_t>>(2);
  auto sizes = std::make_shared<BatchSizes>();
  InstrumentedExporter exporter(std::make_unique<CollectingExporter>(sizes, false), queued,
                                metrics);
  auto r = exporter.export_batch(std::vector<SpanData>(2, sampled_span()));
  EXPECT_FALSE(r.ok);
  auto b = metrics->batches_copy();
  // Two spans failed together, and that makes one report of two spans, not two reports.
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].spans, 2u);
  EXPECT_FALSE(b[0].ok);
}

TEST(BatchTest, FullBatchIntervalAndShutdown) {
  auto sizes = std::make_shared<BatchSizes>();
  {
    // The 10 s interval is longer than the 2 s wait below, so batches seen by then must have been
    // sent because they were full.
    auto created = BatchSpanProcessor::create(std::make_unique<CollectingExporter>(sizes),
                                              BatchConfig{100, 4, 10s});
    ASSERT_TRUE(created.has_value());
    BatchSpanProcessor& p = **created;
    // Nine spans at four to a batch make 4, 4 and a remainder of 1.
    for (int i = 0; i < 9; ++i) p.on_end(sampled_span());
    // Two full batches go without waiting for the interval.
    ASSERT_TRUE(wait_for([&] { return sizes->get().size() >= 2; }, 2000ms));
    EXPECT_EQ(sizes->get()[0], 4u);
    EXPECT_EQ(sizes->get()[1], 4u);
    // Shutdown has to send the single span left over, long before the interval would.
    EXPECT_TRUE(p.shutdown_with_timeout(2s));
    auto all = sizes->get();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2], 1u);  // the remainder, at shutdown
  }
  sizes->clear();
  // Now the other trigger: one span cannot fill a batch of 50, so only the 50 ms interval can send
  // it.
  auto created = BatchSpanProcessor::create(std::make_unique<CollectingExporter>(sizes),
                                            BatchConfig{100, 50, 50ms});
  ASSERT_TRUE(created.has_value());
  BatchSpanProcessor& p = **created;
  p.on_end(sampled_span());
  ASSERT_TRUE(wait_for([&] { return sizes->get().size() == 1; }, 2000ms));
  EXPECT_EQ(sizes->get()[0], 1u);
}

// ---- OTLP export against a fake collector

TEST(OtlpTest, ExportsResourceScopeAndSpans) {
  // Declared before the provider so that it is destroyed after it and is still listening during
  // the provider's shutdown.
  FakeCollector collector;
  TracingConfig cfg;
  cfg.endpoint = collector.endpoint();
  // The default ratio of 0.01 would leave most spans unrecorded.
  cfg.sample_ratio = 1.0;
  cfg.batch_interval = 50ms;
  auto metrics = std::make_shared<RecordingMetrics>();
  // build_provider does not touch the process-wide dispatcher, so this case can share its process
  // with others.
  auto provider = init::build_provider(cfg, {"qel-node", "node-7"}, metrics);
  ASSERT_TRUE(provider);
  SpanContext parent;
  {
    Span a = (*provider)->start_span("outer", "qel::node", nullptr);
    // A copy, because the ids are compared after the span itself has ended.
    parent = a.context();
    Span b = (*provider)->start_span(
        "inner", "qel::node", &parent,
        {SpanKind::Server, Level::Info, {{"rpc.system", std::string("grpc")}}});
  }
  // Returns once the queue has been exported, so the collector's requests can be read without
  // polling.
  EXPECT_TRUE((*provider)->shutdown(5s));
  auto reqs = collector.requests();
  ASSERT_FALSE(reqs.empty());
  const auto& rs = reqs[0].resource_spans(0);
  ASSERT_EQ(rs.resource().attributes_size(), 2);
  EXPECT_EQ(rs.resource().attributes(0).key(), "service.name");
  EXPECT_EQ(rs.resource().attributes(0).value().string_value(), "qel-node");
  EXPECT_EQ(rs.resource().attributes(1).key(), "service.instance.id");
  EXPECT_EQ(rs.resource().attributes(1).value().string_value(), "node-7");
  // The scope name is the service name, as passed to the exporter by build_provider.
  EXPECT_EQ(rs.scope_spans(0).scope().name(), "qel-node");
  ASSERT_EQ(rs.scope_spans(0).spans_size(), 2);
  // The inner span was declared last, so it ended first and leads the batch.
  const auto& inner = rs.scope_spans(0).spans(0);
  EXPECT_EQ(inner.name(), "inner");
  EXPECT_EQ(inner.kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
  // The protobuf field holds raw bytes, so the id array is viewed as a string of the same 8 bytes.
  EXPECT_EQ(inner.parent_span_id(),
            std::string(reinterpret_cast<const char*>(parent.span_id.data()), 8));
  EXPECT_EQ(inner.trace_id(),
            std::string(reinterpret_cast<const char*>(parent.trace_id.data()), 16));
  EXPECT_EQ(attr(inner, "rpc.system"), "grpc");
  EXPECT_LE(inner.start_time_unix_nano(), inner.end_time_unix_nano());
  auto b = metrics->batches_copy();
  // Both spans ended together and went out as one batch.
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(b[0].ok);
  EXPECT_EQ(b[0].spans, 2u);
}

TEST(OtlpTest, FailingAndStalledCollectorCountErrors) {
  FakeCollector collector;
  TracingConfig cfg;
  cfg.endpoint = collector.endpoint();
  cfg.sample_ratio = 1.0;
  cfg.batch_interval = 20ms;
  cfg.export_timeout = 200ms;
  auto metrics = std::make_shared<RecordingMetrics>();
  auto provider = *init::build_provider(cfg, {"qel-meta", "m"}, metrics);
  collector.mode = FakeCollector::Mode::Fail;
  // The returned handle is a temporary: the span ends, and is queued, at the end of this
  // statement.
  provider->start_span("a", "qel::meta", nullptr);
  // Waiting for the report makes sure that the failing batch is over before the mode changes.
  ASSERT_TRUE(wait_for([&] { return metrics->batches_copy().size() == 1; }));
  EXPECT_FALSE(metrics->batches_copy()[0].ok);

  collector.mode = FakeCollector::Mode::Stall;
  // The limit of 150 ms checked below is shorter than the 200 ms export timeout, so a span that
  // waited for a stalled export would exceed it.
  auto t0 = qel::clock::system_clock()->steady_now();
  for (int i = 0; i < 100; ++i) provider->start_span("b", "qel::meta", nullptr);
  // Ending spans never waits for the collector.
  EXPECT_LT(qel::clock::system_clock()->steady_now() - t0, 150ms);
  // The stalled call ends at its 200 ms deadline and is reported as a failed batch.
  ASSERT_TRUE(wait_for([&] { return metrics->batches_copy().size() >= 2; }));
  EXPECT_FALSE(metrics->batches_copy()[1].ok);

  // Later batches are tried normally.
  collector.mode = FakeCollector::Mode::Ok;
  provider->start_span("c", "qel::meta", nullptr);
  // Looks at the newest batch only, since further stalled batches may be reported before the good
  // one.
  ASSERT_TRUE(wait_for([&] {
    auto b = metrics->batches_copy();
    return !b.empty() && b.back().ok;
  }));
  EXPECT_TRUE(provider->shutdown(5s));
}

// ---- process start-up (each case in a fresh process: the dispatcher is
// process-wide and installed once)

void child_1() {
  // enabled is false by default, so this child takes the path that installs a null provider.
  TracingConfig cfg;
  cfg.endpoint = "http://127.0.0.1:1";  // never contacted
  auto guard = init::init_process_tracing(cfg, {"qel-node", "n1"}, nullptr);
  if (!guard) std::_Exit(10);
  Span s = start_span("op", "qel::node");
  if (s.enabled()) std::_Exit(11);
  ScopedSpan scope(s);
  // The entry present beforehand shows that injection adds nothing for an inert span and leaves
  // existing metadata alone.
  qel_tracing::grpc::Metadata md{{"x", "y"}};
  qel_tracing::grpc::inject_current_context(md);
  if (md.size() != 1 || current_correlation()) std::_Exit(12);
  // Disabled tracing has used up the single installation too, so the second start is refused.
  auto again = init::init_process_tracing(cfg, {"qel-node", "n1"}, nullptr);
  if (again || again.error().variant() != TracingError::Variant::Subscriber ||
      again.error().text() != "a global default trace dispatcher has already been set")
    std::_Exit(13);
  // A guard without a provider has nothing to stop and reports success.
  if (!guard->shutdown_inner()) std::_Exit(14);
  std::_Exit(0);
}

void child_2() {
  // The check below expects exactly one event of its name, so earlier events are cleared first.
  qel_testing::clear_log_events();
  FakeCollector collector;
  TracingConfig cfg;
  cfg.enabled = true;
  cfg.endpoint = collector.endpoint();
  cfg.sample_ratio = 1.0;
  {
    // Declared first in the block and so destroyed last: both spans have ended and are queued
    // before the guard flushes.
    auto guard = init::init_process_tracing(cfg, {"qel-meta", "m1"}, nullptr);
    if (!guard) std::_Exit(10);
    Span s = start_span("qel.step", "qel::meta");
    ScopedSpan scope(s);
    // Log records of synchronous code carry the current span's ids.
    QEL_LOG(qel_logging::Level::Info, "qel.test.step");
    auto logged = qel_testing::log_events_named("qel.test.step");
    if (logged.size() != 1 || !logged[0].correlation ||
        logged[0].correlation->span_id != to_hex(s.context().span_id) ||
        logged[0].correlation->trace_id != to_hex(s.context().trace_id))
      std::_Exit(11);
    // No parent is passed; the scope above supplies it, which is why the trace ids must agree.
    Span child = start_span("qel.child", "qel::meta");
    if (child.context().trace_id != s.context().trace_id) std::_Exit(12);
  }  // the guard's release exports what is queued (interval is 5 s)
  auto reqs = collector.requests();
  if (reqs.empty() || reqs[0].resource_spans(0).scope_spans(0).spans_size() != 2) std::_Exit(13);
  // Releasing the guard cleared the dispatcher, so this span is inert.
  if (start_span("late", "qel::meta").recording()) std::_Exit(14);
  std::_Exit(0);
}

void child_3() {
  TracingConfig cfg;
  cfg.enabled = true;
  // Validation fails before anything is built, and the dispatcher must stay free for the next
  // attempt.
  cfg.queue_capacity = 0;
  auto g = init::init_process_tracing(cfg, {"qel-node", "n"}, nullptr);
  if (g || g.error().variant() != TracingError::Variant::InvalidConfig || dispatcher_installed())
    std::_Exit(10);
  cfg.queue_capacity = 10;
  // The default batch size of 512 would exceed a queue of 10 and fail validation before the
  // exporter stage is reached.
  cfg.max_export_batch_size = 5;
  // The settings are now valid, but the scheme is refused when the exporter is built.
  cfg.endpoint = "ftp://x:1";
  g = init::init_process_tracing(cfg, {"qel-node", "n"}, nullptr);
  if (g || g.error().variant() != TracingError::Variant::Exporter || dispatcher_installed())
    std::_Exit(11);
  std::_Exit(0);
}

void starter_child() {
  FakeCollector collector;
  qel_metrics::Registry registry;
  auto metrics = qel_metrics::TraceRuntimeMetrics::register_in(registry);
  if (!metrics) std::_Exit(10);
  init::ProcessTracingStarter starter;
  {
    // The ratio of 1.0 makes all three spans count. The metrics object is read again after the
    // guard is gone.
    auto guard = starter.start({true, collector.endpoint(), 1.0}, {"qel-node", "n2"}, *metrics);
    if (!guard) std::_Exit(11);
    // Each handle ends at once. Three spans are far below the batch size of 512, so the guard's
    // release is expected to send them as one batch.
    for (int i = 0; i < 3; ++i) start_span("qel.op", "qel::node");
  }
  if (metrics->exported_spans.get() != 3) std::_Exit(12);
  if (metrics->export_batches.with_labels({"ok"}).get() != 1) std::_Exit(13);
  // The exporter took its three spans off the shared count, which brings the depth back to 0.
  if (metrics->queue_depth.get() != 0) std::_Exit(14);
  // The seam passes errors on as text, so the whole display string is compared, prefix included.
  auto again = starter.start({false, "", 0.01}, {"qel-node", "n2"}, *metrics);
  if (again || again.error() !=
                   "failed to install process tracing subscriber: a global default trace "
                   "dispatcher has already been set")
    std::_Exit(15);
  std::_Exit(0);
}

class ProcessInitTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary again for each child instead of continuing from a
  // fork, so no gRPC threads or tracing state carry over from earlier tests.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ProcessInitTest, DisabledIsInertAndSecondInitFails) {
  // Passes only if the child reaches its final _Exit(0); on failure the reported exit code leads
  // to the check in the child function.
  EXPECT_EXIT(child_1(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessInitTest, EnabledExportsAndFlushesAtRelease) {
  EXPECT_EXIT(child_2(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessInitTest, StarterFeedsTraceExportMetrics) {
  EXPECT_EXIT(starter_child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessInitTest, InvalidSettingsStartNothing) {
  EXPECT_EXIT(child_3(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
