#pragma once
// The bulk frames of the DfsChunks streams, encoded and decoded without
// copying their payload: the `data` member of a ReadRanges or
// PutReplicaStream frame and the Bao outboard of a ReadRanges header travel
// as shared slices, out of the received buffer on decode and into the
// transport's buffer on encode (a small encoded prefix, then the payload's
// own slices). The bytes are exactly those of the generated
// DfsReadRangesFrame and DfsPutReplicaFrame classes; decoding applies the
// strict codec's rules and failure texts.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "lib/protocol/codec/slice.h"

namespace qel_protocol::node_data {

// DfsReadRangesHeader: opens one operation of a ReadRanges stream.
struct ReadRangesHeader {
  std::string read_id;
  std::string attempt_id;
  std::uint32_t operation_index = 0;
  std::string chunk_id;
  std::uint64_t chunk_offset = 0;
  std::uint64_t length = 0;
  std::string source_copy_id;
  WireMessage blake3_outboard;  // shared, not copied
  std::string crc32c_table;     // compact JSON of the CRC32C segment table
};

// DfsReadRangesCompletion: closes the open operation.
struct ReadRangesCompletion {
  std::string read_id;
  std::string attempt_id;
  std::uint32_t operation_index = 0;
  std::string source_copy_id;
  std::uint64_t transferred_bytes = 0;
  std::string range_checksum;
  std::int32_t range_checksum_algorithm = 0;
  std::string crc32c_table;
};

// The `data` member of either stream's frames: the next bytes, shared.
struct FrameData {
  WireMessage bytes;
};

// A decoded DfsReadRangesFrame: no member, a header, data or a completion.
struct ReadRangesFrame {
  std::variant<std::monostate, ReadRangesHeader, FrameData, ReadRangesCompletion> body;
};

// The `header` member of a DfsPutReplicaFrame, still encoded: the bytes of
// a DfsPutReplicaHeader (already checked by the strict walk), which the
// receiver decodes with the generated class through the strict codec.
struct PutReplicaHeaderBytes {
  WireMessage encoded;
};

// A decoded DfsPutReplicaFrame: no member, the header or data.
struct PutReplicaFrame {
  std::variant<std::monostate, PutReplicaHeaderBytes, FrameData> body;
};

// An OwnerReadReply, whose data (up to 1 MiB a call) is shared with the
// received buffer instead of copied.
struct OwnerReadReplyView {
  WireMessage data;
  std::uint32_t read = 0;
  bool eof = false;
  std::string data_checksum;
};

// Encoders. Each returns the frame's bytes in order; payload slices are
// shared with the argument, the rest is a freshly encoded prefix/suffix.
WireMessage encode_read_ranges_header(const ReadRangesHeader& header);
WireMessage encode_read_ranges_data(const WireMessage& data);
WireMessage encode_read_ranges_completion(const ReadRangesCompletion& completion);
// `encoded_header` is the encoding of a DfsPutReplicaHeader.
WireMessage encode_put_replica_header(std::string_view encoded_header);
WireMessage encode_put_replica_data(const WireMessage& data);

// Decoders of one received message. Oneof rules hold: a member met again
// merges (header, completion) or replaces (data); a member of another kind
// replaces the one held. The failure text is the strict codec's
// ("failed to decode Protobuf message: " and the path innermost first).
std::expected<ReadRangesFrame, std::string> decode_read_ranges_frame(const WireMessage& message);
std::expected<PutReplicaFrame, std::string> decode_put_replica_frame(const WireMessage& message);
std::expected<OwnerReadReplyView, std::string> decode_owner_read_reply(const WireMessage& message);

}  // namespace qel_protocol::node_data
