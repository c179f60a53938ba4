#pragma once
// Strict protobuf codec shared by the qel.* packages. The protobuf parser
// accepts a field sent with the wrong wire type and gives no reason for a
// failure, so every payload is first walked against the message's
// descriptor: each key, wire type, length, nested message and UTF-8 string
// is checked, and the failure names the messages and fields it passed
// through. Field numbers a message does not declare are skipped and not
// kept, so a decoded message re-encodes without them.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "lib/protocol/codec/slice.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace qel_protocol::codec {

// How a walk reports and bounds what it reads. The defaults are the rules of
// the node's packages: the failure path innermost level first, a nested
// message whose fields run past its length reported as such, and a nesting
// budget of 100 below the top-level message for nested messages and skipped
// groups alike.
struct Rules {
  bool innermost_first = true;
  bool name_delimited_overrun = true;
  int message_depth = 100;  // nested message levels allowed below the top
  int group_depth = 100;    // group levels allowed below the top when skipping
};

// Decodes one complete payload into `out` (cleared first). The error text
// begins "failed to decode Protobuf message: ", continues with
// "Message.field: " for each level of the failure's path and ends with the
// reason.
std::expected<void, std::string> decode(std::string_view payload, google::protobuf::Message* out,
                                        const Rules& rules = {});
// The same over a message held in several slices.
std::expected<void, std::string> decode(const WireMessage& payload, google::protobuf::Message* out,
                                        const Rules& rules = {});

// Checks a payload against the message type of `prototype` without building
// a value.
std::expected<void, std::string> validate(std::string_view payload,
                                          const google::protobuf::Message& prototype,
                                          const Rules& rules = {});
std::expected<void, std::string> validate(const WireMessage& payload,
                                          const google::protobuf::Message& prototype,
                                          const Rules& rules = {});

// Encodes `message`: fields in ascending number order, defaults left out,
// present messages written even when empty. Fails only when no buffer of
// the encoded length can be had.
std::expected<std::string, std::string> encode(const google::protobuf::Message& message);

// Appends the encoding of `message` to `out`. When `out` cannot grow by the
// encoded length it fails with "failed to encode Protobuf message;
// insufficient buffer capacity (required: N, remaining: M)" and leaves `out`
// unchanged.
std::expected<void, std::string> encode_append(const google::protobuf::Message& message,
                                               std::string* out);

}  // namespace qel_protocol::codec
