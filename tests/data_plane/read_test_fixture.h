/*
 * Brings up a metadata server process and the parts of a serving node around it, then makes
 * committed chunks, read grants, services and simulated callers for tests to combine.
 * ServingNode::start has to succeed first, because it fills the store, the two metadata clients,
 * the certificates and the runtime that the other methods use. commit_file persists and commits as
 * node-b, then hands its result to regrant, which asks as node-a for the copy ids and grants.
 * service and authorizer check such grants through node-b's client under the lease epoch kept from
 * registration. The destructor stops the process and deletes the directory.
 */
#pragma once
// A serving node for the ReadRanges tests and benchmark: a real qel-meta on
// loopback with mutual TLS (certificates made with the openssl program), a
// chunk store of node-b in a data directory of its own, chunks committed
// into files through node-b's metadata client, and the read grants node-a
// gets for them from the metadata server. The DfsChunks service of node-b
// validates those grants at the same qel-meta.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/testing/meta_process.h"
#include "src/node/chunk/store.h"
#include "src/node/registration/registration.h"
#include "src/node/rpc/data/dfs_chunks.h"
#include "src/node/rpc/data/dfs_read_authz.h"
#include "src/node/rpc/data/dfs_read_grant_meta.h"
#include "src/node/rpc/data/peer_auth.h"
#include "src/node/rpc/meta/dfs/grpc_dfs_meta.h"
#include "src/node/runtime/runtime.h"

namespace qel::data_plane_testing {

using namespace std::chrono_literals;
namespace data = qel::node::rpc::data;
namespace dfs = qel::node::rpc::meta::dfs;
namespace reg = qel::node::registration;
namespace ddfs = qel::dfs;
using qel::node::chunk::LocalChunkStore;
using qel::node::chunk::staged::StagedChunk;

// Fills the buffer from a xorshift generator, so equal n and seed give equal bytes and a test can
// rebuild the expected content. With one seed, a shorter pattern is a prefix of a longer one.
inline std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  // A xorshift state of zero would stay zero for good; the constant keeps seed 0 away from that,
  // and the multiplication spreads neighbouring seeds over the 64-bit state.
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ (seed * 0x100000001b3ull);
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

// The DER bytes of a PEM certificate, converted by the openssl program.
inline std::string der_of(const std::string& pem) {
  // The result is written next to the PEM file, so the directory must be writable. A failed
  // conversion gives an empty string, which start() takes as an error.
  const std::string out = pem + ".der";
  const std::string cmd = "openssl x509 -in '" + pem + "' -outform DER -out '" + out + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream f(out, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One chunk committed as a file and node-a's way to read it.
struct CommittedChunk {
  // The ids are kept as plain strings and turned back into typed ids by regrant(). copy_id and
  // grant stay empty until regrant() has found a source for the chunk.
  std::string chunk_id;
  std::string copy_id;
  std::string file_version_id;
  std::string layout_root_id;
  ddfs::DfsReadGrant grant;  // issued to node-a
  std::vector<std::uint8_t> bytes;
};

class ServingNode {
 public:
  // Starts qel-meta, registers node-a and node-b, opens node-b's store.
  bool start(const std::string& meta_binary, const std::string& make_certs, std::string& why) {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/qel-data-plane-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // node-c gets a certificate and a place in the config but is neither registered nor connected
    // here. as_peer("node-c") therefore gives a caller with a known certificate that was issued no
    // grant.
    if (!qel_testing::make_certs(make_certs, root_ + "/pki",
                                 {"meta", "node-a", "node-b", "node-c"})) {
      why = "certificates";
      return false;
    }
    port_ = qel_testing::free_loopback_port();
    const std::string config = root_ + "/meta.toml";
    qel_testing::write_meta_config(config,
                                   qel_testing::MetaConfig{"meta-data-plane",
                                                           port_,
                                                           qel_testing::free_loopback_port(),
                                                           root_ + "/meta",
                                                           "memory",
                                                           "",
                                                           root_ + "/pki",
                                                           {"node-a", "node-b", "node-c"}});
    const std::string log = root_ + "/meta.log";
    pid_ = qel_testing::spawn_with_log(meta_binary, {"--config", config}, log);
    // Waits up to 20 s for the ready marker in the log, since registration needs a server that
    // answers. On failure the log text goes into why, and pid_ stays set so that the destructor
    // still ends the process.
    if (pid_ <= 0 || qel_testing::wait_for_log_marker(pid_, log, "\"meta.ready\"", 20s) !=
                         qel_testing::Startup::kReady) {
      why = "qel-meta did not start: " + qel_testing::file_text(log);
      return false;
    }
    // The store is opened before registration because node-b registers with the id and epoch of
    // this store's device.
    auto store = LocalChunkStore::open(root_ + "/b", "node-b");
    if (!store) {
      why = store.error().display();
      return false;
    }
    store_ = *store;
    // Peer reads wait for nothing: a read that finds no free slot is
    // refused at once.
    if (!store_->with_peer_serve_wait(std::chrono::milliseconds(0))) {
      why = "peer serve wait";
      return false;
    }
    auto device = store_->device_descriptor();
    if (!device) {
      why = device.error().display();
      return false;
    }
    // Both registrations come before connect_as(), which names the sessions they open. node-a
    // offers no device, so it takes part purely as a reader. If both fail, why holds the error of
    // node-a, the later one.
    auto b = register_as("node-b", {{device->device_id, device->device_epoch, 0, "zone-b"}}, why);
    auto a = register_as("node-a", {}, why);
    if (!b || !a) return false;
    epoch_b_ = *b;
    client_b_ = connect_as("node-b", why);
    client_a_ = connect_as("node-a", why);
    if (!client_b_ || !client_a_) return false;
    // The DER bytes are kept once and used on both sides: service() trusts them and as_peer()
    // presents them, so the two agree byte for byte.
    for (const char* n : {"node-a", "node-b", "node-c"}) {
      certs_[n] = der_of(root_ + "/pki/" + n + ".pem");
      if (certs_[n].empty()) {
        why = "DER of a certificate";
        return false;
      }
    }
    auto runtime = qel::node::runtime::Runtime::create({qel::node::runtime::Kind::MultiThread, 2});
    if (!runtime) {
      why = runtime.error().display();
      return false;
    }
    runtime_ = std::make_unique<qel::node::runtime::Runtime>(std::move(*runtime));
    return true;
  }

  ~ServingNode() {
    // The runtime goes first, while the store, the clients and the server still exist. Left to
    // member destruction, it would end only after the server was killed and the directory removed.
    runtime_.reset();
    // pid_ is -1 until a process was spawned, and kill(-1, SIGKILL) would signal every process the
    // user may signal. Waiting for the child reaps it and makes sure that it has stopped writing
    // before the directory is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // root_ is empty when start() was never called, and then there is nothing to remove.
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // Persists `bytes` in node-b's store, commits it as a new file and has
  // node-a ask for its sources (and so its grant).
  qel_error::Result<CommittedChunk> commit(std::vector<std::uint8_t> bytes, bool crc32c) {
    std::vector<std::vector<std::uint8_t>> one;
    one.push_back(std::move(bytes));
    auto chunks = QEL_TRY(commit_file(std::move(one), crc32c));
    return std::move(chunks.front());
  }

  // The same for a file of several chunks, one after the other.
  qel_error::Result<std::vector<CommittedChunk>> commit_file(
      std::vector<std::vector<std::uint8_t>> bodies, bool crc32c) {
    // Numbers the names and ids of this file: the first call uses f1, create-1, gen-1, v1 and l1.
    // The counter moves before anything can fail, so a call after a failed one does not reuse its
    // operation id.
    const int n = ++files_;
    auto placement = QEL_TRY(client_b_->placement_snapshot("node-b"));
    if (placement.replica_groups.empty())
      return qel_error::fail(qel_error::code::CLIENT_REMOTE_STATUS, "no replica group");
    // The first group and its first target are enough, as each chunk gets one durable ack. The
    // same group supplies the placement epoch for both the persist call and the receipts.
    const auto& group = placement.replica_groups.front();
    auto target = group.targets.at(0);
    ddfs::InodeAttributes attrs;
    // 0100644 is the regular file type bit together with permissions 0644.
    attrs.mode = 0100644;
    const std::string name = "f" + std::to_string(n);
    // The answer carries the inode, its revision and the write lease, all of which the commit
    // below has to quote.
    auto created = QEL_TRY(client_b_->create(ddfs::OperationId("create-" + std::to_string(n)),
                                             ddfs::InodeId("1"),
                                             ddfs::Bytes(name.begin(), name.end()), attrs));
    std::vector<StagedChunk> staged;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      // One write generation per file: it is the commit's operation id.
      const std::string generation = "gen-" + std::to_string(n);
      auto body = qel::node::chunk::write_buffer::SharedChunkBytes::adopt(bodies[i]);
      staged.push_back(crc32c ? QEL_TRY(StagedChunk::from_shared_crc32c(generation, body))
                              : StagedChunk::from_shared_generational(generation, body));
    }
    // The acks are read by index, so they must come back in the order of staged, one for each
    // chunk.
    auto acks = QEL_TRY(
        store_->persist_batch_kind(staged, target, placement.revision, group.placement_epoch, 0));
    ddfs::CommitFileVersion commit;
    commit.operation_id = acks.at(0).operation_id;
    commit.inode_id = created.inode.inode_id;
    commit.write_lease = created.lease;
    // Revision and head version are taken as create returned them, so the commit describes the
    // file as it was before its first version.
    commit.expected_inode_revision = created.inode.revision;
    commit.expected_head_version = created.inode.head_version_id;
    const std::string version = "v" + std::to_string(n), layout = "l" + std::to_string(n);
    std::uint64_t length = 0;
    std::vector<ddfs::ChunkId> ids;
    // length is the running offset and ends as the file length. Objects of 100 and 50 bytes give
    // extents at 0 and 100 and a length of 150, which the file version and the layout root must
    // both state.
    for (std::size_t i = 0; i < staged.size(); ++i) {
      commit.layout_root.inline_extents.push_back(
          {length, staged[i].object.length, staged[i].object.id, 0});
      length += staged[i].object.length;
      ids.push_back(staged[i].object.id);
      ddfs::ChunkReceipt receipt;
      receipt.operation_id = acks.at(i).operation_id;
      receipt.chunk = staged[i].object;
      receipt.placement_revision = placement.revision;
      receipt.placement_epoch = group.placement_epoch;
      receipt.replica_group_id = group.id;
      receipt.durable_acks.push_back(acks.at(i));
      commit.chunk_receipts.push_back(std::move(receipt));
    }
    commit.file_version.id = ddfs::FileVersionId(version);
    commit.file_version.inode_id = created.inode.inode_id;
    commit.file_version.length = length;
    commit.file_version.layout_root = ddfs::LayoutRootId(layout);
    commit.layout_root.id = ddfs::LayoutRootId(layout);
    commit.layout_root.file_length = length;
    commit.metadata_delta.mode = ddfs::CommitMetadataMode::DataOnly;
    QEL_TRY(client_b_->commit_file_version(commit));
    std::vector<CommittedChunk> out;
    for (std::size_t i = 0; i < staged.size(); ++i)
      out.push_back({staged[i].object.id.str(), "", version, layout, {}, std::move(bodies[i])});
    // The chunks are already committed here; if no source is found, the caller still gets an error
    // and no chunks.
    QEL_TRY(regrant(out));
    return out;
  }

  // Fresh grants for node-a (they live 30 s), one source lookup per file.
  qel_error::Status regrant(std::vector<CommittedChunk>& chunks) {
    // An empty list is a success with no call, and the check also guards the chunks[0] reads
    // below.
    if (chunks.empty()) return {};
    std::vector<ddfs::ChunkId> ids;
    for (const auto& c : chunks) ids.push_back(ddfs::ChunkId(c.chunk_id));
    // Version and layout come from the first chunk alone, so all chunks passed in must belong to
    // the same file version.
    auto sources = QEL_TRY(client_a_->sources_for(
        {"node-a", ddfs::NamespaceId("default"), ddfs::FileVersionId(chunks[0].file_version_id),
         ddfs::LayoutRootId(chunks[0].layout_root_id), ids}));
    for (auto& c : chunks) {
      bool found = false;
      // Entries are matched by chunk id, so the order of the answer does not matter. If an id
      // occurs twice with sources, the later entry wins.
      for (const auto& entry : sources.chunks) {
        if (entry.chunk_id.str() != c.chunk_id || entry.sources.empty()) continue;
        c.copy_id = entry.sources[0].copy_id.str();
        c.grant = entry.sources[0].read_grant;
        found = true;
      }
      // A chunk without a source ends the call, while the chunks before it in the list already
      // hold their new grants.
      if (!found) return qel_error::fail(qel_error::code::CLIENT_REMOTE_STATUS, "no source");
    }
    return {};
  }

  // The service of node-b, authenticating callers by their leaf certificate.
  // `with_store` false: a node that stores no chunks; `deny`: a node
  // without the DFS stack's read authority.
  std::shared_ptr<data::DfsChunksService> service(
      std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock(),
      bool with_store = true, bool deny = false) {
    auto validator = std::make_shared<data::MetaDfsReadGrantValidator>(client_b_, std::nullopt);
    data::DfsChunksOptions o;
    // With with_store false the option is left unset, which is how the service learns that it has
    // no chunks.
    if (with_store) o.store = store_;
    std::vector<std::pair<std::string, std::string>> trusted(certs_.begin(), certs_.end());
    std::shared_ptr<const data::PeerAuthenticator> authenticator =
        data::MtlsPeerAuthenticator::create(trusted).value();
    // The lambda holds its own reference to the authenticator, which therefore lives as long as
    // the service keeps the callback.
    o.authenticate_peer = [authenticator](const data::CallInfo& call) {
      return data::authenticate_peer(*authenticator, call);
    };
    if (deny) {
      o.read_authorizer = std::make_shared<data::DenyDfsReadAuthorizer>();
    } else {
      o.read_authorizer =
          std::make_shared<data::CachedDfsReadAuthorizer>("node-b", validator, epoch_b_, clock);
    }
    // If registration in the shared registry fails, the service is still built, just without
    // payload metrics.
    auto payload = data::DfsPayloadMetrics::register_in(registry_);
    if (payload) o.payload_metrics = *payload;
    auto handle = runtime_->handle();
    o.spawn_blocking = [handle](std::move_only_function<void()> job) {
      return handle.spawn_blocking(std::move(job));
    };
    // The clock is moved only here, because the cached authorizer above takes a copy of the same
    // pointer. A test clock thus drives both.
    o.clock = std::move(clock);
    return data::make_dfs_chunks_server_with_transport(std::move(o));
  }

  // A fresh authoriser of node-b (empty cache).
  std::shared_ptr<data::DfsReadAuthorizer> authorizer() const {
    return std::make_shared<data::CachedDfsReadAuthorizer>(
        "node-b", std::make_shared<data::MetaDfsReadGrantValidator>(client_b_, std::nullopt),
        epoch_b_);
  }

  // The connection information of a caller presenting `node`'s certificate.
  std::shared_ptr<const data::Extensions> as_peer(const std::string& node) const {
    // Builds by hand what a TLS handshake would supply: a chain holding the leaf alone. A name
    // that start() did not load makes certs_.at throw std::out_of_range.
    auto ext = std::make_shared<data::Extensions>();
    qel_transport::grpc::authenticated::AuthenticatedConnection c;
    c.certificate_chain =
        std::make_shared<const std::vector<std::string>>(std::vector<std::string>{certs_.at(node)});
    ext->connection = c;
    return ext;
  }

  const std::shared_ptr<LocalChunkStore>& store() const { return store_; }
  const std::string& root() const { return root_; }
  qel_metrics::Registry& registry() { return registry_; }
  std::string pki(const std::string& name) const { return root_ + "/pki/" + name; }

 private:
  std::optional<std::uint64_t> register_as(const std::string& node,
                                           std::vector<reg::StorageDevice> devices,
                                           std::string& why) {
    reg::Attempt a;
    a.endpoint = "https://127.0.0.1:" + std::to_string(port_);
    a.tls = tls(node);
    a.request_timeout = 10s;
    a.descriptor.node_id = node;
    // connect_as() builds the same session id from the node name, so the two must be changed
    // together.
    a.descriptor.session_id = node + "-session";
    a.descriptor.capabilities = {"ownerfs", "dfs"};
    a.descriptor.grpc_addr = "127.0.0.1:9000";
    a.descriptor.data_addr = "127.0.0.1:9001";
    a.descriptor.storage_devices = std::move(devices);
    auto r = reg::register_node_blocking(a);
    if (!r) {
      why = r.error().display();
      return std::nullopt;
    }
    return r->lease_epoch;
  }
  qel_transport::grpc::security::TlsConfig tls(const std::string& node) const {
    const std::string p = root_ + "/pki/";
    return {p + "ca.pem", p + node + ".pem", p + node + ".key", "meta.qel.test", true};
  }
  std::shared_ptr<dfs::GrpcDfsMeta> connect_as(const std::string& node, std::string& why) {
    auto c = dfs::GrpcDfsMeta::connect({"https://127.0.0.1:" + std::to_string(port_), tls(node), 5s,
                                        node, node + "-session", "default"});
    if (!c) {
      why = c.error().display();
      return nullptr;
    }
    return *c;
  }

  std::string root_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  // Lease epoch from node-b's registration; each cached authorizer is built with it.
  std::uint64_t epoch_b_ = 0;
  int files_ = 0;
  std::shared_ptr<LocalChunkStore> store_;
  std::shared_ptr<dfs::GrpcDfsMeta> client_a_, client_b_;
  // Node name to the DER bytes of its leaf certificate.
  std::map<std::string, std::string> certs_;
  qel_metrics::Registry registry_;
  std::unique_ptr<qel::node::runtime::Runtime> runtime_;
};

}  // namespace qel::data_plane_testing
