/*
 * Checks the metadata server's protobuf DFS replies and turns them into domain records, and turns
 * a few records back into messages. A composite converter calls the converters of its parts and
 * passes the first failure up unchanged, so a caller gets either a complete record or an error.
 * Conversions that need no refusal text of their own go to the shared wire namespace. In the other
 * direction the functions return a plain message and have no error path.
 */
#include "src/node/rpc/meta/dfs_wire/dfs_wire.h"

#include <algorithm>
#include <limits>

#include "qel/meta/v1/dfs.pb.h"
#include "src/dfs/node_json.h"
#include "src/dfs/wire/dfs_wire.h"

namespace qel::node::rpc::meta::dfs_wire {
namespace {

namespace dfs = qel::dfs;
using qel_error::code::CLIENT_PROTOCOL_VIOLATION;

// The returned std::unexpected converts to a Converted of whatever record type the caller returns,
// so one helper serves converters with different results.
std::unexpected<qel_error::Error> refuse(std::string text) {
  return qel_error::fail(CLIENT_PROTOCOL_VIOLATION, std::move(text));
}

// The path is a free-text label, not read from the message: "DfsReplicaTarget.device" gives "Meta
// reply missing DfsReplicaTarget.device". Renaming a protobuf field does not change it.
std::unexpected<qel_error::Error> missing(const char* path) {
  return refuse(std::string("Meta reply missing ") + path);
}

// Copies by the string's size, not up to a terminator, so zero bytes inside a name, symlink target
// or attribute value survive.
dfs::Bytes bytes_of(const std::string& s) { return dfs::Bytes(s.begin(), s.end()); }

namespace shared = qel::meta::rpc::dfs_wire;
using shared::wire_digest_algorithm;
using shared::wire_digest_bytes;

// Copies the ranges in reply order without testing them. domain_dfs_chunk_sources runs its bounds
// test before it calls this.
std::vector<ReadRange> ranges_of(
    const google::protobuf::RepeatedPtrField<v1::DfsAuthorizedRead::Range>& list) {
  std::vector<ReadRange> out;
  out.reserve(static_cast<std::size_t>(list.size()));
  for (const auto& r : list) out.push_back({r.offset(), r.length()});
  return out;
}

}  // namespace

Converted<dfs::InodeKind> domain_dfs_inode_kind(int kind, const v1::DfsSpecialNode* special) {
  // The kind arrives as an int so that a number the generated enumeration does not know still
  // reaches the default branch and is refused. Kinds 1 to 3 return at once, without looking at
  // `special`; only kind 4 goes on to the code below the switch.
  switch (kind) {
    case 1:
      return dfs::InodeKind(dfs::InodeKind::File{});
    case 2:
      return dfs::InodeKind(dfs::InodeKind::Directory{});
    case 3:
      return dfs::InodeKind(dfs::InodeKind::Symlink{});
    case 4:
      break;
    default:
      return refuse("DFS entry has an invalid inode kind");
  }
  if (special == nullptr) return missing("special_node");
  const std::uint64_t rdev = special->rdev();
  dfs::SpecialNode node;
  switch (static_cast<int>(special->kind())) {
    case 1:
      // The FIFO and socket records have no place for a device number, so a non-zero one is
      // refused rather than dropped. With rdev 5, kind 1 fails here while kind 3 becomes
      // BlockDevice{5}; the device kinds take any rdev, including 0.
      if (rdev != 0) return refuse("DfsSpecialNode has an invalid kind/rdev combination");
      node = dfs::SpecialNode::Fifo{};
      break;
    case 2:
      if (rdev != 0) return refuse("DfsSpecialNode has an invalid kind/rdev combination");
      node = dfs::SpecialNode::Socket{};
      break;
    case 3:
      node = dfs::SpecialNode::BlockDevice{rdev};
      break;
    case 4:
      node = dfs::SpecialNode::CharDevice{rdev};
      break;
    default:
      return refuse("DfsSpecialNode has an invalid kind/rdev combination");
  }
  return dfs::InodeKind(dfs::InodeKind::Special{std::move(node)});
}

Converted<dfs::InodeRecord> domain_dfs_inode(const v1::DfsInodeRecord& inode) {
  if (!inode.has_attributes()) return missing("DfsInodeRecord.attributes");
  // A protobuf getter returns a default instance for an absent message, so absence is passed as
  // null. Handing over the default instance would make a kind 4 inode fail as an invalid kind/rdev
  // combination instead of as a missing special_node.
  auto kind = domain_dfs_inode_kind(static_cast<int>(inode.kind()),
                                    inode.has_special_node() ? &inode.special_node() : nullptr);
  if (!kind) return std::unexpected(std::move(kind).error());
  dfs::InodeRecord out;
  out.namespace_id = dfs::NamespaceId(inode.namespace_id());
  out.inode_id = dfs::InodeId(inode.inode_id());
  out.revision = inode.revision();
  out.kind = std::move(*kind);
  const auto& a = inode.attributes();
  // Filled by position, so this order must follow the declaration of the attributes record.
  // Swapping two neighbours of the same type, such as uid and gid, would still compile.
  out.attributes = {a.mode(),          a.uid(),           a.gid(),          a.nlink(),
                    a.atime_unix_ms(), a.mtime_unix_ms(), a.ctime_unix_ms()};
  // An empty string counts as "none" here and for the symlink target: the record's field keeps its
  // default instead of receiving an empty value.
  if (!inode.head_version_id().empty())
    out.head_version_id = dfs::FileVersionId(inode.head_version_id());
  if (!inode.symlink_target().empty()) out.symlink_target = bytes_of(inode.symlink_target());
  // A later entry of the same name replaces an earlier one.
  for (const auto& x : inode.xattrs()) out.xattrs[bytes_of(x.name())] = bytes_of(x.value());
  return out;
}

Converted<dfs::DirEntryRecord> domain_dfs_dir_entry(const v1::DfsDirEntry& entry) {
  // These fields are tested for emptiness, not presence, so one that was not sent and one sent
  // empty are refused alike, before the kind is examined.
  if (entry.name().empty() || entry.inode_id().empty())
    return refuse("DfsDirEntry has an empty name or inode id");
  auto kind = domain_dfs_inode_kind(static_cast<int>(entry.kind()),
                                    entry.has_special_node() ? &entry.special_node() : nullptr);
  if (!kind) return std::unexpected(std::move(kind).error());
  return dfs::DirEntryRecord{bytes_of(entry.name()), dfs::InodeId(entry.inode_id()),
                             std::move(*kind)};
}

Converted<dfs::ContentDigest> domain_content_digest(const std::string& bytes, int algorithm,
                                                    const char* short_text) {
  // Must stay ahead of the std::copy below, which writes as many bytes as it is given and does not
  // check the room in the destination. A digest of 31 or 33 bytes is refused with the caller's
  // text, even if the algorithm is wrong too.
  if (bytes.size() != 32) return refuse(short_text);
  dfs::ContentDigest out;
  switch (algorithm) {
    case 1:
      out.algorithm = dfs::DigestAlgorithm::Blake3;
      break;
    case 2:
      out.algorithm = dfs::DigestAlgorithm::Crc32cSegmentsV1;
      break;
    default:
      return refuse("DFS digest algorithm is invalid");
  }
  std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  return out;
}

// The digest is the only part that can be refused. The length is taken as sent and becomes the
// limit against which domain_dfs_chunk_sources measures the allowed ranges.
Converted<dfs::ChunkObject> domain_chunk_object(const v1::DfsChunkObject& chunk) {
  auto digest = domain_content_digest(chunk.content_digest(),
                                      static_cast<int>(chunk.content_digest_algorithm()),
                                      "DfsChunkObject digest must contain 32 bytes");
  if (!digest) return std::unexpected(std::move(digest).error());
  dfs::ChunkObject out;
  out.content_digest = *digest;
  out.id = dfs::ChunkId(chunk.chunk_id());
  out.length = chunk.length();
  return out;
}

Converted<dfs::ReplicaTarget> domain_replica_target(const v1::DfsReplicaTarget& target) {
  // Without this test the getter would pass a default, empty device to the shared conversion as if
  // the server had sent it.
  if (!target.has_device()) return missing("DfsReplicaTarget.device");
  return shared::replica_target_of(target);
}

Converted<dfs::ReplicaGroup> domain_replica_group(const v1::DfsReplicaGroup& group) {
  // A single bad target fails the whole group. Its error is passed on as it is, so the text does
  // not tell which target or group was at fault.
  auto targets = domain_list<dfs::ReplicaTarget>(group.targets(), domain_replica_target);
  if (!targets) return std::unexpected(std::move(targets).error());
  return dfs::ReplicaGroup{group.replica_group_id(), group.placement_epoch(), std::move(*targets)};
}

Converted<dfs::ReplicationConfig> domain_replication_config(const v1::DfsReplicationConfig& c) {
  // The shared converter takes its error code and wording from the caller, which keeps its
  // refusals under the same code as refuse(). Two slots hold the same text, so the wording does
  // not tell those two cases apart.
  static constexpr shared::ReplicationConfigTexts kTexts{
      CLIENT_PROTOCOL_VIOLATION, "DFS replication config has an invalid local-copy policy",
      "DFS replication config has an invalid local-copy policy",
      "Meta returned an invalid DFS replication config"};
  return shared::domain_replication_config(c, kTexts);
}

// Parts are tested in the order chunk, replica group, replication, so a claim lacking several
// reports the first. The shared function then receives the converted parts together with the
// message, from which it can take the remaining fields.
Converted<dfs::ReplicationClaim> domain_replication_claim(const v1::DfsReplicationClaim& claim) {
  if (!claim.has_chunk()) return missing("DfsReplicationClaim.chunk");
  auto chunk = domain_chunk_object(claim.chunk());
  if (!chunk) return std::unexpected(std::move(chunk).error());
  if (!claim.has_replica_group()) return missing("DfsReplicationClaim.replica_group");
  auto group = domain_replica_group(claim.replica_group());
  if (!group) return std::unexpected(std::move(group).error());
  if (!claim.has_replication()) return missing("DfsReplicationClaim.replication");
  auto replication = domain_replication_config(claim.replication());
  if (!replication) return std::unexpected(std::move(replication).error());
  return shared::replication_claim_of(claim, std::move(*chunk), std::move(*group), *replication);
}

Converted<SourceCandidate> domain_dfs_source_candidate(const v1::DfsSourceCandidate& c) {
  if (!c.has_location()) return missing("DfsSourceCandidate.location");
  SourceCandidate out;
  const auto& loc = c.location();
  switch (loc.location_case()) {
    case v1::DfsCopyLocation::kNode: {
      // A node copy is reached through its endpoint, so a present but empty one is refused like an
      // absent one.
      if (!c.has_data_endpoint() || c.data_endpoint().empty())
        return refuse("Node source requires a Peer endpoint");
      const auto& n = loc.node();
      out.location = dfs::CopyLocation::Node{n.node_id(), n.node_epoch(), n.device_id(),
                                             n.device_epoch(), n.catalog_revision()};
      out.data_endpoint = c.data_endpoint();
      break;
    }
    case v1::DfsCopyLocation::kExternal: {
      // Presence alone decides here: even an empty endpoint, if it was set, makes an external
      // source invalid.
      if (c.has_data_endpoint()) return refuse("External source cannot carry a Peer endpoint");
      const auto& e = loc.external();
      out.location = dfs::CopyLocation::External{e.store_id(), e.object_key(), e.object_revision()};
      break;
    }
    // Reached when no location variant is set; a variant added to the message later would also
    // land here until it gets its own case.
    default:
      return refuse("DfsCopyLocation is empty");
  }
  switch (static_cast<int>(c.role())) {
    case 1:
      out.role = dfs::CopyRole::DurableReplica;
      break;
    case 2:
      out.role = dfs::CopyRole::VerifiedCache;
      break;
    case 3:
      out.role = dfs::CopyRole::ExternalCommitted;
      break;
    default:
      return refuse("DfsSourceCandidate has an invalid copy role");
  }
  // The protocol numbers copy states Staging 1, Ready 2, Corrupt 3 (as the
  // metadata server writes them); every other number is refused.
  switch (static_cast<int>(c.state())) {
    case 1:
      out.state = dfs::CopyState::Staging;
      break;
    case 2:
      out.state = dfs::CopyState::Ready;
      break;
    case 3:
      out.state = dfs::CopyState::Corrupt;
      break;
    default:
      return refuse("DfsSourceCandidate has an invalid copy state");
  }
  if (!c.has_read_grant()) return missing("DfsSourceCandidate.read_grant");
  out.read_grant = shared::domain_read_grant(c.read_grant());
  out.copy_id = dfs::CopyId(c.copy_id());
  out.chunk_id = dfs::ChunkId(c.chunk_id());
  out.load_hint = c.load_hint();
  return out;
}

Converted<ChunkSources> domain_dfs_chunk_sources(const v1::DfsChunkSources& s) {
  ChunkSources out;
  out.chunk_id = dfs::ChunkId(s.chunk_id());
  if (s.has_chunk()) {
    auto chunk = domain_chunk_object(s.chunk());
    if (!chunk) return std::unexpected(std::move(chunk).error());
    // The ranges below are checked against the length of the nested chunk, so that chunk must be
    // the one the outer id names.
    if (chunk->id.str() != s.chunk_id()) return refuse("chunk source object identity mismatch");
    out.chunk = std::move(*chunk);
  }
  constexpr int kMaxRanges = 128;
  // Without a chunk there is no length to check against, so only an empty range list passes. With
  // one, up to 128 ranges pass and a 129th refuses the entry.
  const auto bounded = [&] {
    if (!out.chunk) return s.allowed_ranges().empty();
    if (s.allowed_ranges_size() > kMaxRanges) return false;
    for (const auto& r : s.allowed_ranges()) {
      std::uint64_t end = 0;
      // The overflow test must precede the comparison with the chunk length: offset 2^64-1 with
      // length 2 wraps to an end of 1, which would look in bounds. For a chunk of length 100,
      // offset 60 with length 40 ends at 100 and passes, while length 41 fails. Zero lengths are
      // refused.
      if (r.length() == 0 || __builtin_add_overflow(r.offset(), r.length(), &end) ||
          end > out.chunk->length)
        return false;
    }
    return true;
  };
  // Runs before the candidates are converted, so bad ranges are reported ahead of a bad candidate
  // and ranges_of copies at most 128 entries.
  if (!bounded()) return refuse("chunk source grant ranges exceed the bounded object identity");
  auto sources = domain_list<SourceCandidate>(s.sources(), domain_dfs_source_candidate);
  if (!sources) return std::unexpected(std::move(sources).error());
  out.sources = std::move(*sources);
  out.allowed_ranges = ranges_of(s.allowed_ranges());
  return out;
}

Converted<ExternalAuthorizedRead> domain_external_authorized_read(
    const v1::DfsExternalAuthorizedRead& read) {
  if (!read.has_authorized()) return missing("ExternalReadAuthorization.authorized");
  const auto& authorized = read.authorized();
  if (!authorized.has_validation()) return missing("ExternalReadAuthorization.validation");
  if (!read.has_chunk()) return missing("ExternalReadAuthorization.chunk");
  auto chunk = domain_chunk_object(read.chunk());
  if (!chunk) return std::unexpected(std::move(chunk).error());
  if (!read.has_location()) return missing("ExternalReadAuthorization.location");
  // Tested before external() is read, because that getter would return an empty default for a node
  // location and the failure would then surface as a misleading key or identity error.
  switch (read.location().location_case()) {
    case v1::DfsCopyLocation::kExternal:
      break;
    case v1::DfsCopyLocation::kNode:
      return refuse("external authorization requires external location");
    default:
      return refuse("DfsCopyLocation is empty");
  }
  const auto& ext = read.location().external();
  // Recomputes the object key from the store, the revision and the checked chunk, so the key in
  // the reply can be compared instead of taken at its word. A failure to build it keeps its text
  // but is reissued under the protocol violation code.
  auto key = dfs::external_object_key(ext.store_id(), ext.object_revision(), *chunk);
  if (!key) return refuse(key.error().display());
  // `chunk` is moved into the result further down, so the comparisons with its id have to come
  // first.
  const auto& validation = authorized.validation();
  if (validation.chunk_id() != chunk->id.str() || ext.object_key() != *key)
    return refuse("external authorization identity mismatch");
  if (!validation.has_grant()) return missing("ExternalReadAuthorization.grant");
  ExternalAuthorizedRead out;
  out.chunk = std::move(*chunk);
  // Filled by position as store, key, revision; external_object_key above takes the revision
  // directly after the store, so the two argument orders must not be mixed up.
  out.location = {ext.store_id(), ext.object_key(), ext.object_revision()};
  out.validation = shared::read_validation_of(validation);
  out.allowed_ranges = ranges_of(authorized.allowed_ranges());
  out.expires_at_unix_ms = authorized.expires_at_unix_ms();
  return out;
}

v1::DfsReplicaAck wire_replica_ack(const dfs::ReplicaAck& ack) {
  v1::DfsReplicaAck out;
  out.set_operation_id(ack.operation_id.str());
  out.set_chunk_id(ack.chunk_id.str());
  out.set_placement_revision(ack.placement_revision);
  out.set_placement_epoch(ack.placement_epoch);
  out.set_node_id(ack.node_id);
  out.set_node_epoch(ack.node_epoch);
  out.set_device_id(ack.device_id);
  out.set_device_epoch(ack.device_epoch);
  out.set_catalog_revision(ack.catalog_revision);
  out.set_persisted_bytes(ack.persisted_bytes);
  // A digest travels as two fields, bytes and algorithm number. Both must be set, since the bytes
  // alone do not say how they were computed.
  out.set_verified_digest(wire_digest_bytes(ack.verified_digest));
  out.set_verified_digest_algorithm(wire_digest_algorithm(ack.verified_digest.algorithm));
  return out;
}

// The chunk's id, length and digest go into fields of the receipt itself, not into a nested chunk
// message. Acknowledgements keep the order they have in the record.
v1::DfsChunkReceipt wire_chunk_receipt(const dfs::ChunkReceipt& receipt) {
  v1::DfsChunkReceipt out;
  out.set_operation_id(receipt.operation_id.str());
  out.set_chunk_id(receipt.chunk.id.str());
  out.set_chunk_length(receipt.chunk.length);
  out.set_content_digest(wire_digest_bytes(receipt.chunk.content_digest));
  out.set_content_digest_algorithm(wire_digest_algorithm(receipt.chunk.content_digest.algorithm));
  out.set_placement_revision(receipt.placement_revision);
  out.set_placement_epoch(receipt.placement_epoch);
  out.set_replica_group_id(receipt.replica_group_id);
  for (const auto& ack : receipt.durable_acks) *out.add_durable_acks() = wire_replica_ack(ack);
  if (receipt.external_commit) {
    const auto& e = *receipt.external_commit;
    // The mutable accessor creates the submessage and marks it present, so it is called only when
    // the record holds a commit. Otherwise the server would see an empty external commit.
    auto* w = out.mutable_external_commit();
    w->set_store_id(e.store_id);
    w->set_generation(e.generation);
    w->set_object_key(e.object_key);
    w->set_persisted_bytes(e.persisted_bytes);
    w->set_verified_digest(wire_digest_bytes(e.verified_digest));
    w->set_verified_digest_algorithm(wire_digest_algorithm(e.verified_digest.algorithm));
  }
  return out;
}

qel_error::Result<qel::dfs::ReplicaFailureConfig> replica_failure(
    const v1::DfsReplicaFailureConfig* failure) {
  // Null becomes an empty optional, and the policy stays a plain int, so absence and unknown
  // numbers are both judged by replica_failure_from_wire, whose result is returned unchanged.
  std::optional<qel::dfs::node_json::WireReplicaFailureConfig> wire;
  if (failure != nullptr) {
    wire = qel::dfs::node_json::WireReplicaFailureConfig{static_cast<int>(failure->policy()),
                                                         failure->min_degraded_copies()};
  }
  return qel::dfs::node_json::replica_failure_from_wire(wire);
}

v1::DfsReplicationClaim wire_replication_claim(const dfs::ReplicationClaim& claim) {
  // The `shared::` qualifier matters: without it the name would resolve to this function, which
  // would call itself without end.
  return shared::wire_replication_claim(claim);
}

}  // namespace qel::node::rpc::meta::dfs_wire
