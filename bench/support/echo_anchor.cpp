/*
 * Runs an in-process gRPC echo server for as long as the object lives and times unary calls to it.
 * The constructor learns the port that rate later dials, rate hands timed_rate one op per thread,
 * and the destructor stops the server.
 */
#include "bench/support/echo_anchor.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/support/rate.h"
#include "lib/testing/echo_service.h"

namespace qel::bench {

struct EchoAnchor::Impl {
  qel_testing::EchoService echo;
  // Declared after echo so that it is destroyed first: the server uses the service registered with
  // it.
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

EchoAnchor::EchoAnchor() : impl_(std::make_unique<Impl>()) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &impl_->port);
  builder.RegisterCallbackGenericService(impl_->echo.generic());
  impl_->server = builder.BuildAndStart();
}

EchoAnchor::~EchoAnchor() {
  if (impl_->server)
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

double EchoAnchor::rate(int threads, double seconds, Channels channels) const {
  using namespace std::chrono_literals;
  const std::string target = "127.0.0.1:" + std::to_string(impl_->port);
  auto open = [&target] { return grpc::CreateChannel(target, grpc::InsecureChannelCredentials()); };
  std::shared_ptr<grpc::Channel> shared;
  if (channels == Channels::Shared) shared = open();
  return timed_rate(threads, seconds, [&](int) -> Op {
    // Runs once per thread before timing starts, so a PerThread channel is created once and not
    // for each call.
    auto ch = shared ? shared : open();
    return [ch](std::uint64_t) {
      return qel_testing::unary_call(ch, "/qel.test.Echo/Unary", "x", 5000ms).status.ok();
    };
  });
}

}  // namespace qel::bench
