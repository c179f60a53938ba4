// Namespace lookups per second through GrpcDfsMeta against a running
// qel-meta over mutual TLS, next to the same lookup through the plain
// generated gRPC stub on the same kind of channel and to plain gRPC unary
// calls (an echo service on loopback, no TLS), all in the same run.
//
//   node_meta_client_bench [seconds per figure, default 2]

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
#include "qel/meta/v1/dfs_meta.grpc.pb.h"
#include "src/node/registration/registration.h"
#include "src/node/rpc/meta/dfs/grpc_dfs_meta.h"

namespace {

namespace v1 = qel::meta::v1;
using namespace std::chrono_literals;
namespace sec = qel_transport::grpc::security;

}  // namespace

// Makes certificates, times the echo anchor, then starts qel-meta, registers a node and creates
// one directory before timing the two lookup loops.
int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array and not a pointer to a literal.
  char tmpl[] = "/tmp/qel-node-meta-bench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string pki = root + "/pki";
  if (!qel_testing::make_certs(QEL_MAKE_CERTS, pki, {"meta", "node-a"})) {
    std::fprintf(stderr, "certificates could not be made\n");
    return 1;
  }
  const int thread_counts[] = {1, 8};

  // Anchor: plain gRPC unary calls on loopback.
  {
    // Lives only in this block, so its server is shut down before qel-meta starts and takes no CPU
    // from the lookups.
    const qel::bench::EchoAnchor echo;
    for (int threads : thread_counts) {
      const double r = echo.rate(threads, seconds, qel::bench::EchoAnchor::Channels::Shared);
      std::printf("plain gRPC unary, no TLS (anchor)   threads=%d  %10.0f calls/s\n", threads, r);
    }
  }

  const std::string dir = root + "/memory";
  std::filesystem::create_directories(dir);
  qel_testing::BenchMeta meta;
  if (!qel_testing::start_bench_meta(meta, QEL_META_BINARY, dir, pki, "memory")) {
    std::fprintf(stderr, "qel-meta did not start\n");
    return 1;
  }
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(meta.port);
  // The server is dialled by IP address, so the name expected in its certificate is given here;
  // the final true keeps TLS on the socket for the data too, not just for the handshake.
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
  // Octal: 040000 is the POSIX directory type and 0755 the permissions, both in one mode.
  dir_attributes.mode = 040755;
  // Gives both loops an entry to find; without it each lookup would miss and be counted as a
  // failed call, not as throughput.
  if (auto r = (*client)->mkdir(qel::dfs::OperationId("mkdir-bench"), root_dir, name,
                                dir_attributes, {});
      !r) {
    std::fprintf(stderr, "mkdir: %s\n", r.error().display().c_str());
    return 1;
  }
  // Asks for the same parent 1 and entry dir as root_dir and name, so both loops look up one and
  // the same directory.
  v1::DfsLookupRequest look;
  look.set_namespace_id("bench");
  look.set_parent_inode_id("1");
  look.set_name("dir");

  // The same lookup through the plain generated stub over mutual TLS.
  auto manager = sec::SecurityManager::create(tls);
  auto channel = manager->connect(qel_transport::grpc::config::ChannelEndpoint(endpoint));
  // The channel is obtained here, with a deadline 10 s ahead, so that waiting for it is no part of
  // the rate.
  auto plain = (*channel)->get(qel::clock::system_clock()->steady_now() + 10s);
  if (!plain) return 1;
  auto stub = std::shared_ptr<v1::DfsMeta::Stub>(v1::DfsMeta::NewStub(*plain));
  for (int threads : thread_counts) {
    const double r = qel::bench::timed_rate(threads, seconds, [&](int) -> qel::bench::Op {
      // Captures by value: each thread's op has its own copy of the request, while the stub, which
      // gRPC lets several threads use at once, is shared.
      return [stub, look](std::uint64_t) {
        // A ClientContext serves a single RPC, so each call needs a new one.
        grpc::ClientContext ctx;
        v1::DfsLookupReply reply;
        return stub->Lookup(&ctx, look, &reply).ok() && reply.found();
      };
    });
    std::printf("qel-meta lookup, plain stub, mTLS   threads=%d  %10.0f calls/s\n", threads, r);
  }
  std::shared_ptr<qel::node::rpc::meta::dfs::GrpcDfsMeta> c = *client;
  for (int threads : thread_counts) {
    const double r = qel::bench::timed_rate(threads, seconds, [&](int) -> qel::bench::Op {
      return [c, root_dir, name](std::uint64_t) {
        auto found = c->lookup(root_dir, name);
        // The outer value means the call succeeded, the inner one that the entry exists; this
        // matches the ok() and found() test of the stub loop.
        return found.has_value() && found->has_value();
      };
    });
    std::printf("qel-meta lookup, GrpcDfsMeta, mTLS  threads=%d  %10.0f calls/s\n", threads, r);
  }
  std::filesystem::remove_all(root);
  return 0;
}
