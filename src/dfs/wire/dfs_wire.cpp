/*
 * Converts between the protobuf messages of the RPC layer and the DFS domain records, in both
 * directions. Conversions from the wire that can refuse their input return Converted and pass the
 * first error up unchanged, so a caller gets either a complete record or one refusal. The larger
 * ones are built from the smaller: a replication claim converts its chunk, targets and config in
 * turn. Helpers ending in _of only copy fields and rely on their caller to have checked that
 * required submessages are present. Conversions to the wire have no error path. No state is kept
 * between calls.
 */
#include "src/dfs/wire/dfs_wire.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <variant>

namespace qel::meta::rpc::dfs_wire {
namespace {

namespace dfs = qel::dfs;

// Returns the bare unexpected value, which converts to whichever Converted type the calling
// function returns.
std::unexpected<qel_error::Error> refuse(const char* text) {
  return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST, text);
}

// Copies byte for byte, zero bytes included, with no check of the text encoding.
std::string bytes_text(const dfs::Bytes& b) { return std::string(b.begin(), b.end()); }

// The digest bytes must be exactly 32; `short_text` names the refusal.
Converted<dfs::DigestBytes> digest_bytes(const std::string& wire, const char* short_text) {
  // Must come before the copy: std::copy writes as many bytes as the wire string holds and knows
  // nothing of the size of out.
  if (wire.size() != 32) return refuse(short_text);
  dfs::DigestBytes out{};
  std::copy(wire.begin(), wire.end(), out.begin());
  return out;
}

// Takes a plain int so that a number the enum does not define can still be matched and reaches the
// default branch.
Converted<dfs::DigestAlgorithm> digest_algorithm(int number) {
  switch (number) {
    // Zero is what protobuf reports for an enum field that was not set, so it gets its own
    // message.
    case 0:
      return refuse("DFS digest algorithm is required");
    case 1:
      return dfs::DigestAlgorithm::Blake3;
    case 2:
      return dfs::DigestAlgorithm::Crc32cSegmentsV1;
    default:
      return refuse("DFS digest algorithm is invalid");
  }
}

// Joins the two wire fields of a digest. The bytes are checked before the algorithm, so a message
// with both missing is refused with short_text.
Converted<dfs::ContentDigest> content_digest(const std::string& bytes, int algorithm,
                                             const char* short_text) {
  auto b = digest_bytes(bytes, short_text);
  if (!b) return std::unexpected(std::move(b).error());
  auto a = digest_algorithm(algorithm);
  if (!a) return std::unexpected(std::move(a).error());
  return dfs::ContentDigest{*a, *b};
}

// The texts used when a config arrives inside a replication claim. Other callers of
// domain_replication_config pass their own code and wording.
constexpr ReplicationConfigTexts kConfigTexts{
    qel_error::code::META_CATALOG_INVALID_REQUEST, "DFS replication local-copy policy is required",
    "DFS replication local-copy policy is invalid", "DFS replication config is invalid"};

}  // namespace

// Checks in three stages: the local-copy policy, the u16 limit of each count, then the counts
// against each other. The first failure decides the message.
Converted<dfs::ReplicationConfig> domain_replication_config(const v1::DfsReplicationConfig& c,
                                                            const ReplicationConfigTexts& texts) {
  // Hides the file-level refuse on purpose within this function, so that errors carry the caller's
  // code instead of the fixed one.
  const auto refuse = [&](const char* text) { return qel_error::fail(texts.code, text); };
  dfs::ReplicationConfig out;
  switch (static_cast<int>(c.local_copy())) {
    case 0:
      return refuse(texts.local_copy_required);
    case 1:
      out.local_copy = dfs::LocalCopyPolicy::Required;
      break;
    case 2:
      out.local_copy = dfs::LocalCopyPolicy::Preferred;
      break;
    case 3:
      out.local_copy = dfs::LocalCopyPolicy::NotRequired;
      break;
    default:
      return refuse(texts.local_copy_invalid);
  }
  // The wire counts are 32-bit and the domain ones 16-bit. Testing before the casts matters: 65537
  // would narrow to 1 and could then pass the range check below.
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint16_t>::max();
  if (c.desired_copies() > kMax) return refuse("desired_copies exceeds u16");
  if (c.sync_required_copies() > kMax) return refuse("sync_required_copies exceeds u16");
  if (c.min_distinct_nodes() > kMax) return refuse("min_distinct_nodes exceeds u16");
  if (c.min_distinct_failure_domains() > kMax) {
    return refuse("min_distinct_failure_domains exceeds u16");
  }
  out.desired_copies = static_cast<std::uint16_t>(c.desired_copies());
  out.sync_required_copies = static_cast<std::uint16_t>(c.sync_required_copies());
  out.min_distinct_nodes = static_cast<std::uint16_t>(c.min_distinct_nodes());
  out.min_distinct_failure_domains = static_cast<std::uint16_t>(c.min_distinct_failure_domains());
  // Each of the three must lie between 1 and desired_copies. With desired 3, the values 2, 3 and 1
  // pass, while a sync count of 4 is refused. A desired count of 0 needs no test of its own, since
  // no value of at least 1 can fit under it.
  for (std::uint16_t n :
       {out.sync_required_copies, out.min_distinct_nodes, out.min_distinct_failure_domains}) {
    if (n < 1 || n > out.desired_copies) return refuse(texts.out_of_range);
  }
  return out;
}

// The cast only changes the byte type. The explicit size keeps zero bytes inside the digest from
// ending the string early.
std::string wire_digest_bytes(const dfs::ContentDigest& d) {
  return std::string(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size());
}

// Inverse of digest_algorithm, which reads 1 as Blake3 and 2 as Crc32cSegmentsV1. The shift by one
// holds only while the domain values are 0 and 1 in that order; reordering them would send the
// wrong algorithm without any error.
v1::DfsDigestAlgorithm wire_digest_algorithm(dfs::DigestAlgorithm a) {
  return static_cast<v1::DfsDigestAlgorithm>(static_cast<int>(a) + 1);
}

// Writes into a message owned by the caller, so that wire_replica_group can fill a list element in
// place.
void fill_replica_target(v1::DfsReplicaTarget* w, const dfs::ReplicaTarget& t) {
  w->set_node_id(t.node_id);
  w->set_node_epoch(t.node_epoch);
  w->set_data_endpoint(t.data_endpoint);
  // Calling mutable_device marks the submessage as present even if all its values are defaults.
  // domain_replica_target refuses a target without it.
  auto* d = w->mutable_device();
  d->set_device_id(t.device.device_id);
  d->set_device_epoch(t.device.device_epoch);
  d->set_catalog_revision(t.device.catalog_revision);
  d->set_failure_domain(t.device.failure_domain);
}

// Copies without checks; a field that was not sent arrives as its protobuf default, an empty
// string or 0.
dfs::DfsReadGrant domain_read_grant(const v1::DfsReadGrant& g) {
  dfs::DfsReadGrant out;
  out.namespace_id = dfs::NamespaceId(g.namespace_id());
  out.file_version_id = dfs::FileVersionId(g.file_version_id());
  out.layout_root_id = dfs::LayoutRootId(g.layout_root_id());
  out.caller_node_id = g.caller_node_id();
  out.caller_node_epoch = g.caller_node_epoch();
  out.expires_at_unix_ms = g.expires_at_unix_ms();
  out.fence = g.fence();
  out.token = g.token();
  return out;
}

// Expects the grant to be present. For an unset submessage the protobuf getter returns a default
// instance, so a missing grant would turn into an empty one here; domain_read_validation tests for
// it first.
dfs::DfsReadValidation read_validation_of(const v1::DfsReadValidation& validation) {
  dfs::DfsReadValidation out;
  out.grant = domain_read_grant(validation.grant());
  out.copy_id = dfs::CopyId(validation.copy_id());
  out.chunk_id = dfs::ChunkId(validation.chunk_id());
  out.chunk_offset = validation.chunk_offset();
  out.length = validation.length();
  return out;
}

// Reads device fields through the getter, which yields defaults when no device was sent.
// domain_replica_target does the presence check.
dfs::ReplicaTarget replica_target_of(const v1::DfsReplicaTarget& target) {
  dfs::ReplicaTarget out;
  out.node_id = target.node_id();
  out.node_epoch = target.node_epoch();
  out.data_endpoint = target.data_endpoint();
  out.device.device_id = target.device().device_id();
  out.device.device_epoch = target.device().device_epoch();
  out.device.failure_domain = target.device().failure_domain();
  out.device.catalog_revision = target.device().catalog_revision();
  return out;
}

// Takes the chunk, group and config already converted, because those steps can fail and this one
// cannot. The chunk and group come by value and are moved in; the remaining fields are copied from
// the claim.
dfs::ReplicationClaim replication_claim_of(const v1::DfsReplicationClaim& claim,
                                           dfs::ChunkObject chunk, dfs::ReplicaGroup group,
                                           const dfs::ReplicationConfig& config) {
  dfs::ReplicationClaim out;
  out.chunk = std::move(chunk);
  out.replica_group = std::move(group);
  out.replication = config;
  out.task_id = dfs::ReplicationTaskId(claim.task_id());
  out.operation_id = dfs::OperationId(claim.operation_id());
  out.worker_node_id = claim.worker_node_id();
  out.worker_node_epoch = claim.worker_node_epoch();
  out.worker_session_id = claim.worker_session_id();
  out.expires_at_unix_ms = claim.expires_at_unix_ms();
  out.fence = claim.fence();
  out.source_copy_id = dfs::CopyId(claim.source_copy_id());
  out.placement_revision = claim.placement_revision();
  return out;
}

// The chunk encoding is not sent; domain_chunk_object fills in Raw on the way back.
v1::DfsChunkObject wire_chunk_object(const qel::dfs::ChunkObject& c) {
  v1::DfsChunkObject out;
  out.set_chunk_id(c.id.str());
  out.set_length(c.length);
  out.set_content_digest(wire_digest_bytes(c.content_digest));
  out.set_content_digest_algorithm(wire_digest_algorithm(c.content_digest.algorithm));
  return out;
}

// Targets are added in the order of the domain list, so a position in one is the same position in
// the other.
v1::DfsReplicaGroup wire_replica_group(const qel::dfs::ReplicaGroup& g) {
  v1::DfsReplicaGroup out;
  out.set_replica_group_id(g.id);
  out.set_placement_epoch(g.placement_epoch);
  for (const auto& t : g.targets) fill_replica_target(out.add_targets(), t);
  return out;
}

v1::DfsReplicationConfig wire_replication_config(const qel::dfs::ReplicationConfig& c) {
  v1::DfsReplicationConfig out;
  out.set_desired_copies(c.desired_copies);
  out.set_sync_required_copies(c.sync_required_copies);
  out.set_min_distinct_nodes(c.min_distinct_nodes);
  out.set_min_distinct_failure_domains(c.min_distinct_failure_domains);
  // Matches domain_replication_config, which reads 1, 2 and 3 as Required, Preferred and
  // NotRequired. The shift relies on the domain enum counting from 0 in that same order.
  out.set_local_copy(static_cast<v1::DfsLocalCopyPolicy>(static_cast<int>(c.local_copy) + 1));
  return out;
}

// Takes the record by value so that its id strings can be moved into the message. A caller that
// still needs the inode passes a copy.
v1::DfsInodeRecord wire_dfs_inode(dfs::InodeRecord inode) {
  v1::DfsInodeRecord out;
  out.set_namespace_id(std::move(inode.namespace_id.mutable_str()));
  out.set_inode_id(std::move(inode.inode_id.mutable_str()));
  out.set_revision(inode.revision);
  // The wire kind follows from which alternative the variant holds. The final branch takes
  // whatever is not a file, directory or symlink as a special node and reads its node member, so a
  // new inode kind needs a branch of its own before it.
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, dfs::InodeKind::File>) {
          out.set_kind(v1::DFS_INODE_KIND_REGULAR_FILE);
        } else if constexpr (std::is_same_v<K, dfs::InodeKind::Directory>) {
          out.set_kind(v1::DFS_INODE_KIND_DIRECTORY);
        } else if constexpr (std::is_same_v<K, dfs::InodeKind::Symlink>) {
          out.set_kind(v1::DFS_INODE_KIND_SYMLINK);
        } else {
          out.set_kind(v1::DFS_INODE_KIND_SPECIAL_NODE);
          auto* s = out.mutable_special_node();
          std::visit(
              [&](const auto& n) {
                using N = std::decay_t<decltype(n)>;
                // A fifo and a socket leave rdev at 0, the only value domain_dfs_special_node
                // accepts for them. The last branch treats the remaining alternative as a
                // character device.
                if constexpr (std::is_same_v<N, dfs::SpecialNode::Fifo>) {
                  s->set_kind(v1::DFS_SPECIAL_NODE_KIND_FIFO);
                } else if constexpr (std::is_same_v<N, dfs::SpecialNode::Socket>) {
                  s->set_kind(v1::DFS_SPECIAL_NODE_KIND_SOCKET);
                } else if constexpr (std::is_same_v<N, dfs::SpecialNode::BlockDevice>) {
                  s->set_kind(v1::DFS_SPECIAL_NODE_KIND_BLOCK_DEVICE);
                  s->set_rdev(n.rdev);
                } else {
                  s->set_kind(v1::DFS_SPECIAL_NODE_KIND_CHAR_DEVICE);
                  s->set_rdev(n.rdev);
                }
              },
              k.node.value);
        }
      },
      inode.kind.value);
  // An absent version or link target leaves the wire field unset instead of sending an empty
  // string deliberately.
  if (inode.head_version_id)
    out.set_head_version_id(std::move(inode.head_version_id->mutable_str()));
  if (inode.symlink_target) out.set_symlink_target(bytes_text(*inode.symlink_target));
  auto* a = out.mutable_attributes();
  a->set_mode(inode.attributes.mode);
  a->set_uid(inode.attributes.uid);
  a->set_gid(inode.attributes.gid);
  a->set_nlink(inode.attributes.nlink);
  a->set_atime_unix_ms(inode.attributes.atime_unix_ms);
  a->set_mtime_unix_ms(inode.attributes.mtime_unix_ms);
  a->set_ctime_unix_ms(inode.attributes.ctime_unix_ms);
  // The map is ordered bytewise by name.
  for (const auto& [name, value] : inode.xattrs) {
    // The repeated field keeps insertion order, so the attributes go out sorted by name.
    auto* x = out.add_xattrs();
    x->set_name(bytes_text(name));
    x->set_value(bytes_text(value));
  }
  return out;
}

// Copies the layout as sent and refuses nothing. Extents keep their wire order and are not
// compared with file_length.
dfs::LayoutRoot domain_dfs_layout(const v1::DfsLayoutRoot& layout) {
  dfs::LayoutRoot out;
  out.id = dfs::LayoutRootId(layout.layout_root_id());
  out.file_length = layout.file_length();
  // The protobuf size is a signed int, hence the cast; reserving once avoids regrowth in the loop.
  out.inline_extents.reserve(static_cast<std::size_t>(layout.inline_extents_size()));
  for (const auto& e : layout.inline_extents()) {
    out.inline_extents.push_back(
        dfs::Extent{e.file_offset(), e.length(), dfs::ChunkId(e.chunk_id()), e.chunk_offset()});
  }
  return out;
}

// Only the mode can be refused. As with the digest algorithm, 0 means not set and gets a different
// message from an unknown number.
Converted<dfs::CommitMetadataDelta> domain_dfs_metadata_delta(
    const v1::DfsCommitMetadataDelta& delta) {
  dfs::CommitMetadataDelta out;
  switch (static_cast<int>(delta.mode())) {
    case 0:
      return refuse("DFS commit metadata mode is required");
    case 1:
      out.mode = dfs::CommitMetadataMode::DataOnly;
      break;
    case 2:
      out.mode = dfs::CommitMetadataMode::Full;
      break;
    default:
      return refuse("DFS commit metadata mode is invalid");
  }
  // A time of 0 stands for absent: 0 leaves the optional empty, while 5 is stored as 5. In the
  // JSON form of the commit request the empty one then reads null.
  if (delta.mtime_unix_ms() != 0) out.mtime_unix_ms = delta.mtime_unix_ms();
  if (delta.ctime_unix_ms() != 0) out.ctime_unix_ms = delta.ctime_unix_ms();
  out.kill_suidgid = delta.kill_suidgid();
  return out;
}

// Only devices may carry an rdev. A fifo with rdev 0 is accepted, but one with rdev 2049 breaks
// out of the switch and reaches the common refusal, as do an unset and an unknown kind. Block and
// character devices take any rdev, 0 included.
Converted<dfs::SpecialNode> domain_dfs_special_node(const v1::DfsSpecialNode& node) {
  const std::uint64_t rdev = node.rdev();
  switch (static_cast<int>(node.kind())) {
    case 1:
      if (rdev == 0) return dfs::SpecialNode(dfs::SpecialNode::Fifo{});
      break;
    case 2:
      if (rdev == 0) return dfs::SpecialNode(dfs::SpecialNode::Socket{});
      break;
    case 3:
      return dfs::SpecialNode(dfs::SpecialNode::BlockDevice{rdev});
    case 4:
      return dfs::SpecialNode(dfs::SpecialNode::CharDevice{rdev});
    default:
      break;
  }
  return refuse("DFS special node has an invalid kind/rdev combination");
}

// The digest is the only part that can be refused, so it is converted before the result is built.
Converted<dfs::ChunkObject> domain_chunk_object(const v1::DfsChunkObject& chunk) {
  auto digest =
      content_digest(chunk.content_digest(), static_cast<int>(chunk.content_digest_algorithm()),
                     "DFS chunk digest must contain 32 bytes");
  if (!digest) return std::unexpected(std::move(digest).error());
  dfs::ChunkObject out;
  out.id = dfs::ChunkId(chunk.chunk_id());
  out.length = chunk.length();
  out.content_digest = *digest;
  // The value is fixed because no encoding is read from the message; wire_chunk_object likewise
  // sends none.
  out.encoding = dfs::ChunkEncoding::Raw;
  return out;
}

// Differs from the chunk conversion in its message text, so a refusal tells whether the replica's
// or the chunk's digest had the wrong size.
Converted<dfs::ReplicaAck> domain_replica_ack(const v1::DfsReplicaAck& ack) {
  auto digest =
      content_digest(ack.verified_digest(), static_cast<int>(ack.verified_digest_algorithm()),
                     "DFS replica digest must contain 32 bytes");
  if (!digest) return std::unexpected(std::move(digest).error());
  dfs::ReplicaAck out;
  out.operation_id = dfs::OperationId(ack.operation_id());
  out.chunk_id = dfs::ChunkId(ack.chunk_id());
  out.placement_revision = ack.placement_revision();
  out.placement_epoch = ack.placement_epoch();
  out.node_id = ack.node_id();
  out.node_epoch = ack.node_epoch();
  out.device_id = ack.device_id();
  out.device_epoch = ack.device_epoch();
  out.catalog_revision = ack.catalog_revision();
  out.persisted_bytes = ack.persisted_bytes();
  out.verified_digest = *digest;
  return out;
}

// Converts the chunk digest, then the acknowledgements, then the external commit if there is one.
// An error in one of them refuses the whole receipt.
Converted<dfs::ChunkReceipt> domain_chunk_receipt(const v1::DfsChunkReceipt& receipt) {
  auto digest =
      content_digest(receipt.content_digest(), static_cast<int>(receipt.content_digest_algorithm()),
                     "DFS chunk digest must contain 32 bytes");
  if (!digest) return std::unexpected(std::move(digest).error());
  dfs::ChunkReceipt out;
  out.chunk.id = dfs::ChunkId(receipt.chunk_id());
  out.chunk.length = receipt.chunk_length();
  out.chunk.content_digest = *digest;
  auto acks = domain_list<dfs::ReplicaAck>(receipt.durable_acks(), domain_replica_ack);
  if (!acks) return std::unexpected(std::move(acks).error());
  out.durable_acks = std::move(*acks);
  // Optional: without it the receipt is still valid and external_commit stays empty.
  if (receipt.has_external_commit()) {
    const auto& e = receipt.external_commit();
    // The identity is checked before the digest, and the validator's own error is passed on, with
    // its code and text unchanged.
    if (auto ok = dfs::validate_external_store_identity(e.store_id(), e.generation()); !ok) {
      return std::unexpected(std::move(ok).error());
    }
    auto verified =
        content_digest(e.verified_digest(), static_cast<int>(e.verified_digest_algorithm()),
                       "external digest must contain 32 bytes");
    if (!verified) return std::unexpected(std::move(verified).error());
    out.external_commit = dfs::ExternalCommitReceipt{e.store_id(), e.generation(), e.object_key(),
                                                     e.persisted_bytes(), *verified};
  }
  out.operation_id = dfs::OperationId(receipt.operation_id());
  out.placement_revision = receipt.placement_revision();
  out.placement_epoch = receipt.placement_epoch();
  out.replica_group_id = receipt.replica_group_id();
  return out;
}

// The presence test is needed because replica_target_of would otherwise read an unset device as
// empty values.
Converted<dfs::ReplicaTarget> domain_replica_target(const v1::DfsReplicaTarget& target) {
  if (!target.has_device()) return refuse("DfsReplicaTarget.device is required");
  return replica_target_of(target);
}

// Presence of each submessage is tested just before it is converted, in the order chunk, replica
// group, config. A claim lacking both chunk and config is therefore refused for the chunk.
Converted<dfs::ReplicationClaim> domain_replication_claim(const v1::DfsReplicationClaim& claim) {
  if (!claim.has_chunk()) return refuse("DFS replication claim requires chunk");
  auto chunk = domain_chunk_object(claim.chunk());
  if (!chunk) return std::unexpected(std::move(chunk).error());
  if (!claim.has_replica_group()) return refuse("DFS replication claim requires replica group");
  auto targets =
      domain_list<dfs::ReplicaTarget>(claim.replica_group().targets(), domain_replica_target);
  if (!targets) return std::unexpected(std::move(targets).error());
  if (!claim.has_replication()) return refuse("DFS replication claim requires config");
  auto config = domain_replication_config(claim.replication(), kConfigTexts);
  if (!config) return std::unexpected(std::move(config).error());
  // Built by position: group id, placement epoch, targets. The targets are moved, so they must not
  // be read afterwards.
  dfs::ReplicaGroup group{claim.replica_group().replica_group_id(),
                          claim.replica_group().placement_epoch(), std::move(*targets)};
  return replication_claim_of(claim, std::move(*chunk), std::move(group), *config);
}

// Converts the digest, then the target list, then the repair claim, and copies the plain fields
// only once these have succeeded.
Converted<dfs::ValidateReplicaWriteRequest> domain_validate_replica_write(
    const v1::ValidateDfsReplicaWriteRequest& request) {
  auto digest =
      content_digest(request.content_digest(), static_cast<int>(request.content_digest_algorithm()),
                     "DFS replica write digest must contain 32 bytes");
  if (!digest) return std::unexpected(std::move(digest).error());
  auto targets = domain_list<dfs::ReplicaTarget>(request.ordered_targets(), domain_replica_target);
  if (!targets) return std::unexpected(std::move(targets).error());
  dfs::ValidateReplicaWriteRequest out;
  // A write without a repair claim is accepted and leaves the field empty, but a claim that is
  // present must convert in full.
  if (request.has_repair_claim()) {
    auto claim = domain_replication_claim(request.repair_claim());
    if (!claim) return std::unexpected(std::move(claim).error());
    out.repair_claim = std::move(*claim);
  }
  out.content_digest = *digest;
  out.ordered_targets = std::move(*targets);
  out.requester_node_id = request.requester_node_id();
  out.requester_node_epoch = request.requester_node_epoch();
  out.initiator_node_id = request.initiator_node_id();
  out.initiator_node_epoch = request.initiator_node_epoch();
  out.operation_id = dfs::OperationId(request.operation_id());
  out.chunk_id = dfs::ChunkId(request.chunk_id());
  out.chunk_length = request.chunk_length();
  out.placement_revision = request.placement_revision();
  out.placement_epoch = request.placement_epoch();
  out.replica_group_id = request.replica_group_id();
  out.target_index = request.target_index();
  return out;
}

// Checks only that a grant was sent; the values inside it are passed on as they are.
Converted<dfs::DfsReadValidation> domain_read_validation(const v1::DfsReadValidation& validation) {
  if (!validation.has_grant()) return refuse("read validation grant is missing");
  return read_validation_of(validation);
}

// Fills chunk, replica group and replication config unconditionally, so the result meets the
// presence tests of domain_replication_claim even when their contents are defaults.
v1::DfsReplicationClaim wire_replication_claim(const dfs::ReplicationClaim& claim) {
  v1::DfsReplicationClaim out;
  out.set_task_id(claim.task_id.str());
  out.set_operation_id(claim.operation_id.str());
  out.set_worker_node_id(claim.worker_node_id);
  out.set_worker_node_epoch(claim.worker_node_epoch);
  out.set_worker_session_id(claim.worker_session_id);
  out.set_expires_at_unix_ms(claim.expires_at_unix_ms);
  out.set_fence(claim.fence);
  *out.mutable_chunk() = wire_chunk_object(claim.chunk);
  out.set_source_copy_id(claim.source_copy_id.str());
  out.set_placement_revision(claim.placement_revision);
  *out.mutable_replica_group() = wire_replica_group(claim.replica_group);
  *out.mutable_replication() = wire_replication_config(claim.replication);
  return out;
}

// The optional error and claim are set only when present, so a reader can tell a task without a
// claim by has_claim.
v1::DfsReplicationTask wire_replication_task(const dfs::ReplicationTask& task) {
  v1::DfsReplicationTask out;
  out.set_task_id(task.id.str());
  out.set_chunk_id(task.chunk_id.str());
  out.set_placement_epoch(task.placement_epoch);
  out.set_desired_copies(task.desired_copies);
  for (const auto& c : task.existing_copies) out.add_existing_copy_ids(c.str());
  // The same shift by one as for the other enums: a state with domain value 0 goes out as 1, which
  // leaves 0 for unset.
  out.set_state(static_cast<v1::DfsReplicationTaskState>(static_cast<int>(task.state) + 1));
  out.set_attempt(task.attempt);
  out.set_next_retry_unix_ms(task.next_retry_unix_ms);
  if (task.last_error) out.set_last_error(*task.last_error);
  if (task.claim) *out.mutable_claim() = wire_replication_claim(*task.claim);
  return out;
}

// Sends the full replica group and config with the grant, next to the write's own ids and digest,
// so the receiver gets the targets that target_index refers to in the same message.
v1::DfsReplicaWriteGrant wire_replica_write_grant(const dfs::ReplicaWriteGrant& grant) {
  v1::DfsReplicaWriteGrant out;
  out.set_requester_node_id(grant.requester_node_id);
  out.set_requester_node_epoch(grant.requester_node_epoch);
  out.set_initiator_node_id(grant.initiator_node_id);
  out.set_initiator_node_epoch(grant.initiator_node_epoch);
  out.set_operation_id(grant.operation_id.str());
  out.set_chunk_id(grant.chunk_id.str());
  out.set_chunk_length(grant.chunk_length);
  out.set_content_digest(wire_digest_bytes(grant.content_digest));
  out.set_content_digest_algorithm(wire_digest_algorithm(grant.content_digest.algorithm));
  out.set_placement_revision(grant.placement_revision);
  out.set_placement_epoch(grant.placement_epoch);
  out.set_replica_group_id(grant.replica_group_id);
  out.set_target_index(grant.target_index);
  *out.mutable_replication() = wire_replication_config(grant.replication);
  *out.mutable_replica_group() = wire_replica_group(grant.replica_group);
  out.set_expires_at_unix_ms(grant.expires_at_unix_ms);
  out.set_fence(grant.fence);
  out.set_token(grant.token);
  auto* f = out.mutable_failure();
  // Written as a choice and not as a shift: Degrade maps to its wire value and any other policy
  // goes out as strict.
  f->set_policy(grant.failure.policy == dfs::ReplicaFailurePolicy::Degrade
                    ? v1::DFS_REPLICA_FAILURE_POLICY_DEGRADE
                    : v1::DFS_REPLICA_FAILURE_POLICY_STRICT);
  f->set_min_degraded_copies(grant.failure.min_degraded_copies);
  return out;
}

}  // namespace qel::meta::rpc::dfs_wire
