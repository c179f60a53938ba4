// Namespace lookups per second through GrpcDfsMeta against a running
// qel-meta over mutual TLS, next to the same lookup through the plain
// generated gRPC stub on the same kind of channel and to plain gRPC unary
// calls (an echo service on loopback, no TLS), all in the same run.
//
//   node_meta_client_bench [seconds per figure, default 2]

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/testing/echo_service.h"
#include "lib/transport/security_manager.h"
#include "qel/meta/v1/dfs_meta.grpc.pb.h"
#include "src/node/registration/registration.h"
#include "src/node/rpc/meta/dfs/grpc_dfs_meta.h"

extern char** environ;

namespace {

namespace v1 = qel::meta::v1;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace sec = qel_transport::grpc::security;

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Meta {
  pid_t pid = -1;
  std::uint16_t port = 0;
  ~Meta() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

bool start_meta(Meta& m, const std::string& dir, const std::string& pki, const char* store) {
  m.port = free_port();
  const std::string config = dir + "/meta.toml";
  std::ofstream c(config);
  c << "id = \"meta-bench\"\n"
    << "grpc_listen = \"127.0.0.1:" << m.port << "\"\n"
    << "rest_listen = \"127.0.0.1:" << free_port() << "\"\n"
    << "data_dir = \"" << dir << "/data\"\n"
    << "meta_store = \"" << store << "\"\n"
    << "log_level = \"warn\"\n"
    << "tls_encryption_enabled = true\n"
    << "tls_ca_certificate = \"" << pki << "/ca.pem\"\n"
    << "tls_identity_certificate = \"" << pki << "/meta.pem\"\n"
    << "tls_identity_private_key = \"" << pki << "/meta.key\"\n"
    << "tls_server_name = \"meta.qel.test\"\n"
    << "[trusted_node_certs]\nnode-a = \"" << pki << "/node-a.pem\"\n";
  c.close();
  const std::string log = dir + "/meta.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args{QEL_META_BINARY, "--config", config};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&m.pid, QEL_META_BINARY, &actions, nullptr, argv.data(), environ) != 0) {
    return false;
  }
  posix_spawn_file_actions_destroy(&actions);
  const auto end = Clock::now() + 20s;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    int status = 0;
    if (::waitpid(m.pid, &status, WNOHANG) == m.pid) {
      m.pid = -1;
      std::fprintf(stderr, "qel-meta ended: %s\n", slurp(log).c_str());
      return false;
    }
    // The gRPC listener is bound once the store is open.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(m.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) return true;
  }
  return false;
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
  char tmpl[] = "/tmp/qel-node-meta-bench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string pki = root + "/pki";
  if (std::system((std::string("bash ") + QEL_MAKE_CERTS + " " + pki + " meta node-a").c_str()) !=
      0) {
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
  Meta meta;
  if (!start_meta(meta, dir, pki, "memory")) {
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
  auto client = qel::node::rpc::meta::dfs::GrpcDfsMeta::connect({endpoint, tls, 5s});
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().display().c_str());
    return 1;
  }
  v1::DfsMkdirRequest mk;
  mk.set_caller_id("node-a");
  mk.set_operation_id("mkdir-bench");
  mk.set_namespace_id("bench");
  mk.set_parent_inode_id("1");
  mk.set_name("dir");
  mk.mutable_attributes()->set_mode(040755);
  mk.mutable_caller()->set_uid(0);
  if (auto r = (*client)->mkdir(mk); !r) {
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
      return [c, look](std::uint64_t) {
        auto reply = c->lookup(look);
        return reply.has_value() && reply->found();
      };
    });
    std::printf("qel-meta lookup, GrpcDfsMeta, mTLS  threads=%d  %10.0f calls/s\n", threads, r);
  }
  std::filesystem::remove_all(root);
  return 0;
}
