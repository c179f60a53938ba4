#pragma once
// The PutReplicaStream frames and reply as bytes: the header frame of a
// replica write (decoded into its record, or built for the next member of a
// chain), the data frames whose bytes stay slices of the received buffer,
// and the reply's durable acknowledgements.

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lib/error/error.h"
#include "src/dfs/copy.h"
#include "src/node/chunk/staged.h"
#include "src/node/replication/plan.h"
#include "src/node/rpc/data/call.h"
#include "src/node/rpc/data/dfs_replica_authz.h"

namespace google::protobuf {
class MessageLite;
}

namespace qel::node::rpc::data::dfs_replica_wire {

using dfs_replica_authz::ReplicaHeader;

// One decoded DfsPutReplicaFrame.
struct HeaderFrame {
  ReplicaHeader header;
};
struct DataFrame {
  std::vector<Slice> parts;  // views of the received message, in order
  std::size_t size = 0;
};
struct EmptyFrame {};  // no body
using Frame = std::variant<EmptyFrame, HeaderFrame, DataFrame>;

// Decodes one frame (the strict codec; data stays in the received slices);
// a message that is no valid encoding is INTERNAL "failed to decode
// Protobuf message: ...".
[[nodiscard]] std::expected<Frame, RpcStatus> decode_frame(const Message& message);

// The header a sender streams to the operation's receiver for `chunk`.
ReplicaHeader header_for(const qel::node::replication::ReplicaPeerOp& op,
                         const qel::node::chunk::staged::StagedChunk& chunk);
// A header frame, encoded.
std::string encode_header_frame(const ReplicaHeader& header);
// A data frame of `bytes`: its short prefix and the bytes as they are.
Message data_frame(Slice bytes);

// The reply with `acks` in order, encoded.
std::string encode_reply(const std::vector<qel::dfs::ReplicaAck>& acks);
// The acknowledgements of a reply, checked like the metadata server's.
[[nodiscard]] qel_error::Result<std::vector<qel::dfs::ReplicaAck>> decode_reply(
    std::span<const std::uint8_t> bytes);

// A unary request decoded into `out`; INTERNAL "failed to decode Protobuf
// message: ..." when it is no valid encoding.
[[nodiscard]] std::expected<void, RpcStatus> decode_request(const Message& request,
                                                            google::protobuf::MessageLite& out);
// A message holding `bytes`.
Message encoded(std::string bytes);
// A DfsPutReplicaHeader message (not a frame) decoded into its record.
[[nodiscard]] std::expected<ReplicaHeader, RpcStatus> decode_header(
    std::span<const std::uint8_t> bytes);

}  // namespace qel::node::rpc::data::dfs_replica_wire
