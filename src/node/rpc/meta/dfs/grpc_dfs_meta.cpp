#include "src/node/rpc/meta/dfs/grpc_dfs_meta.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include <condition_variable>
#include <mutex>

#include "lib/error/grpc/error_status.h"
#include "lib/protocol/meta/codec.h"
#include "lib/tracing/grpc_context.h"
#include "lib/transport/grpc_config.h"
#include "lib/transport/security_manager.h"
#include "qel/meta/v1/dfs.pb.h"
#include "src/node/bridge/bridge.h"
#include "src/node/call_deadline/call_deadline.h"

namespace qel::node::rpc::meta::dfs {

namespace {

using qel_error::Error;
using qel_error::Result;
using qel_error::code::CLIENT_ARGUMENT_INVALID;
using qel_error::code::CLIENT_DEADLINE_EXCEEDED;
using qel_error::code::CLIENT_PROTOCOL_VIOLATION;
namespace security = qel_transport::grpc::security;
namespace grpc_config = qel_transport::grpc::config;

Error timed_out() { return Error::coded(CLIENT_DEADLINE_EXCEEDED, "DFS Meta request timed out"); }

Error missing(std::string_view field) {
  return Error::coded(CLIENT_PROTOCOL_VIOLATION, "Meta reply missing " + std::string(field));
}

// A status of the channel's own timer and a status of the server both come
// back here; no grpc-timeout is sent, so DEADLINE_EXCEEDED without the
// server's error detail can only be the channel's.
Error status_error(const ::grpc::Status& status) {
  if (status.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED &&
      status.error_details().empty())
    return timed_out();
  return qel_transport::grpc::error_status::status_to_error(status);
}

// The outcome of one call, shared with gRPC's completion, which may run
// after an expired caller has gone.
struct CallState {
  ::grpc::ClientContext context;
  ::grpc::ByteBuffer request;
  ::grpc::ByteBuffer reply;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<::grpc::Status> status;
};

}  // namespace

struct GrpcDfsMeta::Impl {
  const qel::clock::Clock* clock = nullptr;
  std::chrono::nanoseconds request_timeout{};
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<::grpc::GenericStub> stub;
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
  impl->stub = std::make_unique<::grpc::GenericStub>(impl->channel);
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

  auto encoded = qel_protocol::meta::codec::encode(request);
  if (!encoded) return qel_error::fail(qel_error::code::CLIENT_REMOTE_STATUS, encoded.error());
  auto state = std::make_shared<CallState>();
  ::grpc::Slice slice(encoded->data(), encoded->size());
  state->request = ::grpc::ByteBuffer(&slice, 1);
  qel_tracing::grpc::inject_current_context(state->context);
  // gRPC's own threads carry the call; this thread only waits.
  impl_->stub->UnaryCall(&state->context, std::string(method), ::grpc::StubOptions(),
                         &state->request, &state->reply, [state](::grpc::Status s) {
                           std::lock_guard lock(state->mu);
                           state->status = std::move(s);
                           state->cv.notify_all();
                         });
  std::unique_lock lock(state->mu);
  if (!state->cv.wait_for(lock, limit, [&] { return state->status.has_value(); })) {
    lock.unlock();
    // Abandoned: the completion still owns the state.
    state->context.TryCancel();
    return std::unexpected(timed_out());
  }
  if (!state->status->ok()) return std::unexpected(status_error(*state->status));
  std::string payload;
  std::vector<::grpc::Slice> slices;
  if (auto dumped = state->reply.Dump(&slices); !dumped.ok())
    return std::unexpected(status_error(dumped));
  for (const auto& s : slices) payload.append(reinterpret_cast<const char*>(s.begin()), s.size());
  if (auto decoded = qel_protocol::meta::codec::decode(payload, reply); !decoded)
    return std::unexpected(
        status_error(::grpc::Status(::grpc::StatusCode::INTERNAL, decoded.error())));
  return {};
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
