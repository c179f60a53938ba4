/*
 * Checks start-up of observability from outside: the counter in the encoded text, the order of
 * starting and stopping, and what remains after a failure. A fake tracing starter and the guard it
 * returns write their events to a shared Journal, and logging_stopped finds out whether logging is
 * up by trying to start it. The logger is one per process, so a test must drop its guards before
 * another start can succeed.
 */
#include "src/runtime/observability.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/runtime/runtime_fixture.h"

namespace {

using qel::runtime::InitSettings;
using qel::runtime::Observability;
using qel::runtime::StartupError;
using qel::runtime::TracingGuard;
using qel::runtime::TracingSettings;
using qel::runtime::TracingStarter;
using qel_logging::Level;

// Whether the process logger is free: a new logger can only start once the
// previous one has been stopped.
bool logging_stopped() {
  // A successful probe is itself a running logger. It is dropped on return, so asking does not
  // keep the logger taken.
  auto probe = qel_logging::init::init_process_logging({}, {"probe", "p"});
  return probe.has_value();
}

std::string exposition(Observability& o) {
  // An encoding error is returned as the text, so a failed search prints the reason.
  auto text = qel_metrics::encode_text(o.registry());
  return text ? *text : text.error().display();
}

struct Journal {
  std::vector<std::string> events;
};

class FakeGuard final : public TracingGuard {
 public:
  explicit FakeGuard(Journal* j) : j_(j) {}
  // Runs inside the destructor of ProcessGuards. The probe can start only if logging_ was reset
  // before tracing_, so the recorded event tells the two orders apart.
  ~FakeGuard() override {
    j_->events.push_back(logging_stopped() ? "tracing stopped after logging"
                                           : "tracing stopped, logging on");
  }

 private:
  Journal* j_;
};

class FakeStarter final : public TracingStarter {
 public:
  explicit FakeStarter(Journal* j, bool fail = false) : j_(j), fail_(fail) {}
  std::expected<std::unique_ptr<TracingGuard>, std::string> start(
      const TracingSettings& settings, const qel_logging::ServiceIdentity& identity,
      const qel_metrics::TraceRuntimeMetrics&) override {
    // Copied, because both arguments refer to locals of initialize that are gone when the test
    // looks at them.
    seen = settings;
    seen_identity = identity;
    // Recorded before the failure check, so a failing start leaves this event too.
    j_->events.push_back("tracing started");
    if (fail_) return std::unexpected(std::string("tracing exporter could not start"));
    return std::make_unique<FakeGuard>(j_);
  }
  TracingSettings seen;
  qel_logging::ServiceIdentity seen_identity;

 private:
  Journal* j_;
  bool fail_;
};

TEST(Observability, RegistersTheFoundationCounter) {
  auto o = Observability::create();
  ASSERT_TRUE(o) << o.error().display();
  o->requests_total().with_labels({"rest", "ping", "ok"}).inc();
  const std::string text = exposition(*o);
  EXPECT_NE(text.find("# HELP qel_requests_total Completed foundation operations"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("component=\"rest\",operation=\"ping\",result=\"ok\""), std::string::npos)
      << text;
}

TEST(Initialize, StartsInOrderAndStopsLoggingFirst) {
  qel::runtime::testing::StderrCapture capture;
  auto o = Observability::create();
  ASSERT_TRUE(o);
  Journal journal;
  FakeStarter starter(&journal);
  InitSettings settings;
  // Upper case and padded on purpose: the level must still be read as debug, which the two
  // level_enabled checks below confirm.
  settings.log_level = " DEBUG ";
  settings.instance_id = "node-7";
  settings.trace_enabled = true;
  settings.trace_endpoint = "http://127.0.0.1:4317";
  settings.trace_sample_ratio = 0.5;
  settings.warn_non_product_options = [&] {
    // Asks the logger at the moment of the call, which proves that the callback runs after logging
    // is up with the configured level.
    journal.events.push_back(qel_logging::level_enabled(Level::Debug) ? "warned, logging on"
                                                                      : "warned, no logging");
  };
  {
    // The guards live in this inner scope so that their destructor has run, and written its event,
    // before the journal is compared.
    auto guards = qel::runtime::initialize(settings, "qel-node", *o, &starter);
    ASSERT_TRUE(guards) << guards.error().display();
    EXPECT_TRUE(qel_logging::level_enabled(Level::Debug));
    EXPECT_FALSE(qel_logging::level_enabled(Level::Trace));
  }
  EXPECT_TRUE(logging_stopped());
  capture.finish();

  const std::vector<std::string> expected = {"warned, logging on", "tracing started",
                                             "tracing stopped after logging"};
  EXPECT_EQ(journal.events, expected);
  EXPECT_EQ(starter.seen.endpoint, "http://127.0.0.1:4317");
  EXPECT_DOUBLE_EQ(starter.seen.sample_ratio, 0.5);
  EXPECT_EQ(starter.seen_identity.service_name, "qel-node");
  EXPECT_EQ(starter.seen_identity.instance_id, "node-7");
  EXPECT_NE(exposition(*o).find("qel_trace_export_queue_depth"), std::string::npos);
}

TEST(Initialize, NoTracingWhenDisabledOrWithoutStarter) {
  qel::runtime::testing::StderrCapture capture;
  Journal journal;
  FakeStarter starter(&journal);
  // First pass: a starter but tracing disabled. Second pass: tracing enabled but no starter. The
  // guards end with each pass, which frees the logger for the next one.
  for (TracingStarter* s :
       {static_cast<TracingStarter*>(&starter), static_cast<TracingStarter*>(nullptr)}) {
    auto o = Observability::create();
    ASSERT_TRUE(o);
    InitSettings settings;
    settings.trace_enabled = s == nullptr;  // enabled but no starter, or disabled
    auto guards = qel::runtime::initialize(settings, "qel-meta", *o, s);
    ASSERT_TRUE(guards) << guards.error().display();
    // The trace-export families are registered either way.
    EXPECT_NE(exposition(*o).find("qel_trace_export_queue_depth"), std::string::npos);
  }
  EXPECT_TRUE(journal.events.empty());
}

// Each case stops initialize at a different step: the level before logging starts, the trace
// metrics after it, and the tracing starter last. Whichever step fails, the logger must be free
// afterwards.
TEST(Initialize, FailuresStopLoggingAgain) {
  qel::runtime::testing::StderrCapture capture;
  Journal journal;
  struct Case {
    const char* name;
    std::string level;
    bool tracing_fails;
    bool registry_used;
    // Empty when the exact text is not fixed; the error must then only mention qel_trace_export.
    std::string text;
  } cases[] = {
      {"bad level", "verbose", false, false,
       "invalid logging configuration: log level must be trace/debug/info/warn/error/critical"},
      {"tracing fails", "info", true, false, "tracing exporter could not start"},
      {"trace metrics taken", "info", false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Observability::create();
    ASSERT_TRUE(o);
    if (c.registry_used) {
      // Takes the metric names first, so that the registration inside initialize fails and the
      // starter is not reached.
      ASSERT_TRUE(qel_metrics::TraceRuntimeMetrics::register_in(o->registry()));
    }
    FakeStarter starter(&journal, c.tracing_fails);
    InitSettings settings;
    settings.log_level = c.level;
    settings.trace_enabled = true;
    auto guards = qel::runtime::initialize(settings, "qel-node", *o, &starter);
    ASSERT_FALSE(guards);
    if (!c.text.empty()) {
      EXPECT_EQ(guards.error().display(), c.text);
    } else {
      EXPECT_NE(guards.error().display().find("qel_trace_export"), std::string::npos)
          << guards.error().display();
    }
    // Also needed by the next case, which could not start logging if this one had left it running.
    EXPECT_TRUE(logging_stopped());
  }
}

}  // namespace
