#pragma once
// Decoding a request and encoding a reply of the peer-service methods whose
// messages need no shared slices, with the protocol library's strict codec.
// The protobuf types are only declared here.

#include <expected>
#include <functional>
#include <optional>

#include "src/node/rpc/data/call.h"

namespace google::protobuf {
class Message;
}

namespace qel::node::rpc::data {

// Decodes `request` into `out`; INTERNAL "failed to decode Protobuf
// message: ..." (the codec's text) when its bytes are not a valid encoding.
[[nodiscard]] std::optional<RpcStatus> decode_request(const Message& request,
                                                      google::protobuf::Message& out);
// A Method::check_further that decodes each further message as a `M`.
template <class M>
std::function<std::optional<RpcStatus>(const Message&)> further_as() {
  return [](const Message& m) -> std::optional<RpcStatus> {
    M decoded;
    return decode_request(m, decoded);
  };
}

// The encoding of `reply` as one slice, or INTERNAL with the codec's text.
[[nodiscard]] std::expected<Message, RpcStatus> encode_reply(
    const google::protobuf::Message& reply);

}  // namespace qel::node::rpc::data
