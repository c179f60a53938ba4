#pragma once
// Decoding a request and encoding a reply with the generated message
// classes, for the peer-service methods whose messages need no shared
// slices. The protobuf types are only declared here.

#include <optional>

#include "src/node/rpc/data/call.h"

namespace google::protobuf {
class MessageLite;
}

namespace qel::node::rpc::data {

// Decodes `request` into `out`; INTERNAL "failed to decode Protobuf
// message: ..." when its bytes are not a valid encoding.
[[nodiscard]] std::optional<RpcStatus> decode_request(const Message& request,
                                                      google::protobuf::MessageLite& out);
// The encoding of `reply` as one slice.
[[nodiscard]] Message encode_reply(const google::protobuf::MessageLite& reply);

}  // namespace qel::node::rpc::data
