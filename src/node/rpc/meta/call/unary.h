#pragma once
// One unary call of a qel.meta.v1 method for a synchronous caller: the
// request is encoded and the reply decoded by the strict codec, the call is
// bounded by `limit` on the client's own timer (no grpc-timeout header is
// sent) and cancelled when the limit passes first.

#include <chrono>
#include <memory>
#include <string_view>

#include "lib/error/error.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace grpc {
class Channel;
}  // namespace grpc

namespace qel::node::rpc::meta::call {

struct UnaryOptions {
  std::chrono::nanoseconds limit{};
  // The caller's trace context travels in the request metadata.
  bool trace_context = true;
  // The message of the CLIENT_DEADLINE_EXCEEDED error of an expired limit.
  std::string_view timeout_message;
};

// A failure status maps through status_to_error, except DEADLINE_EXCEEDED
// without the server's error detail, which is the expired-limit error.
qel_error::Status unary(const std::shared_ptr<::grpc::Channel>& channel, std::string_view method,
                        const google::protobuf::Message& request, google::protobuf::Message* reply,
                        const UnaryOptions& options);

}  // namespace qel::node::rpc::meta::call
