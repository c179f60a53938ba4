#include "src/node/rpc/meta/roots/grpc_root_meta.h"

#include <grpcpp/grpcpp.h>

#include "lib/transport/grpc_config.h"
#include "lib/transport/security_manager.h"
#include "qel/meta/v1/owner_roots.pb.h"
#include "src/node/bridge/bridge.h"
#include "src/node/rpc/meta/call/unary.h"

namespace qel::node::rpc::meta::roots {

namespace {

using qel_error::Error;
using qel_error::Result;
namespace security = qel_transport::grpc::security;

constexpr std::string_view kTimedOut = "Meta control request timed out";

}  // namespace

struct GrpcRootMeta::Impl {
  std::chrono::nanoseconds request_timeout{};
  std::shared_ptr<::grpc::Channel> channel;

  template <class Reply>
  Result<Reply> run(std::string_view method, const google::protobuf::Message& request) {
    if (auto entry = qel::node::bridge::check_sync_entry(); !entry)
      return std::unexpected(entry.error());
    Reply reply;
    if (auto r = call::unary(channel, method, request, &reply, {request_timeout, false, kTimedOut});
        !r)
      return std::unexpected(r.error());
    return reply;
  }
};

GrpcRootMeta::GrpcRootMeta(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GrpcRootMeta::~GrpcRootMeta() = default;

Result<std::shared_ptr<GrpcRootMeta>> GrpcRootMeta::connect(const Options& options,
                                                            const qel::clock::Clock& clock) {
  auto manager = security::SecurityManager::create(options.tls);
  if (!manager)
    return std::unexpected(
        Error::coded(qel_error::code::CLIENT_ARGUMENT_INVALID, manager.error().display()));
  qel_transport::grpc::config::ChannelEndpoint endpoint(manager->endpoint_uri(options.endpoint));
  endpoint.connect_timeout = options.request_timeout;
  auto channel = manager->connect(endpoint);
  if (!channel)
    return std::unexpected(
        Error::coded(qel_error::code::CLIENT_ARGUMENT_INVALID, channel.error().display()));
  auto grpc_channel = (*channel)->get(clock.steady_now() + options.request_timeout);
  if (!grpc_channel)
    return std::unexpected(Error::coded(qel_error::code::CLIENT_CONNECTION_UNAVAILABLE,
                                        grpc_channel.error().display()));
  auto impl = std::make_unique<Impl>();
  impl->request_timeout = options.request_timeout;
  impl->channel = *grpc_channel;
  return std::shared_ptr<GrpcRootMeta>(new GrpcRootMeta(std::move(impl)));
}

Result<v1::LookupRootReply> GrpcRootMeta::lookup_root(const v1::LookupRootRequest& request) {
  return impl_->run<v1::LookupRootReply>("/qel.meta.v1.OwnerRoots/LookupRoot", request);
}

Result<v1::AcquireRootReply> GrpcRootMeta::acquire_root(const v1::AcquireRootRequest& request) {
  auto reply = impl_->run<v1::AcquireRootReply>("/qel.meta.v1.OwnerRoots/AcquireRoot", request);
  if (reply && !reply->has_access()) {
    return qel_error::fail(qel_error::code::CLIENT_PROTOCOL_VIOLATION,
                           "Meta reply missing AcquireRoot.access");
  }
  return reply;
}

Result<v1::AbortRootReply> GrpcRootMeta::abort_root(const v1::AbortRootRequest& request) {
  return impl_->run<v1::AbortRootReply>("/qel.meta.v1.OwnerRoots/AbortRoot", request);
}

}  // namespace qel::node::rpc::meta::roots
