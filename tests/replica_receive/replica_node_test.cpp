// A real qel-node process takes a replica from its predecessor in the
// chain: the test acts as the writing node (its own certificate, session
// and chunk store registered at a real qel-meta) and streams a chunk to the
// node's data endpoint over mutual TLS.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "lib/testing/meta_process.h"
#include "src/node/chunk/store.h"
#include "src/node/registration/registration.h"
#include "src/node/rpc/data/dfs_replica_forward.h"
#include "src/node/rpc/meta/dfs/grpc_dfs_meta.h"

namespace {

using namespace std::chrono_literals;
namespace reg = qel::node::registration;
using qel::node::chunk::LocalChunkStore;
using qel::node::chunk::staged::SharedChunkBytes;
using qel::node::chunk::staged::StagedChunk;
using qel::node::replication::ReplicaPeerOp;

std::string addr(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// SetUp builds everything anew for each test, in order of dependence: certificates, metadata
// server, node, then the test's own store, registration and metadata client. A test stages a
// chunk, has op_for read the placement from the metadata server, and passes both to plane, whose
// argument picks the certificate shown to the node. The epoch from registration links the steps,
// because the operation must name the session that is registered.
class ReplicaNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qel-replica-node-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    pki_ = dir_ + "/pki";
    ASSERT_TRUE(qel_testing::make_certs(QEL_MAKE_CERTS, pki_, {"meta", "node1", "node-t"}));
    meta_port_ = qel_testing::free_loopback_port();
    // Two copies on two distinct nodes, with two nodes trusted, means a group has to hold both
    // node1 and node-t.
    qel_testing::write_meta_config(
        dir_ + "/meta.toml",
        qel_testing::MetaConfig{"meta",
                                meta_port_,
                                qel_testing::free_loopback_port(),
                                dir_ + "/meta",
                                "memory",
                                "dfs_desired_copies = 2\ndfs_sync_required_copies = 2\n"
                                "dfs_min_distinct_nodes = 2\n",
                                pki_,
                                {"node1", "node-t"}});
    meta_pid_ = qel_testing::spawn_with_log(QEL_META_BINARY, {"--config", dir_ + "/meta.toml"},
                                            dir_ + "/meta.log");
    // The marker includes its quotes, so it matches the whole JSON string and not a longer name
    // that contains it.
    ASSERT_EQ(
        qel_testing::wait_for_log_marker(meta_pid_, dir_ + "/meta.log", "\"meta.ready\"", 20s),
        qel_testing::Startup::kReady)
        << qel_testing::file_text(dir_ + "/meta.log");
    // The node accepts its own certificate and the writer's. The "meta" certificate is left out,
    // and the refusal at the end of the test depends on that.
    std::ofstream(dir_ + "/node.toml") << "[trusted_node_certs]\nnode1 = \"" << pki_
                                       << "/node1.pem\"\nnode-t = \"" << pki_ << "/node-t.pem\"\n";
    ::mkdir((dir_ + "/node").c_str(), 0755);
    // Announced to the metadata server by the node itself; the writer learns the address from the
    // placement, not from this field.
    node_port_ = qel_testing::free_loopback_port();
    const std::vector<std::string> args = {"--config",
                                           dir_ + "/node.toml",
                                           "--id",
                                           "node1",
                                           "--fs",
                                           "dfs",
                                           "--data-dir",
                                           dir_ + "/node/data",
                                           "--uds-path",
                                           dir_ + "/node/local.sock",
                                           "--grpc-listen",
                                           addr(node_port_),
                                           "--rest-listen",
                                           addr(qel_testing::free_loopback_port()),
                                           "--meta-endpoint",
                                           "https://" + addr(meta_port_),
                                           "--timeout-ms",
                                           "5000",
                                           "--tls-encryption-enabled",
                                           "true",
                                           "--tls-ca-certificate",
                                           pki_ + "/ca.pem",
                                           "--tls-server-name",
                                           "meta.qel.test",
                                           "--tls-identity-certificate",
                                           pki_ + "/node1.pem",
                                           "--tls-identity-private-key",
                                           pki_ + "/node1.key"};
    node_pid_ = qel_testing::spawn_with_log(QEL_NODE_BINARY, args, dir_ + "/node.log");
    ASSERT_EQ(
        qel_testing::wait_for_log_marker(node_pid_, dir_ + "/node.log", "\"node.ready\"", 30s),
        qel_testing::Startup::kReady)
        << qel_testing::file_text(dir_ + "/node.log");

    // This test is node-t, the writer: a store, a registration, a client.
    auto store = LocalChunkStore::open(dir_ + "/writer", "node-t");
    ASSERT_TRUE(store) << store.error().display();
    store_ = *store;
    auto device = store_->device_descriptor();
    ASSERT_TRUE(device);
    reg::Attempt a;
    a.endpoint = "https://" + addr(meta_port_);
    a.tls = tls("node-t");
    a.request_timeout = 10s;
    a.descriptor.node_id = "node-t";
    a.descriptor.session_id = "node-t-session";
    a.descriptor.capabilities = {"dfs"};
    // The writer stands first in the chain and receives nothing, so this endpoint fills the
    // descriptor without a server behind it.
    a.descriptor.grpc_addr = "https://127.0.0.1:1";
    a.descriptor.data_addr = a.descriptor.grpc_addr;
    // The device identity comes from the store just opened, so the registration describes a device
    // that exists on disk.
    a.descriptor.storage_devices.push_back(
        {device->device_id, device->device_epoch, device->catalog_revision, "zone-t"});
    auto registered = reg::register_node_blocking(a);
    ASSERT_TRUE(registered) << registered.error().display();
    // Kept for op_for, which writes it into the operation as the initiator's epoch.
    epoch_ = registered->lease_epoch;
    // Uses the same node and session ids as the registration above.
    auto meta = qel::node::rpc::meta::dfs::GrpcDfsMeta::connect(
        {a.endpoint, a.tls, 10s, "node-t", "node-t-session", "default"});
    ASSERT_TRUE(meta) << meta.error().display();
    meta_ = *meta;
  }

  // Also runs when SetUp stopped at a failed assertion, so it must cope with processes that were
  // not started.
  void TearDown() override {
    for (pid_t* pid : {&node_pid_, &meta_pid_}) {
      // The pids start at -1, and kill(-1, ...) would signal all processes this user may signal.
      // Waiting after the kill also ensures that the directory is no longer written to when it is
      // removed.
      if (*pid > 0) {
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, nullptr, 0);
      }
    }
    std::filesystem::remove_all(dir_);
  }

  qel_transport::grpc::security::TlsConfig tls(const std::string& who) const {
    return {pki_ + "/ca.pem", pki_ + "/" + who + ".pem", pki_ + "/" + who + ".key", "meta.qel.test",
            true};
  }

  // Each call creates a plane with its own security settings, so one test can send as different
  // peers.
  std::shared_ptr<qel::node::rpc::data::dfs_replica_forward::GrpcForwardPlane> plane(
      const std::string& who) const {
    auto security = qel_transport::grpc::security::SecurityManager::create(tls(who));
    EXPECT_TRUE(security);
    return std::make_shared<qel::node::rpc::data::dfs_replica_forward::GrpcForwardPlane>(
        std::move(*security), 20s);
  }

  // The group [node-t, node1] and the operation node1 receives.
  ReplicaPeerOp op_for(const StagedChunk& chunk) {
    // Read for each operation, so the revision and epochs are the current ones.
    auto snap = meta_->placement_snapshot("node-t");
    EXPECT_TRUE(snap) << snap.error().display();
    ReplicaPeerOp op;
    for (const auto& g : snap->replica_groups) {
      // The order of targets is the chain order. A group led by node1 is passed over, because
      // there node-t would not be the predecessor.
      if (g.targets.size() != 2 || g.targets[0].node_id != "node-t") continue;
      op.chunk_id = chunk.object.id.str();
      op.replica_group_id = g.id;
      op.initiator_node_id = "node-t";
      op.ordered_targets = g.targets;
      op.receiver = g.targets[1];
      // The revision belongs to the whole snapshot, while the epoch below belongs to this group.
      op.placement_revision = snap->revision;
      op.placement_epoch = g.placement_epoch;
      op.initiator_node_epoch = epoch_;
      op.sync_count = 2;
      // Index into ordered_targets, so it must agree with receiver, which is targets[1]. As node1
      // is the last member, sync_tail stays empty.
      op.target_index = 1;
    }
    // Also catches the case where no group matched and the operation is still blank.
    EXPECT_EQ(op.receiver.node_id, "node1");
    return op;
  }

  std::string dir_, pki_;
  std::uint16_t meta_port_ = 0, node_port_ = 0;
  pid_t meta_pid_ = -1, node_pid_ = -1;
  std::shared_ptr<LocalChunkStore> store_;
  std::uint64_t epoch_ = 0;
  std::shared_ptr<qel::node::rpc::meta::dfs::GrpcDfsMeta> meta_;
};

TEST_F(ReplicaNodeTest, NodeAcknowledgesAReplicaFromItsPredecessorAndRefusesAStranger) {
  // A fixed seed gives the same bytes, and so the same digest, on each run.
  std::mt19937 gen(5);
  std::vector<std::uint8_t> bytes(1 << 20);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
  auto chunk = StagedChunk::from_shared("op-node-1", SharedChunkBytes::adopt(bytes));
  const auto op = op_for(chunk);
  auto acks = plane("node-t")->put_peer_replica(op, chunk);
  ASSERT_TRUE(acks) << acks.error().display() << "\n" << qel_testing::file_text(dir_ + "/node.log");
  // node1 is the end of the chain, so there is no further member whose acknowledgement could be
  // added.
  ASSERT_EQ(acks->size(), 1u);
  EXPECT_EQ((*acks)[0].node_id, "node1");
  // The epoch comes from the placement snapshot, so this shows that the session that was addressed
  // is the one that stored the copy.
  EXPECT_EQ((*acks)[0].node_epoch, op.receiver.node_epoch);
  EXPECT_EQ((*acks)[0].persisted_bytes, bytes.size());
  EXPECT_EQ((*acks)[0].verified_digest, chunk.object.content_digest);

  // The metadata server's certificate is trusted by TLS but maps to no node.
  auto other = StagedChunk::from_shared(
      "op-node-2", SharedChunkBytes::adopt(std::vector<std::uint8_t>(5000, 7)));
  // The operation still names node-t as initiator and is well formed; the certificate is what
  // differs from the accepted call.
  auto refused = plane("meta")->put_peer_replica(op_for(other), other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "OwnerFiles peer certificate is not trusted for any configured node id");
}

}  // namespace
