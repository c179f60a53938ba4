// Namespace creates per second against a running qel-meta over the
// authenticated transport (mutual TLS), with 1 and 16 client threads, for
// the memory and the local-directory log, and pings and inode reads (calls
// that do not wait) on the memory log; next to plain gRPC unary calls (an
// echo service on loopback, no TLS) measured in the same run, each figure
// also as its ratio to the anchor of the same thread count.
//
//   meta_server_bench [seconds per figure, default 2]

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/support/echo_anchor.h"
#include "bench/support/rate.h"
#include "lib/clock/clock.h"
#include "lib/testing/meta_process.h"
#include "lib/transport/security_manager.h"
#include "src/meta/rpc/client.h"

namespace {

namespace v1 = qel::meta::v1;
using namespace std::chrono_literals;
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
  auto g = (*ch)->get(qel::clock::system_clock()->steady_now() + 10s);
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
  double anchor[2] = {0, 0};
  {
    const qel::bench::EchoAnchor echo;
    for (int threads : {1, 16}) {
      const double r = echo.rate(threads, seconds, qel::bench::EchoAnchor::Channels::PerThread);
      anchor[threads == 1 ? 0 : 1] = r;
      std::printf("plain gRPC unary (anchor)       threads=%2d  %10.0f calls/s\n", threads, r);
    }
  }
  auto ratio = [&anchor](int threads, double r) { return r / anchor[threads == 1 ? 0 : 1]; };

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
        const double r = qel::bench::timed_rate(threads, seconds, [&](int) -> qel::bench::Op {
          std::shared_ptr<qel_protocol::meta::client::MetaClient> c = client(pki, meta.port);
          return [c](std::uint64_t) {
            v1::PingRequest q;
            q.set_node_id("node-a");
            return c && c->ping(q).has_value();
          };
        });
        std::printf("qel-meta ping,  no store     mTLS  threads=%2d  %10.0f calls/s  %.2fx\n",
                    threads, r, ratio(threads, r));
      }
      for (int threads : {1, 16}) {
        const double r = qel::bench::timed_rate(threads, seconds, [&](int t) -> qel::bench::Op {
          std::shared_ptr<qel_protocol::meta::client::MetaClient> c = client(pki, meta.port);
          v1::GetDfsInodeRequest q;
          if (c) {
            auto made =
                c->mkdir(mkdir("1", "read-" + std::to_string(threads) + "-" + std::to_string(t)));
            if (made) q.set_inode_id(made->inode().inode_id());
          }
          return [c, q](std::uint64_t) { return c && c->get_inode(q).has_value(); };
        });
        std::printf("qel-meta get_inode, memory   mTLS  threads=%2d  %10.0f calls/s  %.2fx\n",
                    threads, r, ratio(threads, r));
      }
    }
    int round = 0;
    for (int threads : {1, 16}) {
      ++round;
      const double r = qel::bench::timed_rate(threads, seconds, [&](int t) -> qel::bench::Op {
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
      std::printf("qel-meta mkdir, %-10s mTLS  threads=%2d  %10.0f creates/s  %.2fx\n", store,
                  threads, r, ratio(threads, r));
    }
  }
  std::filesystem::remove_all(root);
  return 0;
}
