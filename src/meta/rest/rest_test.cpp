// The chunk replication view over HTTP on loopback, against a store on the
// memory log: which copies count as available, how they add up to the
// chunk's health, and the view's refusals.

#include "src/meta/rest/rest.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "src/meta/dfs/gc/test_fixture.h"
#include "src/meta/server/meta.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::meta::rest {
namespace {

using dfs::gc::testing::GcFixture;
using Json = nlohmann::json;
using store::model::MetaEntity;

// Each test runs against a real listener on a free loopback port, with the handlers' store work on
// the two threads of `pool`. SetUp seeds one chunk with copies in different conditions plus an
// orphaned placement, and `get` fetches the view as an outside client would. `server` is declared
// last so that it is destroyed before the pool and the store it reaches.
class ChunkView : public ::testing::Test {
 protected:
  ChunkView()
      : fx(qel::dfs::DfsDurabilityPolicy::NodeReplicated{},
           qel::dfs::ReplicationConfig{3, 2, 2, 1, qel::dfs::LocalCopyPolicy::Required}) {}

  void SetUp() override {
    // The last argument is the session length in seconds. One clock step of 61 seconds therefore
    // expires a's session and leaves b's running.
    fx.register_node("a", "sa", 60);
    fx.register_node("b", "sb", 3600);
    chunk = dfs::gc::testing::canonical_chunk("qel1-1-w", 5);
    // Two copies on a (one node), one on b with other bytes, one missing.
    auto copy = [&](const char* id, const char* node) {
      // Each copy starts Ready, at full length and with the right digest, so a test copy differs
      // from a good one only in what is changed afterwards.
      qel::dfs::CopyRecord c;
      c.id = qel::dfs::CopyId(id);
      c.chunk_id = chunk.id;
      c.location = qel::dfs::CopyLocation::Node{node, 1, std::string("dev-") + node, 1, 1};
      c.state = qel::dfs::CopyState::Ready;
      c.persisted_bytes = chunk.length;
      c.verified_digest = chunk.content_digest;
      return c;
    };
    auto other_bytes = copy("k-b", "b");
    // Flipping one bit makes the digest differ whatever the byte was; a fixed value could happen
    // to match.
    other_bytes.verified_digest.bytes[0] ^= 1;
    qel::dfs::PlacementRecord p;
    p.chunk_id = chunk.id;
    p.replica_group_id = "g";
    p.placement_epoch = 1;
    p.desired_copies = 2;
    // k-gone is listed here but gets no record in the write below, so the view returns three
    // copies for four ids.
    p.copies = {qel::dfs::CopyId("k-a"), qel::dfs::CopyId("k-b"), qel::dfs::CopyId("k-gone"),
                qel::dfs::CopyId("k-a2")};
    qel::dfs::ReplicationTask t;
    t.id = qel::dfs::ReplicationTaskId("repair:" + chunk.id.str());
    t.chunk_id = chunk.id;
    // A placement whose chunk record is missing.
    qel::dfs::PlacementRecord orphan = p;
    // Only the chunk id changes, and no chunk is written under it. The lookup thus finds a
    // placement and then fails on the chunk, which is a 400 and not the 404 of an unknown id.
    orphan.chunk_id = qel::dfs::ChunkId("orphan");
    fx.write({MetaEntity(chunk), MetaEntity(copy("k-a", "a")), MetaEntity(other_bytes),
              MetaEntity(copy("k-a2", "a")), MetaEntity(p), MetaEntity(t), MetaEntity(orphan)});

    auto meta = std::make_shared<server::Meta>();
    meta->instance_id = "meta-t";
    meta->store = fx.store();
    meta->dfs = fx.dfs();
    // Handlers read the fixture's clock, so advancing it in a test changes what the next request
    // sees.
    meta->clock = fx.dfs()->clock();
    auto bound = RestServer::bind("127.0.0.1", 0, meta, pool.get_executor());
    ASSERT_TRUE(bound) << bound.error().message();
    server = std::move(*bound);
    ASSERT_TRUE(server->start());
  }
  void TearDown() override {
    // `server` is null when the bind assertion ended SetUp early, because gtest still runs
    // TearDown then.
    if (server) server->stop();
  }

  std::pair<int, Json> get(const std::string& chunk_id) {
    httplib::Client client("127.0.0.1", server->port());
    client.set_read_timeout(10, 0);
    auto r = client.Get("/v1/dfs/chunks/" + chunk_id + "/replication");
    // With no HTTP response the status is 0, so a connection failure shows up as a failed status
    // check in the test.
    if (!r) return {0, Json()};
    return {r->status, Json::parse(r->body)};
  }

  GcFixture fx;
  qel::dfs::ChunkObject chunk;
  asio::thread_pool pool{2};
  std::unique_ptr<RestServer> server;
};

TEST_F(ChunkView, AvailabilityAndHealth) {
  auto [status, body] = get(chunk.id.str());
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["chunk_id"], chunk.id.str());
  // Node a counts once; b's copy holds other bytes; the missing copy is not listed.
  EXPECT_EQ(body["available_copies"], 1);
  // One available copy against two desired gives UnderReplicated.
  EXPECT_EQ(body["health"], "UnderReplicated");
  ASSERT_EQ(body["copies"].size(), 3u);
  EXPECT_EQ(body["copies"][0]["available"], true);
  EXPECT_EQ(body["copies"][0]["record"]["id"], "k-a");
  EXPECT_EQ(body["copies"][1]["available"], false);
  // Copies keep the placement's order, so k-a2 moves up to index 2 once k-gone is dropped.
  EXPECT_EQ(body["copies"][2]["record"]["id"], "k-a2");
  EXPECT_EQ(body["placement"]["desired_copies"], 2);
  EXPECT_EQ(body["placement"]["replica_group_id"], "g");
  ASSERT_EQ(body["tasks"].size(), 1u);
  EXPECT_EQ(body["tasks"][0]["id"], "repair:" + chunk.id.str());
  EXPECT_EQ(body["checked_at_unix_ms"], fx.now());
  EXPECT_EQ(body["revision"], fx.revision());
  EXPECT_EQ(body["loss_confirmed"], false);
  EXPECT_FALSE(body.contains("availability_scope"));

  // Once a's session expires no copy serves.
  fx.clock().advance(std::chrono::seconds(61));
  auto [later, blocked] = get(chunk.id.str());
  ASSERT_EQ(later, 200);
  EXPECT_EQ(blocked["available_copies"], 0);
  // b's session is still live here, but its copy has the wrong bytes and cannot stand in as a
  // source.
  EXPECT_EQ(blocked["health"], "BlockedNoSource");
}

TEST_F(ChunkView, Refusals) {
  struct Case {
    std::string chunk_id;
    int status;
    qel_error::ErrorCode code;
    std::string message;
  } cases[] = {
      {"unknown", 404, qel_error::code::NODE_VFS_NOT_FOUND, "DFS chunk placement was not found"},
      {"orphan", 400, qel_error::code::NODE_STORAGE_INVALID,
       "DFS placement references missing chunk metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk_id);
    auto [status, body] = get(c.chunk_id);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body["error"]["code"], c.code.value);
    EXPECT_EQ(body["error"]["message"], c.message);
  }
}

}  // namespace
}  // namespace qel::meta::rest
