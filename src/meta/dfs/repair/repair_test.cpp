// Chunk corruption reports and live repair sources through a real store on
// the memory log: marking, placement and task moves, and replay by identity.

// clang-format off
#include "src/meta/dfs/gc/test_fixture.h"
// clang-format on

#include <gtest/gtest.h>

#include "src/meta/dfs/repair/repair.h"

namespace qel::meta::dfs::repair {
namespace {

using namespace gc::testing;
namespace code = qel_error::code;
namespace key = store::model::key;
using qel::dfs::CopyRecord;
using qel::dfs::CopyState;
using qel::dfs::PlacementHealth;
using qel::dfs::ReplicationTask;
using qel::dfs::ReplicationTaskState;

class Corruption : public ::testing::Test {
 protected:
  Corruption()
      : fx(qel::dfs::DfsDurabilityPolicy::NodeReplicated{},
           qel::dfs::ReplicationConfig{2, 2, 2, 1, qel::dfs::LocalCopyPolicy::Required}) {}

  void SetUp() override {
    epoch_a = fx.register_node("a", "sa").lease_epoch;
    fx.register_node("b", "sb");
    chunk = canonical_chunk("qel1-1-w", 9);
    std::vector<MetaEntity> puts;
    puts.emplace_back(chunk);
    qel::dfs::PlacementRecord p;
    p.chunk_id = chunk.id;
    p.replica_group_id = "g";
    p.placement_epoch = 1;
    p.desired_copies = 2;
    for (const char* n : {"a", "b"}) {
      CopyRecord c;
      c.id = qel::dfs::CopyId(std::string("k-") + n);
      c.chunk_id = chunk.id;
      c.location = qel::dfs::CopyLocation::Node{n, 1, std::string("dev-") + n, 1, 5};
      c.state = CopyState::Ready;
      c.persisted_bytes = chunk.length;
      c.verified_digest = chunk.content_digest;
      p.copies.push_back(c.id);
      puts.emplace_back(c);
    }
    puts.emplace_back(p);
    fx.write(std::move(puts));
  }

  qel::dfs::ReportChunkCorruption report(const std::string& op, std::uint64_t revision = 6,
                                         const std::string& node = "a") {
    qel::dfs::ReportChunkCorruption r;
    r.caller_id = node;
    r.caller_session_id = "s" + node;
    r.caller_node_epoch = 1;
    r.operation_id = qel::dfs::OperationId(op);
    r.chunk_id = chunk.id;
    r.device_id = "dev-" + node;
    r.device_epoch = 1;
    r.catalog_revision = revision;
    return r;
  }
  qel_error::Result<std::monostate> send(qel::dfs::ReportChunkCorruption r) {
    return fx.run(report_chunk_corruption(*fx.dfs(), std::move(r)));
  }
  template <class T>
  T stored(const MetaKey& k) {
    return *fx.get(k)->as<T>();
  }
  MetaKey copy_key(const std::string& id) {
    return MetaKey{key::DfsCopy{qel::dfs::CopyId(id)}};
  }
  MetaKey task_key() {
    return MetaKey{key::DfsReplicationTask{qel::dfs::ReplicationTaskId("repair:" + chunk.id.str())}};
  }
  MetaKey placement_key() { return MetaKey{key::DfsPlacement{chunk.id}}; }

  GcFixture fx;
  std::uint64_t epoch_a = 0;
  qel::dfs::ChunkObject chunk;
};

TEST_F(Corruption, MarksQueuesAndReplaysByIdentity) {
  auto first = send(report("op1"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(stored<CopyRecord>(copy_key("k-a")).state, CopyState::Corrupt);
  EXPECT_EQ(stored<CopyRecord>(copy_key("k-b")).state, CopyState::Ready);
  EXPECT_EQ(stored<qel::dfs::PlacementRecord>(placement_key()).health,
            PlacementHealth::UnderReplicated);
  const auto task = stored<ReplicationTask>(task_key());
  EXPECT_EQ(task.state, ReplicationTaskState::Pending);
  EXPECT_EQ(task.next_retry_unix_ms, fx.now());
  EXPECT_EQ(task.last_error, "corruption reported by a on device dev-a at catalog revision 6");

  // The same identity and request: success without a change.
  const std::uint64_t before = fx.revision();
  ASSERT_TRUE(send(report("op1")).has_value());
  EXPECT_EQ(fx.revision(), before);
  // The same identity with another request is refused.
  auto other = send(report("op1", 7));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "DFS namespace retry differs from the recorded request or lacks its identity proof");
  // A new identity for the already corrupt copy saves only its outcome.
  ASSERT_TRUE(send(report("op2")).has_value());
  EXPECT_EQ(stored<ReplicationTask>(task_key()), task);
}

TEST_F(Corruption, LastLiveCopyBlocksTheTask) {
  ASSERT_TRUE(send(report("op1")).has_value());
  fx.clock().advance(std::chrono::milliseconds(10));
  ASSERT_TRUE(send(report("op2", 6, "b")).has_value());
  EXPECT_EQ(stored<qel::dfs::PlacementRecord>(placement_key()).health,
            PlacementHealth::BlockedNoSource);
  const auto task = stored<ReplicationTask>(task_key());
  EXPECT_EQ(task.state, ReplicationTaskState::BlockedNoSource);
  EXPECT_EQ(task.next_retry_unix_ms, fx.now() + 5000);
}

TEST_F(Corruption, Refusals) {
  struct Case {
    const char* name;
    std::function<void(qel::dfs::ReportChunkCorruption&)> change;
    qel_error::ErrorCode code;
    std::string message;
  } cases[] = {
      {"device of another node", [](auto& r) { r.device_id = "dev-b"; }, code::IO_PERMISSION_DENIED,
       "corruption report device is not owned by the live caller session"},
      {"stale device epoch", [](auto& r) { r.device_epoch = 2; }, code::IO_PERMISSION_DENIED,
       "corruption report device is not owned by the live caller session"},
      {"zero catalog revision", [](auto& r) { r.catalog_revision = 0; },
       code::META_CATALOG_INVALID_REQUEST, "catalog_revision is required"},
      {"old session", [](auto& r) { r.caller_session_id = "old"; }, code::META_DFS_CONFLICT,
       "Node session is not current"},
  };
  const std::uint64_t before = fx.revision();
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = report("bad" + std::to_string(++n));
    c.change(r);
    auto out = send(r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), c.code);
    EXPECT_EQ(out.error().message(), c.message);
  }
  EXPECT_EQ(fx.revision(), before);
  // A revision at the copy's own marks nothing and succeeds as handled.
  ASSERT_TRUE(send(report("equal", 5)).has_value());
  EXPECT_EQ(stored<CopyRecord>(copy_key("k-a")).state, CopyState::Ready);
  EXPECT_FALSE(fx.get(task_key()));
}

TEST_F(Corruption, LiveSourcesCountNodesNotCopies) {
  auto placement = stored<qel::dfs::PlacementRecord>(placement_key());
  auto live = fx.run(live_sources(*fx.dfs(), placement, std::nullopt, fx.now())).value();
  EXPECT_EQ(live.live_nodes(), 2u);
  auto without_b =
      fx.run(live_sources(*fx.dfs(), placement, qel::dfs::CopyId("k-b"), fx.now())).value();
  EXPECT_EQ(without_b.nodes, std::set<std::string>{"a"});
  // A copy whose bytes differ from the chunk is no source.
  auto k = stored<CopyRecord>(copy_key("k-a"));
  k.verified_digest.bytes[0] ^= 1;
  fx.write({k});
  auto changed = fx.run(live_sources(*fx.dfs(), placement, std::nullopt, fx.now())).value();
  EXPECT_EQ(changed.nodes, std::set<std::string>{"b"});
}

}  // namespace
}  // namespace qel::meta::dfs::repair
