/*
 * Checks that a state survives being encoded as a checkpoint image and decoded again, and that
 * content which contradicts itself is refused. `sample` builds its state through the real
 * preparation functions and then applies a history cleanup, so the round trip covers indexes and
 * counters that hand-placed entities would not fill.
 */
#include <gtest/gtest.h>

#include "src/meta/store/records/image.h"
#include "src/meta/store/state/replay/state_image.h"
#include "src/meta/store/state/replay/test_fixtures.h"

namespace qel::meta::store::state {
namespace {

using namespace state::testing;

// A state with entities of several kinds, outcomes naming commands and
// roots, registrations and a cleanup that moved the watch floor.
State sample() {
  // An ASSERT inside the lambda leaves only the lambda, so after a failed step the sample goes on
  // with the previous state.
  State s;
  auto step = [&](txn::MetaTxn t, std::uint64_t now) {
    auto p = replay::prepare_txn(s, std::move(t), now, 1 << 20, true);
    ASSERT_TRUE(p) << p.error().message();
    s = std::move(p->state);
  };
  step(make_txn(
           "capture", {put(MetaEntity(model::RootEpochWatermark{0}))}, {},
           txn::StoreOperation::CleanupRootGrants,
           {txn::cond::Absent{MetaKey::root_epoch_watermark()}, txn::cond::RootEpochWatermark{0}}),
       1);
  for (int i = 0; i < 30; ++i) {
    const std::string id = std::to_string(i);
    txn::OperationResult result = {};
    // Ten of the thirty transactions (0, 3, up to 27) save a command result, so the command
    // outcome counters are not zero in the image.
    if (i % 3 == 0)
      result =
          txn::result::RootCommand{*command_entity("c" + id, 1, 0).as<model::RootCommandRecord>()};
    step(make_txn("t" + id,
                  {put(root_entity("r" + id, i % 4)),
                   put(dentry_entity("ns", "p", qel::dfs::to_bytes("n" + id), "i" + id)),
                   put(task_entity("t" + id, qel::dfs::ReplicationTaskState::Pending)),
                   put(placement_entity("c" + id, qel::dfs::PlacementHealth::UnderReplicated))},
                  result),
         10 * i + 10);
  }
  auto reg = replay::prepare_node_record(s, RequestKey("n", "reg"), lease("n", "a"), 400, 1 << 20,
                                         clock_at(400));
  EXPECT_TRUE(reg);
  s = reg->state;
  history::Limits l;
  // The count limits do the pruning. The loop alone yields 120 events against 50 and at least 30
  // outcomes against 20, while at time 500 nothing has reached the retention of 1000000 ms.
  l.request_outcomes_max = 20;
  l.request_bytes_max = 1ull << 40;
  l.watch_events_max = 50;
  l.watch_bytes_max = 1ull << 40;
  l.cleanup_batch = 4096;
  l.protect_max = 1088;
  l.request_retention = journal::Millis(1000000);
  l.watch_retention = journal::Millis(1000000);
  auto h = s.prepare_history(500, l, {});
  EXPECT_TRUE(h && *h);
  s = (*h)->first;
  return s;
}

// A checkpoint image of a state decodes to the same state (history index,
// derived indexes and charges rebuilt), which the opening then anchors at
// the image's log position.
TEST(StateImage, DecodedImageEqualsTheCapturedState) {
  State s = sample();
  // Without a moved floor the round trip would not show that the floor is kept.
  ASSERT_GT(s.watch_floor, 0u);
  auto bytes = replay::encode_image(s, 1 << 26);
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto decoded = replay::decode_image(*bytes, 1 << 26);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_TRUE(*decoded == s);
}

TEST(StateImage, InconsistentContentIsRefused) {
  records::CapturedState c = replay::capture(sample());
  // One outcome now lacks its completion, which the restore must notice rather than fill in.
  c.completions.erase(c.completions.begin());
  auto r = replay::restore_state(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "history outcome completion coverage mismatch");
}

}  // namespace
}  // namespace qel::meta::store::state
