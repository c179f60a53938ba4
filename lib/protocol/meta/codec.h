#pragma once
// Strict codec of the qel.meta.v1 messages. The protobuf parser accepts a
// field sent with the wrong wire type and gives no reason for a failure, so
// every payload is first walked against the message's descriptor: each key,
// wire type, length, nested message and UTF-8 string is checked, and the
// failure names the nesting path of messages and fields where it stopped.

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/error/error.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace qel_protocol::meta::codec {

// Decodes one complete payload into `out` (cleared first). The error text
// begins "failed to decode Protobuf message: ", continues with
// "Message.field: " for each level of the nesting path, outermost first, and
// ends with the reason.
std::expected<void, std::string> decode(std::string_view payload, google::protobuf::Message* out);

// Checks a payload against the message type of `prototype` without keeping
// the value (used for request messages after the first).
std::expected<void, std::string> validate(std::string_view payload,
                                          const google::protobuf::Message& prototype);

// Encodes `message`; encoding a qel.meta.v1 message does not fail short of
// running out of memory, reported as the error text.
std::expected<std::string, std::string> encode(const google::protobuf::Message& message);

}  // namespace qel_protocol::meta::codec
