/*
 * Checks the readiness record against a hand-driven clock: its state at creation, how a
 * registration and the resource observations age, and when the reported durability is good enough.
 * The fixture hands its own clock to each record, so a test writes through the note methods, moves
 * time by an exact amount and reads the predicates back. Nothing sleeps, which lets the boundary
 * cases differ by a single millisecond.
 */
#include "src/node/readiness/readiness.h"

#include <gtest/gtest.h>

namespace qel::node::readiness {
namespace {

using namespace std::chrono_literals;
using Kind = MetaBackendPersistence;

struct Fixture {
  std::shared_ptr<qel::clock::ManualClock> clock = std::make_shared<qel::clock::ManualClock>(
      std::chrono::system_clock::time_point{}, Instant{} + 1h);
  NodeReadiness make(bool required, std::optional<std::string> rdma = std::nullopt) {
    Creation c;
    c.registration_required = required;
    c.lease_epoch = required ? std::optional<std::uint64_t>(7) : std::nullopt;
    c.registered_at = clock->steady_now();
    c.rdma_device = std::move(rdma);
    // The record holds mutexes and atomics, so it can be neither copied nor moved; returning a
    // prvalue builds it directly in the caller's variable. Naming it first and returning the name
    // would not compile.
    return NodeReadiness(c, clock);
  }
};

TEST(NodeReadiness, StartsFromTheCreationState) {
  Fixture f;
  auto standalone = f.make(false);
  EXPECT_TRUE(standalone.node_registration_ready());
  EXPECT_TRUE(standalone.meta_functional_ready());
  EXPECT_EQ(standalone.meta_backend_persistence(), Kind::Persistent);
  EXPECT_EQ(standalone.meta_persistence_error(), std::nullopt);
  const auto now = f.clock->steady_now();
  EXPECT_EQ(standalone.data_device_snapshot().error(now), "no readiness observation has completed");
  const auto rdma = standalone.rdma_available_snapshot();
  // With RDMA neither configured nor required, the sample is not ok yet carries no error, so a
  // reader has to look at both.
  EXPECT_EQ(rdma.error(now), std::nullopt);
  EXPECT_EQ(rdma.source, "RDMA is not configured");
  EXPECT_FALSE(rdma.ok);

  auto registered = f.make(true, "mlx5_0");
  EXPECT_TRUE(registered.node_registration_ready());
  // The start-up registration counts at once but says nothing about durability, so this stays
  // false until a capability is noted.
  EXPECT_FALSE(registered.meta_functional_ready());
  EXPECT_EQ(registered.meta_persistence_error(),
            "Meta persistence capability has not been observed");
  EXPECT_EQ(registered.rdma_available_snapshot().error(now),
            "no readiness observation has completed");
  EXPECT_EQ(registered.lease_epoch(), 7u);
}

TEST(NodeReadiness, RegistrationAgesFailsAndRecovers) {
  Fixture f;
  auto r = f.make(true);
  // The window includes its end: an age of 30000 ms still passes `<= kFreshFor`, while the 1 ms
  // added below makes it 30001 and stale.
  f.clock->advance(30s);
  EXPECT_TRUE(r.node_registration_ready());
  EXPECT_EQ(r.node_registration_error(), std::nullopt);
  EXPECT_EQ(r.node_registration_age_ms(), 30000u);
  f.clock->advance(1ms);
  EXPECT_FALSE(r.node_registration_ready());
  EXPECT_EQ(r.node_registration_error(), "node registration heartbeat is stale");

  MetaPersistenceCapability persistent{Kind::Persistent, true, true, "fine"};
  r.note_registration_capability(persistent);
  EXPECT_TRUE(r.node_registration_ready());
  EXPECT_EQ(r.node_registration_age_ms(), 0u);
  EXPECT_TRUE(r.meta_functional_ready());
  EXPECT_EQ(r.meta_persistence_error(), std::nullopt);

  // A failure right after a success: not ready at once, the text on both checks.
  r.note_registration_failure("connection refused");
  // The last success is 0 ms old here, so its age alone would still mean ready; the noted failure
  // overrides it until the next success.
  EXPECT_FALSE(r.node_registration_ready());
  EXPECT_EQ(r.node_registration_error(), "connection refused");
  EXPECT_FALSE(r.meta_functional_ready());
  EXPECT_FALSE(r.backend_healthy());
  EXPECT_EQ(r.meta_persistence_error(), "connection refused");

  r.note_registration_capability(persistent);
  EXPECT_TRUE(r.node_registration_ready());
  EXPECT_EQ(r.node_registration_error(), std::nullopt);
}

TEST(NodeReadiness, DurabilityDecision) {
  struct Case {
    Kind kind;
    bool healthy;
    bool persistent_ready;
    bool allow_volatile;
    bool functional;
  };
  // Functional needs a healthy store that is either Persistent with persistent_ready set or
  // Volatile with the permission given. Row five (Volatile, healthy, allowed) passes without
  // persistent_ready; Unknown fails even with the other three flags true.
  const Case cases[] = {
      {Kind::Persistent, true, true, false, true},   {Kind::Persistent, false, true, false, false},
      {Kind::Persistent, true, false, false, false}, {Kind::Volatile, true, false, false, false},
      {Kind::Volatile, true, false, true, true},     {Kind::Volatile, false, false, true, false},
      {Kind::Unknown, true, true, true, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto r = f.make(true);
    r.set_allow_volatile_meta(c.allow_volatile);
    r.note_registration_meta_capability({c.kind, c.healthy, c.persistent_ready, "store says so"});
    EXPECT_EQ(r.meta_functional_ready(), c.functional) << static_cast<int>(c.kind);
    EXPECT_EQ(r.meta_backend_persistence(), c.kind);
    EXPECT_EQ(r.meta_persistence_error(),
              c.functional ? std::nullopt : std::optional<std::string>("store says so"));
  }
}

TEST(NodeReadiness, ObservationsTurnStaleAfterTheWindow) {
  Fixture f;
  auto r = f.make(false, "mlx5_0");
  r.note_resource_observation(false, "Read-only file system", true, std::nullopt);
  auto data = r.data_device_snapshot();
  EXPECT_EQ(data.source, "data_dir internal sampler");
  EXPECT_EQ(data.error(f.clock->steady_now()), "Read-only file system");
  EXPECT_EQ(r.rdma_available_snapshot().source, "RDMA sysfs sampler");
  f.clock->advance(30s);
  // The RDMA sample was good, so it has no error up to 30 s; past that its age alone produces one,
  // though nothing new was written.
  EXPECT_EQ(r.rdma_available_snapshot().error(f.clock->steady_now()), std::nullopt);
  f.clock->advance(1ms);
  EXPECT_EQ(r.rdma_available_snapshot().error(f.clock->steady_now()),
            "readiness observation is stale");
}

}  // namespace
}  // namespace qel::node::readiness
