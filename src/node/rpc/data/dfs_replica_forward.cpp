/*
 * Sends a chunk this node holds to the next member of its replica chain and returns the
 * acknowledgements that member replies with. put_peer_replica matches the operation against the
 * chunk, takes a channel from the per-endpoint cache, streams a header frame and then the data
 * frames, and decodes the single reply. Dialling and streaming draw on one time budget. Data
 * frames point into the chunk's memory, so shared ownership travels with each slice handed to
 * gRPC.
 */
#include "src/node/rpc/data/dfs_replica_forward.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>

#include <algorithm>

#include "lib/error/grpc/error_status.h"
#include "src/node/rpc/data/dfs_replica_wire.h"

namespace qel::node::rpc::data::dfs_replica_forward {

namespace security = qel_transport::grpc::security;
namespace wire = dfs_replica_wire;
using qel::node::chunk::staged::StagedChunk;
using qel::node::replication::ReplicaPeerOp;

namespace {

// A body of 150000 bytes goes out as frames of 65536, 65536 and 18928 bytes.
constexpr std::size_t kFrameBytes = 65536;
constexpr const char* kPath = "/qel.node.data.v1.DfsChunks/PutReplicaStream";

// A message as one gRPC buffer whose slices point into `message`'s storage
// (kept alive by the buffer).
grpc::ByteBuffer buffer_of(const Message& message) {
  std::vector<grpc::Slice> slices;
  slices.reserve(message.slices.size());
  for (const auto& s : message.slices) {
    // Each slice gets its own heap-held share of the owner, which gRPC deletes through the
    // callback when it drops the last reference to the slice. That can happen after Write has
    // returned.
    auto* keep = new std::shared_ptr<const void>(s.owner);
    slices.emplace_back(
        const_cast<std::uint8_t*>(s.bytes.data()), s.bytes.size(),
        [](void* p) { delete static_cast<std::shared_ptr<const void>*>(p); }, keep);
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

grpc::ByteBuffer buffer_of(const std::string& bytes) {
  // This slice copies the string, so the argument may be a temporary.
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

qel_error::Error transport_error(const security::GrpcError& e) {
  return qel_error::Error::coded(qel_error::code::NODE_TRANSFER_UNAVAILABLE, e.text());
}

}  // namespace

GrpcForwardPlane::GrpcForwardPlane(security::SecurityManager security,
                                   std::chrono::nanoseconds transfer_timeout,
                                   std::shared_ptr<const qel::clock::Clock> clock)
    : security_(std::move(security)),
      transfer_timeout_(transfer_timeout),
      clock_(std::move(clock)) {}

qel_error::Status GrpcForwardPlane::prepare_peer(const ReplicaPeerOp& op) {
  return op.validate_shape();
}

qel_error::Result<std::shared_ptr<security::Channel>> GrpcForwardPlane::channel_for(
    const std::string& endpoint) {
  // The lock covers both lookup and creation, so concurrent calls for one endpoint end up sharing
  // one channel. A failed connect is not stored, and the next call tries again.
  std::lock_guard lock(mu_);
  if (auto it = channels_.find(endpoint); it != channels_.end()) return it->second;
  security::ChannelEndpoint ep(security_.endpoint_uri(endpoint));
  ep.max_receive_message_size = 4194304;
  auto channel = security_.connect_lazy(ep);
  if (!channel) return std::unexpected(transport_error(channel.error()));
  channels_.emplace(endpoint, *channel);
  return *channel;
}

qel_error::Result<std::vector<qel::dfs::ReplicaAck>> GrpcForwardPlane::put_peer_replica(
    const ReplicaPeerOp& op, const StagedChunk& chunk) {
  QEL_CHECK(op.validate_shape());
  const auto body = chunk.body.bytes();
  if (chunk.object.id.str() != op.chunk_id || body.size() != chunk.object.length) {
    return qel_error::fail(qel_error::code::NODE_STORAGE_INVALID,
                           "replica Chunk identity or length is invalid");
  }
  // Taken before the channel is obtained, so time spent dialling counts against the transfer.
  const auto deadline = clock_->steady_now() + transfer_timeout_;
  auto channel = QEL_TRY(channel_for(op.receiver.data_endpoint));
  auto grpc_channel = channel->get(deadline);
  if (!grpc_channel) return std::unexpected(transport_error(grpc_channel.error()));

  grpc::ClientContext context;
  // gRPC is given a wall-clock deadline here, so the remaining steady time is added to the wall
  // time. With a 30 s timeout and 4 s spent dialling, 26 s are left; a budget already used up
  // becomes zero, not negative.
  context.set_deadline(
      clock_->wall_now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::max(deadline - clock_->steady_now(), std::chrono::steady_clock::duration::zero())));
  grpc::ByteBuffer reply;
  // A raw client-streaming call: the frames go out as buffers over the
  // chunk's own bytes, without a copy into protobuf messages.
  const grpc::internal::RpcMethod method(kPath, grpc::internal::RpcMethod::CLIENT_STREAMING);
  // The writer keeps pointers to context and reply, which are therefore declared before it and
  // destroyed after it.
  std::unique_ptr<grpc::ClientWriter<grpc::ByteBuffer>> writer(
      grpc::internal::ClientWriterFactory<grpc::ByteBuffer>::Create(grpc_channel->get(), method,
                                                                    &context, &reply));
  // A false result means the stream is broken. The remaining writes are then skipped, and Finish
  // supplies the status that explains why.
  bool open = writer->Write(buffer_of(wire::encode_header_frame(wire::header_for(op, chunk))));
  // The frames keep the body alive for as long as gRPC holds them.
  const auto owner = std::make_shared<const qel::node::chunk::staged::SharedChunkBytes>(chunk.body);
  for (std::size_t at = 0; open && at < body.size(); at += kFrameBytes) {
    const std::size_t n = std::min(kFrameBytes, body.size() - at);
    open = writer->Write(buffer_of(wire::data_frame(Slice{owner, body.subspan(at, n)})));
  }
  if (open) writer->WritesDone();
  // The reply may be read only after Finish has returned OK.
  const grpc::Status status = writer->Finish();
  if (!status.ok())
    return std::unexpected(qel_transport::grpc::error_status::status_to_error(status));
  // The reply may arrive in several slices, while the decoder takes one contiguous span; joined
  // owns those bytes during decoding.
  grpc::Slice joined;
  if (!reply.DumpToSingleSlice(&joined).ok()) {
    return qel_error::fail(qel_error::code::CLIENT_PROTOCOL_VIOLATION,
                           "DFS replica reply does not decode");
  }
  return wire::decode_reply(std::span<const std::uint8_t>(joined.begin(), joined.size()));
}

}  // namespace qel::node::rpc::data::dfs_replica_forward
