/*
 * Drives the heartbeat's decision object with ready-made outcomes and a hand-driven clock, without
 * network, coroutine or waiting. A fake authority records renewals and stops, and a real readiness
 * record shows what the health report would see. One test walks through the tolerated failure
 * window second by second; the other lists the outcomes that end the service at once, plus the
 * shutdown case that does not.
 */
#include "src/node/registration/heartbeat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::node::registration {
namespace {

using namespace std::chrono_literals;
using qel_error::Error;
using qel_error::Result;

// Stands in for the read authority. Refusals are noted in `refreshed` as well, and stops are
// counted rather than flagged, so a repeated stop would show.
class FakeAuthority : public HeartbeatAuthority {
 public:
  qel_error::Status refresh(std::uint64_t epoch, Instant live_until) override {
    refreshed.push_back(epoch);
    last_live_until = live_until;
    if (refuse) return qel_error::fail(qel_error::code::IO_PERMISSION_DENIED, "authority stopped");
    return {};
  }
  void stop() override { ++stops; }
  std::vector<std::uint64_t> refreshed;
  Instant last_live_until{};
  bool refuse = false;
  int stops = 0;
};

// Members are initialised in declaration order, and `core` takes copies of the four pointers above
// it, so it has to stay last. The record and the core both start at epoch 5, at the same instant.
struct Fixture {
  std::shared_ptr<qel::clock::ManualClock> clock = std::make_shared<qel::clock::ManualClock>(
      std::chrono::system_clock::time_point{}, Instant{} + 1h);
  std::shared_ptr<readiness::NodeReadiness> readiness;
  std::shared_ptr<FakeAuthority> authority = std::make_shared<FakeAuthority>();
  std::shared_ptr<std::atomic<bool>> admission_closed = std::make_shared<std::atomic<bool>>(false);
  HeartbeatCore core;

  Fixture()
      : readiness(std::make_shared<readiness::NodeReadiness>(
            readiness::Creation{true, 5, clock->steady_now(), false, std::nullopt, std::nullopt,
                                std::nullopt},
            clock)),
        core(5, readiness, authority, admission_closed, clock) {}

  // Static, so the case table can build outcomes before a fixture exists.
  static Result<NodeRegistrationReadiness> ok(std::uint64_t epoch, Instant live_until = {}) {
    NodeRegistrationReadiness r;
    r.lease_epoch = epoch;
    r.live_until = live_until;
    r.persistence = {readiness::MetaBackendPersistence::Persistent, true, true, "ok"};
    return r;
  }
  static Result<NodeRegistrationReadiness> down() {
    return qel_error::fail(qel_error::code::CLIENT_CONNECTION_UNAVAILABLE, "connection refused");
  }
};

// Failures from 10 s after a success are retried each second; the first
// failure 25 s or more after the success ends the service. One success in
// between restarts the window.
TEST(Heartbeat, ToleratesFailuresForTwentyFiveSecondsAfterTheLastSuccess) {
  Fixture f;
  f.clock->advance(10s);
  ASSERT_EQ(f.core.on_outcome(Fixture::ok(5, Instant{} + 2h)), std::chrono::nanoseconds(10s));
  EXPECT_EQ(f.authority->refreshed, std::vector<std::uint64_t>{5});
  // The server's deadline has to reach the authority unchanged; the core neither shortens it nor
  // computes its own.
  EXPECT_EQ(f.authority->last_live_until, Instant{} + 2h);
  EXPECT_TRUE(f.readiness->node_registration_ready());
  EXPECT_TRUE(f.readiness->meta_functional_ready());

  f.clock->advance(10s);
  // Fifteen failures, 10 s to 24 s after the success. The first comes without an advance because
  // the 10 s step above already brought the clock there.
  for (int second = 10; second <= 24; ++second) {
    if (second > 10) f.clock->advance(1s);
    auto next = f.core.on_outcome(Fixture::down());
    ASSERT_TRUE(next.has_value()) << "ended at " << second << " s";
    EXPECT_EQ(*next, std::chrono::nanoseconds(1s));
    EXPECT_FALSE(f.readiness->node_registration_ready());
    EXPECT_EQ(f.readiness->node_registration_error(), Fixture::down().error().display());
  }
  EXPECT_EQ(f.authority->stops, 0);

  // A success now restarts the window.
  ASSERT_TRUE(f.core.on_outcome(Fixture::ok(5)).has_value());
  EXPECT_TRUE(f.readiness->node_registration_ready());
  // The success came 24 s into the old window. 24.999 s after it is truncated to 24 and tolerated;
  // the extra millisecond below gives 25 and ends the service.
  f.clock->advance(24s + 999ms);
  EXPECT_TRUE(f.core.on_outcome(Fixture::down()).has_value());
  f.clock->advance(1ms);
  auto ended = f.core.on_outcome(Fixture::down());
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message(), "connection refused");
  EXPECT_EQ(f.authority->stops, 1);
}

TEST(Heartbeat, EndsAtOnceOnRefusalsEpochChangeAndRenewalFailure) {
  struct Case {
    const char* name;
    Result<NodeRegistrationReadiness> outcome;
    bool refuse_renewal;
    bool admission_closed;
    const char* error;  // nullptr: the service goes on
  };
  // The first row pairs a permission code with the kind Unauthenticated, and the core looks only
  // at the kind. The rows with epoch 5 match the fixture and so get past the epoch check to the
  // renewal; epoch 6 does not.
  const Case cases[] = {
      {"unauthenticated",
       std::unexpected(Error(qel_error::code::CLIENT_PERMISSION_DENIED,
                             qel_error::ErrorKind::Unauthenticated, "bad certificate")),
       false, false, "bad certificate"},
      {"invalid argument", qel_error::fail(qel_error::code::CLIENT_ARGUMENT_INVALID, "bad node"),
       false, false, "bad node"},
      {"epoch changed", Fixture::ok(6), false, false,
       "Node registration epoch changed; the running authority must stop"},
      {"renewal refused", Fixture::ok(5), true, false, "authority stopped"},
      {"renewal refused during shutdown", Fixture::ok(5), true, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.authority->refuse = c.refuse_renewal;
    f.admission_closed->store(c.admission_closed);
    // Only 10 s have passed since construction, well inside the 25 s window, so a row that ends
    // the service does so because of its outcome and not its age.
    f.clock->advance(10s);
    auto next = f.core.on_outcome(c.outcome);
    if (!c.error) {
      // A renewal refused after admission was closed counts as a normal success: the full
      // interval, and no stop from the heartbeat.
      EXPECT_EQ(next, std::chrono::nanoseconds(10s));
      EXPECT_EQ(f.authority->stops, 0);
      continue;
    }
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().message(), c.error);
    // Exactly one stop on each ending path, including the one where the authority itself refused.
    EXPECT_EQ(f.authority->stops, 1);
  }
  // The epoch text is what the health report shows as the registration error.
  Fixture f;
  ASSERT_FALSE(f.core.on_outcome(Fixture::ok(9)).has_value());
  EXPECT_EQ(f.readiness->node_registration_error(),
            "Node registration epoch changed; the running authority must stop");
  // The start-up registration is 0 s old and the beat itself succeeded, yet the node is not ready:
  // the epoch change is recorded as a failure.
  EXPECT_FALSE(f.readiness->node_registration_ready());
}

}  // namespace
}  // namespace qel::node::registration
