// The DFS write and read road through the real gRPC pipeline: a node over
// mutual TLS opens a write lease, commits a file version with its chunk
// receipt, fetches the chunk's sources with read grants and has a grant
// validated as the serving node.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>

#include "src/meta/dfs/authority_test_support.h"
#include "src/meta/rpc/dfs/loopback_test_support.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::meta::rpc {
namespace {

namespace v1 = qel::meta::v1;
namespace code = qel_error::code;
using namespace std::chrono_literals;

// Joins the authority fixture, which holds the store state, with the loopback that supplies the
// server and `client_`. The handler knows the connection as node-a, so requests naming another
// caller are refused. `commits_` belongs to this class and dies before the loopback base, so
// TearDown has to stop serving before the observer's captured `this` goes away.
class AuthorityLoopback : public ::testing::Test,
                          public dfs::testing::AuthorityFixture,
                          public testing::DfsRpcLoopback {
 protected:
  void SetUp() override {
    auto handler =
        std::make_shared<DfsMetaRpc>(auth_ptr(), node_identity("node-a"), pool().get_executor());
    // Installed before serving starts so that no commit goes uncounted. The counter is atomic
    // because the observer may run on a thread other than the test's.
    handler->set_commit_observer([this] { commits_.fetch_add(1); });
    ASSERT_TRUE(serve(std::move(handler)));
  }
  void TearDown() override { stop_serving(); }

  std::atomic<int> commits_{0};
};

TEST_F(AuthorityLoopback, LeaseCommitSourcesAndGrantValidation) {
  // The returned epoch is compared with the source's location later and sent as the receiver's
  // epoch when the grant is validated.
  const std::uint64_t epoch = register_node("node-a", "s1");
  auto file = create_file("f");

  v1::OpenDfsWriteRequest open;
  open.set_caller_id("node-a");
  open.set_owner_session_id("s1");
  open.set_operation_id("open-1");
  open.set_inode_id(file.inode.inode_id.str());
  open.set_lease_seconds(60);
  auto lease = client_->open_write(open);
  ASSERT_TRUE(lease) << lease.error().display();
  EXPECT_EQ(lease->write_lease().lease_epoch(), 1u);
  // Only the caller changes; the rest is the request that was just accepted, so the refusal comes
  // from the certificate binding alone.
  open.set_caller_id("node-b");  // not the authenticated node
  auto spoofed = client_->open_write(open);
  ASSERT_FALSE(spoofed);
  EXPECT_EQ(spoofed.error().code(), code::CLIENT_PERMISSION_DENIED);

  // The receipt and its ack quote the revision, epochs and device from this snapshot, so they
  // describe a placement the server itself handed out.
  v1::GetDfsPlacementSnapshotRequest place;
  place.set_caller_id("node-a");
  auto snapshot = client_->get_placement_snapshot(place);
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  ASSERT_EQ(snapshot->snapshot().replica_groups_size(), 1);
  const auto& group = snapshot->snapshot().replica_groups(0);
  const auto& target = group.targets(0);

  const auto chunk = chunk_of("c1", 4096);
  // The protobuf field holds raw bytes, so the digest is copied as it is and not as hex.
  const std::string digest(chunk.content_digest.bytes.begin(), chunk.content_digest.bytes.end());
  v1::CommitFileVersionRequest commit;
  commit.set_caller_id("node-a");
  commit.set_operation_id("op-1");
  commit.set_inode_id(file.inode.inode_id.str());
  // This is the revision `create_file` returned, so the commit builds on the inode as the test
  // last saw it.
  commit.set_expected_inode_revision(file.inode.revision);
  auto* version = commit.mutable_version();
  version->set_version_id("v1");
  version->set_inode_id(file.inode.inode_id.str());
  version->set_length(4096);
  version->set_layout_root_id("l1");
  auto* layout = commit.mutable_layout();
  layout->set_layout_root_id("l1");
  layout->set_file_length(4096);
  // One extent spans the whole file: its offset stays at the default 0 and its length equals the
  // file's 4096 bytes.
  auto* extent = layout->add_inline_extents();
  extent->set_length(4096);
  extent->set_chunk_id(chunk.id.str());
  auto* receipt = commit.add_chunk_receipts();
  receipt->set_operation_id("op-1");
  receipt->set_chunk_id(chunk.id.str());
  receipt->set_chunk_length(4096);
  receipt->set_content_digest(digest);
  receipt->set_content_digest_algorithm(v1::DFS_DIGEST_ALGORITHM_BLAKE3);
  receipt->set_placement_revision(snapshot->snapshot().revision());
  receipt->set_placement_epoch(group.placement_epoch());
  receipt->set_replica_group_id(group.replica_group_id());
  // A single ack from the one target chosen above. It repeats the receipt's operation, chunk and
  // placement values and adds the node and device that hold the bytes.
  auto* ack = receipt->add_durable_acks();
  ack->set_operation_id("op-1");
  ack->set_chunk_id(chunk.id.str());
  ack->set_placement_revision(snapshot->snapshot().revision());
  ack->set_placement_epoch(group.placement_epoch());
  ack->set_node_id(target.node_id());
  ack->set_node_epoch(target.node_epoch());
  ack->set_device_id(target.device().device_id());
  ack->set_device_epoch(target.device().device_epoch());
  ack->set_catalog_revision(target.device().catalog_revision());
  ack->set_persisted_bytes(4096);
  ack->set_verified_digest(digest);
  ack->set_verified_digest_algorithm(v1::DFS_DIGEST_ALGORITHM_BLAKE3);
  *commit.mutable_write_lease() = lease->write_lease();
  commit.mutable_metadata_delta()->set_mode(v1::DFS_COMMIT_METADATA_MODE_DATA_ONLY);
  // The fence goes on a copy so that `commit` stays valid. The same operation id is then accepted,
  // so the refused attempt did not use it up.
  auto fenced = commit;
  fenced.mutable_gc_fence()->set_write_generation(false);
  auto bad_fence = client_->commit_file_version(fenced);
  ASSERT_FALSE(bad_fence);
  EXPECT_EQ(bad_fence.error().message(), "invalid GC fence");
  auto committed = client_->commit_file_version(commit);
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(committed->inode().head_version_id(), "v1");
  // One and not two: the commit refused for its fence did not reach the observer.
  EXPECT_EQ(commits_.load(), 1);

  v1::GetDfsChunkSourcesRequest sources;
  sources.set_caller_id("node-a");
  sources.set_namespace_id("ns");
  sources.set_file_version_id("v1");
  sources.set_layout_root_id("l1");
  sources.add_chunk_ids(chunk.id.str());
  auto found = client_->get_chunk_sources(sources);
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_EQ(found->chunks_size(), 1);
  // One durable ack was committed, so one source comes back.
  ASSERT_EQ(found->chunks(0).sources_size(), 1);
  const auto& source = found->chunks(0).sources(0);
  EXPECT_EQ(source.data_endpoint(), "node-a.data:7000");
  EXPECT_EQ(source.state(), v1::DFS_COPY_STATE_READY);
  EXPECT_EQ(source.location().node().node_epoch(), epoch);

  v1::ValidateDfsReadGrantsRequest validate;
  // node-a is the only registered node, so it plays both the serving node and the peer that reads.
  validate.set_receiver_node_id("node-a");
  validate.set_receiver_node_epoch(epoch);
  validate.set_peer_node_id("node-a");
  // The pointer refers to the entry inside `validate`, which lets the last step alter the grant in
  // place and send the same request again.
  auto* read = validate.add_validations();
  *read->mutable_grant() = source.read_grant();
  read->set_copy_id(source.copy_id());
  read->set_chunk_id(chunk.id.str());
  // Asks for the whole chunk, offset 0 and length 4096, and the authorization must allow that same
  // length.
  read->set_chunk_offset(0);
  read->set_length(4096);
  auto authorized = client_->validate_read_grants(validate);
  ASSERT_TRUE(authorized) << authorized.error().display();
  ASSERT_EQ(authorized->authorizations_size(), 1);
  EXPECT_EQ(authorized->authorizations(0).allowed_ranges(0).length(), 4096u);
  EXPECT_EQ(authorized->authorizations(0).validation().grant().token(),
            source.read_grant().token());

  // The token is kept while the fence it was issued with goes up by one, so the MAC no longer
  // matches. The code is IO_PERMISSION_DENIED, unlike the CLIENT_PERMISSION_DENIED of the wrong
  // caller above.
  read->mutable_grant()->set_fence(source.read_grant().fence() + 1);
  auto forged = client_->validate_read_grants(validate);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().code(), code::IO_PERMISSION_DENIED);
  EXPECT_EQ(forged.error().message(), "read grant MAC authentication failed");
}

}  // namespace
}  // namespace qel::meta::rpc
