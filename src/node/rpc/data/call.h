#pragma once
// What a handler of the node's peer services sees of one gRPC call, free of
// gRPC types: the request metadata and connection information, the request
// and reply messages as shared slices (bulk chunk bytes travel without a
// copy), and the three call shapes the peer services use (unary, server
// streaming, client streaming). The router and its reactors turn these into
// gRPC callback calls.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/protocol/codec/slice.h"
#include "lib/protocol/meta/envelope.h"

namespace qel::node::rpc::data {

using qel_protocol::meta::Extensions;
using qel_protocol::meta::Metadata;
using qel_protocol::meta::RpcStatus;

// Bytes that keep the storage they point into alive (a received gRPC
// buffer, a verified chunk read, an encoded frame header), and one gRPC
// message as its slices in order: the protocol library's types, so that
// frames decoded or encoded there pass through without a copy.
using Slice = qel_protocol::Slice;
using Message = qel_protocol::WireMessage;

// One received call.
struct CallInfo {
  Metadata metadata;                             // request headers in arrival order
  std::shared_ptr<const Extensions> extensions;  // connection information; never null
  // The last value of header `name` (lower case), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Completes a unary or client-streaming call exactly once, from any thread;
// safe (and a no-op) after the caller has gone.
using ReplyDone = std::move_only_function<void(std::expected<Message, RpcStatus>)>;

// Runs on a gRPC thread and must not block: blocking work goes to the
// runtime's blocking pool, which completes `done`.
using UnaryHandler = std::function<void(CallInfo, Message request, ReplyDone done)>;

// The reply stream of a server-streaming call, fed by one producer.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Queues one reply message; waits while `capacity` messages are queued
  // and not yet handed to the transport. False once the call has ended
  // (cancelled by the caller, failed, or finished): the producer stops.
  // Blocks, so only blocking-pool threads call it.
  [[nodiscard]] virtual bool push(Message message) = 0;
  // Ends the stream after the queued messages: OK when `status` is none.
  // Calls after the first are ignored.
  virtual void finish(std::optional<RpcStatus> status) = 0;
};
using ServerStreamHandler =
    std::function<void(CallInfo, Message request, std::shared_ptr<StreamSink> sink)>;

// The request stream of a client-streaming call, read by one consumer.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // The next request message; none at the end of the caller's stream; a
  // status when the call broke (cancelled, deadline, transport failure).
  // Blocks, so only blocking-pool threads call it.
  [[nodiscard]] virtual std::expected<std::optional<Message>, RpcStatus> next() = 0;
};
using ClientStreamHandler =
    std::function<void(CallInfo, std::shared_ptr<StreamSource> requests, ReplyDone done)>;

// One served method: its exact path ("/<package>.<Service>/<Method>").
struct Method {
  std::string path;
  std::variant<UnaryHandler, ServerStreamHandler, ClientStreamHandler> handler;
  std::size_t stream_capacity = 4;  // queued reply messages of a server stream
  // Checks each further request message of a unary or server-streaming
  // call, which is then dropped; a status fails the call before its
  // handler runs. Unset: further messages are dropped unread.
  std::function<std::optional<RpcStatus>(const Message&)> check_further = {};
};

}  // namespace qel::node::rpc::data
