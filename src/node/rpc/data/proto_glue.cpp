#include "src/node/rpc/data/proto_glue.h"

#include <google/protobuf/message_lite.h>

#include <limits>

namespace qel::node::rpc::data {

std::optional<RpcStatus> decode_request(const Message& request,
                                        google::protobuf::MessageLite& out) {
  const Slice whole = request.contiguous();
  if (whole.bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !out.ParseFromArray(whole.bytes.data(), static_cast<int>(whole.bytes.size()))) {
    return RpcStatus{13, "failed to decode Protobuf message: invalid " + out.GetTypeName(), {}, {}};
  }
  return std::nullopt;
}

Message encode_reply(const google::protobuf::MessageLite& reply) {
  return Message{{Slice::of(reply.SerializeAsString())}};
}

}  // namespace qel::node::rpc::data
