#include "src/meta/store/admission/admission.h"

#include <gtest/gtest.h>

#include "src/meta/store/state/replay/test_fixtures.h"

namespace qel::meta::store::admission {
namespace {

using namespace std::chrono_literals;
using state::testing::make_txn;

TEST(InputQueue, LaneCapacitiesAndOneDeadline) {
  InputQueue q(1000, 50ms);
  EXPECT_EQ(q.background_capacity(), 500u);
  EXPECT_EQ(q.charge(1001, Lane::Foreground).error().message(),
            "Meta input exceeds the queue capacity");
  EXPECT_EQ(q.charge(501, Lane::Background).error().message(),
            "Meta input exceeds the queue capacity");
  auto all = q.charge(1000, Lane::Foreground);
  ASSERT_TRUE(all);
  // Background first waits on nothing, then on the foreground budget: one
  // deadline for both.
  const auto start = std::chrono::steady_clock::now();
  auto e = q.charge(500, Lane::Background);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code(), qel_error::code::META_STORE_BUSY);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 90ms);
  // The background permits taken before the failure went back.
  EXPECT_EQ(q.background()->available(), 500u);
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
  for (int i = 0; i < 1088; ++i) {
    RequestKey k("c", "k" + std::to_string(i));
    t.mutations.push_back(txn::mutation::RecordOutcome{txn::RequestOutcome{k, t.operation, {}}});
  }
  auto g = reg->admit(Mutation(std::move(t)));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "prepared request protection capacity exhausted");
  EXPECT_EQ(reg->identities(), 0u);
}

}  // namespace
}  // namespace qel::meta::store::admission
