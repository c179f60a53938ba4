// PutReplicaStream of 4 MiB chunks from one node to another over gRPC with
// mutual TLS (gRPC's own TLS on both sides), next to its anchor in the same
// run: a plain gRPC client-streaming call of the same frames over the same
// kind of channel to a stock generated service that only counts the bytes.
// The receiver authorises each chunk at a real qel-meta, verifies it and
// persists it in its chunk store before it acknowledges; the stages are
// timed alone beside the ratio.
//
//   put_replica_bench [rounds]   (default 4 rounds of 16 chunks each way)

#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/support/rate.h"
#include "lib/testing/meta_process.h"
#include "lib/testing/tls_loopback.h"
#include "qel/node/data/v1/dfs_chunks.grpc.pb.h"
#include "src/node/chunk/store.h"
#include "src/node/registration/registration.h"
#include "src/node/rpc/data/dfs_replica_forward.h"
#include "src/node/rpc/data/dfs_replica_methods.h"
#include "src/node/rpc/data/dfs_replica_wire.h"
#include "src/node/rpc/data/peer_auth.h"
#include "src/node/rpc/data/router.h"
#include "src/node/rpc/meta/dfs/grpc_dfs_meta.h"
#include "src/node/runtime/runtime.h"

namespace {

using namespace std::chrono_literals;
namespace data = qel::node::rpc::data;
namespace pb = qel::node::data::v1;
namespace reg = qel::node::registration;
using qel::node::chunk::LocalChunkStore;
using qel::node::chunk::staged::SharedChunkBytes;
using qel::node::chunk::staged::StagedChunk;
using qel::node::replication::ReplicaPeerOp;

constexpr std::size_t kChunk = 4194304;
// A 4 MiB chunk makes 4194304 / 65536 = 64 full data frames, after the header frame.
constexpr std::size_t kFrame = 65536;
// Has to be a multiple of the stream counts used below, 1 and 4, because each caller takes
// kPerRound / callers chunks and a remainder would not be sent.
constexpr int kPerRound = 16;

std::string text_of(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Does not return, so code after a failed check can dereference the result without an else branch.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "put_replica_bench: %s\n", why.c_str());
  std::exit(1);
}

// The anchor's server: reads every frame of the stream and answers empty.
class CountingService final : public pb::DfsChunks::Service {
 public:
  grpc::Status PutReplicaStream(grpc::ServerContext*,
                                grpc::ServerReader<pb::DfsPutReplicaFrame>* in,
                                pb::DfsPutReplicaReply*) override {
    pb::DfsPutReplicaFrame frame;
    std::uint64_t bytes = 0;
    while (in->Read(&frame)) bytes += frame.data().size();
    // Bytes in the data field alone are counted, so a stream that carries no data fails instead of
    // passing as a very fast call.
    return bytes > 0 ? grpc::Status::OK : grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "empty");
  }
};

// port is read and written: its value goes into the listening address, and gRPC stores the port it
// bound there. A value of 0 lets the system choose. add registers the services and has to run
// before BuildAndStart.
std::unique_ptr<grpc::Server> serve(const std::string& pki, const std::string& id, int* port,
                                    const std::function<void(grpc::ServerBuilder&)>& add) {
  // A client without a certificate signed by ca.pem is refused in the handshake, so the anchor
  // pays for mutual TLS just as the node's service does.
  grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  tls.pem_root_certs = text_of(pki + "/ca.pem");
  tls.pem_key_cert_pairs.push_back(
      {text_of(pki + "/" + id + ".key"), text_of(pki + "/" + id + ".pem")});
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(*port), grpc::SslServerCredentials(tls),
                           port);
  builder.SetMaxReceiveMessageSize(8 * 1024 * 1024);
  add(builder);
  return builder.BuildAndStart();
}

qel_transport::grpc::security::TlsConfig tls_of(const std::string& pki, const std::string& id) {
  return {pki + "/ca.pem", pki + "/" + id + ".pem", pki + "/" + id + ".key", "meta.qel.test", true};
}

}  // namespace

int main(int argc, char** argv) {
  // atoi turns text that is not a number into 0. The round loop is then skipped, the best values
  // stay 0, and the guarded divisions at the end print 0.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 4;
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/qel-put-replica-bench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string pki = root + "/pki";
  if (!qel_testing::make_certs(QEL_MAKE_CERTS, pki, {"meta", "node-a", "node-b"}))
    die("make-certs");
  const auto meta_port = qel_testing::free_loopback_port();
  qel_testing::write_meta_config(
      root + "/meta.toml",
      qel_testing::MetaConfig{"meta-bench",
                              meta_port,
                              qel_testing::free_loopback_port(),
                              root + "/meta-data",
                              "memory",
                              "dfs_desired_copies = 2\n"
                              "dfs_sync_required_copies = 2\ndfs_min_distinct_nodes = 2\n",
                              pki,
                              {"node-a", "node-b"}});
  pid_t meta = qel_testing::spawn_with_log(QEL_META_BINARY, {"--config", root + "/meta.toml"},
                                           root + "/meta.log");
  // Registration below needs a metadata server that answers, so the run waits up to 20 seconds for
  // its ready marker in the log and prints that log if the marker does not come.
  if (qel_testing::wait_for_log_marker(meta, root + "/meta.log", "\"meta.ready\"", 20s) !=
      qel_testing::Startup::kReady) {
    die("qel-meta did not start: " + qel_testing::file_text(root + "/meta.log"));
  }
  auto runtime = qel::node::runtime::Runtime::create({});
  if (!runtime) die(runtime.error().display());

  // Two registered nodes with their stores; b serves PutReplicaStream.
  const std::uint16_t b_port = qel_testing::free_loopback_port();
  std::map<std::string, std::shared_ptr<LocalChunkStore>> stores;
  std::map<std::string, std::uint64_t> epochs;
  std::map<std::string, std::shared_ptr<qel::node::rpc::meta::dfs::GrpcDfsMeta>> metas;
  // The order matters for each node: the store is opened first because the descriptor sent at
  // registration carries its device id and epoch, and registration returns the lease epoch that
  // the operations and the authoriser use later.
  for (const std::string id : {"node-a", "node-b"}) {
    auto store = LocalChunkStore::open(root + "/" + id, id);
    if (!store) die(store.error().display());
    stores[id] = *store;
    auto device = (*store)->device_descriptor();
    reg::Attempt a;
    a.endpoint = "https://127.0.0.1:" + std::to_string(meta_port);
    a.tls = tls_of(pki, id);
    a.request_timeout = 10s;
    a.descriptor.node_id = id;
    a.descriptor.session_id = id + "-session";
    a.descriptor.capabilities = {"dfs"};
    // node-b announces the port its server binds further down, which is why that port is picked
    // before registration. node-a serves nothing in this run, so its address is a placeholder with
    // port 1.
    a.descriptor.grpc_addr = "https://127.0.0.1:" + std::to_string(id == "node-b" ? b_port : 1);
    a.descriptor.data_addr = a.descriptor.grpc_addr;
    a.descriptor.storage_devices.push_back(
        {device->device_id, device->device_epoch, device->catalog_revision, "zone-" + id});
    auto registered = reg::register_node_blocking(a);
    if (!registered) die(registered.error().display());
    epochs[id] = registered->lease_epoch;
    auto client = qel::node::rpc::meta::dfs::GrpcDfsMeta::connect(
        {a.endpoint, a.tls, 10s, id, id + "-session", "default"});
    if (!client) die(client.error().display());
    metas[id] = *client;
  }
  // Pairs each node id with the DER form of its certificate, so that the authenticator can tell
  // which node a peer certificate belongs to.
  std::vector<std::pair<std::string, std::string>> trusted;
  for (const std::string id : {"node-a", "node-b"}) {
    trusted.emplace_back(id, qel_testing::der_of_pem(text_of(pki + "/" + id + ".pem")));
  }
  auto authenticator = data::MtlsPeerAuthenticator::create(trusted);
  if (!authenticator) die(authenticator.error().display());
  data::dfs_replica_methods::ReplicaMethodsConfig config;
  config.store = stores["node-b"];
  config.authenticate = [a = *authenticator](const data::CallInfo& c) {
    return data::authenticate_peer(*a, c);
  };
  // Checks incoming chunks as node-b, with node-b's metadata client and lease epoch. The same
  // object is timed alone further down.
  config.replica_authorizer = data::dfs_replica_methods::make_replica_authorizer(
      "node-b", metas["node-b"], epochs["node-b"]);
  data::Router router(data::dfs_replica_methods::replica_methods(config, runtime->handle()),
                      nullptr);
  // A copy, because serve writes the bound port back through an int pointer while b_port is a
  // 16-bit value.
  int port = b_port;
  auto server =
      serve(pki, "node-b", &port, [&](grpc::ServerBuilder& b) { router.register_with(b); });
  // gRPC keeps a bare pointer to a registered service. Declaring this before anchor_server means
  // it is destroyed after that server.
  CountingService counting;
  int anchor_port = 0;
  auto anchor_server = serve(pki, "node-b", &anchor_port,
                             [&](grpc::ServerBuilder& b) { b.RegisterService(&counting); });
  if (!server || !anchor_server) die("servers did not start");

  // The client side of both paths uses node-a's certificate: the forward plane and the anchor
  // channel are made from this one manager.
  auto security = qel_transport::grpc::security::SecurityManager::create(tls_of(pki, "node-a"));
  if (!security) die("security");
  auto plane = std::make_shared<data::dfs_replica_forward::GrpcForwardPlane>(*security, 30s);
  qel_transport::grpc::security::ChannelEndpoint anchor_ep("https://127.0.0.1:" +
                                                           std::to_string(anchor_port));
  anchor_ep.max_receive_message_size = 4194304;
  auto anchor_channel = security->connect(anchor_ep);
  if (!anchor_channel) die("anchor channel");
  auto anchor_grpc = (*anchor_channel)->get(std::chrono::steady_clock::now() + 10s);
  if (!anchor_grpc) die("anchor dial");
  auto stub = pb::DfsChunks::NewStub(*anchor_grpc);

  auto snapshot = metas["node-a"]->placement_snapshot("node-a");
  if (!snapshot || snapshot->replica_groups.empty()) die("placement");
  const auto& group = snapshot->replica_groups.front();
  // The code below relies on this order: op_for sends to targets[1], and persist_rate writes to
  // node-a's store as targets[0].
  if (group.targets.size() != 2 || group.targets[0].node_id != "node-a") die("group");
  // Describes a chunk as sent by node-a to the second target of the group. The revision and epochs
  // come from the snapshot and the registration, so they are the ones the metadata server issued
  // in this run.
  const auto op_for = [&](const StagedChunk& chunk) {
    ReplicaPeerOp op;
    op.chunk_id = chunk.object.id.str();
    op.replica_group_id = group.id;
    op.initiator_node_id = "node-a";
    op.ordered_targets = group.targets;
    op.receiver = group.targets[1];
    op.placement_revision = snapshot->revision;
    op.placement_epoch = group.placement_epoch;
    op.initiator_node_epoch = epochs["node-a"];
    op.sync_count = 2;
    op.target_index = 1;
    return op;
  };

  // The fixed seed gives the same sequence of bytes in every run, while successive chunks within a
  // run still differ.
  std::mt19937_64 gen(7);
  std::uint64_t made = 0;
  // Called before the timed sections, so generating data does not count. The counter made gives
  // each chunk its own operation name across all rounds.
  const auto fresh_chunks = [&](int n) {
    std::vector<StagedChunk> out;
    for (int i = 0; i < n; ++i) {
      std::vector<std::uint8_t> bytes(kChunk);
      // Eight bytes are filled per draw. The chunk size is a multiple of 8, so the last copy ends
      // exactly at the end of the buffer.
      for (std::size_t j = 0; j < kChunk; j += 8) {
        const std::uint64_t v = gen();
        std::memcpy(bytes.data() + j, &v, 8);
      }
      out.push_back(StagedChunk::from_shared("bench-op-" + std::to_string(++made),
                                             SharedChunkBytes::adopt(std::move(bytes))));
    }
    return out;
  };

  // `callers` streams at once, each over its share of `chunks`.
  const auto ours = [&](const std::vector<StagedChunk>& chunks, int callers) {
    return qel::bench::counted_rate(callers, kPerRound / callers, [&](int caller, int j) {
      // Gives each caller its own run of chunks. With 4 callers each has 4, so caller 2 at j = 3
      // sends chunk 2 * 4 + 3 = 11.
      const int i = caller * (kPerRound / callers) + j;
      auto acks = plane->put_peer_replica(op_for(chunks[i]), chunks[i]);
      if (!acks) std::fprintf(stderr, "put: %s\n", acks.error().display().c_str());
      // The operation names one receiver, so exactly one acknowledgement counts as success.
      return acks && acks->size() == 1;
    });
  };
  const auto anchor = [&](const std::vector<StagedChunk>& chunks, int callers) {
    return qel::bench::counted_rate(callers, kPerRound / callers, [&](int caller, int j) {
      const int i = caller * (kPerRound / callers) + j;
      const auto& chunk = chunks[i];
      grpc::ClientContext context;
      pb::DfsPutReplicaReply reply;
      auto writer = stub->PutReplicaStream(&context, &reply);
      pb::DfsPutReplicaFrame frame;
      // Builds the header with the node's own wire code, so the anchor carries the same header as
      // the real call although its server does not act on it.
      const auto header = data::dfs_replica_wire::encode_header_frame(
          data::dfs_replica_wire::header_for(op_for(chunk), chunk));
      (void)frame.ParseFromString(header);
      bool open = writer->Write(frame);
      const auto body = chunk.body.bytes();
      // Write returns false once the stream is broken, which ends the loop; Finish then reports
      // the status. The min shortens the last frame of a body that is not a multiple of 64 KiB.
      for (std::size_t at = 0; open && at < body.size(); at += kFrame) {
        frame.set_data(body.data() + at, std::min(kFrame, body.size() - at));
        open = writer->Write(frame);
      }
      // Closes the sending side. Without it the server's Read loop would keep waiting for frames,
      // and Finish would wait for a reply that does not come.
      writer->WritesDone();
      return writer->Finish().ok();
    });
  };

  // Stages alone: the metadata server's authorisation of one header, and
  // the store's verify-and-persist of one chunk.
  const auto authorizer = config.replica_authorizer;
  const auto auth_rate = [&](const std::vector<StagedChunk>& chunks) {
    return qel::bench::counted_rate(1, kPerRound, [&](int, int i) {
      return authorizer
          ->authorize("node-a", data::dfs_replica_wire::header_for(op_for(chunks[i]), chunks[i]))
          .has_value();
    });
  };
  // from_replica takes its bytes as a vector of its own, so the timed stage includes a 4 MiB copy.
  // The store is node-a's, which the streams do not write to.
  const auto persist_rate = [&](const std::vector<StagedChunk>& chunks) {
    const auto& target = group.targets[0];
    return qel::bench::counted_rate(1, kPerRound, [&](int, int i) {
      auto staged = StagedChunk::from_replica(
          chunks[i].write_generation, chunks[i].object,
          std::vector<std::uint8_t>(chunks[i].body.bytes().begin(), chunks[i].body.bytes().end()));
      return staged && stores["node-a"]
                           ->persist(*staged, target, snapshot->revision, group.placement_epoch)
                           .has_value();
    });
  };

  // The same copy and check as persist_rate without the persist, so the difference between the two
  // times is roughly the cost of the store.
  const auto verify_rate = [&](const std::vector<StagedChunk>& chunks) {
    return qel::bench::counted_rate(1, kPerRound, [&](int, int i) {
      return StagedChunk::from_replica(chunks[i].write_generation, chunks[i].object,
                                       std::vector<std::uint8_t>(chunks[i].body.bytes().begin(),
                                                                 chunks[i].body.bytes().end()))
          .has_value();
    });
  };
  // Turns chunks per second into MiB per second. It is 4.0 here, so 200 chunks/s become 800 MiB/s.
  const double mib = static_cast<double>(kChunk) / (1024.0 * 1024.0);
  double best_ours = 0, best_anchor = 0, best_auth = 0, best_persist = 0, best_verify = 0;
  (void)anchor(fresh_chunks(kPerRound), 1);  // warm both channels and allocators
  (void)ours(fresh_chunks(kPerRound), 1);
  double best_ours4 = 0, best_anchor4 = 0;
  // Each round keeps the highest rate seen, which leaves out rounds slowed by other load. New
  // chunks are made each time so that ours does not resend what node-b has already persisted; the
  // anchor stores nothing, so it can send the same chunks first.
  for (int r = 0; r < rounds; ++r) {
    const auto chunks = fresh_chunks(kPerRound);
    best_anchor = std::max(best_anchor, anchor(chunks, 1) * mib);
    best_ours = std::max(best_ours, ours(chunks, 1) * mib);
    const auto four = fresh_chunks(kPerRound);
    best_anchor4 = std::max(best_anchor4, anchor(four, 4) * mib);
    best_ours4 = std::max(best_ours4, ours(four, 4) * mib);
    const auto more = fresh_chunks(kPerRound);
    // Stays in headers per second and is not scaled by mib, since no chunk body is sent to the
    // authoriser. The print at the end therefore uses 1000 / rate directly.
    best_auth = std::max(best_auth, auth_rate(more));
    best_verify = std::max(best_verify, verify_rate(more) * mib);
    best_persist = std::max(best_persist, persist_rate(more) * mib);
  }
  std::printf("PutReplicaStream 4 MiB chunks, mTLS: %.1f MiB/s\n", best_ours);
  std::printf("anchor: plain gRPC client stream of the same frames: %.1f MiB/s\n", best_anchor);
  std::printf("ratio: %.2fx (goal >= 0.70x)\n", best_anchor > 0 ? best_ours / best_anchor : 0.0);
  std::printf("4 streams at once: %.1f MiB/s, anchor %.1f MiB/s, ratio %.2fx\n", best_ours4,
              best_anchor4, best_anchor4 > 0 ? best_ours4 / best_anchor4 : 0.0);
  // Converts MiB/s back to milliseconds per 4 MiB chunk: 800 MiB/s gives 1000 * 4 / 800 = 5 ms. A
  // rate of 0 gives 0 and not a division by zero.
  const auto ms = [&](double rate) { return rate > 0 ? 1000.0 * mib / rate : 0.0; };
  std::printf("per chunk: ours %.2f ms, anchor %.2f ms\n", ms(best_ours), ms(best_anchor));
  std::printf(
      "stages alone, per chunk: authorisation at qel-meta %.2f ms, copy + identity check "
      "%.2f ms, copy + identity check + persist %.2f ms\n",
      best_auth > 0 ? 1000.0 / best_auth : 0.0, ms(best_verify), ms(best_persist));

  // The servers stop first, with 2 seconds for open calls, because node-b's methods were given the
  // runtime's handle and its authoriser uses the metadata server. The runtime and then qel-meta
  // follow.
  server->Shutdown(std::chrono::system_clock::now() + 2s);
  anchor_server->Shutdown(std::chrono::system_clock::now() + 2s);
  runtime->shutdown();
  ::kill(meta, SIGTERM);
  ::waitpid(meta, nullptr, 0);
  // Runs after waitpid, when qel-meta has exited and can no longer write to its data directory or
  // log under root.
  std::filesystem::remove_all(root);
  return 0;
}
