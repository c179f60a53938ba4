// The replication, repair and GC ports over the node's DfsMeta client,
// against a real qel-meta on loopback with mutual TLS.
#include "src/node/rpc/meta/ports/meta_ports.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>

#include "lib/clock/clock.h"
#include "lib/testing/meta_process.h"
#include "src/node/registration/registration.h"
#include "src/node/rpc/meta/dfs/grpc_dfs_meta.h"

namespace {

using namespace std::chrono_literals;
namespace reg = qel::node::registration;
namespace dfs = qel::node::rpc::meta::dfs;
using qel::node::rpc::meta::ports::MetaPorts;
using qel_testing::free_loopback_port;

// Every test gets its own server process, directory and certificates, so nothing written by one
// test is seen by the next.
class MetaPortsFixture : public ::testing::Test {
 protected:
  // The order is fixed by what each step needs: certificates and port go into the config, the
  // server must report ready before the node registers, and the client connects with the node id
  // and session that were registered.
  void SetUp() override {
    char tmpl[] = "/tmp/qel-meta-ports-XXXXXX";
    // mkdtemp writes the generated name into its argument, so the template has to be a writable
    // array and not a string literal.
    root_ = ::mkdtemp(tmpl);
    ASSERT_TRUE(qel_testing::make_certs(QEL_MAKE_CERTS, root_ + "/pki", {"meta", "node-a"}));
    port_ = free_loopback_port();
    const std::string config = root_ + "/meta.toml";
    qel_testing::write_meta_config(config, qel_testing::MetaConfig{"meta-ports",
                                                                   port_,
                                                                   free_loopback_port(),
                                                                   root_ + "/data",
                                                                   "memory",
                                                                   "",
                                                                   root_ + "/pki",
                                                                   {"node-a"}});
    const std::string log = root_ + "/meta.log";
    pid_ = qel_testing::spawn_with_log(QEL_META_BINARY, {"--config", config}, log);
    ASSERT_GT(pid_, 0);
    // A started process is not yet a listening one, so the ready marker is awaited for up to 20
    // seconds. On failure the server's log is printed, as the directory holding it is removed
    // afterwards.
    ASSERT_EQ(qel_testing::wait_for_log_marker(pid_, log, "\"meta.ready\"", 20s),
              qel_testing::Startup::kReady)
        << qel_testing::file_text(log);
    reg::Attempt a;
    a.endpoint = "https://127.0.0.1:" + std::to_string(port_);
    const std::string pki = root_ + "/pki/";
    a.tls = qel_transport::grpc::security::TlsConfig{pki + "ca.pem", pki + "node-a.pem",
                                                     pki + "node-a.key", "meta.qel.test", true};
    a.request_timeout = 10s;
    a.descriptor.node_id = "node-a";
    a.descriptor.session_id = "node-a-session";
    a.descriptor.capabilities = {"ownerfs", "dfs"};
    a.descriptor.grpc_addr = "127.0.0.1:9000";
    a.descriptor.storage_devices.push_back({"local-0", 1, 0, "zone-a"});
    auto registered = reg::register_node_blocking(a);
    ASSERT_TRUE(registered) << registered.error().display();
    // The epoch granted at registration identifies this run of the node; the repair claim in a
    // later test has to carry it.
    epoch_ = registered->lease_epoch;
    auto client =
        dfs::GrpcDfsMeta::connect({a.endpoint, a.tls, 5s, "node-a", "node-a-session", "default"});
    ASSERT_TRUE(client) << client.error().display();
    client_ = *client;
    ports_ = std::make_shared<MetaPorts>(*client, "node-a", "node-a-session");
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp fails, so the process may not have been
    // started. Without this check kill would be called with -1, which signals every process the
    // user may signal. Waiting after the kill reaps the child before its data directory is
    // removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(root_);
  }
  std::string root_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::uint64_t epoch_ = 0;
  std::shared_ptr<dfs::GrpcDfsMeta> client_;
  std::shared_ptr<MetaPorts> ports_;
};

TEST_F(MetaPortsFixture, PlacementIsCachedUntilRefreshedAndNamesThisNodesDevice) {
  auto first = ports_->snapshot();
  ASSERT_TRUE(first) << first.error().display();
  auto cached = ports_->snapshot();
  ASSERT_TRUE(cached);
  // The pointers are compared, not the contents: an equal address proves that the second call
  // returned the same cached snapshot. After the refresh the address must differ, and snapshot
  // must hand out the new object from then on.
  EXPECT_EQ(first->get(), cached->get());
  ASSERT_FALSE((*first)->groups.empty());
  const auto& target = (*first)->groups[0].targets.at(0);
  EXPECT_EQ(target.node_id, "node-a");
  EXPECT_EQ(target.device.device_id, "local-0");
  EXPECT_GE((*first)->replication.sync_required_copies, 1);
  auto fresh = ports_->refresh((*first)->revision);
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_NE(first->get(), fresh->get());
  EXPECT_EQ((*ports_->snapshot()).get(), fresh->get());
}

TEST_F(MetaPortsFixture, GcReferencesAndCollectionAndRepairRoundTrip) {
  // A reference on a created file, released again with the one the create
  // made; releasing an empty list is a valid request.
  qel::dfs::InodeAttributes attrs;
  attrs.mode = 0100644;
  const std::string name = "f";
  auto created = client_->create(qel::dfs::OperationId("op-1"), qel::dfs::InodeId("1"),
                                 qel::dfs::Bytes(name.begin(), name.end()), attrs);
  ASSERT_TRUE(created) << created.error().display();
  const auto inode = created->inode.inode_id.str();
  auto retained = ports_->retain("open:test-1", inode, std::nullopt);
  ASSERT_TRUE(retained) << retained.error().display();
  const std::string generation = "write:" + qel::clock::timed_request_id("node-a-gen-1");
  auto fenced = ports_->retain_fenced(generation, inode, std::nullopt);
  ASSERT_TRUE(fenced) << fenced.error().display();
  // Three references are released in one call: the two made above and the one that creating the
  // file under operation op-1 left behind.
  ASSERT_TRUE(ports_->release({"open:test-1", generation, "open:create-op-1"}));
  ASSERT_TRUE(ports_->release({}));
  // Collection with nothing stored: a generation this node can report.
  auto state = ports_->collect(0, {});
  ASSERT_TRUE(state) << state.error().display();
  EXPECT_TRUE(state->state.chunk_ids.empty());
  EXPECT_FALSE(state->list_external_inventory);
  // The list may be empty or name this node, and both are valid here; what must not appear is a
  // node that was not registered.
  for (const auto& n : state->state.waiting_nodes) EXPECT_EQ(n, "node-a");
  // No repair work: no claim.
  qel::dfs::ClaimReplicationTask claim;
  claim.caller_id = "node-a";
  claim.caller_session_id = "node-a-session";
  claim.caller_node_epoch = epoch_;
  claim.operation_id = qel::dfs::OperationId("repair-claim:node-a-session:1");
  claim.lease_seconds = 120;
  auto none = ports_->claim(claim);
  ASSERT_TRUE(none) << none.error().display();
  // Having no task is a successful answer with an empty value, so a caller has to tell it apart
  // from an error.
  EXPECT_FALSE(none->has_value());
}

}  // namespace
