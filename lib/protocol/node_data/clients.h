#pragma once
// The generated-style clients of the node's DfsChunks and NodeData services
// for synchronous callers (blocking-pool threads): one encoded request per
// call through the strict codec, replies decoded by it, the ReadRanges
// frames and the PutReplicaStream frames carried as shared slices (frames.h)
// without a copy. Every call is bounded by its deadline on the caller's
// clock (no grpc-timeout header is sent) and cancelled when it passes. A
// call that the channel cannot carry fails with code 2 (UNKNOWN) and
// "Service was not ready: " followed by the channel's error text; a
// server's status reaches the caller unchanged.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include "lib/clock/clock.h"
#include "lib/protocol/codec/slice.h"
#include "lib/protocol/meta/envelope.h"
#include "lib/protocol/node_data/frames.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace qel::node::data::v1 {
class DfsReadRangesRequest;
class DfsPutReplicaReply;
class DfsReviewSuspectChunkRequest;
class DfsReviewSuspectChunkReply;
class DataReadRequest;
class DataReadReply;
class DataWriteRequest;
class DataWriteReply;
}  // namespace qel::node::data::v1

namespace qel_protocol::node_data {

using qel_protocol::meta::Metadata;
using qel_protocol::meta::RpcStatus;

struct CallOptions {
  // The call ends with DEADLINE_EXCEEDED "Deadline Exceeded" when `clock`
  // reaches `deadline` first; every call sets one (the default has passed).
  std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock();
  std::chrono::steady_clock::time_point deadline;
  Metadata metadata;  // request headers, for example "x-qel-read-crc-mode"
};

// The reply stream of one ReadRanges call. Not thread-safe: one consumer.
// Dropping it cancels a call still running.
class ReadRangesStream {
 public:
  virtual ~ReadRangesStream() = default;
  // The next frame; none once the server ended the stream with OK; a status
  // for a decode failure (the call is then cancelled), a transport failure,
  // the server's final status or the deadline. Blocks until one is there.
  [[nodiscard]] virtual std::expected<std::optional<ReadRangesFrame>, RpcStatus> next() = 0;
  // The server's response headers; empty until the first frame or the end.
  virtual const Metadata& response_metadata() const = 0;
};

// The request stream of one PutReplicaStream call. One producer.
class PutReplicaCall {
 public:
  virtual ~PutReplicaCall() = default;
  // Sends one encoded DfsPutReplicaFrame (encode_put_replica_header/_data);
  // its slices are handed to the transport without a copy and kept until
  // sent. Blocks while the previous frame is still being written. False
  // when the call has ended: finish() then tells why.
  [[nodiscard]] virtual bool write(const WireMessage& frame) = 0;
  // Ends the request stream and waits for the reply.
  [[nodiscard]] virtual std::expected<void, RpcStatus> finish(
      qel::node::data::v1::DfsPutReplicaReply* reply) = 0;
};

}  // namespace qel_protocol::node_data

namespace qel_protocol::node_data::dfs_chunks_client {

// The client of qel.node.data.v1.DfsChunks on one peer channel; the calls
// this system makes. Safe to share between threads; each call is its own.
class DfsChunksClient {
 public:
  explicit DfsChunksClient(std::shared_ptr<grpc::Channel> channel);

  // Sends the request on "/qel.node.data.v1.DfsChunks/ReadRanges" and
  // returns the reply stream; a call refused before any frame (a status in
  // the response head, the channel not ready) is returned as its status by
  // the stream's first next().
  [[nodiscard]] std::unique_ptr<ReadRangesStream> read_ranges(
      const qel::node::data::v1::DfsReadRangesRequest& request, CallOptions options) const;

  // Opens "/qel.node.data.v1.DfsChunks/PutReplicaStream".
  [[nodiscard]] std::unique_ptr<PutReplicaCall> put_replica_stream(CallOptions options) const;

  [[nodiscard]] std::expected<void, RpcStatus> review_suspect_chunk(
      const qel::node::data::v1::DfsReviewSuspectChunkRequest& request,
      qel::node::data::v1::DfsReviewSuspectChunkReply* reply, const CallOptions& options) const;

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace qel_protocol::node_data::dfs_chunks_client

namespace qel_protocol::node_data::node_data_client {

// The client of qel.node.data.v1.NodeData on one peer channel.
class NodeDataClient {
 public:
  explicit NodeDataClient(std::shared_ptr<grpc::Channel> channel);

  [[nodiscard]] std::expected<void, RpcStatus> read(
      const qel::node::data::v1::DataReadRequest& request,
      qel::node::data::v1::DataReadReply* reply, const CallOptions& options) const;
  [[nodiscard]] std::expected<void, RpcStatus> write(
      const qel::node::data::v1::DataWriteRequest& request,
      qel::node::data::v1::DataWriteReply* reply, const CallOptions& options) const;

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace qel_protocol::node_data::node_data_client
