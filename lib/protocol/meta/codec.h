#pragma once
// Strict codec of the qel.meta.v1 messages: the shared strict codec
// (lib/protocol/codec) under the rules the metadata services have always
// answered with: the failure path outermost level first, an overrun inside a
// nested message reported as "buffer underflow", and 99 nested message
// levels below the top.

#include <expected>
#include <string>
#include <string_view>

#include "lib/protocol/codec/codec.h"

namespace qel_protocol::meta::codec {

inline constexpr qel_protocol::codec::Rules kMetaRules{
    .innermost_first = false,
    .name_delimited_overrun = false,
    .message_depth = 99,
    .group_depth = 100,
};

// Decodes one complete payload into `out` (cleared first). The error text
// begins "failed to decode Protobuf message: ", continues with
// "Message.field: " for each level of the nesting path, outermost first, and
// ends with the reason.
inline std::expected<void, std::string> decode(std::string_view payload,
                                               google::protobuf::Message* out) {
  return qel_protocol::codec::decode(payload, out, kMetaRules);
}

// Checks a payload against the message type of `prototype` without keeping
// the value (used for request messages after the first).
inline std::expected<void, std::string> validate(std::string_view payload,
                                                 const google::protobuf::Message& prototype) {
  return qel_protocol::codec::validate(payload, prototype, kMetaRules);
}

// Encodes `message`; encoding a qel.meta.v1 message does not fail short of
// running out of memory, reported as the error text.
inline std::expected<std::string, std::string> encode(const google::protobuf::Message& message) {
  return qel_protocol::codec::encode(message);
}

}  // namespace qel_protocol::meta::codec
