#include "src/node/rpc/meta/dfs/grpc_dfs_meta.h"

#include <grpcpp/grpcpp.h>

#include "lib/transport/grpc_config.h"
#include "lib/transport/security_manager.h"
#include "qel/meta/v1/dfs.pb.h"
#include "src/node/bridge/bridge.h"
#include "src/node/call_deadline/call_deadline.h"
#include "src/node/rpc/meta/call/unary.h"

namespace qel::node::rpc::meta::dfs {

namespace {

using qel_error::Error;
using qel_error::Result;
using qel_error::code::CLIENT_ARGUMENT_INVALID;
using qel_error::code::CLIENT_PROTOCOL_VIOLATION;
namespace security = qel_transport::grpc::security;
namespace grpc_config = qel_transport::grpc::config;

Error missing(std::string_view field) {
  return Error::coded(CLIENT_PROTOCOL_VIOLATION, "Meta reply missing " + std::string(field));
}

}  // namespace

struct GrpcDfsMeta::Impl {
  const qel::clock::Clock* clock = nullptr;
  std::chrono::nanoseconds request_timeout{};
  std::shared_ptr<::grpc::Channel> channel;
};

GrpcDfsMeta::GrpcDfsMeta(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GrpcDfsMeta::~GrpcDfsMeta() = default;

Result<std::shared_ptr<GrpcDfsMeta>> GrpcDfsMeta::connect(const Options& options,
                                                          const qel::clock::Clock& clock) {
  auto manager = security::SecurityManager::create(options.tls);
  if (!manager)
    return std::unexpected(Error::coded(CLIENT_ARGUMENT_INVALID, manager.error().display()));
  grpc_config::GrpcConfig c;
  c.connect_timeout = options.request_timeout;
  c.request_timeout = options.request_timeout;
  c.tcp_keepalive = std::chrono::seconds(30);
  c.keepalive_ping_interval = std::chrono::seconds(10);
  c.keepalive_ping_timeout = std::chrono::seconds(3);
  c.concurrency_limit_per_connection = 1024;
  c.initial_connection_window_size = 2097152;
  c.initial_stream_window_size = 2097152;
  c.max_concurrent_streams = 1024;
  c.keepalive_ping_while_idle = true;
  grpc_config::ChannelEndpoint endpoint(manager->endpoint_uri(options.endpoint));
  endpoint = c.configure_client(std::move(endpoint));
  auto channel = manager->connect(endpoint);
  if (!channel)
    return std::unexpected(Error::coded(CLIENT_ARGUMENT_INVALID, channel.error().display()));
  auto grpc_channel = (*channel)->get(clock.steady_now() + options.request_timeout);
  if (!grpc_channel)
    return std::unexpected(Error::coded(qel_error::code::CLIENT_CONNECTION_UNAVAILABLE,
                                        grpc_channel.error().display()));
  auto impl = std::make_unique<Impl>();
  impl->clock = &clock;
  impl->request_timeout = options.request_timeout;
  impl->channel = *grpc_channel;
  return std::shared_ptr<GrpcDfsMeta>(new GrpcDfsMeta(std::move(impl)));
}

qel_error::Status GrpcDfsMeta::run(std::string_view method,
                                   const google::protobuf::Message& request,
                                   google::protobuf::Message* reply, std::source_location where) {
  // Refused before anything is sent.
  if (auto entry = qel::node::bridge::check_sync_entry(where); !entry)
    return std::unexpected(entry.error());
  // The limit: the request timeout, shortened to the thread's deadline.
  const auto limit = qel::node::call_deadline::cap(*impl_->clock, impl_->request_timeout);

  return call::unary(impl_->channel, method, request, reply,
                     {limit, true, "DFS Meta request timed out"});
}

Result<v1::DfsLookupReply> GrpcDfsMeta::lookup(const v1::DfsLookupRequest& request) {
  v1::DfsLookupReply reply;
  if (auto r = run("/qel.meta.v1.DfsMeta/Lookup", request, &reply); !r)
    return std::unexpected(r.error());
  if (reply.found() && !reply.has_inode()) return std::unexpected(missing("DfsLookup.inode"));
  return reply;
}

Result<v1::DfsMkdirReply> GrpcDfsMeta::mkdir(const v1::DfsMkdirRequest& request) {
  v1::DfsMkdirReply reply;
  if (auto r = run("/qel.meta.v1.DfsMeta/Mkdir", request, &reply); !r)
    return std::unexpected(r.error());
  if (!reply.has_inode()) return std::unexpected(missing("DfsMkdir.inode"));
  return reply;
}

Result<v1::GetDfsInodeReply> GrpcDfsMeta::get_inode(const v1::GetDfsInodeRequest& request) {
  v1::GetDfsInodeReply reply;
  if (auto r = run("/qel.meta.v1.DfsMeta/GetInode", request, &reply); !r)
    return std::unexpected(r.error());
  return reply;
}

Result<v1::DfsReadDirReply> GrpcDfsMeta::read_dir_page(const v1::DfsReadDirRequest& request) {
  v1::DfsReadDirReply reply;
  if (auto r = run("/qel.meta.v1.DfsMeta/ReadDir", request, &reply); !r)
    return std::unexpected(r.error());
  return reply;
}

Result<v1::DfsUnlinkReply> GrpcDfsMeta::unlink(const v1::DfsUnlinkRequest& request) {
  v1::DfsUnlinkReply reply;
  if (auto r = run("/qel.meta.v1.DfsMeta/Unlink", request, &reply); !r)
    return std::unexpected(r.error());
  return reply;
}

Result<v1::DfsRmdirReply> GrpcDfsMeta::rmdir(const v1::DfsRmdirRequest& request) {
  v1::DfsRmdirReply reply;
  if (auto r = run("/qel.meta.v1.DfsMeta/Rmdir", request, &reply); !r)
    return std::unexpected(r.error());
  return reply;
}

Result<v1::DfsRenameReply> GrpcDfsMeta::rename(const v1::DfsRenameRequest& request) {
  v1::DfsRenameReply reply;
  if (auto r = run("/qel.meta.v1.DfsMeta/Rename", request, &reply); !r)
    return std::unexpected(r.error());
  return reply;
}

}  // namespace qel::node::rpc::meta::dfs
