// Cost of the strict request codec against the plain protobuf parser, and
// of routed unary calls over loopback without TLS: a Ping answered by the
// handler at once, and a DfsMeta GetInode through the DFS service adapter
// over a store on the memory log (a method that does not wait), next to a
// plain gRPC unary call (the anchor) in the same run.

// The fixture first: the store's headers come before the DFS service's.
// clang-format off
#include "src/meta/dfs/test_fixture.h"
#include "src/meta/rpc/dfs/dfs_meta_rpc.h"
// clang-format on

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>

#include "lib/protocol/meta/codec.h"
#include "lib/testing/echo_service.h"
#include "qel/meta/v1/dfs.pb.h"
#include "qel/meta/v1/meta.pb.h"
#include "src/meta/rpc/client.h"
#include "src/meta/rpc/dfs_meta_server.h"
#include "src/meta/rpc/meta_routes.h"
#include "src/meta/rpc/meta_server.h"
#include "src/runtime/executor/executor_asio.h"

namespace {

namespace v1 = qel::meta::v1;
using namespace qel_protocol::meta;

// The whole process's CPU time and context switches (server and client
// threads alike) per call while it lives, as counters of the benchmark: on
// a loaded machine they vary less than the time per call.
class ProcessCost {
 public:
  explicit ProcessCost(benchmark::State& state) : state_(state) {
    ::getrusage(RUSAGE_SELF, &start_);
  }
  // Records the counters: called right after the timed loop.
  void finish() {
    rusage end{};
    ::getrusage(RUSAGE_SELF, &end);
    const double calls = static_cast<double>(state_.iterations());
    if (calls == 0) return;
    auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
    const double cpu =
        us(end.ru_utime) + us(end.ru_stime) - us(start_.ru_utime) - us(start_.ru_stime);
    const double switches =
        static_cast<double>(end.ru_nvcsw + end.ru_nivcsw - start_.ru_nvcsw - start_.ru_nivcsw);
    state_.counters["cpu_us_per_call"] = cpu / calls;
    state_.counters["switches_per_call"] = switches / calls;
  }

 private:
  benchmark::State& state_;
  rusage start_{};
};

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
  ProcessCost cost(state);
  for (auto _ : state) {
    auto r = client.ping(ping);
    if (!r) state.SkipWithError("ping failed");
  }
  cost.finish();
  server->Shutdown();
}
BENCHMARK(BM_LoopbackPing)->UseRealTime();

// The anchor: plain gRPC unary calls ("/qel.test.Echo/Unary", one byte).
void BM_PlainUnaryAnchor(benchmark::State& state) {
  qel_testing::EchoService echo;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(echo.generic());
  auto server = builder.BuildAndStart();
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  ProcessCost cost(state);
  for (auto _ : state) {
    auto r = qel_testing::unary_call(channel, "/qel.test.Echo/Unary", "x",
                                     std::chrono::milliseconds(5000));
    if (!r.status.ok()) state.SkipWithError("echo failed");
  }
  cost.finish();
  server->Shutdown();
}
BENCHMARK(BM_PlainUnaryAnchor)->UseRealTime();

// GetInode of a directory through the DfsMeta router and the DFS service
// adapter (identity checks off: no TLS here), the service on a pool of four
// runtime threads.
void BM_LoopbackGetInode(benchmark::State& state) {
  qel::meta::dfs::testing::ServiceFixture fx;
  auto handler = std::make_shared<qel::meta::rpc::DfsMetaRpc>(
      fx.service(), qel::meta::rpc::NodeIdentityPolicy{}, fx.pool().get_executor());
  MetaRoutes routes(nullptr, nullptr, std::make_shared<dfs_meta_server::DfsMetaServer>(handler));
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  routes.register_with(builder);
  auto server = builder.BuildAndStart();
  client::MetaClient client(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  v1::DfsMkdirRequest mk;
  mk.set_caller_id("node-a");
  mk.set_operation_id("mk");
  mk.set_namespace_id("bench");
  mk.set_parent_inode_id("1");
  mk.set_name("d");
  mk.mutable_attributes()->set_mode(040755);
  mk.mutable_caller()->set_uid(0);
  auto dir = client.mkdir(mk);
  if (!dir) {
    state.SkipWithError("mkdir failed");
    server->Shutdown();
    return;
  }
  v1::GetDfsInodeRequest get;
  get.set_inode_id(dir->inode().inode_id());
  ProcessCost cost(state);
  for (auto _ : state) {
    auto r = client.get_inode(get);
    if (!r) state.SkipWithError("get_inode failed");
  }
  cost.finish();
  server->Shutdown();
}
BENCHMARK(BM_LoopbackGetInode)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
