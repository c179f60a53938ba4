// Cost of the strict request codec against the plain protobuf parser, and
// of one routed unary call over loopback.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "lib/protocol/meta/codec.h"
#include "qel/meta/v1/dfs.pb.h"
#include "qel/meta/v1/meta.pb.h"
#include "src/meta/rpc/client.h"
#include "src/meta/rpc/meta_routes.h"
#include "src/meta/rpc/meta_server.h"

namespace {

namespace v1 = qel::meta::v1;
using namespace qel_protocol::meta;

std::string commit_request(int receipts) {
  v1::CommitFileVersionRequest r;
  r.set_caller_id("node-a");
  r.set_operation_id("op-1");
  r.mutable_version()->set_version_id("version:1");
  for (int i = 0; i < receipts; ++i) {
    r.mutable_layout()->add_inline_extents()->set_chunk_id("chunk-" + std::to_string(i));
    auto* c = r.add_chunk_receipts();
    c->set_chunk_id("chunk-" + std::to_string(i));
    c->set_content_digest(std::string(32, 'd'));
    c->set_content_digest_algorithm(v1::DFS_DIGEST_ALGORITHM_BLAKE3);
    for (int a = 0; a < 3; ++a) {
      auto* ack = c->add_durable_acks();
      ack->set_node_id("node-" + std::to_string(a));
      ack->set_verified_digest(std::string(32, 'd'));
      ack->set_verified_digest_algorithm(v1::DFS_DIGEST_ALGORITHM_BLAKE3);
    }
  }
  return r.SerializeAsString();
}

void BM_StrictDecodeCommit(benchmark::State& state) {
  const std::string payload = commit_request(static_cast<int>(state.range(0)));
  v1::CommitFileVersionRequest out;
  for (auto _ : state) {
    auto r = codec::decode(payload, &out);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_StrictDecodeCommit)->Arg(1)->Arg(64)->Arg(1024);

void BM_PlainParseCommit(benchmark::State& state) {
  const std::string payload = commit_request(static_cast<int>(state.range(0)));
  v1::CommitFileVersionRequest out;
  for (auto _ : state) {
    bool ok = out.ParseFromString(payload);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_PlainParseCommit)->Arg(1)->Arg(64)->Arg(1024);

class PingMeta : public meta_server::Meta {
 public:
  void ping(Request<v1::PingRequest> request, Done<v1::PingReply> done) override {
    v1::PingReply reply;
    reply.set_message("pong from " + request.message.node_id());
    done(Response<v1::PingReply>{std::move(reply), {}});
  }
  void register_node(Request<v1::RegisterNodeRequest>, Done<v1::RegisterNodeReply> done) override {
    done(Response<v1::RegisterNodeReply>{});
  }
  void lookup_node(Request<v1::LookupNodeRequest>, Done<v1::LookupNodeReply> done) override {
    done(Response<v1::LookupNodeReply>{});
  }
};

void BM_LoopbackPing(benchmark::State& state) {
  MetaRoutes routes(std::make_shared<meta_server::MetaServer>(std::make_shared<PingMeta>()),
                    nullptr, nullptr);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  routes.register_with(builder);
  auto server = builder.BuildAndStart();
  client::MetaClient client(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  v1::PingRequest ping;
  ping.set_node_id("node-a");
  for (auto _ : state) {
    auto r = client.ping(ping);
    if (!r) state.SkipWithError("ping failed");
  }
  server->Shutdown();
}
BENCHMARK(BM_LoopbackPing)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
