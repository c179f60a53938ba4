/*
 * Runs the reply check over a table of replies and pins the text of a request id. Accepted rows
 * must yield the expected end instant, persistence kind and ready flag; refused rows must yield
 * the exact message. Instants are computed from a fixed start, so nothing waits on a real clock.
 */
#include "src/node/registration/registration.h"

#include <gtest/gtest.h>

namespace qel::node::registration {
namespace {

using namespace std::chrono_literals;
using Kind = MetaPersistenceCapability::Kind;

TEST(Registration, ReplyChecksLifetimeEpochAndPersistence) {
  const Instant t0 = Instant{} + 1h;
  struct Case {
    std::uint64_t epoch;
    std::uint64_t remaining_ms;
    std::chrono::milliseconds elapsed;  // from the call's start to the reply
    std::int32_t persistence;
    bool healthy;
    bool ready;
    const char* refusal;  // nullptr: accepted
    std::chrono::milliseconds lifetime;
    Kind kind;
    bool persistent_ready;
  };
  // The remaining times sit just below and just above the 30 s cap and at the largest integer. The
  // last row has both a zero epoch and a zero lifetime, and its message shows that the epoch is
  // tested first.
  const Case cases[] = {
      {1, 30000, 1ms, 3, true, true, nullptr, 30000ms, Kind::Persistent, true},
      {1, 30001, 1ms, 3, false, true, nullptr, 30000ms, Kind::Persistent, false},
      {1, UINT64_MAX, 1ms, 2, true, true, nullptr, 30000ms, Kind::Volatile, false},
      {1, 29999, 1ms, 0, true, true, nullptr, 29999ms, Kind::Unknown, false},
      {1, 29999, 1ms, 4, true, true, nullptr, 29999ms, Kind::Unknown, false},
      {1,
       0,
       0ms,
       3,
       true,
       true,
       "Meta Node registration lifetime is missing or expired",
       {},
       {},
       {}},
      {1,
       100,
       100ms,
       3,
       true,
       true,
       "Meta Node registration lifetime is missing or expired",
       {},
       {},
       {}},
      {0, 0, 0ms, 3, true, true, "Meta returned a zero Node registration epoch", {}, {}, {}},
  };
  for (const Case& c : cases) {
    RegisterReply reply;
    // The check does not read the node id, so this value must not affect the result.
    reply.node_id = "someone-else";
    reply.lease_epoch = c.epoch;
    reply.lease_remaining_ms = c.remaining_ms;
    reply.expires_at_unix_ms = 77;
    reply.meta_backend_persistence = c.persistence;
    reply.meta_backend_healthy = c.healthy;
    reply.meta_persistence_ready = c.ready;
    reply.meta_persistence_detail = "detail";
    auto r = checked_registration_readiness(reply, t0, t0 + c.elapsed);
    if (c.refusal) {
      // Stops the test here on a wrongly accepted reply, since error() may be read only when there
      // is no value.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.refusal);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->lease_epoch, c.epoch);
    EXPECT_EQ(r->expires_at_unix_ms, 77u);
    EXPECT_EQ(r->live_until, t0 + c.lifetime);
    EXPECT_EQ(r->persistence.kind, c.kind);
    EXPECT_EQ(r->persistence.persistent_ready, c.persistent_ready);
    EXPECT_EQ(r->persistence.detail, "detail");
  }
  qel::clock::ManualClock before_1970;
  // Session "n1" and sequence 3 give the part "register-n1-3"; timed_request_id adds what stands
  // before it.
  EXPECT_EQ(request_id(before_1970, "n1", 3), "qel1-0-register-n1-3");
}

}  // namespace
}  // namespace qel::node::registration
