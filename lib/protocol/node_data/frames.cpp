/*
 * Writes and reads protobuf wire bytes by hand so that bulk payloads stay in shared slices while
 * the small fields are copied. An encoder adds up the size of a member first, because its length
 * precedes its fields, then writes the fields in ascending number and splices payload slices
 * between a fresh prefix and suffix. A decoder runs codec::validate over the whole message and
 * then walks it again with a Cursor whose readers report no errors, so they depend on that check
 * having passed. The size helpers and the put functions must agree byte for byte, or the length
 * written is wrong.
 */
#include "lib/protocol/node_data/frames.h"

#include <cstddef>
#include <utility>

#include "lib/protocol/codec/codec.h"
#include "lib/protocol/codec/cursor.h"
#include "qel/node/data/v1/dfs_chunks.pb.h"
#include "qel/node/data/v1/owner_files.pb.h"

namespace qel_protocol::node_data {
namespace {

using codec::Cursor;
namespace v1 = qel::node::data::v1;

// Keys of the fields written here: field number << 3 | wire type.
constexpr std::uint8_t key(int number, int wire) {
  // Field 1 with the length-delimited wire type gives 1 << 3 | 2 = 0x0A. The result is one byte,
  // which holds only for field numbers up to 15; the size helpers count one byte per key on the
  // same ground.
  return static_cast<std::uint8_t>((number << 3) | wire);
}
constexpr int kLd = codec::kLengthDelimited;
constexpr int kVi = codec::kVarint;

// Seven value bits fit in a byte, so 127 takes one byte, 128 takes two, and zero still takes one.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Emits the lowest seven bits first and sets the high bit on all bytes but the last: 300 becomes
// AC 02.
void put_varint(std::string* out, std::uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// Sizes and writers of single fields under the proto3 presence rules: a
// default value is not written.
std::size_t bytes_size(std::size_t len) { return len == 0 ? 0 : 1 + varint_size(len) + len; }
// Has to be zero exactly when put_uint writes nothing. For 300 it is one key byte plus two, so 3.
std::size_t uint_size(std::uint64_t v) { return v == 0 ? 0 : 1 + varint_size(v); }
// int32 values are sign-extended to 64 bits on the wire.
std::uint64_t widen(std::int32_t v) {
  // -1 becomes 2^64 - 1 and takes ten bytes as a varint, while non-negative values are unchanged.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

// Writes nothing for an empty value, in step with bytes_size; a member that must show up even when
// empty needs its key written directly.
void put_bytes(std::string* out, int number, std::string_view v) {
  if (v.empty()) return;
  out->push_back(static_cast<char>(key(number, kLd)));
  put_varint(out, v.size());
  out->append(v);
}

void put_uint(std::string* out, int number, std::uint64_t v) {
  if (v == 0) return;
  out->push_back(static_cast<char>(key(number, kVi)));
  put_varint(out, v);
}

// Joins an encoded prefix, the payload's slices and an optional suffix without touching payload
// bytes. The two extra reserved places are for the prefix and suffix.
WireMessage with_prefix(std::string prefix, const WireMessage& payload, std::string suffix = {}) {
  WireMessage m;
  m.slices.reserve(payload.slices.size() + 2);
  m.slices.push_back(Slice::of(std::move(prefix)));
  for (const Slice& s : payload.slices) {
    // Empty slices contribute no bytes, so leaving them out does not change the message.
    if (s.size() > 0) m.slices.push_back(s);
  }
  if (!suffix.empty()) m.slices.push_back(Slice::of(std::move(suffix)));
  return m;
}

// Both stream frames number their data member 2, so one function serves both encoders.
WireMessage data_frame(const WireMessage& data) {
  std::size_t len = data.size();
  std::string prefix;
  // Written even for a payload of zero bytes, because a oneof member that is set but empty is
  // still present: the frame is then 12 00. put_bytes would drop it.
  prefix.push_back(static_cast<char>(key(2, kLd)));
  put_varint(&prefix, len);
  return with_prefix(std::move(prefix), data);
}

// Readers over bytes the strict walk has accepted: every key is sound and
// every known field has its wire type.
struct Field {
  std::uint32_t number = 0;
  int wire = 0;
};

bool next_field(Cursor* c, Field* f) {
  std::uint64_t k = 0;
  // Running out of bytes is the normal end of the walk. A varint that cannot be read ends it the
  // same way, without an error, which is acceptable only after validation.
  if (c->remaining() == 0 || !codec::read_varint(c, &k)) return false;
  // The low three bits are the wire type and the rest is the number: 0x12 gives field 2, wire type
  // 2.
  f->number = static_cast<std::uint32_t>(k >> 3);
  f->wire = static_cast<int>(k & 7);
  return true;
}

std::uint64_t read_uint(Cursor* c) {
  std::uint64_t v = 0;
  (void)codec::read_varint(c, &v);
  return v;
}

std::size_t read_length(Cursor* c) { return static_cast<std::size_t>(read_uint(c)); }

void read_string(Cursor* c, std::string* out) {
  std::size_t n = read_length(c);
  // A singular field met again replaces its earlier value, so the old content goes before the new
  // bytes are copied in.
  out->clear();
  c->copy(n, out);
}

void read_shared(Cursor* c, WireMessage* out) {
  std::size_t n = read_length(c);
  // Emptied for the same last-one-wins rule; the slices taken next share the received buffer.
  out->slices.clear();
  c->take(n, &out->slices);
}

// The walk has checked that each declared field has its wire type; any
// other number is skipped.
void merge_header(Cursor c, ReadRangesHeader* h) {
  Field f;
  // Only fields found in these bytes are assigned. The others keep what h already holds, which is
  // what makes a second header merge into the first.
  while (next_field(&c, &f)) {
    switch (f.number) {
      case 1:
        read_string(&c, &h->read_id);
        break;
      case 2:
        read_string(&c, &h->attempt_id);
        break;
      case 3:
        // The cast keeps the low 32 bits of a wider varint, so 2^32 + 7 is read as 7.
        h->operation_index = static_cast<std::uint32_t>(read_uint(&c));
        break;
      case 4:
        read_string(&c, &h->chunk_id);
        break;
      case 5:
        h->chunk_offset = read_uint(&c);
        break;
      case 6:
        h->length = read_uint(&c);
        break;
      case 7:
        read_string(&c, &h->source_copy_id);
        break;
      case 8:
        read_shared(&c, &h->blake3_outboard);
        break;
      case 9:
        read_string(&c, &h->crc32c_table);
        break;
      default:
        // The value has to be stepped over even though it is unused, or its bytes would be read as
        // the next key.
        codec::skip_checked(&c, f.wire);
    }
  }
}

// Merges like merge_header. The cursor comes by value, so walking it leaves the caller's position
// alone.
void merge_completion(Cursor c, ReadRangesCompletion* m) {
  Field f;
  while (next_field(&c, &f)) {
    switch (f.number) {
      case 1:
        read_string(&c, &m->read_id);
        break;
      case 2:
        read_string(&c, &m->attempt_id);
        break;
      case 3:
        m->operation_index = static_cast<std::uint32_t>(read_uint(&c));
        break;
      case 4:
        read_string(&c, &m->source_copy_id);
        break;
      case 5:
        m->transferred_bytes = read_uint(&c);
        break;
      case 6:
        read_string(&c, &m->range_checksum);
        break;
      case 7:
        // An int32 keeps the low 32 bits of its sign-extended varint.
        m->range_checksum_algorithm =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(read_uint(&c)));
        break;
      case 8:
        read_string(&c, &m->crc32c_table);
        break;
      default:
        codec::skip_checked(&c, f.wire);
    }
  }
}

// Moves the cursor over a length-delimited member and returns a cursor over
// its bytes.
Cursor member(Cursor* c) {
  std::size_t n = read_length(c);
  // The body has to be taken before the cursor moves on. Its bound makes next_field stop at the
  // end of the member instead of running into the frame's next field.
  Cursor body = c->prefix(n);
  c->advance(n);
  return body;
}

}  // namespace

// Fields 1 to 7 and the key and length of field 8 go into the prefix, the outboard follows as its
// own slices, and field 9 forms the suffix, so the wire order stays ascending.
WireMessage encode_read_ranges_header(const ReadRangesHeader& h) {
  std::size_t outboard = h.blake3_outboard.size();
  // Covers the whole header, including the outboard and the suffix that are not part of the prefix
  // string. A field added to the writes below must be added here as well.
  std::size_t len = bytes_size(h.read_id.size()) + bytes_size(h.attempt_id.size()) +
                    uint_size(h.operation_index) + bytes_size(h.chunk_id.size()) +
                    uint_size(h.chunk_offset) + uint_size(h.length) +
                    bytes_size(h.source_copy_id.size()) + bytes_size(outboard) +
                    bytes_size(h.crc32c_table.size());
  std::string prefix;
  prefix.push_back(static_cast<char>(key(1, kLd)));
  put_varint(&prefix, len);
  put_bytes(&prefix, 1, h.read_id);
  put_bytes(&prefix, 2, h.attempt_id);
  put_uint(&prefix, 3, h.operation_index);
  put_bytes(&prefix, 4, h.chunk_id);
  put_uint(&prefix, 5, h.chunk_offset);
  put_uint(&prefix, 6, h.length);
  put_bytes(&prefix, 7, h.source_copy_id);
  // Only key and length go here; the outboard's bytes come directly after the prefix, so nothing
  // may be appended to it past this point.
  if (outboard > 0) {
    prefix.push_back(static_cast<char>(key(8, kLd)));
    put_varint(&prefix, outboard);
  }
  std::string suffix;
  put_bytes(&suffix, 9, h.crc32c_table);
  return with_prefix(std::move(prefix), h.blake3_outboard, std::move(suffix));
}

WireMessage encode_read_ranges_data(const WireMessage& data) { return data_frame(data); }

WireMessage encode_read_ranges_completion(const ReadRangesCompletion& m) {
  std::size_t len = bytes_size(m.read_id.size()) + bytes_size(m.attempt_id.size()) +
                    uint_size(m.operation_index) + bytes_size(m.source_copy_id.size()) +
                    uint_size(m.transferred_bytes) + bytes_size(m.range_checksum.size()) +
                    uint_size(widen(m.range_checksum_algorithm)) +
                    bytes_size(m.crc32c_table.size());
  std::string out;
  // One key byte, the length and the body are the exact final size, so the string is allocated at
  // most once.
  out.reserve(1 + varint_size(len) + len);
  out.push_back(static_cast<char>(key(3, kLd)));
  put_varint(&out, len);
  put_bytes(&out, 1, m.read_id);
  put_bytes(&out, 2, m.attempt_id);
  put_uint(&out, 3, m.operation_index);
  put_bytes(&out, 4, m.source_copy_id);
  put_uint(&out, 5, m.transferred_bytes);
  put_bytes(&out, 6, m.range_checksum);
  // Widened here just as in the size sum: -1 takes one key byte and ten value bytes, 11 in both
  // places.
  put_uint(&out, 7, widen(m.range_checksum_algorithm));
  put_bytes(&out, 8, m.crc32c_table);
  WireMessage msg;
  msg.slices.push_back(Slice::of(std::move(out)));
  return msg;
}

// Copies the given bytes without checking them, so the caller answers for their being a valid
// header. An empty view still gives a present header, 0A 00.
WireMessage encode_put_replica_header(std::string_view encoded_header) {
  std::string out;
  out.reserve(1 + varint_size(encoded_header.size()) + encoded_header.size());
  out.push_back(static_cast<char>(key(1, kLd)));
  put_varint(&out, encoded_header.size());
  out.append(encoded_header);
  WireMessage msg;
  msg.slices.push_back(Slice::of(std::move(out)));
  return msg;
}

WireMessage encode_put_replica_data(const WireMessage& data) { return data_frame(data); }

std::expected<ReadRangesFrame, std::string> decode_read_ranges_frame(const WireMessage& message) {
  // Has to run before any reader below, since those drop errors. Once it has passed, the rest of
  // the function has no failure path.
  auto checked = codec::validate(message, v1::DfsReadRangesFrame::default_instance());
  if (!checked) return std::unexpected(std::move(checked).error());
  ReadRangesFrame frame;
  Cursor c(message.slices);
  Field f;
  while (next_field(&c, &f)) {
    if (f.number == 1) {
      // A header already held is kept so that the new one merges into it; after data or a
      // completion the merge starts from an empty header.
      if (!std::holds_alternative<ReadRangesHeader>(frame.body)) frame.body = ReadRangesHeader{};
      merge_header(member(&c), &std::get<ReadRangesHeader>(frame.body));
    } else if (f.number == 2) {
      FrameData data;
      read_shared(&c, &data.bytes);
      // Data has no merging: a later data member replaces whatever the frame held, earlier data
      // included.
      frame.body = std::move(data);
    } else if (f.number == 3) {
      if (!std::holds_alternative<ReadRangesCompletion>(frame.body)) {
        frame.body = ReadRangesCompletion{};
      }
      merge_completion(member(&c), &std::get<ReadRangesCompletion>(frame.body));
    } else {
      codec::skip_checked(&c, f.wire);
    }
  }
  // A message with no known member, such as an empty one, leaves the body at monostate and is not
  // an error.
  return frame;
}

std::expected<PutReplicaFrame, std::string> decode_put_replica_frame(const WireMessage& message) {
  auto checked = codec::validate(message, v1::DfsPutReplicaFrame::default_instance());
  if (!checked) return std::unexpected(std::move(checked).error());
  PutReplicaFrame frame;
  Cursor c(message.slices);
  Field f;
  while (next_field(&c, &f)) {
    if (f.number == 1) {
      // A header met again merges into the one held: the concatenation of
      // two encodings decodes as their merge.
      if (!std::holds_alternative<PutReplicaHeaderBytes>(frame.body)) {
        frame.body = PutReplicaHeaderBytes{};
      }
      std::size_t n = read_length(&c);
      // read_shared would not do here, because it empties the slices of an earlier header before
      // taking the new ones.
      c.take(n, &std::get<PutReplicaHeaderBytes>(frame.body).encoded.slices);
    } else if (f.number == 2) {
      FrameData data;
      read_shared(&c, &data.bytes);
      frame.body = std::move(data);
    } else {
      codec::skip_checked(&c, f.wire);
    }
  }
  return frame;
}

// A flat message without a oneof: absent fields keep their defaults, and a field met twice keeps
// the later value.
std::expected<OwnerReadReplyView, std::string> decode_owner_read_reply(const WireMessage& message) {
  auto checked = codec::validate(message, v1::OwnerReadReply::default_instance());
  if (!checked) return std::unexpected(std::move(checked).error());
  OwnerReadReplyView reply;
  Cursor c(message.slices);
  Field f;
  while (next_field(&c, &f)) {
    switch (f.number) {
      case 1:
        read_shared(&c, &reply.data);
        break;
      case 2:
        reply.read = static_cast<std::uint32_t>(read_uint(&c));
        break;
      case 3:
        // Any non-zero varint counts as true, so a value of 2 also means end of file.
        reply.eof = read_uint(&c) != 0;
        break;
      case 4:
        read_string(&c, &reply.data_checksum);
        break;
      default:
        codec::skip_checked(&c, f.wire);
    }
  }
  return reply;
}

}  // namespace qel_protocol::node_data
