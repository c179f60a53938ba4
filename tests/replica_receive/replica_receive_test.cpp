// PutReplicaStream, suspect review and the RDMA methods of DfsChunks on
// in-process nodes, each with its own chunk store and data directory, whose
// replica grants a real qel-meta on loopback validates.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "lib/testing/meta_process.h"
#include "qel/node/data/v1/dfs_chunks.pb.h"
#include "src/node/chunk/store.h"
#include "src/node/fault/suspect.h"
#include "src/node/registration/registration.h"
#include "src/node/replication/acks.h"
#include "src/node/rpc/data/dfs_rdma.h"
#include "src/node/rpc/data/dfs_replica.h"
#include "src/node/rpc/data/dfs_replica_authz.h"
#include "src/node/rpc/data/dfs_replica_forward.h"
#include "src/node/rpc/data/dfs_replica_methods.h"
#include "src/node/rpc/data/dfs_replica_wire.h"
#include "src/node/rpc/data/dfs_suspect.h"
#include "src/node/rpc/data/peer_auth.h"
#include "src/node/rpc/data/router.h"
#include "src/node/rpc/meta/dfs/grpc_dfs_meta.h"
#include "src/node/runtime/runtime.h"
#include "tests/replica_receive/replica_test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace replica_test;
namespace data = qel::node::rpc::data;
namespace authz = qel::node::rpc::data::dfs_replica_authz;
namespace wire = qel::node::rpc::data::dfs_replica_wire;
namespace reg = qel::node::registration;
namespace pb = qel::node::data::v1;
using qel::node::chunk::LocalChunkStore;
using qel::node::chunk::staged::SharedChunkBytes;
using qel::node::chunk::staged::StagedChunk;
using qel::node::replication::ReplicaPeerOp;
using qel::node::rpc::data::dfs_replica::ReplicaReceiver;
using qel::node::rpc::meta::dfs::GrpcDfsMeta;

// gRPC status codes as plain integers, the form in which a call's outcome carries them. Two more
// appear below as bare numbers: 13 is INTERNAL and 14 is UNAVAILABLE.
constexpr int kInvalidArgument = 3, kDeadlineExceeded = 4, kPermissionDenied = 7,
              kResourceExhausted = 8, kFailedPrecondition = 9, kUnimplemented = 12, kDataLoss = 15;

// The same seed gives the same bytes. The tests use separate seed ranges (101 on, 201 on, 300 and
// so forth) because the node stores live for the whole suite: a check that a chunk is absent would
// fail if an earlier test had stored the same one.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// Handlers run on the runtime's threads while the test thread reads, hence the lock around the map
// and the atomic byte count.
class ReplicaCountsForTest final : public data::dfs_replica::ReplicaCounters {
 public:
  void admission(std::string_view outcome) override {
    std::lock_guard lock(mu_);
    ++admissions_[std::string(outcome)];
  }
  void received(std::uint64_t bytes) override { received_ += bytes; }
  std::uint64_t admissions(const std::string& outcome) {
    std::lock_guard lock(mu_);
    // The index operator adds a zero entry for an outcome not seen yet, which is why this method
    // is not const.
    return admissions_[outcome];
  }
  std::atomic<std::uint64_t> received_{0};

 private:
  std::mutex mu_;
  std::map<std::string, std::uint64_t> admissions_;
};

// Declared ahead because the two types refer to each other: the plane points at nodes and a node
// owns a plane. For the same reason put_peer_replica is defined after both.
struct Node;

// Forwards like the node's gRPC plane, but into the next node's handler in
// this process: header and 64 KiB data frames, the sender's certificate.
// Records whether the sender's own copy was durable when it forwarded.
class InProcessPlane final : public qel::node::replication::ReplicaDataPlane {
 public:
  // Both pointers are borrowed, so the node and the map have to outlive the plane.
  InProcessPlane(Node* self, std::map<std::string, Node*>* nodes) : self_(self), nodes_(nodes) {}
  Mode mode() const override { return Mode::Grpc; }
  // There is no connection to open, so preparing a peer comes down to checking the operation's
  // shape.
  qel_error::Status prepare_peer(const ReplicaPeerOp& op) override { return op.validate_shape(); }
  qel_error::Result<std::vector<qel::dfs::ReplicaAck>> put_peer_replica(
      const ReplicaPeerOp& op, const StagedChunk& chunk) override;
  // Gains one entry per forward. It has no lock, so tests read it after the call that caused the
  // forward has been answered.
  std::vector<bool> own_copy_durable_at_forward;
  // Gains an entry only when the next node's reply decodes, so it can be shorter than the vector
  // above.
  std::vector<std::size_t> tail_sizes;

 private:
  Node* self_;
  std::map<std::string, Node*>* nodes_;
};

// What one simulated node needs to send and receive. It is filled in two passes: identity, store
// and registration first, then plane and handler once all nodes exist.
struct Node {
  std::string id;
  std::uint16_t port = 0;  // its data endpoint, served by the gRPC test only
  // The node's certificate in DER form. call_from presents it as the caller's identity, and the
  // authenticator maps it back to the id.
  std::string der;
  std::shared_ptr<LocalChunkStore> store;
  // The lease epoch returned by registration. Headers, grants and acknowledgements are checked
  // against it, so it has to stay the same for the suite.
  std::uint64_t epoch = 0;
  std::shared_ptr<GrpcDfsMeta> meta;
  std::shared_ptr<InProcessPlane> plane;
  std::shared_ptr<ReplicaCountsForTest> counts = std::make_shared<ReplicaCountsForTest>();
  data::ClientStreamHandler put;
};

// Puts the header first and then cuts the body into frames. A body of 196,625 bytes gives three
// frames of 65,536 and one of 17. An empty body gives the header alone.
std::vector<Message> frames_of(const wire::ReplicaHeader& header,
                               std::span<const std::uint8_t> body, std::size_t frame = 65536) {
  std::vector<Message> out{message_of(wire::encode_header_frame(header))};
  for (std::size_t at = 0; at < body.size(); at += frame) {
    const std::size_t n = std::min(frame, body.size() - at);
    out.push_back(wire::data_frame(copy_slice(body.subspan(at, n))));
  }
  return out;
}

// Plays the sending side of one hop. It builds the stream from the operation, runs the next node's
// handler to its answer and decodes the acknowledgements. In a chain this runs inside the sender's
// own handler, so the calls nest.
qel_error::Result<std::vector<qel::dfs::ReplicaAck>> InProcessPlane::put_peer_replica(
    const ReplicaPeerOp& op, const StagedChunk& chunk) {
  // Looked up before the next node is called, so it shows the store at the moment of forwarding
  // and not after the whole chain has finished.
  own_copy_durable_at_forward.push_back(self_->store->record(chunk.object.id.str()).has_value());
  Node* next = nodes_->at(op.receiver.node_id);
  auto source =
      std::make_shared<ScriptedSource>(frames_of(wire::header_for(op, chunk), chunk.body.bytes()));
  // The caller's certificate is this node's own, not the initiator's, because the receiver checks
  // for its direct predecessor.
  auto out = call_stream(next->put, call_from(self_->der), source);
  // Only the message of the refusal survives here; its status code is replaced by one transfer
  // error.
  if (!out) return qel_error::fail(qel_error::code::NODE_TRANSFER_UNAVAILABLE, out.error().message);
  const std::string bytes = bytes_of(*out);
  auto acks = wire::decode_reply(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (acks) tail_sizes.push_back(acks->size());
  return acks;
}

// One metadata server and three registered nodes serve the whole suite. A test stages a chunk,
// op_at turns the current placement into an operation for one position, and header_for and
// frames_of turn that into a stream for a node's handler. Stores, epochs and forward records carry
// over between tests, so tests use fresh seeds and compare counts with their earlier values. Tests
// needing another clock, plane or limit change a receiver from receiver_for and leave the shared
// one alone.
class ReplicaReceiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qel-replica-receive-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    const std::string pki = root_ + "/pki";
    ASSERT_TRUE(qel_testing::make_certs(QEL_MAKE_CERTS, pki,
                                        {"meta", "node-a", "node-b", "node-c", "node-x"}));
    port_ = qel_testing::free_loopback_port();
    const std::string config = root_ + "/meta.toml";
    // Three copies on three distinct nodes, with exactly three nodes trusted, forces each full
    // group to contain a, b and c.
    qel_testing::write_meta_config(
        config, qel_testing::MetaConfig{"meta-replica",
                                        port_,
                                        qel_testing::free_loopback_port(),
                                        root_ + "/meta-data",
                                        "memory",
                                        "dfs_desired_copies = 3\ndfs_sync_required_copies = 3\n"
                                        "dfs_min_distinct_nodes = 3\n",
                                        pki,
                                        {"node-a", "node-b", "node-c"}});
    const std::string log = root_ + "/meta.log";
    pid_ = qel_testing::spawn_with_log(QEL_META_BINARY, {"--config", config}, log);
    ASSERT_GT(pid_, 0);
    ASSERT_EQ(qel_testing::wait_for_log_marker(pid_, log, "\"meta.ready\"", 20s),
              qel_testing::Startup::kReady)
        << qel_testing::file_text(log);
    auto rt = qel::node::runtime::Runtime::create({});
    ASSERT_TRUE(rt) << rt.error().display();
    runtime_ = new qel::node::runtime::Runtime(std::move(*rt));
    nodes_ = new std::map<std::string, Node*>();
    attempts_ = new std::vector<reg::Attempt>();
    // Taken before the first registration, so the age computed from it is not less than the real
    // age of a session.
    registered_at_ = std::chrono::steady_clock::now();
    const char* zones[] = {"zone-a", "zone-b", "zone-c"};
    int i = 0;
    // The first pass registers the nodes one after another; handlers are built later because they
    // need the full set.
    for (const std::string id : {"node-a", "node-b", "node-c"}) {
      auto* n = new Node();
      n->id = id;
      n->der = der_of_pem_file(pki + "/" + id + ".pem");
      // An empty certificate would otherwise surface much later as an unexplained authentication
      // refusal.
      ASSERT_FALSE(n->der.empty());
      auto store = LocalChunkStore::open(root_ + "/" + id, id);
      ASSERT_TRUE(store) << store.error().display();
      n->store = *store;
      auto device = n->store->device_descriptor();
      ASSERT_TRUE(device);
      reg::Attempt a;
      a.endpoint = "https://127.0.0.1:" + std::to_string(port_);
      a.tls = qel_transport::grpc::security::TlsConfig{
          pki + "/ca.pem", pki + "/" + id + ".pem", pki + "/" + id + ".key", "meta.qel.test", true};
      a.request_timeout = 10s;
      a.descriptor.node_id = id;
      // A fixed session id lets op_at send the same attempt again and renew this session instead
      // of opening a new one.
      a.descriptor.session_id = id + "-session";
      a.descriptor.capabilities = {"dfs"};
      // Announced now, because it becomes part of the placement, but bound only in the test that
      // runs over real gRPC.
      n->port = qel_testing::free_loopback_port();
      a.descriptor.grpc_addr = "https://127.0.0.1:" + std::to_string(n->port);
      a.descriptor.data_addr = a.descriptor.grpc_addr;
      // i moves on once per node, giving each its own zone.
      a.descriptor.storage_devices.push_back(
          {device->device_id, device->device_epoch, device->catalog_revision, zones[i++]});
      auto registered = reg::register_node_blocking(a);
      ASSERT_TRUE(registered) << registered.error().display();
      n->epoch = registered->lease_epoch;
      // Kept whole so that op_at can repeat the registration unchanged.
      attempts_->push_back(a);
      auto meta = GrpcDfsMeta::connect({a.endpoint, a.tls, 10s, id, id + "-session", "default"});
      ASSERT_TRUE(meta) << meta.error().display();
      n->meta = *meta;
      (*nodes_)[id] = n;
    }
    // The authenticator compares with the same DER bytes that the tests present as caller
    // certificates.
    std::vector<std::pair<std::string, std::string>> trusted;
    for (const auto& [id, n] : *nodes_) trusted.emplace_back(id, n->der);
    auto authenticator = data::MtlsPeerAuthenticator::create(trusted);
    ASSERT_TRUE(authenticator);
    authenticator_ = *authenticator;
    // The lambda holds its own shared pointer, so the authenticator lives as long as any copy of
    // the function.
    authenticate_ = new data::dfs_replica::AuthenticatePeer(
        [a = authenticator_](const CallInfo& call) { return data::authenticate_peer(*a, call); });
    // A second pass, because receiver_for needs authenticate_, which is built from all the
    // certificates.
    for (const auto& [id, n] : *nodes_) {
      // Must come before the next line: receiver_for copies the plane pointer into the receiver,
      // and a null one would leave the node unable to forward.
      n->plane = std::make_shared<InProcessPlane>(n, nodes_);
      n->put = data::dfs_replica::put_replica_stream(receiver_for(*n), runtime_->handle());
    }
  }

  static void TearDownTestSuite() {
    // The runtime is shut down before the metadata server its handlers talk to is killed. The null
    // and pid checks cover a setup that stopped early.
    if (runtime_ != nullptr) runtime_->shutdown();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(root_);
  }

  // The receive path of `n` as the node builds it; the tests change parts.
  static std::shared_ptr<ReplicaReceiver> receiver_for(
      Node& n, std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock()) {
    auto r = std::make_shared<ReplicaReceiver>();
    r->store = n.store;
    r->authenticate = *authenticate_;
    // The authorizer is bound to this node's id, client and epoch. A grant is judged by the given
    // clock, so a manual clock can make it expire.
    r->authorizer = std::make_shared<authz::MetaReplicaAuthorizer>(n.id, n.meta, n.epoch, clock);
    r->plane = n.plane;
    // Each call makes a new set of 8 slots, so receivers from separate calls do not compete.
    // Copying a receiver is the way to share them.
    r->slots = data::dfs_slots::Slots::create(8, clock);
    r->admission_wait = 20s;
    r->counters = n.counts;
    // The same clock as for slots and authorizer, so that moving a manual clock moves admission,
    // grant and deadline together.
    r->clock = clock;
    return r;
  }

  static Node& node(const std::string& id) { return *nodes_->at(id); }

  // The placement group a, b, c (in that order) and the operation that
  // `index` receives.
  static ReplicaPeerOp op_at(std::uint16_t index, const StagedChunk& chunk) {
    // The sessions live 30 s: renew them as the node's heartbeat would.
    if (std::chrono::steady_clock::now() - registered_at_ > 10s) {
      // Renews all three sessions, not just the caller's, because a group with a lapsed member
      // would no longer match.
      for (const auto& a : *attempts_) {
        auto again = reg::register_node_blocking(a);
        EXPECT_TRUE(again) << again.error().display();
        if (again) {
          // The epoch has to survive a renewal. The receivers were built with the old value and
          // would refuse operations that carry a new one.
          EXPECT_EQ(again->lease_epoch, node(a.descriptor.node_id).epoch);
        }
      }
      registered_at_ = std::chrono::steady_clock::now();
    }
    ReplicaPeerOp op;
    auto snap = node("node-a").meta->placement_snapshot("node-a");
    EXPECT_TRUE(snap) << snap.error().display();
    // The failure is already recorded, so a blank operation is returned rather than reading a
    // missing snapshot.
    if (!snap) return op;
    const qel::dfs::ReplicaGroup* group = nullptr;
    // Checking the first two members is enough: with three distinct nodes in the group, the third
    // can only be node-c.
    for (const auto& g : snap->replica_groups) {
      if (g.targets.size() == 3 && g.targets[0].node_id == "node-a" &&
          g.targets[1].node_id == "node-b") {
        group = &g;
      }
    }
    EXPECT_NE(group, nullptr);
    if (group == nullptr) return op;
    op.chunk_id = chunk.object.id.str();
    op.replica_group_id = group->id;
    op.initiator_node_id = "node-a";
    op.ordered_targets = group->targets;
    op.receiver = group->targets[index];
    // The members after the receiver, to whom it must forward. Index 1 gives node-c alone; index 2
    // gives an empty tail, which marks the end of the chain.
    op.sync_tail.assign(group->targets.begin() + index + 1, group->targets.end());
    op.placement_revision = snap->revision;
    op.placement_epoch = group->placement_epoch;
    // The initiator is node-a for each index, even where the direct sender is node-b.
    op.initiator_node_epoch = node("node-a").epoch;
    op.sync_count = 3;
    op.target_index = index;
    return op;
  }

  // The seed sets both the bytes and the operation id, so two chunks with different seeds share
  // neither.
  static StagedChunk blake3_chunk(std::size_t n, std::uint32_t seed) {
    return StagedChunk::from_shared("op-" + std::to_string(seed),
                                    SharedChunkBytes::adopt(random_bytes(n, seed)));
  }

  static inline std::string root_;
  static inline std::uint16_t port_ = 0;
  static inline pid_t pid_ = -1;
  static inline qel::node::runtime::Runtime* runtime_ = nullptr;
  static inline std::map<std::string, Node*>* nodes_ = nullptr;
  static inline data::dfs_replica::AuthenticatePeer* authenticate_ = nullptr;
  static inline std::shared_ptr<const data::MtlsPeerAuthenticator> authenticator_;
  static inline std::vector<reg::Attempt>* attempts_ = nullptr;
  static inline std::chrono::steady_clock::time_point registered_at_;
};

// The chain a -> b -> c: b persists before it forwards, c answers its own
// acknowledgement alone, b answers both, its own first; both copies are in
// their stores and the acknowledgements describe them.
TEST_F(ReplicaReceiveTest, ChainOfThreePersistsBeforeForwardingAndAcksInChainOrder) {
  struct Case {
    const char* name;
    std::size_t length;
    bool crc32c;
  };
  // The first length is 64 whole frames of 65,536 bytes and is the largest chunk accepted; a case
  // further down shows one byte more being refused. The other two end in a short frame, of 1,000
  // and 17 bytes.
  const Case cases[] = {{"blake3, full 4 MiB", 4194304, false},
                        {"blake3, one odd frame", 1000, false},
                        {"crc32c, partial last frame", 3 * 65536 + 17, true}};
  std::uint32_t seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = random_bytes(c.length, ++seed);
    auto chunk = c.crc32c ? *StagedChunk::from_shared_crc32c("op-" + std::to_string(seed),
                                                             SharedChunkBytes::adopt(bytes))
                          : StagedChunk::from_shared("op-" + std::to_string(seed),
                                                     SharedChunkBytes::adopt(bytes));
    const auto op = op_at(1, chunk);
    auto& b = node("node-b");
    auto& c_node = node("node-c");
    // The plane is shared by the suite and may already hold entries, so the check below looks for
    // one more than this.
    const auto forwards = b.plane->own_copy_durable_at_forward.size();
    auto source = std::make_shared<ScriptedSource>(frames_of(wire::header_for(op, chunk), bytes));
    // node-a holds position 0, so its certificate is the one that position 1 expects.
    auto out = call_stream(b.put, call_from(node("node-a").der), source);
    ASSERT_TRUE(out) << out.error().message;
    const std::string reply = bytes_of(*out);
    auto acks = wire::decode_reply(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
    ASSERT_TRUE(acks) << acks.error().display();
    // The two acknowledgements are indexed next, so a wrong count must stop the test here.
    ASSERT_EQ(acks->size(), 2u);
    EXPECT_EQ((*acks)[0].node_id, "node-b");
    EXPECT_EQ((*acks)[0].node_epoch, b.epoch);
    EXPECT_EQ((*acks)[1].node_id, "node-c");
    EXPECT_EQ((*acks)[1].node_epoch, c_node.epoch);
    for (const auto& a : *acks) {
      EXPECT_EQ(a.chunk_id, chunk.object.id);
      // The acknowledgement is tied to this particular write and not just to the chunk's content.
      EXPECT_EQ(a.operation_id.str(), chunk.write_generation);
      EXPECT_EQ(a.persisted_bytes, c.length);
      EXPECT_EQ(a.verified_digest, chunk.object.content_digest);
    }
    // Exactly one forward: neither skipped nor repeated.
    ASSERT_EQ(b.plane->own_copy_durable_at_forward.size(), forwards + 1);
    EXPECT_TRUE(b.plane->own_copy_durable_at_forward.back());
    EXPECT_EQ(b.plane->tail_sizes.back(), 1u);  // the last member answers alone
    for (Node* n : {&b, &c_node}) {
      // Asks the stores themselves, so the acknowledgements are not the only evidence that the
      // copies exist.
      auto verified = n->store->open_verified(chunk.object.id.str());
      EXPECT_TRUE(verified) << n->id << ": " << verified.error().display();
    }
  }
}

// A header the grant does not bind, or that names another receiver or
// sender, is refused before any data frame is read and nothing is stored.
TEST_F(ReplicaReceiveTest, HeaderThatDoesNotMatchItsGrantIsRefusedBeforeAnyByte) {
  // A code of 0 stands for any failure, for cases where the metadata server chooses the status and
  // the text.
  struct Case {
    const char* name;
    std::function<void(wire::ReplicaHeader&)> change;
    int code;
    std::string message;  // "" when the metadata server words it
  };
  // Each change spoils one property of a header that is otherwise valid, so the refusal can be put
  // down to that property. For example, the targets have indexes 0 to 2, so an index of 3 is the
  // first one out of range.
  const Case cases[] = {
      {"targets in another order",
       [](auto& h) { std::swap(h.ordered_targets[1], h.ordered_targets[2]); }, kPermissionDenied,
       "replica sender or receiver session differs"},
      {"receiver epoch of an older session", [](auto& h) { h.ordered_targets[1].node_epoch += 1; },
       kPermissionDenied, "replica sender or receiver session differs"},
      {"index beyond the targets", [](auto& h) { h.target_index = 3; }, kPermissionDenied,
       "replica receiver index is invalid"},
      {"a target without its device", [](auto& h) { h.ordered_targets[2].device.reset(); },
       kPermissionDenied, "replica target device is missing"},
      {"another placement epoch", [](auto& h) { h.placement_epoch += 1; }, 0, ""},
      {"a future placement revision", [](auto& h) { h.placement_revision += 1000; }, 0, ""},
      {"a digest algorithm of 7", [](auto& h) { h.content_digest_algorithm = 7; }, 13,
       "unsupported object digest algorithm"},
      {"a 4 MiB + 1 chunk", [](auto& h) { h.chunk_length = 4194305; }, kPermissionDenied,
       "replica header identity or size is invalid"},
  };
  auto& b = node("node-b");
  std::uint32_t seed = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 70,000 bytes make two data frames, so the stream holds three messages and reading past the
    // header would show in the count.
    auto chunk = blake3_chunk(70000, ++seed);
    auto header = wire::header_for(op_at(1, chunk), chunk);
    c.change(header);
    auto source = std::make_shared<ScriptedSource>(frames_of(header, chunk.body.bytes()));
    auto out = call_stream(b.put, call_from(node("node-a").der), source);
    ASSERT_FALSE(out);
    if (c.code != 0) {
      EXPECT_EQ(out.error().code, c.code);
      EXPECT_EQ(out.error().message, c.message);
    } else {
      EXPECT_NE(out.error().code, 0) << out.error().message;
    }
    // Counts the messages the handler took from the source, which shows that the check came before
    // the body was read.
    EXPECT_EQ(source->taken(), 1u);  // the header only
    EXPECT_FALSE(b.store->record(chunk.object.id.str()).has_value());
  }
}

// Only the authorised predecessor may send: the initiator to position 1's
// predecessor rule, a certificate of another node, or none at all.
TEST_F(ReplicaReceiveTest, SenderWhoseCertificateMapsToAnotherNodeIsRefused) {
  auto chunk = blake3_chunk(5000, 300);
  // One header serves all refused calls and the accepted one at the end, so the certificate is the
  // single difference between them.
  const auto header = wire::header_for(op_at(1, chunk), chunk);
  auto& b = node("node-b");
  struct Case {
    const char* name;
    std::optional<std::string> der;
    int code;
  };
  // A known certificate of the wrong node is a denied permission, while a missing certificate is a
  // failed precondition because no identity exists to judge.
  const Case cases[] = {{"node-c's certificate", node("node-c").der, kPermissionDenied},
                        {"b's own certificate", b.der, kPermissionDenied},
                        {"no certificate", std::nullopt, kFailedPrecondition}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<ScriptedSource>(frames_of(header, chunk.body.bytes()));
    auto out = call_stream(b.put, call_from(c.der), source);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, c.code) << out.error().message;
    EXPECT_FALSE(b.store->record(chunk.object.id.str()).has_value());
  }
  // The same stream from the initiator is taken.
  auto source = std::make_shared<ScriptedSource>(frames_of(header, chunk.body.bytes()));
  // Shows as well that the earlier refusals left nothing behind that blocks the same write.
  auto out = call_stream(b.put, call_from(node("node-a").der), source);
  EXPECT_TRUE(out) << out.error().message;
}

// The frame grammar, on a grant that would be accepted: refusals with the
// fixed texts, and corrupt bytes that are neither stored nor forwarded.
TEST_F(ReplicaReceiveTest, FrameGrammarAndBodyIdentity) {
  auto& c_node = node("node-c");  // the last member: nothing is forwarded
  struct Case {
    const char* name;
    // The body is passed by mutable reference so that a case can damage it. The header was built
    // from the intact chunk and keeps its digest.
    std::function<std::vector<Message>(const wire::ReplicaHeader&, std::vector<std::uint8_t>&)>
        frames;
    int code;
    std::string message;
  };
  const auto header_frame = [](const wire::ReplicaHeader& h) {
    return message_of(wire::encode_header_frame(h));
  };
  const auto data = [](std::span<const std::uint8_t> b) { return wire::data_frame(copy_slice(b)); };
  const Case cases[] = {
      {"no frame", [](auto&, auto&) { return std::vector<Message>{}; }, kInvalidArgument,
       "replica stream requires a header"},
      {"data first",
       [&](auto&, auto& body) { return std::vector<Message>{data(std::span(body).first(10))}; },
       kInvalidArgument, "first replica frame must be the header"},
      {"a frame without a body first",
       [&](auto&, auto&) { return std::vector<Message>{message_of("")}; }, kInvalidArgument,
       "first replica frame must be the header"},
      {"a second header",
       [&](auto& h, auto& body) {
         return std::vector<Message>{header_frame(h), data(std::span(body).first(100)),
                                     header_frame(h)};
       },
       kInvalidArgument, "replica stream has an invalid or oversized frame"},
      {"an empty data frame",
       [&](auto& h, auto&) {
         // The length is given because the text contains a zero byte, at which a plain C string
         // would end.
         return std::vector<Message>{header_frame(h), message_of(std::string("\x12\x00", 2))};
       },
       kInvalidArgument, "replica stream has an invalid or oversized frame"},
      {"a data frame of 65,537 bytes",
       [&](auto& h, auto& body) {
         // One byte above the frame size of 65,536 that frames_of uses and the handler accepts.
         return std::vector<Message>{header_frame(h), data(std::span(body).first(65537))};
       },
       kInvalidArgument, "replica stream has an invalid or oversized frame"},
      {"bytes past the header's length",
       [&](auto& h, auto& body) {
         // The stream is complete and correct up to here, so the extra byte alone causes the
         // refusal.
         auto f = frames_of(h, body);
         f.push_back(data(std::span(body).first(1)));
         return f;
       },
       kInvalidArgument, "replica stream has an invalid or oversized frame"},
      {"one byte short",
       [&](auto& h, auto& body) { return frames_of(h, std::span(body).first(body.size() - 1)); },
       kInvalidArgument, "replica stream length differs from header"},
      {"a flipped byte",
       [&](auto& h, auto& body) {
         // The length stays right, so the frame checks pass and only the comparison with the
         // digest can notice the change.
         body[777] ^= 1;
         return frames_of(h, body);
       },
       kDataLoss, ""},
  };
  std::uint32_t seed = 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Long enough for the cases above: the oversized frame needs 65,537 bytes and the flipped byte
    // sits at offset 777.
    auto chunk = blake3_chunk(100000, ++seed);
    // A copy, so damaging it leaves the chunk and the header built from it intact.
    auto body = std::vector<std::uint8_t>(chunk.body.bytes().begin(), chunk.body.bytes().end());
    const auto header = wire::header_for(op_at(2, chunk), chunk);
    auto source = std::make_shared<ScriptedSource>(c.frames(header, body));
    // The receiver is at position 2, so the stream has to come from node-b.
    auto out = call_stream(c_node.put, call_from(node("node-b").der), source);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, c.code) << out.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(out.error().message, c.message);
    } else {
      // The flipped byte is the one case with an empty message, because its text contains the
      // chunk id and has to be put together here.
      EXPECT_EQ(out.error().message, "local Chunk '" + chunk.object.id.str() +
                                         "' replica body differs from immutable descriptor");
    }
    EXPECT_FALSE(c_node.store->record(chunk.object.id.str()).has_value());
  }
}

// With 8 receives holding their slots, a ninth waits until the admission
// deadline and is refused and counted; a refused authorisation frees its
// slot before the refusal is answered, so a waiting sender is admitted.
TEST_F(ReplicaReceiveTest, NinthReceiveWaitsForASlotUntilItsDeadline) {
  auto& b = node("node-b");
  // Fresh counters, so admissions from other tests do not enter the exact counts below.
  auto counts = std::make_shared<ReplicaCountsForTest>();
  auto patient = receiver_for(b);
  patient->counters = counts;
  // Copying the receiver copies the pointer to the slots, so both handlers draw on one set of 8
  // while their waiting times differ.
  auto hasty = std::make_shared<ReplicaReceiver>(*patient);  // the same slots
  hasty->admission_wait = 300ms;
  const auto put = data::dfs_replica::put_replica_stream(patient, runtime_->handle());
  const auto put_hasty = data::dfs_replica::put_replica_stream(hasty, runtime_->handle());
  std::vector<std::shared_ptr<ScriptedSource>> held;
  std::vector<PendingCall> calls(8);
  for (int i = 0; i < 8; ++i) {
    auto chunk = blake3_chunk(1000, 500 + i);
    auto header = wire::header_for(op_at(1, chunk), chunk);
    // The first call is spoiled so that it can later give up its slot through a refusal; the other
    // seven are valid.
    if (i == 0) header.ordered_targets[1].node_epoch += 1;  // refused at authorisation
    auto source = std::make_shared<ScriptedSource>(frames_of(header, chunk.body.bytes()));
    source->hold_at(0);  // holds its slot before the header
    // Returns before the call is answered. The outcome arrives through done() and is collected by
    // wait() further down.
    put(call_from(node("node-a").der), source, calls[i].done());
    // Waiting until the source is held proves that this call has its slot before the next one
    // starts, which makes the count of 8 below exact.
    source->wait_held();
    held.push_back(source);
  }
  EXPECT_EQ(counts->admissions("immediate"), 8u);
  auto chunk = blake3_chunk(1000, 600);
  auto ninth = std::make_shared<ScriptedSource>(
      frames_of(wire::header_for(op_at(1, chunk), chunk), chunk.body.bytes()));
  // Uses the handler with the 300 ms limit, so the test sees a refusal without waiting the 20 s of
  // the other one.
  auto out = call_stream(put_hasty, call_from(node("node-a").der), ninth);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, kResourceExhausted);
  EXPECT_EQ(out.error().message, "DFS replica admission deadline exceeded");
  EXPECT_EQ(counts->admissions("rejected"), 1u);
  // Not even the header was read: admission comes before the stream is touched.
  EXPECT_EQ(ninth->taken(), 0u);

  PendingCall waiting;
  auto tenth_chunk = blake3_chunk(1000, 601);
  auto tenth = std::make_shared<ScriptedSource>(
      frames_of(wire::header_for(op_at(1, tenth_chunk), tenth_chunk), tenth_chunk.body.bytes()));
  // Uses the patient handler, whose 20 s outlast the steps until a slot comes free.
  put(call_from(node("node-a").der), tenth, waiting.done());
  EXPECT_FALSE(waiting.answered());
  // Lets call 0 read its bad header. Its refusal hands back the slot that the tenth sender is
  // waiting for.
  held[0]->release();
  auto refused = calls[0].wait();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "replica sender or receiver session differs");
  EXPECT_TRUE(waiting.wait()) << "the waiting sender was not admitted";
  // Admission after a wait is counted apart from the eight immediate ones.
  EXPECT_EQ(counts->admissions("waited"), 1u);
  EXPECT_TRUE(b.store->record(tenth_chunk.object.id.str()).has_value());
  // Starts at 1, as call 0 has been answered already. The held calls must still succeed after
  // their pause.
  for (std::size_t i = 1; i < held.size(); ++i) {
    held[i]->release();
    EXPECT_TRUE(calls[i].wait());
  }

  // The refused call's slot is free by the time its answer is given.
  auto own = receiver_for(b);
  std::atomic<std::size_t> free_at_answer{0};
  PendingCall refused_call;
  // The real callback is wrapped below, so that the slots can be inspected before the waiting test
  // is woken.
  auto inner = refused_call.done();
  auto bad_chunk = blake3_chunk(1000, 602);
  auto bad = wire::header_for(op_at(1, bad_chunk), bad_chunk);
  bad.ordered_targets[1].node_epoch += 1;
  data::dfs_replica::put_replica_stream(own, runtime_->handle())(
      call_from(node("node-a").der),
      std::make_shared<ScriptedSource>(frames_of(bad, bad_chunk.body.bytes())),
      [&, inner = std::move(inner)](Outcome out) mutable {
        // Stored before the answer is passed on. The other way round, the test could wake and read
        // the value too early.
        free_at_answer = own->slots->available();
        inner(std::move(out));
      });
  EXPECT_FALSE(refused_call.wait());
  // All 8 free means the refused call no longer holds its own slot.
  EXPECT_EQ(free_at_answer.load(), 8u);
}

// A grant that runs out while the bytes arrive refuses the copy; a sender
// that stalls past the call's deadline is answered with the deadline
// status while its stream still waits.
TEST_F(ReplicaReceiveTest, GrantExpiryAndCallDeadline) {
  auto& c_node = node("node-c");
  // Starts at the real time, because the grants come from a real server and carry expiry times
  // from its clock.
  auto clock = std::make_shared<qel::clock::ManualClock>(std::chrono::system_clock::now(),
                                                         std::chrono::steady_clock::now());
  auto receiver = receiver_for(c_node, clock);
  // node-c is the last member, so it needs no plane to forward through.
  receiver->plane = nullptr;
  const auto put = data::dfs_replica::put_replica_stream(receiver, runtime_->handle());
  {
    // 200,000 bytes give four data frames, the last of 3,392 bytes, so the stream is still running
    // when the clock jumps.
    auto chunk = blake3_chunk(200000, 700);
    auto source = std::make_shared<ScriptedSource>(
        frames_of(wire::header_for(op_at(2, chunk), chunk), chunk.body.bytes()));
    // Message 0 is the header and 1 the first data frame. At 2 the grant has therefore been given,
    // and it expires in the middle of the body. Moving the wall clock by 31 s passes the 30 s
    // limit.
    source->before = [&](std::size_t i) {
      if (i == 2) clock->set_wall(clock->wall_now() + 31s);  // grants live 30 s
    };
    auto out = call_stream(put, call_from(node("node-b").der), source);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, kPermissionDenied);
    EXPECT_EQ(out.error().message, "replica grant expired before persistence");
    EXPECT_FALSE(c_node.store->record(chunk.object.id.str()).has_value());
  }
  {
    // Goes back to real time, or the next grant would look expired as soon as it arrived.
    clock->set_wall(std::chrono::system_clock::now());
    auto chunk = blake3_chunk(200000, 701);
    auto source = std::make_shared<ScriptedSource>(
        frames_of(wire::header_for(op_at(2, chunk), chunk), chunk.body.bytes()));
    source->hold_at(2);
    PendingCall call;
    put(call_from(node("node-b").der), source, call.done());
    // Without this wait the clock could move before the call had started, and its deadline would
    // then count from the later time.
    source->wait_held();
    clock->advance(21s);  // past the 20 s of the call
    auto out = call.wait();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, kDeadlineExceeded);
    EXPECT_EQ(out.error().message, "DFS replica transfer total deadline exceeded");
    // Comes after the checks, since the point is that the answer arrives while the source is still
    // held. It then lets the stalled read finish.
    source->release();
  }
}

// A middle member without a forward persists its copy and then fails.
TEST_F(ReplicaReceiveTest, MiddleMemberWithoutForwardKeepsItsCopyAndFails) {
  auto& b = node("node-b");
  auto receiver = receiver_for(b);
  receiver->plane = nullptr;
  const auto put = data::dfs_replica::put_replica_stream(receiver, runtime_->handle());
  auto chunk = blake3_chunk(3000, 800);
  auto source = std::make_shared<ScriptedSource>(
      frames_of(wire::header_for(op_at(1, chunk), chunk), chunk.body.bytes()));
  auto out = call_stream(put, call_from(node("node-a").der), source);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, kPermissionDenied);
  EXPECT_EQ(out.error().message, "replica forwarding is not configured");
  // The failure comes after persistence, so an error answer to the sender does not mean that this
  // node has no copy.
  EXPECT_TRUE(b.store->record(chunk.object.id.str()).has_value());
  EXPECT_FALSE(node("node-c").store->record(chunk.object.id.str()).has_value());
}

// The methods as the assembly mounts them, by path.
std::map<std::string, data::Method> methods_by_path(std::vector<data::Method> methods) {
  std::map<std::string, data::Method> out;
  // std::move is only a cast here: the key is copied from the path before the value takes over the
  // method. A second method with the same path would be dropped, which the count check in the RDMA
  // test would show.
  for (auto& m : methods) out.emplace(m.path, std::move(m));
  return out;
}

// Throws if the name is missing or if the method has a streaming handler. The reference points
// into the map, so the map has to outlive its use.
const data::UnaryHandler& unary(const std::map<std::string, data::Method>& methods,
                                const std::string& name) {
  return std::get<data::UnaryHandler>(methods.at("/qel.node.data.v1.DfsChunks/" + name).handler);
}

std::string encode_review(const std::string& chunk_id) {
  pb::DfsReviewSuspectChunkRequest r;
  r.set_chunk_id(chunk_id);
  return r.SerializeAsString();
}

// The first value tells whether a review took place, the second whether the copy was found
// invalid. A failed call is recorded as a test failure and gives false for both.
std::pair<bool, bool> review_answer(const Outcome& out) {
  pb::DfsReviewSuspectChunkReply reply;
  EXPECT_TRUE(out) << out.error().message;
  if (!out) return {};
  EXPECT_TRUE(reply.ParseFromString(bytes_of(*out)));
  return {reply.reviewed(), reply.copy_invalid()};
}

// One review at a time, each chunk at most once a minute; a copy whose
// bytes or file went bad is reported invalid (and quarantined); a chunk the
// catalog does not hold is the store's refusal.
TEST_F(ReplicaReceiveTest, SuspectReviewRateLimitAndInvalidCopies) {
  auto clock = std::make_shared<qel::clock::ManualClock>(std::chrono::system_clock::now(),
                                                         std::chrono::steady_clock::now());
  // A store of its own under node-b's name, so that damaging and quarantining copies does not
  // touch the one used by the other tests.
  auto opened = LocalChunkStore::open(root_ + "/suspect-store", "node-b", clock);
  ASSERT_TRUE(opened) << opened.error().display();
  auto store = *opened;
  auto device = store->device_descriptor();
  ASSERT_TRUE(device);
  const qel::dfs::ReplicaTarget self{"node-b", node("node-b").epoch, "127.0.0.1:1", *device};
  std::vector<StagedChunk> chunks;
  // Three chunks for three roles: 0 gets damaged bytes, 1 stays intact and 2 loses its file.
  for (std::uint32_t i = 0; i < 3; ++i) {
    chunks.push_back(blake3_chunk(40000, 900 + i));
    auto ack = store->persist(chunks.back(), self, 1, 1);
    ASSERT_TRUE(ack) << ack.error().display();
  }
  const auto id = [&](std::size_t i) { return chunks[i].object.id.str(); };
  auto reviews = std::make_shared<data::dfs_suspect::SuspectReviews>();
  reviews->store = store;
  reviews->authenticate = *authenticate_;
  // Shares the manual clock, so the one-minute limit can be crossed without waiting.
  reviews->gate = std::make_shared<qel::node::fault::suspect::SuspectReviewGate>(clock);
  const auto review = data::dfs_suspect::review_suspect_chunk(reviews, runtime_->handle());
  const auto ask = [&](const std::string& chunk) {
    return call_unary(review, call_from(node("node-a").der), message_of(encode_review(chunk)));
  };

  EXPECT_EQ(review_answer(ask(id(0))), std::make_pair(true, false));
  EXPECT_EQ(review_answer(ask(id(0))), std::make_pair(false, false)) << "reviewed twice at once";
  // Accepted right after chunk 0 with the clock unmoved, so the time limit applies to each chunk
  // separately.
  EXPECT_EQ(review_answer(ask(id(1))), std::make_pair(true, false));
  {
    // The admission lasts as long as this variable, so the inner block sets how long the gate is
    // busy. The refusal below is a normal answer, not an error.
    auto busy = reviews->gate->admit("another-chunk");  // a review in progress
    ASSERT_TRUE(busy);
    EXPECT_EQ(review_answer(ask(id(2))), std::make_pair(false, false));
  }

  // A flipped byte in chunk 0's file: not looked at again within the
  // minute, then found invalid and quarantined.
  const auto record = store->record(id(0));
  ASSERT_TRUE(record);
  const auto path = store->path_for_record(*record);
  ASSERT_TRUE(path);
  {
    // Opening for both reading and writing keeps the contents; writing alone would empty the file.
    std::fstream f(*path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(1234);
    char c = 0;
    f.read(&c, 1);
    // Changes one bit in place. The file keeps its length, so the fault shows only when the
    // contents are checked.
    c ^= 0x40;
    // A file stream needs a new position between a read and a write, and the read has moved on by
    // one byte.
    f.seekp(1234);
    f.write(&c, 1);
  }
  clock->advance(59s);
  EXPECT_EQ(review_answer(ask(id(0))), std::make_pair(false, false));
  // Together with the 59 s this makes exactly 60 s, so a new review is allowed at the full minute
  // and not just after it.
  clock->advance(1s);
  EXPECT_EQ(review_answer(ask(id(0))), std::make_pair(true, true));
  EXPECT_EQ(store->scrub_state(id(0)), qel::node::chunk::LocalChunkState::Quarantined);
  // A catalogued copy whose file is gone is invalid too.
  const auto gone = store->path_for_record(*store->record(id(2)));
  ASSERT_TRUE(gone);
  // Removes the file behind the store's back; the catalog still lists the chunk.
  ASSERT_EQ(::unlink(gone->c_str()), 0);
  EXPECT_EQ(review_answer(ask(id(2))), std::make_pair(true, true));

  // An unknown chunk is an error, unlike a review turned down by the gate, which answers with
  // reviewed set to false.
  auto unknown = ask("blake3-not-here");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, kInvalidArgument);
  EXPECT_EQ(unknown.error().message, "local Chunk 'blake3-not-here' is not cataloged");

  auto stranger = call_unary(review, call_from(std::nullopt), message_of(encode_review(id(1))));
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().code, kFailedPrecondition);

  // A copy of the settings that shares the gate and the authenticator, so the missing store is the
  // one difference.
  auto storeless = std::make_shared<data::dfs_suspect::SuspectReviews>(*reviews);
  storeless->store = nullptr;
  // Chunk 1 was last reviewed a full minute ago on the manual clock, so the time limit is not what
  // stops this call.
  auto none = call_unary(data::dfs_suspect::review_suspect_chunk(storeless, runtime_->handle()),
                         call_from(node("node-a").der), message_of(encode_review(id(1))));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, 14);
  EXPECT_EQ(none.error().message, "DFS chunk store is not available");
}

// Without an RDMA device: ConfirmReplica and the two data methods fail as
// fixed, a negotiation checks its authority (the slot first, the handshake
// version last) and answers the fixed reply, a close checks the identity.
TEST_F(ReplicaReceiveTest, RdmaMethodsFailExactlyAsWithoutADevice) {
  auto& b = node("node-b");
  data::dfs_replica_methods::ReplicaMethodsConfig config;
  config.store = b.store;
  config.authenticate = *authenticate_;
  config.replica_authorizer =
      data::dfs_replica_methods::make_replica_authorizer("node-b", b.meta, b.epoch);
  auto read_slots = data::dfs_slots::Slots::create(8, qel::clock::system_clock());
  // Takes a slot without waiting. The lambda keeps the slots alive through its own pointer, while
  // the test uses the same set to exhaust them at the end.
  config.take_read_slot = [read_slots] { return read_slots->try_take(); };
  // Captured by reference below, so that the test can change the answer later without building the
  // methods again.
  std::uint64_t read_epoch = 0;
  config.read_authority = [&](const std::string&,
                              const Slice&) -> qel_error::Result<std::uint64_t> {
    return read_epoch;
  };
  // Stands in for a session table: session 77 belongs to node-a at epoch 9, and any other number
  // closes without complaint. An empty result means success.
  config.close_session = [](const std::string& node_id, std::uint64_t epoch,
                            std::uint64_t session) -> std::optional<RpcStatus> {
    if (session == 77 && !(node_id == "node-a" && epoch == 9)) {
      return RpcStatus{
          kPermissionDenied, "RDMA close identity does not match session owner", {}, {}};
    }
    return std::nullopt;
  };
  const auto methods =
      methods_by_path(data::dfs_replica_methods::replica_methods(config, runtime_->handle()));
  // Also shows that no two methods shared a path, as the map would have kept just one of them.
  ASSERT_EQ(methods.size(), 7u);

  auto chunk = blake3_chunk(1000, 950);
  const auto header = wire::header_for(op_at(1, chunk), chunk);
  const auto header_bytes = wire::encode_header_frame(header);
  // The encoded header is parsed back into its message form, so that a negotiation can carry the
  // same header a stream would.
  pb::DfsPutReplicaFrame frame;
  ASSERT_TRUE(frame.ParseFromString(header_bytes));
  // Authority 0 leaves the field unset, 1 attaches the replica header and 2 asks for read ranges.
  const auto negotiation = [&](int version, int authority) {
    pb::DfsNegotiateRdmaRequest r;
    r.set_client_info("client");
    r.set_capacity(4096);
    r.set_handshake_version(version);
    if (authority == 1) *r.mutable_put_replica() = frame.header();
    if (authority == 2) r.mutable_read_ranges()->set_read_id("read-1");
    return message_of(r.SerializeAsString());
  };
  const auto close = [](std::uint64_t session, std::uint64_t epoch) {
    pb::DfsCloseRdmaRequest r;
    r.set_session_id(session);
    r.set_peer_node_epoch(epoch);
    return message_of(r.SerializeAsString());
  };
  const std::string a = node("node-a").der;
  struct Case {
    const char* name;
    const char* method;
    std::optional<std::string> der;
    std::function<Message()> request;
    int code;          // 0: answered
    std::string text;  // the status message, or the reply bytes
  };
  // Some pairs show the order of checks. ConfirmReplica answers a caller without a certificate as
  // unimplemented, while PutReplicaRdma authenticates first. A negotiation of version 2 reaches
  // the version check only because its replica authority was granted.
  const Case cases[] = {
      {"confirm, even unauthenticated", "ConfirmReplica", std::nullopt, [] { return Message{}; },
       kUnimplemented,
       "DFS replica confirmation is not implemented; no durable acknowledgement exists"},
      {"range reads", "ReadRangesRdma", a, [] { return Message{}; }, kUnimplemented,
       "DFS RDMA is not compiled"},
      {"replica puts", "PutReplicaRdma", a, [] { return Message{}; }, kUnimplemented,
       "DFS RDMA is not compiled"},
      {"replica puts, unauthenticated", "PutReplicaRdma", std::nullopt, [] { return Message{}; },
       kFailedPrecondition, "OwnerFiles peer connection has no verified mTLS client certificate"},
      {"no authority", "NegotiateRdma", a, [&] { return negotiation(1, 0); }, kPermissionDenied,
       "DFS RDMA negotiation authority is absent"},
      {"a replica authority of another sender", "NegotiateRdma", node("node-c").der,
       [&] { return negotiation(1, 1); }, kPermissionDenied,
       "replica sender or receiver session differs"},
      {"a granted replica authority, version 2", "NegotiateRdma", a,
       [&] { return negotiation(2, 1); }, kFailedPrecondition,
       "unsupported RDMA handshake version"},
      {"a granted replica authority", "NegotiateRdma", a, [&] { return negotiation(1, 1); }, 0,
       std::string("\x28\x01", 2)},
      {"a read authority of epoch 0", "NegotiateRdma", a, [&] { return negotiation(1, 2); },
       kPermissionDenied, "RDMA peer identity/epoch is incomplete"},
      {"close with epoch 0", "CloseRdma", a, [&] { return close(5, 0); }, kPermissionDenied,
       "RDMA peer identity/epoch is incomplete"},
      {"close of no session", "CloseRdma", a, [&] { return close(5, 3); }, 0, ""},
      {"close of another owner's session", "CloseRdma", a, [&] { return close(77, 3); },
       kPermissionDenied, "RDMA close identity does not match session owner"},
      {"close by its owner", "CloseRdma", a, [&] { return close(77, 9); }, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = call_unary(unary(methods, c.method), call_from(c.der), c.request());
    if (c.code == 0) {
      ASSERT_TRUE(out) << out.error().message;
      // The reply is compared byte for byte, so a field added to it would fail here.
      EXPECT_EQ(bytes_of(*out), c.text);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().code, c.code);
      EXPECT_EQ(out.error().message, c.text);
    }
  }
  // The handshake refusal carries the error detail; the fixed refusals do not.
  auto version = call_unary(unary(methods, "NegotiateRdma"), call_from(a), negotiation(2, 1));
  ASSERT_FALSE(version);
  EXPECT_FALSE(version.error().details.empty());
  // The same request was refused in the table while the authority reported epoch 0. A non-zero
  // epoch is all that changes.
  read_epoch = 7;
  auto read = call_unary(unary(methods, "NegotiateRdma"), call_from(a), negotiation(1, 2));
  EXPECT_TRUE(read) << read.error().message;

  // All 8 read slots taken: refused before the missing authority is seen.
  std::vector<data::dfs_slots::Permit> taken;
  while (auto p = read_slots->try_take()) taken.push_back(p);
  // In the table this same request failed for its missing authority. With the permits still held
  // in the vector it fails earlier, on the slots.
  auto full = call_unary(unary(methods, "NegotiateRdma"), call_from(a), negotiation(1, 0));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, kResourceExhausted);
  EXPECT_EQ(full.error().message, "DFS RDMA authority slots are full");
}

// Reads the raw bytes without any conversion. A file that cannot be opened gives an empty string.
std::string file_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// One node's DfsChunks replica methods served over gRPC with mutual TLS on
// its data endpoint, forwarding with its own certificate.
struct ServedNode {
  // Declared before the server, so it is destroyed after it. The server was built with the
  // router's services and must be gone first.
  std::unique_ptr<data::Router> router;
  std::unique_ptr<grpc::Server> server;
  ~ServedNode() {
    // Calls still running get 2 s to finish and are then cancelled, so a stuck call cannot hang
    // the test.
    if (server) server->Shutdown(std::chrono::system_clock::now() + 2s);
  }
};

// The id picks the certificate and key that the plane presents. That is how a test sends as one
// node or as another.
std::shared_ptr<data::dfs_replica_forward::GrpcForwardPlane> forward_plane_of(
    const std::string& pki, const std::string& id) {
  auto security = qel_transport::grpc::security::SecurityManager::create(
      qel_transport::grpc::security::TlsConfig{pki + "/ca.pem", pki + "/" + id + ".pem",
                                               pki + "/" + id + ".key", "meta.qel.test", true});
  EXPECT_TRUE(security);
  return std::make_shared<data::dfs_replica_forward::GrpcForwardPlane>(std::move(*security), 20s);
}

// The chain a -> b -> c over real gRPC channels with mutual TLS: a's
// forward reaches b, b persists and forwards to c with its own certificate,
// and a gets both acknowledgements, b's first; a sender presenting another
// node's certificate is refused with the authorisation's error.
TEST_F(ReplicaReceiveTest, ChainOfThreeOverMutualTls) {
  const std::string pki = root_ + "/pki";
  std::vector<std::unique_ptr<ServedNode>> served;
  // node-a is not served, because it starts the chain and receives nothing.
  for (const std::string id : {"node-b", "node-c"}) {
    auto& n = node(id);
    data::dfs_replica_methods::ReplicaMethodsConfig config;
    config.store = n.store;
    config.authenticate = *authenticate_;
    config.replica_authorizer =
        data::dfs_replica_methods::make_replica_authorizer(n.id, n.meta, n.epoch);
    // Real channels take the place of the in-process plane, so node-b's forward to node-c also
    // passes through a TLS handshake.
    config.replica_plane = forward_plane_of(pki, id);
    auto s = std::make_unique<ServedNode>();
    s->router = std::make_unique<data::Router>(
        data::dfs_replica_methods::replica_methods(config, runtime_->handle()), nullptr);
    // The handshake itself turns away clients without a certificate from this CA. Which node a
    // certificate belongs to is decided afterwards by the authenticator.
    grpc::SslServerCredentialsOptions tls(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    tls.pem_root_certs = file_text(pki + "/ca.pem");
    tls.pem_key_cert_pairs.push_back(
        {file_text(pki + "/" + id + ".key"), file_text(pki + "/" + id + ".pem")});
    grpc::ServerBuilder builder;
    // The port announced at registration. The sender finds its receiver through the placement, so
    // listening elsewhere would leave the chain unreachable.
    builder.AddListeningPort("127.0.0.1:" + std::to_string(n.port),
                             grpc::SslServerCredentials(tls));
    s->router->register_with(builder);
    s->server = builder.BuildAndStart();
    // BuildAndStart returns null when the server cannot start, for instance because the port has
    // been taken.
    ASSERT_TRUE(s->server) << id;
    served.push_back(std::move(s));
  }
  auto from_a = forward_plane_of(pki, "node-a");
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer checks every byte copied out of gRPC's uninstrumented
  // buffers against its suppressions, which makes a 1 MiB chunk outlast the
  // call's deadline; two data frames and a short one show the same chain.
  auto chunk = blake3_chunk(2 * 65536 + 3, 1000);
#else
  // 16 times 65,536 plus 3 bytes, so the body does not end on a 64 KiB boundary.
  auto chunk = blake3_chunk(1048576 + 3, 1000);
#endif
  const auto op = op_at(1, chunk);
  auto acks = from_a->put_peer_replica(op, chunk);
  ASSERT_TRUE(acks) << acks.error().display();
  ASSERT_EQ(acks->size(), 2u);
  EXPECT_EQ((*acks)[0].node_id, "node-b");
  EXPECT_EQ((*acks)[1].node_id, "node-c");
  // Applies the node's own check of peer acknowledgements to this reply.
  EXPECT_TRUE(qel::node::replication::acks::validate_peer_acks(op, chunk, *acks));
  for (const std::string id : {"node-b", "node-c"}) {
    EXPECT_TRUE(node(id).store->open_verified(chunk.object.id.str())) << id;
  }

  auto other = blake3_chunk(100000, 1001);
  // node-c's certificate passes both TLS and authentication. It is refused because position 1 must
  // hear from node-a.
  auto refused = forward_plane_of(pki, "node-c")->put_peer_replica(op_at(1, other), other);
  ASSERT_FALSE(refused);
  // The status has crossed the wire and been turned back into a node error, so this also covers
  // the mapping on the sending side.
  EXPECT_EQ(refused.error().code(), qel_error::code::IO_PERMISSION_DENIED);
  EXPECT_EQ(refused.error().message(), "replica sender or receiver session differs");
  EXPECT_FALSE(node("node-b").store->record(other.object.id.str()).has_value());
}

// The grant must bind the header exactly and still be live; the sender
// rule holds even for the initiator; a node without the metadata client
// refuses every write.
TEST_F(ReplicaReceiveTest, GrantMustBindTheHeaderAndBeLive) {
  auto& c_node = node("node-c");
  // The clock does not run by itself, so the two cases one millisecond apart give a definite
  // result.
  auto clock = std::make_shared<qel::clock::ManualClock>(std::chrono::system_clock::now(),
                                                         std::chrono::steady_clock::now());
  struct Case {
    const char* name;
    std::string peer;
    // Applied to a grant that the metadata server really issued, so each case differs from a valid
    // grant in one respect.
    std::function<void(qel::dfs::ReplicaWriteGrant&)> change;
    std::string message;  // "" : authorised
  };
  const auto wall_ms = [&] { return qel::clock::unix_ms(clock->wall_now()); };
  // The unchanged grant is the control. The two expiry cases fix the boundary: a grant whose
  // expiry equals the present millisecond is refused, and one that expires a millisecond later is
  // accepted. The last case leaves the grant intact and changes the sender instead.
  const Case cases[] = {
      {"as granted", "node-b", [](auto&) {}, ""},
      {"the group in another order", "node-b",
       [](auto& g) { std::swap(g.replica_group.targets[0], g.replica_group.targets[1]); },
       "Meta replica grant does not bind the precise request"},
      {"another requester epoch", "node-b", [](auto& g) { g.requester_node_epoch += 1; },
       "Meta replica grant does not bind the precise request"},
      {"another digest", "node-b", [](auto& g) { g.content_digest.bytes[0] ^= 1; },
       "Meta replica grant does not bind the precise request"},
      {"another target catalog revision", "node-b",
       [](auto& g) { g.replica_group.targets[2].device.catalog_revision += 1; },
       "Meta replica grant does not bind the precise request"},
      {"expiring this millisecond", "node-b", [&](auto& g) { g.expires_at_unix_ms = wall_ms(); },
       "replica grant expired before persistence"},
      {"expiring next millisecond", "node-b",
       [&](auto& g) { g.expires_at_unix_ms = wall_ms() + 1; }, ""},
      {"sent by the initiator past position 1", "node-a", [](auto&) {},
       "replica sender or receiver session differs"},
  };
  auto chunk = blake3_chunk(2000, 1100);
  // Built for position 2, where the predecessor is node-b and the initiator node-a is not allowed
  // to send directly.
  const auto header = wire::header_for(op_at(2, chunk), chunk);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    authz::MetaReplicaAuthorizer authorizer(
        "node-c",
        [&](const qel::dfs::ValidateReplicaWriteRequest& r)
            -> qel_error::Result<qel::dfs::ReplicaWriteGrant> {
          // Asks the real server and hands on its error, if there is one, before the change is
          // made.
          auto g = QEL_TRY(c_node.meta->validate_replica_write(r));
          c.change(g);
          return g;
        },
        c_node.epoch, clock);
    auto out = authorizer.authorize(c.peer, header);
    if (c.message.empty()) {
      ASSERT_TRUE(out) << out.error().display();
      // The authorised operation has to address this node at the position named in the header.
      EXPECT_EQ(out->op.target_index, 2);
      EXPECT_EQ(out->op.receiver.node_id, "node-c");
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().code(), qel_error::code::IO_PERMISSION_DENIED);
      EXPECT_EQ(out.error().message(), c.message);
    }
  }
  // The header and sender are the pair accepted in the control case, so the refusal comes from the
  // authorizer alone.
  auto denied = authz::DenyDfsReplicaAuthorizer().authorize("node-b", header);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "DFS replica authority is not configured");
}

}  // namespace
