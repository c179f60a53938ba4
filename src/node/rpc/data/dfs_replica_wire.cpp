/*
 * Translates replica-write messages between protobuf bytes and the records the node works with. On
 * the receiving side decode_frame sorts a frame into header, data or empty; the header fields are
 * copied out by header_of, while data stays in the received slices. On the sending side header_for
 * fills a record from the peer operation and the staged chunk, encode_header_frame serializes it,
 * and data_frame puts a prefix in front of payload bytes it does not copy. The functions share no
 * state, so the order of frames is up to the callers.
 */
#include "src/node/rpc/data/dfs_replica_wire.h"

#include <algorithm>
#include <memory>

#include "lib/protocol/codec/codec.h"
#include "lib/protocol/node_data/frames.h"
#include "qel/meta/v1/dfs.pb.h"
#include "qel/node/data/v1/dfs_chunks.pb.h"
#include "src/node/rpc/meta/dfs_wire/dfs_wire.h"

namespace qel::node::rpc::data::dfs_replica_wire {

namespace pb = qel::node::data::v1;
namespace meta_wire = qel::node::rpc::meta::dfs_wire;

namespace {

constexpr int kInternal = 13;

// Wraps a protobuf parse failure in the same INTERNAL status that the codec's own errors get
// below.
RpcStatus undecodable(std::string_view why) {
  return RpcStatus{kInternal, "failed to decode Protobuf message: " + std::string(why), {}, {}};
}

// Appends `v` as a base-128 varint, lowest seven bits first, with the high bit set on each byte
// that has a successor. For 300 the loop writes 0xAC and leaves 2, which follows as 0x02; zero
// comes out as one zero byte.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

}  // namespace

// Copies values as they arrive and makes no judgement on them, such as the digest's length or
// whether target_index lies within the targets.
ReplicaHeader header_of(const pb::DfsPutReplicaHeader& h) {
  ReplicaHeader out;
  out.operation_id = h.operation_id();
  out.chunk_id = h.chunk_id();
  out.chunk_length = h.chunk_length();
  out.content_digest = h.content_digest();
  out.placement_revision = h.placement_revision();
  out.placement_epoch = h.placement_epoch();
  out.replica_group_id = h.replica_group_id();
  for (const auto& t : h.ordered_targets()) {
    ReplicaHeader::Target target{t.node_id(), t.node_epoch(), t.data_endpoint(), std::nullopt};
    // The getter would hand back a default message for an absent device, so presence is tested
    // first and an absent one stays nullopt instead of turning into a descriptor of empty values.
    if (t.has_device()) {
      const auto& d = t.device();
      target.device = qel::dfs::StorageDeviceDescriptor{d.device_id(), d.device_epoch(),
                                                        d.catalog_revision(), d.failure_domain()};
    }
    out.ordered_targets.push_back(std::move(target));
  }
  out.content_digest_algorithm = h.content_digest_algorithm();
  out.target_index = h.target_index();
  out.initiator_node_id = h.initiator_node_id();
  out.initiator_node_epoch = h.initiator_node_epoch();
  // Set whenever the message carries the field, although the converted claim can itself be empty;
  // encode_header_frame tests both levels for that reason.
  if (h.has_repair_claim())
    out.repair_claim = meta_wire::domain_replication_claim(h.repair_claim());
  return out;
}

std::expected<ReplicaHeader, RpcStatus> decode_header(std::span<const std::uint8_t> bytes) {
  pb::DfsPutReplicaHeader h;
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // On failure the codec's error text becomes the status message unchanged.
  if (auto ok = qel_protocol::codec::decode(view, &h); !ok) {
    return std::unexpected(RpcStatus{kInternal, std::move(ok).error(), {}, {}});
  }
  return header_of(h);
}

// A request in one slice is parsed where it lies; otherwise the slices are joined first, since the
// parser wants contiguous bytes. A request with no slices takes the joining branch too and parses
// as zero bytes, which succeeds with each field unset if the message has no required fields.
std::expected<void, RpcStatus> decode_request(const Message& request,
                                              google::protobuf::MessageLite& out) {
  const Slice whole = request.slices.size() == 1 ? request.slices.front() : Slice{};
  bool ok = false;
  if (request.slices.size() == 1) {
    ok = out.ParseFromArray(whole.bytes.data(), static_cast<int>(whole.bytes.size()));
  } else {
    std::string joined;
    for (const auto& s : request.slices) joined.append(s.bytes.begin(), s.bytes.end());
    ok = out.ParseFromString(joined);
  }
  // The type name tells the caller which request failed, for instance "invalid
  // qel.node.data.v1.DfsReviewSuspectChunkRequest".
  if (!ok) return std::unexpected(undecodable("invalid " + out.GetTypeName()));
  return {};
}

Message encoded(std::string bytes) {
  // The string moves to the heap before the span is taken. A short string keeps its characters
  // inside the object, so a span taken before the move could point at the dead local; the slice
  // shares ownership to keep the view valid.
  auto owned = std::make_shared<std::string>(std::move(bytes));
  Message m;
  m.slices.push_back(
      Slice{owned, std::span<const std::uint8_t>(
                       reinterpret_cast<const std::uint8_t*>(owned->data()), owned->size())});
  return m;
}

std::expected<Frame, RpcStatus> decode_frame(const Message& message) {
  qel_protocol::WireMessage in;
  in.slices.reserve(message.slices.size());
  // Passes on owners and views, so the payload is not copied on its way into the codec.
  for (const auto& s : message.slices) in.slices.push_back({s.owner, s.bytes});
  auto decoded = qel_protocol::node_data::decode_put_replica_frame(in);
  if (!decoded) return std::unexpected(RpcStatus{kInternal, std::move(decoded).error(), {}, {}});
  // A header takes two decoding steps: the frame codec yields the header's still encoded bytes,
  // and these are then decoded as a message of their own. Either step can fail the call with
  // INTERNAL.
  if (auto* header = std::get_if<qel_protocol::node_data::PutReplicaHeaderBytes>(&decoded->body)) {
    pb::DfsPutReplicaHeader h;
    if (auto ok = qel_protocol::codec::decode(header->encoded, &h); !ok) {
      return std::unexpected(RpcStatus{kInternal, std::move(ok).error(), {}, {}});
    }
    return HeaderFrame{header_of(h)};
  }
  // The owners move into the parts, so the received buffer outlives `in` and `decoded`. The size
  // is the sum over the parts: slices of 4096 and 100 bytes give 4196.
  if (auto* data = std::get_if<qel_protocol::node_data::FrameData>(&decoded->body)) {
    DataFrame out;
    out.parts.reserve(data->bytes.slices.size());
    for (auto& s : data->bytes.slices) {
      out.size += s.bytes.size();
      out.parts.push_back(Slice{std::move(s.owner), s.bytes});
    }
    return out;
  }
  // A frame with neither body is not an error here; the caller decides what it means.
  return EmptyFrame{};
}

ReplicaHeader header_for(const qel::node::replication::ReplicaPeerOp& op,
                         const qel::node::chunk::staged::StagedChunk& chunk) {
  ReplicaHeader h;
  // The staged chunk's write generation serves as the operation id on the wire.
  h.operation_id = chunk.write_generation;
  h.chunk_id = chunk.object.id.str();
  h.chunk_length = chunk.object.length;
  const auto& digest = chunk.object.content_digest;
  h.content_digest.assign(digest.bytes.begin(), digest.bytes.end());
  // Crc32cSegmentsV1 travels as 2 and anything else as 1. encode_reply uses the same mapping, so a
  // further algorithm needs a number of its own in both places.
  h.content_digest_algorithm =
      digest.algorithm == qel::dfs::DigestAlgorithm::Crc32cSegmentsV1 ? 2 : 1;
  h.placement_revision = op.placement_revision;
  h.placement_epoch = op.placement_epoch;
  h.replica_group_id = op.replica_group_id;
  for (const auto& t : op.ordered_targets) {
    h.ordered_targets.push_back({t.node_id, t.node_epoch, t.data_endpoint, t.device});
  }
  h.target_index = op.target_index;
  h.initiator_node_id = op.initiator_node_id;
  h.initiator_node_epoch = op.initiator_node_epoch;
  if (op.repair_claim) h.repair_claim = *op.repair_claim;
  return h;
}

std::string encode_header_frame(const ReplicaHeader& in) {
  pb::DfsPutReplicaFrame frame;
  // Taking the mutable header marks the field as present, so even a record of default values is
  // encoded as a header frame and not as an empty one.
  auto* h = frame.mutable_header();
  h->set_operation_id(in.operation_id);
  h->set_chunk_id(in.chunk_id);
  h->set_chunk_length(in.chunk_length);
  h->set_content_digest(in.content_digest);
  h->set_placement_revision(in.placement_revision);
  h->set_placement_epoch(in.placement_epoch);
  h->set_replica_group_id(in.replica_group_id);
  for (const auto& t : in.ordered_targets) {
    auto* out = h->add_ordered_targets();
    out->set_node_id(t.node_id);
    out->set_node_epoch(t.node_epoch);
    out->set_data_endpoint(t.data_endpoint);
    // Left out when the target has no device, so that header_of on the other side reads nullopt
    // again.
    if (t.device) {
      auto* d = out->mutable_device();
      d->set_device_id(t.device->device_id);
      d->set_device_epoch(t.device->device_epoch);
      d->set_catalog_revision(t.device->catalog_revision);
      d->set_failure_domain(t.device->failure_domain);
    }
  }
  h->set_content_digest_algorithm(in.content_digest_algorithm);
  h->set_target_index(in.target_index);
  h->set_initiator_node_id(in.initiator_node_id);
  h->set_initiator_node_epoch(in.initiator_node_epoch);
  // The outer level says a claim was given, the inner one that it holds a value; dereferencing
  // twice needs both.
  if (in.repair_claim && *in.repair_claim) {
    *h->mutable_repair_claim() = meta_wire::wire_replication_claim(**in.repair_claim);
  }
  return frame.SerializeAsString();
}

// Writes the frame's encoding by hand so that the payload can follow as a slice of its own without
// being copied. The tag is (2 << 3) | 2 = 0x12 and must match the data field's number in the frame
// message. A payload of 300 bytes gets the prefix 0x12 0xAC 0x02, 303 bytes in all; an empty one
// gives 0x12 0x00.
Message data_frame(Slice bytes) {
  std::string prefix;
  prefix.push_back(0x12);  // field 2, length-delimited
  put_varint(prefix, bytes.bytes.size());
  Message m;
  m.slices.reserve(2);
  auto owned = std::make_shared<std::string>(std::move(prefix));
  m.slices.push_back(
      Slice{owned, std::span<const std::uint8_t>(
                       reinterpret_cast<const std::uint8_t*>(owned->data()), owned->size())});
  m.slices.push_back(std::move(bytes));
  return m;
}

std::string encode_reply(const std::vector<qel::dfs::ReplicaAck>& acks) {
  pb::DfsPutReplicaReply reply;
  for (const auto& a : acks) {
    auto* w = reply.add_durable_acks();
    w->set_operation_id(a.operation_id.str());
    w->set_chunk_id(a.chunk_id.str());
    w->set_placement_revision(a.placement_revision);
    w->set_placement_epoch(a.placement_epoch);
    w->set_node_id(a.node_id);
    w->set_node_epoch(a.node_epoch);
    w->set_device_id(a.device_id);
    w->set_device_epoch(a.device_epoch);
    w->set_catalog_revision(a.catalog_revision);
    w->set_persisted_bytes(a.persisted_bytes);
    w->set_verified_digest(
        std::string(a.verified_digest.bytes.begin(), a.verified_digest.bytes.end()));
    // Same numbers as in header_for; decode_reply hands them to domain_content_digest.
    w->set_verified_digest_algorithm(
        a.verified_digest.algorithm == qel::dfs::DigestAlgorithm::Crc32cSegmentsV1 ? 2 : 1);
  }
  return reply.SerializeAsString();
}

// The result is all or nothing: one digest that does not convert fails the whole reply, and the
// acknowledgements read before it are dropped. A reply without acknowledgements decodes to an
// empty list, which is a success.
qel_error::Result<std::vector<qel::dfs::ReplicaAck>> decode_reply(
    std::span<const std::uint8_t> bytes) {
  pb::DfsPutReplicaReply reply;
  if (!reply.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return qel_error::fail(qel_error::code::CLIENT_PROTOCOL_VIOLATION,
                           "DFS replica reply does not decode");
  }
  std::vector<qel::dfs::ReplicaAck> out;
  out.reserve(reply.durable_acks_size());
  for (const auto& w : reply.durable_acks()) {
    auto digest =
        QEL_TRY(meta_wire::domain_content_digest(w.verified_digest(), w.verified_digest_algorithm(),
                                                 "DFS replica digest must contain 32 bytes"));
    qel::dfs::ReplicaAck a;
    a.operation_id = qel::dfs::OperationId(w.operation_id());
    a.chunk_id = qel::dfs::ChunkId(w.chunk_id());
    a.placement_revision = w.placement_revision();
    a.placement_epoch = w.placement_epoch();
    a.node_id = w.node_id();
    a.node_epoch = w.node_epoch();
    a.device_id = w.device_id();
    a.device_epoch = w.device_epoch();
    a.catalog_revision = w.catalog_revision();
    a.persisted_bytes = w.persisted_bytes();
    a.verified_digest = digest;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace qel::node::rpc::data::dfs_replica_wire
