/*
 * Wraps the protocol codec so that a failed decode or encode becomes a gRPC INTERNAL status (13)
 * with the codec's text as its message and no error detail.
 */
#include "src/node/rpc/data/proto_glue.h"

#include <google/protobuf/message.h>

#include "lib/protocol/codec/codec.h"

namespace qel::node::rpc::data {

std::optional<RpcStatus> decode_request(const Message& request, google::protobuf::Message& out) {
  // Success is the empty optional, so a returned value means failure, the reverse of encode_reply.
  if (auto decoded = qel_protocol::codec::decode(request, &out); !decoded) {
    return RpcStatus{13, std::move(decoded).error(), {}, {}};
  }
  return std::nullopt;
}

std::expected<Message, RpcStatus> encode_reply(const google::protobuf::Message& reply) {
  auto encoded = qel_protocol::codec::encode(reply);
  if (!encoded) return std::unexpected(RpcStatus{13, std::move(encoded).error(), {}, {}});
  return Message{{Slice::of(std::move(*encoded))}};
}

}  // namespace qel::node::rpc::data
