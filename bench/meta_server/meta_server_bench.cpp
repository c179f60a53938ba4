// Namespace creates per second against a running qel-meta over the
// authenticated transport (mutual TLS), with 1 and 16 client threads, for
// the memory and the local-directory log; next to plain gRPC unary calls
// (an echo service on loopback, no TLS) measured in the same run.
//
//   meta_server_bench [seconds per figure, default 2]

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/testing/echo_service.h"
#include "lib/testing/meta_process.h"
#include "lib/transport/security_manager.h"
#include "src/meta/rpc/client.h"

namespace {

namespace v1 = qel::meta::v1;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace sec = qel_transport::grpc::security;

std::unique_ptr<qel_protocol::meta::client::MetaClient> client(const std::string& pki,
                                                               std::uint16_t port) {
  sec::TlsConfig tls{pki + "/ca.pem", pki + "/node-a.pem", pki + "/node-a.key", "meta.qel.test",
                     true};
  auto manager = sec::SecurityManager::create(tls);
  if (!manager) return nullptr;
  auto ch = manager->connect(
      qel_transport::grpc::config::ChannelEndpoint("https://127.0.0.1:" + std::to_string(port)));
  if (!ch) return nullptr;
  auto g = (*ch)->get(Clock::now() + 10s);
  if (!g) return nullptr;
  return std::make_unique<qel_protocol::meta::client::MetaClient>(*g);
}

v1::DfsMkdirRequest mkdir(const std::string& parent, const std::string& name) {
  v1::DfsMkdirRequest q;
  q.set_caller_id("node-a");
  q.set_operation_id("op-" + name);
  q.set_namespace_id("bench");
  q.set_parent_inode_id(parent);
  q.set_name(name);
  q.mutable_attributes()->set_mode(040755);
  q.mutable_caller()->set_uid(0);
  return q;
}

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
  char tmpl[] = "/tmp/qel-meta-bench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string pki = root + "/pki";
  if (!qel_testing::make_certs(QEL_MAKE_CERTS, pki, {"meta", "node-a"})) {
    std::fprintf(stderr, "certificates could not be made\n");
    return 1;
  }

  // Anchor: plain gRPC unary calls on loopback.
  qel_testing::EchoService echo;
  grpc::ServerBuilder builder;
  int echo_port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &echo_port);
  builder.RegisterCallbackGenericService(&echo);
  auto echo_server = builder.BuildAndStart();
  for (int threads : {1, 16}) {
    const double r = rate(threads, seconds, [&](int) {
      auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(echo_port),
                                    grpc::InsecureChannelCredentials());
      return [ch](std::uint64_t) {
        return qel_testing::unary_call(ch, "/qel.test.Echo/Unary", "x", 5000ms).status.ok();
      };
    });
    std::printf("plain gRPC unary (anchor)       threads=%2d  %10.0f calls/s\n", threads, r);
  }
  echo_server->Shutdown(std::chrono::system_clock::now() + 1s);

  for (const char* store : {"memory", "local-file"}) {
    const std::string dir = root + "/" + store;
    std::filesystem::create_directories(dir);
    qel_testing::BenchMeta meta;
    if (!qel_testing::start_bench_meta(meta, QEL_META_BINARY, dir, pki, store)) {
      std::fprintf(stderr, "qel-meta did not start\n");
      return 1;
    }
    if (std::string(store) == "memory") {
      for (int threads : {1, 16}) {
        const double r = rate(threads, seconds, [&](int) {
          std::shared_ptr<qel_protocol::meta::client::MetaClient> c = client(pki, meta.port);
          return [c](std::uint64_t) {
            v1::PingRequest q;
            q.set_node_id("node-a");
            return c && c->ping(q).has_value();
          };
        });
        std::printf("qel-meta ping,  no store     mTLS  threads=%2d  %10.0f calls/s\n", threads, r);
      }
    }
    int round = 0;
    for (int threads : {1, 16}) {
      ++round;
      const double r = rate(threads, seconds, [&](int t) {
        std::shared_ptr<qel_protocol::meta::client::MetaClient> c = client(pki, meta.port);
        // Each thread creates in a directory of its own, so that the
        // figure is not one directory's contention.
        std::string parent = "1";
        const std::string own = "t-" + std::to_string(round) + "-" + std::to_string(t);
        if (c) {
          auto made = c->mkdir(mkdir("1", own));
          if (made) parent = made->inode().inode_id();
        }
        return [c, parent, own](std::uint64_t i) {
          return c && c->mkdir(mkdir(parent, own + "-" + std::to_string(i))).has_value();
        };
      });
      std::printf("qel-meta mkdir, %-10s mTLS  threads=%2d  %10.0f creates/s\n", store, threads, r);
    }
  }
  std::filesystem::remove_all(root);
  return 0;
}
