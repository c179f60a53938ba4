// NodeControl's answers and the RDMA session registry's rules for closing,
// lookup and sweeping, on a manual clock.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <future>

#include "lib/error/grpc/error_status.h"
#include "src/node/rpc/control/node_control.h"
#include "src/node/rpc/control/sweeper.h"
#include "src/node/runtime/runtime.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::node::rpc::control {
namespace {

using namespace std::chrono_literals;

// Rebuilds a full gRPC status, details included, so that tests can check the specific error code
// and not just the coarse status number.
qel_error::Error error_of(const RpcStatus& s) {
  return qel_transport::grpc::error_status::status_to_error(
      grpc::Status(static_cast<grpc::StatusCode>(s.code), s.message, s.details));
}

// Matching is exact: a different case, a trailing space or an empty payload is echoed back. The
// "pong" answer to "pong" is such an echo too.
TEST(NodeControl, PingAnswersPongOnlyToPing) {
  NodeControlService service(RdmaSessionRegistry::create(std::nullopt));
  for (auto [sent, answer] : std::vector<std::pair<std::string, std::string>>{
           {"ping", "pong"}, {"PING", "PING"}, {"pong", "pong"}, {"", ""}, {"ping ", "ping "}}) {
    EXPECT_EQ(service.ping(sent), answer) << sent;
  }
}

TEST(NodeControl, NegotiationAcceptsOnlyVersionOneAndOpensNoSession) {
  // The two devices take different branches in negotiate_data, yet this request must get the same
  // reply from both.
  for (std::optional<std::string> device : {std::optional<std::string>(), {"mlx5_0"}}) {
    auto registry = RdmaSessionRegistry::create(device);
    NodeControlService service(registry);
    // These are the direct neighbours of the accepted version 1, so both an older and a newer peer
    // are covered.
    for (std::uint32_t version : {0u, 2u}) {
      auto refused = service.negotiate_data({"info", 8, version});
      ASSERT_FALSE(refused.has_value());
      // Status 9 is FAILED_PRECONDITION in gRPC.
      EXPECT_EQ(refused.error().code, 9);
      EXPECT_EQ(refused.error().message, "unsupported RDMA handshake version");
      EXPECT_EQ(error_of(refused.error()).code(), qel_error::code::NODE_RDMA_HANDSHAKE_VERSION);
    }
    auto reply = service.negotiate_data({"info", 8, 1});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, (NegotiateReply{0, "", 0, false, 1}));
    EXPECT_EQ(registry.size(), 0u);
  }
}

// Time moves only when a test advances clock_, so idle times against the 10 s limit are exact.
class Registry : public ::testing::Test {
 protected:
  // Declared before registry_, whose initializer uses it.
  std::shared_ptr<qel::clock::ManualClock> clock_ = std::make_shared<qel::clock::ManualClock>();
  RdmaSessionRegistry registry_ = RdmaSessionRegistry::with_ttl(std::nullopt, 10s, clock_);

  // The session counts as active from the clock's current time. The returned pointer shares the
  // session with the registry, so a test can touch or poison it in place.
  std::shared_ptr<RdmaSession> add(std::uint64_t id, std::optional<PeerSessionIdentity> who) {
    auto s = std::make_shared<RdmaSession>(std::move(who), clock_->steady_now());
    EXPECT_TRUE(registry_.insert(id, s));
    return s;
  }
};

TEST_F(Registry, CloseRemovesOnlyForTheOwningIdentity) {
  const auto owner = PeerSessionIdentity::for_transport("node-a", 7);
  qel::node::rpc::meta::roots::PresentedRootAccess access;
  access.root_id = "r";
  // Same node name as owner but in another scope, to show that the name alone does not prove
  // ownership.
  const auto owner_scope = PeerSessionIdentity::for_owner("node-a", access);
  add(1, owner);
  NodeControlService service(registry_);

  // Closing an unknown id succeeds, so a repeated close is harmless.
  EXPECT_TRUE(service.close_data(99).has_value());  // no such session
  struct Case {
    const char* what;
    std::optional<PeerSessionIdentity> who;
  };
  const std::vector<Case> refused = {
      {"no identity", std::nullopt},
      {"other node epoch", PeerSessionIdentity::for_transport("node-a", 8)},
      {"other node", PeerSessionIdentity::for_transport("node-b", 7)},
      {"other scope, same node", owner_scope},
  };
  // Each case differs from the owner in one respect, and the size check shows that a refusal
  // leaves the session in the table.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto r = registry_.close_with_identity(1, c.who);
    ASSERT_FALSE(r.has_value());
    // Status 7 is PERMISSION_DENIED in gRPC.
    EXPECT_EQ(r.error(),
              (RpcStatus{7, "RDMA close identity does not match session owner", "", {}}));
    EXPECT_EQ(registry_.size(), 1u);
  }
  // CloseData passes no identity, so it cannot close an owned session; close_for with the matching
  // owner can.
  ASSERT_FALSE(service.close_data(1).has_value());
  EXPECT_TRUE(registry_.close_for(owner, 1).has_value());
  EXPECT_EQ(registry_.size(), 0u);

  // A session without an owner is closed by CloseData.
  add(2, std::nullopt);
  EXPECT_TRUE(service.close_data(2).has_value());
  EXPECT_EQ(registry_.size(), 0u);
}

TEST_F(Registry, LookupSharesTheSessionBeyondItsRemoval) {
  auto missing = registry_.lookup(5);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), qel_error::code::NODE_RDMA_SESSION_UNKNOWN);
  EXPECT_EQ(missing.error().message(), "unknown RDMA session");

  add(5, std::nullopt);
  // Holds its own reference, which keeps the session alive after the close below.
  auto found = registry_.lookup(5).value();
  EXPECT_TRUE(registry_.close_with_identity(5, std::nullopt).has_value());
  found->touch(clock_->steady_now());  // still valid for the holder
  EXPECT_FALSE(registry_.lookup(5).has_value());
}

// With a limit of 10 s, session 1 is idle for exactly 10 s and goes, so the boundary counts as
// expired. Session 2 is idle for 1 ns less and stays. Session 3 was just touched but goes because
// it is poisoned.
TEST_F(Registry, SweepDropsIdleAtTheTtlAndPoisonedSessions) {
  auto exactly = add(1, std::nullopt);
  auto almost = add(2, std::nullopt);
  auto poisoned = add(3, std::nullopt);
  auto future = add(4, std::nullopt);
  const auto start = clock_->steady_now();
  clock_->advance(10s);
  almost->touch(start + 1ns);
  poisoned->touch(clock_->steady_now());
  poisoned->set_poisoned(true);
  future->touch(clock_->steady_now() + 1h);  // later than the sweep's time: idle 0
  // A copy shares the table.
  RdmaSessionRegistry copy = registry_;
  copy.cleanup_expired();
  EXPECT_FALSE(registry_.lookup(1).has_value());
  EXPECT_TRUE(registry_.lookup(2).has_value());
  EXPECT_FALSE(registry_.lookup(3).has_value());
  EXPECT_TRUE(registry_.lookup(4).has_value());
  EXPECT_EQ(registry_.size(), 2u);
}

TEST_F(Registry, SweeperSweepsEveryRegistryAtOnceAndEndsOnShutdown) {
  auto second = RdmaSessionRegistry::with_ttl(std::nullopt, 10s, clock_);
  // Poisoned sessions are due at once, so the test need not advance the clock. The healthy session
  // 2 added below must survive.
  add(1, std::nullopt)->set_poisoned(true);
  // The same id in both registries shows that their tables are separate.
  ASSERT_TRUE(second.insert(1, std::make_shared<RdmaSession>(std::nullopt, clock_->steady_now())));
  second.lookup(1).value()->set_poisoned(true);
  add(2, std::nullopt);

  auto rt = qel::node::runtime::Runtime::create({}).value();
  qel::runtime::ShutdownSender flag;
  std::promise<qel_error::Status> ended;
  asio::co_spawn(qel::runtime::unwrap(rt.handle().executor()),
                 run_session_sweeper({registry_, second}, 1h, clock_, flag.subscribe()),
                 [&](std::exception_ptr, qel_error::Status s) { ended.set_value(s); });
  // This may happen before the coroutine first runs, so the first sweep must come before the
  // sweeper acts on shutdown.
  flag.set(true);
  auto f = ended.get_future();
  // A bounded wait in real time turns a sweeper that never ends into a failure rather than a hang.
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(f.get().has_value());
  EXPECT_EQ(registry_.size(), 1u);
  EXPECT_EQ(second.size(), 0u);
}

}  // namespace
}  // namespace qel::node::rpc::control
