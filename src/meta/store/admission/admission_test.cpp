/*
 * Tests byte charges against a two-lane input queue and key protection in an in-flight registry.
 * Guards returned by admit keep request keys protected, and prepare_history passes over protected
 * keys when it picks saved outcomes to retire. The picked keys stay closed to admit until the
 * prepared history's guard is released, so the order of taking and releasing guards matters.
 */
#include "src/meta/store/admission/admission.h"

#include <gtest/gtest.h>

#include "lib/clock/clock.h"
#include "src/meta/store/state/replay/test_fixtures.h"

namespace qel::meta::store::admission {
namespace {

using namespace std::chrono_literals;
using state::testing::make_txn;

TEST(InputQueue, LaneCapacitiesAndOneDeadline) {
  InputQueue q(1000, 50ms);
  EXPECT_EQ(q.background_capacity(), 500u);
  // The background lane is half of 1000, so 1001 and 501 each exceed their lane by one. No release
  // could make them fit, hence a capacity error instead of the busy one below.
  EXPECT_EQ(q.charge(1001, Lane::Foreground).error().message(),
            "Meta input exceeds the queue capacity");
  EXPECT_EQ(q.charge(501, Lane::Background).error().message(),
            "Meta input exceeds the queue capacity");
  auto all = q.charge(1000, Lane::Foreground);
  ASSERT_TRUE(all);
  // Background first waits on nothing, then on the foreground budget: one
  // deadline for both.
  const auto start = qel::clock::system_clock()->steady_now();
  auto e = q.charge(500, Lane::Background);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code(), qel_error::code::META_STORE_BUSY);
  // The bound sits between the single 50ms deadline and the 100ms that two full waits would take.
  EXPECT_LT(qel::clock::system_clock()->steady_now() - start, 90ms);
  // The background permits taken before the failure went back.
  EXPECT_EQ(q.background()->available(), 500u);
  // Assigning over the old guard gives back its 1000, and a charge of 0 takes nothing, so the full
  // foreground budget is free again.
  all = q.charge(0, Lane::Foreground);
  EXPECT_EQ(q.foreground()->available(), 1000u);
  q.close();
  EXPECT_EQ(q.charge(1, Lane::Foreground).error().message(), "Meta input queue is closed");
}

TEST(InFlight, SharedKeyCountedOnceAndReleasedLast) {
  auto reg = InFlight::create(1088);
  Mutation m = make_txn("r1", {});
  auto a = reg->admit(m);
  auto b = reg->admit(m);
  ASSERT_TRUE(a && b);
  const RequestKey key("node-1", "r1");
  EXPECT_EQ(reg->protected_count(key), 2u);
  const auto kc = *key_charge(key);
  // Both admissions name the same key, so the key's own charge counts once while the fixed 160 per
  // admission counts twice: kc + 320.
  EXPECT_EQ(reg->charged_bytes(), kc + 2 * (128 + 32));
  a->release();
  EXPECT_EQ(reg->protected_count(key), 1u);
  b->release();
  EXPECT_EQ(reg->protected_count(key), 0u);
  EXPECT_EQ(reg->charged_bytes(), 0u);
  EXPECT_FALSE(reg->invariant_failed());
}

TEST(InFlight, TooManyKeysInOneWrite) {
  auto reg = InFlight::create(1088);
  txn::MetaTxn t = make_txn("r", {});
  // These 1088 distinct keys would fill the limit exactly; the transaction's own request key is
  // the 1089th and tips it over.
  for (int i = 0; i < 1088; ++i) {
    RequestKey k("c", "k" + std::to_string(i));
    t.mutations.push_back(txn::mutation::RecordOutcome{txn::RequestOutcome{k, t.operation, {}}});
  }
  auto g = reg->admit(Mutation(std::move(t)));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "prepared request protection capacity exhausted");
  // A refused admission leaves no key registered, not even those that would have fitted.
  EXPECT_EQ(reg->identities(), 0u);
}

// A state holding the saved outcomes of `n` committed requests.
state::State with_outcomes(int n) {
  state::State s;
  EXPECT_TRUE(s.ensure_history_index());
  for (int i = 0; i < n; ++i) {
    auto p = state::replay::prepare_txn(
        s,
        make_txn("r" + std::to_string(i), {state::testing::put(state::testing::root_entity(
                                              "root-" + std::to_string(i), 0))}),
        1000 + i, 1 << 20, true);
    EXPECT_TRUE(p) << p.error().message();
    s = std::move(p->state);
  }
  return s;
}

history::Limits retention_limits() {
  history::Limits l;
  // This is the tight limit: with three saved outcomes, two have to go.
  l.request_outcomes_max = 1;
  l.request_bytes_max = 1 << 30;
  l.watch_events_max = 1 << 20;
  l.watch_bytes_max = 1 << 30;
  l.cleanup_batch = 4096;
  l.protect_max = 1088;
  l.request_retention = journal::Millis(3600000);
  l.watch_retention = journal::Millis(3600000);
  return l;
}

TEST(InFlight, RetiringKeysRefuseAdmissionUntilTheRetirementEnds) {
  auto reg = InFlight::create(1088);
  const auto s = with_outcomes(3);
  // r2 is in flight: the cleanup must keep its outcome.
  auto protecting = reg->admit(Mutation(make_txn("r2", {})));
  ASSERT_TRUE(protecting);
  auto prepared = reg->prepare_history(s, 2000, retention_limits());
  ASSERT_TRUE(prepared) << prepared.error().message();
  ASSERT_TRUE(*prepared);
  std::vector<RequestKey> retired;
  for (const auto& r : (*prepared)->delta.removed) retired.push_back(r.key);
  EXPECT_EQ(retired,
            (std::vector<RequestKey>{RequestKey("node-1", "r0"), RequestKey("node-1", "r1")}));
  auto refused = reg->admit(Mutation(make_txn("r0", {})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "request outcome retirement in progress; retry admission");
  (*prepared)->guard.release();
  // The temporary guard dies at the end of this statement, so r0 does not count in the identities
  // checked below.
  EXPECT_TRUE(reg->admit(Mutation(make_txn("r0", {}))));
  protecting->release();
  EXPECT_EQ(reg->identities(), 0u);
  EXPECT_EQ(reg->charged_bytes(), 0u);
  EXPECT_FALSE(reg->invariant_failed());
}

TEST(InFlight, FullRegistryPreparesNoHistory) {
  auto reg = InFlight::create(2);
  auto a = reg->admit(Mutation(make_txn("a", {})));
  auto b = reg->admit(Mutation(make_txn("b", {})));
  ASSERT_TRUE(a && b);
  auto c = reg->admit(Mutation(make_txn("c", {})));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "in-flight request protection capacity exhausted");
  // The same state and limits retire two outcomes in the test above. With both registry slots
  // taken the call still succeeds, but its result is empty.
  auto prepared = reg->prepare_history(with_outcomes(3), 2000, retention_limits());
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(*prepared);
}

}  // namespace
}  // namespace qel::meta::store::admission
