// Unary round trips and streaming throughput over loopback through the
// accept loop, for the three transport regimes side by side: no TLS,
// authentication only (TLS handshake, then plaintext on the socket) and
// encrypted (TLS kept, plaintext pumped to gRPC), each beside stock gRPC of
// the same kind (plaintext, or gRPC's own TLS).

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "lib/clock/clock.h"
#include "lib/testing/echo_service.h"
#include "lib/testing/test_pki.h"
#include "lib/transport/grpc_config.h"
#include "lib/transport/security_manager.h"

namespace {

using namespace std::chrono_literals;
using qel_transport::grpc::config::ChannelEndpoint;
using qel_transport::grpc::config::GrpcConfig;
using qel_transport::grpc::security::Incoming;
using qel_transport::grpc::security::SecurityManager;
using qel_transport::grpc::security::TcpListener;
using qel_transport::grpc::security::TlsConfig;

// kStockGrpc and kStockTls are the anchors: gRPC's own listener and channel
// with default arguments, no accept loop and none of our settings, in
// plaintext (the anchor of no TLS and of authentication only) and with
// gRPC's own mutual TLS (the anchor of encrypted mode). Client and server
// share one process and gRPC's polling threads. kStockGrpcApart and
// kStockTlsApart are the same with the server in a child process, as the
// node and the metadata server are: run each alone (the child is forked
// before gRPC starts in this process).
enum Mode {
  kPlain = 0,
  kAuthOnly = 1,
  kEncrypted = 2,
  kStockGrpc = 3,
  kStockTls = 4,
  kStockGrpcApart = 5,
  kStockTlsApart = 6
};

GrpcConfig config() {
  GrpcConfig c;
  c.connect_timeout = 3s;
  c.request_timeout = 30s;
  c.tcp_keepalive = 30s;
  c.keepalive_ping_interval = 10s;
  c.keepalive_ping_timeout = 3s;
  c.concurrency_limit_per_connection = 1024;
  c.initial_connection_window_size = 2 * 1024 * 1024;
  c.initial_stream_window_size = 2 * 1024 * 1024;
  c.max_concurrent_streams = 1024;
  c.keepalive_ping_while_idle = true;
  return c;
}

struct Pair {
  qel_testing::EchoService service;
  std::unique_ptr<Incoming> incoming;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<qel_transport::grpc::security::Channel> client;
  std::shared_ptr<grpc::Channel> channel;
};

const qel_testing::PkiFiles& pki() {
  static qel_testing::PkiFiles p = qel_testing::make_test_pki();
  return p;
}

// Serves the echo service with gRPC's own listener in a child process that
// ends with this one; returns the port (0 when it could not start).
int serve_apart(bool tls) {
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  const pid_t child = ::fork();
  if (child < 0) return 0;
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(fds[0]);
    qel_testing::EchoService service;
    std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
    if (tls) {
      const auto read = [](const std::string& path) {
        return *qel_transport::grpc::security::read_file(path);
      };
      grpc::SslServerCredentialsOptions so(
          GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
      so.pem_root_certs = read(pki().ca_cert);
      so.pem_key_cert_pairs.push_back({read(pki().node_key), read(pki().node_cert)});
      creds = grpc::SslServerCredentials(so);
    }
    int port = 0;
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", creds, &port);
    b.RegisterCallbackGenericService(service.generic());
    auto server = b.BuildAndStart();
    [[maybe_unused]] auto w = ::write(fds[1], &port, sizeof port);
    ::close(fds[1]);
    if (server) server->Wait();
    ::_exit(0);
  }
  ::close(fds[1]);
  int port = 0;
  if (::read(fds[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) port = 0;
  ::close(fds[0]);
  return port;
}

Pair& pair(Mode mode) {
  static std::map<Mode, std::unique_ptr<Pair>> pairs;
  auto& slot = pairs[mode];
  if (slot) return *slot;
  if (mode == kStockGrpcApart || mode == kStockTlsApart) {
    const bool tls = mode == kStockTlsApart;
    // gRPC must not have started in this process before the fork.
    if (pairs.size() > 1) {
      slot = std::make_unique<Pair>();
      return *slot;
    }
    (void)pki();  // the certificates exist before the child reads them
    const int port = serve_apart(tls);
    slot = std::make_unique<Pair>();
    if (port == 0) return *slot;
    std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
    grpc::ChannelArguments args;
    if (tls) {
      const auto read = [](const std::string& path) {
        return *qel_transport::grpc::security::read_file(path);
      };
      grpc::SslCredentialsOptions co;
      co.pem_root_certs = read(pki().ca_cert);
      co.pem_private_key = read(pki().node_key);
      co.pem_cert_chain = read(pki().node_cert);
      creds = grpc::SslCredentials(co);
      args.SetSslTargetNameOverride(qel_testing::kTestServerName);
    }
    slot->channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), creds, args);
    return *slot;
  }
  slot = std::make_unique<Pair>();
  if (mode == kStockGrpc || mode == kStockTls) {
    std::shared_ptr<grpc::ServerCredentials> server_creds = grpc::InsecureServerCredentials();
    std::shared_ptr<grpc::ChannelCredentials> client_creds = grpc::InsecureChannelCredentials();
    grpc::ChannelArguments args;
    if (mode == kStockTls) {
      const auto read = [](const std::string& path) {
        return *qel_transport::grpc::security::read_file(path);
      };
      grpc::SslServerCredentialsOptions so(
          GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
      so.pem_root_certs = read(pki().ca_cert);
      so.pem_key_cert_pairs.push_back({read(pki().node_key), read(pki().node_cert)});
      server_creds = grpc::SslServerCredentials(so);
      grpc::SslCredentialsOptions co;
      co.pem_root_certs = read(pki().ca_cert);
      co.pem_private_key = read(pki().node_key);
      co.pem_cert_chain = read(pki().node_cert);
      client_creds = grpc::SslCredentials(co);
      args.SetSslTargetNameOverride(qel_testing::kTestServerName);
    }
    int port = 0;
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", server_creds, &port);
    b.RegisterCallbackGenericService(slot->service.generic());
    slot->server = b.BuildAndStart();
    slot->channel =
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), client_creds, args);
    return *slot;
  }
  std::optional<TlsConfig> tls;
  if (mode != kPlain)
    tls = TlsConfig{pki().ca_cert, pki().node_cert, pki().node_key, qel_testing::kTestServerName,
                    mode == kEncrypted};
  auto m = *SecurityManager::create(tls);
  auto cfg = config();
  auto listener = TcpListener::bind("127.0.0.1", 0, cfg.configure_tcp_incoming({}));
  slot->incoming = std::move(*m.incoming(std::move(*listener)));
  grpc::ServerBuilder b;
  cfg.configure_server(b);
  slot->incoming->attach(b);
  b.RegisterCallbackGenericService(slot->service.generic());
  slot->server = b.BuildAndStart();
  if (auto started = slot->incoming->start(); !started) {
    std::fprintf(stderr, "accept loop: %s\n", started.error().display().c_str());
    std::abort();
  }
  const std::string scheme = mode == kPlain ? "http://" : "https://";
  auto uri = m.endpoint_uri(scheme + "127.0.0.1:" + std::to_string(slot->incoming->port()));
  slot->client = *m.connect(cfg.configure_client(ChannelEndpoint(uri)));
  slot->channel = *slot->client->get(qel::clock::system_clock()->steady_now() + 5s);
  return *slot;
}

// The whole process's CPU time and context switches (client and server
// threads alike) per call of the timed loop, as counters of the benchmark:
// the anchor's own cost beside its time.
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

const char* mode_name(Mode m) {
  switch (m) {
    case kPlain:
      return "no_tls";
    case kAuthOnly:
      return "auth_only";
    case kEncrypted:
      return "encrypted";
    case kStockGrpc:
      return "stock_grpc";
    case kStockTls:
      return "stock_grpc_tls";
    case kStockGrpcApart:
      return "stock_grpc_apart";
    case kStockTlsApart:
      return "stock_grpc_tls_apart";
  }
  return "?";
}

void BM_Unary(benchmark::State& state) {
  const Mode mode = static_cast<Mode>(state.range(0));
  state.SetLabel(mode_name(mode));
  auto& p = pair(mode);
  if (!p.channel) {
    state.SkipWithError("the anchor's server did not start (run a separate-process anchor alone)");
    return;
  }
  const std::string body(64, 'q');
  ProcessCost cost(state);
  for (auto _ : state) {
    auto r = qel_testing::unary_call(p.channel, "/qel.test.Echo/Unary", body, 5000ms);
    if (!r.status.ok()) state.SkipWithError(r.status.error_message().c_str());
  }
  cost.finish();
  state.SetItemsProcessed(state.iterations());
}

void BM_Stream(benchmark::State& state) {
  const Mode mode = static_cast<Mode>(state.range(0));
  state.SetLabel(mode_name(mode));
  auto& p = pair(mode);
  constexpr std::size_t kCount = 64;
  constexpr std::size_t kSize = 256 * 1024;
  for (auto _ : state) {
    auto r = qel_testing::stream_call(p.channel, kCount, kSize, 30000ms);
    if (!r.status.ok() || r.body != std::to_string(kCount * kSize))
      state.SkipWithError("stream failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCount * kSize));
}

BENCHMARK(BM_Unary)
    ->Arg(kStockGrpc)
    ->Arg(kPlain)
    ->Arg(kAuthOnly)
    ->Arg(kStockTls)
    ->Arg(kEncrypted)
    ->UseRealTime();
// Run alone (--benchmark_filter=BM_UnaryApart/5/ or /6/): the server's
// process is forked before gRPC starts here.
BENCHMARK(BM_Unary)
    ->Name("BM_UnaryApart")
    ->Arg(kStockGrpcApart)
    ->Arg(kStockTlsApart)
    ->UseRealTime();
BENCHMARK(BM_Stream)
    ->Arg(kStockGrpc)
    ->Arg(kPlain)
    ->Arg(kAuthOnly)
    ->Arg(kStockTls)
    ->Arg(kEncrypted)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
