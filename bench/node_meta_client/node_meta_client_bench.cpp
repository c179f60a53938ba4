// Namespace lookups per second through GrpcDfsMeta against a running
// qel-meta over mutual TLS, next to the same lookup through the plain
// generated gRPC stub on the same kind of channel and to plain gRPC unary
// calls (an echo service on loopback, no TLS), all in the same run.
//
//   node_meta_client_bench [seconds per figure, default 2]

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/testing/echo_service.h"
#include "lib/testing/meta_process.h"
#include "lib/transport/security_manager.h"
#include "qel/meta/v1/dfs_meta.grpc.pb.h"
#include "src/node/registration/registration.h"
#include "src/node/rpc/meta/dfs/grpc_dfs_meta.h"

namespace {

namespace v1 = qel::meta::v1;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace sec = qel_transport::grpc::security;

// Runs `threads` loops of `op` (given the thread index and a counter) for
// `seconds` and returns completed operations per second.
template <class Op>
double rate(int threads, double seconds, Op make_op) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> failed{0};
  std::vector<std::thread> workers;
  std::vector<std::function<bool(std::uint64_t)>> ops;
  for (int t = 0; t < threads; ++t) ops.push_back(make_op(t));
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (std::uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        if (ops[t](i)) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed.load() != 0)
    std::fprintf(stderr, "  (%llu failed calls)\n", static_cast<unsigned long long>(failed.load()));
  return static_cast<double>(done.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  char tmpl[] = "/tmp/qel-node-meta-bench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string pki = root + "/pki";
  if (!qel_testing::make_certs(QEL_MAKE_CERTS, pki, {"meta", "node-a"})) {
    std::fprintf(stderr, "certificates could not be made\n");
    return 1;
  }
  const int thread_counts[] = {1, 8};

  // Anchor: plain gRPC unary calls on loopback.
  qel_testing::EchoService echo;
  grpc::ServerBuilder builder;
  int echo_port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &echo_port);
  builder.RegisterCallbackGenericService(&echo);
  auto echo_server = builder.BuildAndStart();
  for (int threads : thread_counts) {
    auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(echo_port),
                                  grpc::InsecureChannelCredentials());
    const double r = rate(threads, seconds, [&](int) {
      return [ch](std::uint64_t) {
        return qel_testing::unary_call(ch, "/qel.test.Echo/Unary", "x", 5000ms).status.ok();
      };
    });
    std::printf("plain gRPC unary, no TLS (anchor)   threads=%d  %10.0f calls/s\n", threads, r);
  }
  echo_server->Shutdown(std::chrono::system_clock::now() + 1s);

  const std::string dir = root + "/memory";
  std::filesystem::create_directories(dir);
  qel_testing::BenchMeta meta;
  if (!qel_testing::start_bench_meta(meta, QEL_META_BINARY, dir, pki, "memory")) {
    std::fprintf(stderr, "qel-meta did not start\n");
    return 1;
  }
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(meta.port);
  const sec::TlsConfig tls{pki + "/ca.pem", pki + "/node-a.pem", pki + "/node-a.key",
                           "meta.qel.test", true};
  qel::node::registration::Attempt attempt;
  attempt.endpoint = endpoint;
  attempt.tls = tls;
  attempt.request_timeout = 10s;
  attempt.descriptor.node_id = "node-a";
  attempt.descriptor.session_id = "bench";
  if (auto r = qel::node::registration::register_node_blocking(attempt); !r) {
    std::fprintf(stderr, "registration failed: %s\n", r.error().display().c_str());
    return 1;
  }
  auto client = qel::node::rpc::meta::dfs::GrpcDfsMeta::connect(
      {endpoint, tls, 5s, "node-a", "bench", "bench"});
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().display().c_str());
    return 1;
  }
  const qel::dfs::InodeId root_dir("1");
  const qel::dfs::Bytes name{'d', 'i', 'r'};
  qel::dfs::InodeAttributes dir_attributes;
  dir_attributes.mode = 040755;
  if (auto r = (*client)->mkdir(qel::dfs::OperationId("mkdir-bench"), root_dir, name,
                                dir_attributes, {});
      !r) {
    std::fprintf(stderr, "mkdir: %s\n", r.error().display().c_str());
    return 1;
  }
  v1::DfsLookupRequest look;
  look.set_namespace_id("bench");
  look.set_parent_inode_id("1");
  look.set_name("dir");

  // The same lookup through the plain generated stub over mutual TLS.
  auto manager = sec::SecurityManager::create(tls);
  auto channel = manager->connect(qel_transport::grpc::config::ChannelEndpoint(endpoint));
  auto plain = (*channel)->get(Clock::now() + 10s);
  if (!plain) return 1;
  auto stub = std::shared_ptr<v1::DfsMeta::Stub>(v1::DfsMeta::NewStub(*plain));
  for (int threads : thread_counts) {
    const double r = rate(threads, seconds, [&](int) {
      return [stub, look](std::uint64_t) {
        grpc::ClientContext ctx;
        v1::DfsLookupReply reply;
        return stub->Lookup(&ctx, look, &reply).ok() && reply.found();
      };
    });
    std::printf("qel-meta lookup, plain stub, mTLS   threads=%d  %10.0f calls/s\n", threads, r);
  }
  std::shared_ptr<qel::node::rpc::meta::dfs::GrpcDfsMeta> c = *client;
  for (int threads : thread_counts) {
    const double r = rate(threads, seconds, [&](int) {
      return [c, root_dir, name](std::uint64_t) {
        auto found = c->lookup(root_dir, name);
        return found.has_value() && found->has_value();
      };
    });
    std::printf("qel-meta lookup, GrpcDfsMeta, mTLS  threads=%d  %10.0f calls/s\n", threads, r);
  }
  std::filesystem::remove_all(root);
  return 0;
}
