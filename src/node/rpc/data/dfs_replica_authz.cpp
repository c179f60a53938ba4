/*
 * Decides whether a peer may write a replica to this node, working from the stream's header and a
 * grant from the metadata server. The local checks run first, so a malformed or misaddressed
 * header is refused without a metadata call. What passes them becomes one request, and the grant
 * that comes back is compared with that request, checked against the clock and turned into the
 * operation handed to the receive path. The liveness check stands apart from the rest so that it
 * can be repeated later with the expiry returned here.
 */
#include "src/node/rpc/data/dfs_replica_authz.h"

#include <algorithm>

#include "src/node/rpc/meta/dfs/grpc_dfs_meta.h"

namespace qel::node::rpc::data::dfs_replica_authz {

namespace code = qel_error::code;
using qel::node::replication::ReplicaPeerOp;

namespace {

// An inclusive limit of 4 MiB: a header announcing 4194304 bytes passes this bound and 4194305 is
// refused.
constexpr std::uint64_t kMaxChunkLength = 4194304;

// The grant binds the request when every named field agrees, the group's
// ordered targets included (all their fields, in order).
bool binds(const qel::dfs::ReplicaWriteGrant& g, const qel::dfs::ValidateReplicaWriteRequest& r) {
  return g.requester_node_id == r.requester_node_id &&
         g.requester_node_epoch == r.requester_node_epoch &&
         g.initiator_node_id == r.initiator_node_id &&
         g.initiator_node_epoch == r.initiator_node_epoch && g.operation_id == r.operation_id &&
         g.chunk_id == r.chunk_id && g.chunk_length == r.chunk_length &&
         g.content_digest == r.content_digest && g.placement_revision == r.placement_revision &&
         g.placement_epoch == r.placement_epoch && g.replica_group_id == r.replica_group_id &&
         g.target_index == r.target_index && g.replica_group.targets == r.ordered_targets;
}

}  // namespace

qel_error::Error replica_denied(std::string message) {
  return qel_error::Error(code::IO_PERMISSION_DENIED, qel_error::ErrorKind::PermissionDenied,
                          std::move(message));
}

// Zero counts as missing for the length, the epochs and the placement revision, which is also what
// ReplicaHeader defaults them to, so a header that never set one of them is refused here.
Result<qel::dfs::ContentDigest> replica_header_digest(const ReplicaHeader& h) {
  if (h.operation_id.empty() || h.chunk_id.empty() || h.initiator_node_id.empty() ||
      h.chunk_length == 0 || h.chunk_length > kMaxChunkLength || h.initiator_node_epoch == 0 ||
      h.placement_revision == 0 || h.placement_epoch == 0) {
    return std::unexpected(replica_denied("replica header identity or size is invalid"));
  }
  qel::dfs::ContentDigest digest;
  // The copy further down writes as many bytes as the header carried into the digest's own
  // storage, so the sizes must match exactly before it runs.
  if (h.content_digest.size() != digest.bytes.size()) {
    return std::unexpected(replica_denied("replica digest length is invalid"));
  }
  // An unset algorithm is 0 and lands in the default case, which answers with a protocol violation
  // rather than a permission denial.
  switch (h.content_digest_algorithm) {
    case 1:
      digest.algorithm = qel::dfs::DigestAlgorithm::Blake3;
      break;
    case 2:
      digest.algorithm = qel::dfs::DigestAlgorithm::Crc32cSegmentsV1;
      break;
    default:
      return qel_error::fail(code::CLIENT_PROTOCOL_VIOLATION,
                             "unsupported object digest algorithm");
  }
  std::copy(h.content_digest.begin(), h.content_digest.end(), digest.bytes.begin());
  return digest;
}

// The expiry itself is already too late. At 1.5 s after the epoch, secs is 1 and nanos is
// 500000000, so now_ms is 1000 + 500 = 1500: a grant expiring at 1500 is refused and one expiring
// at 1501 is live.
Status ensure_replica_grant_live(std::uint64_t expiry_unix_ms, const qel::clock::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  // The counts are cast to unsigned below, where a negative time would turn into a huge one.
  if (since.count() < 0) return std::unexpected(replica_denied("system clock is before epoch"));
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  std::uint64_t now_ms = 0;
  // A time too large for 64-bit milliseconds is treated as expired, so overflow can never make a
  // grant look live.
  const bool overflow =
      __builtin_mul_overflow(static_cast<std::uint64_t>(secs.count()), std::uint64_t{1000},
                             &now_ms) ||
      __builtin_add_overflow(now_ms, static_cast<std::uint64_t>(nanos.count()) / 1000000, &now_ms);
  if (overflow || now_ms >= expiry_unix_ms) {
    return std::unexpected(replica_denied("replica grant expired before persistence"));
  }
  return {};
}

// The lambda owns a share of the metadata client, which keeps it alive as long as this authorizer.
MetaReplicaAuthorizer::MetaReplicaAuthorizer(
    std::string node_id, std::shared_ptr<qel::node::rpc::meta::dfs::GrpcDfsMeta> meta,
    std::uint64_t node_epoch, std::shared_ptr<const qel::clock::Clock> clock)
    : MetaReplicaAuthorizer(
          std::move(node_id),
          [meta = std::move(meta)](const qel::dfs::ValidateReplicaWriteRequest& r) {
            return meta->validate_replica_write(r);
          },
          node_epoch, std::move(clock)) {}

MetaReplicaAuthorizer::MetaReplicaAuthorizer(std::string node_id, ValidateReplicaWrite validate,
                                             std::uint64_t node_epoch,
                                             std::shared_ptr<const qel::clock::Clock> clock)
    : node_id_(std::move(node_id)),
      validate_(std::move(validate)),
      node_epoch_(node_epoch),
      clock_(std::move(clock)) {}

Result<AuthorizedReplicaWrite> MetaReplicaAuthorizer::authorize(const std::string& peer,
                                                                const ReplicaHeader& h) {
  const auto expected = QEL_TRY(replica_header_digest(h));
  std::vector<qel::dfs::ReplicaTarget> targets;
  targets.reserve(h.ordered_targets.size());
  for (const auto& t : h.ordered_targets) {
    if (!t.device) return std::unexpected(replica_denied("replica target device is missing"));
    targets.push_back(qel::dfs::ReplicaTarget{t.node_id, t.node_epoch, t.data_endpoint, *t.device});
  }
  // The bound check has to precede every use of targets[index]; it also refuses an empty target
  // list, for which no index is valid.
  const std::size_t index = h.target_index;
  if (index >= targets.size()) {
    return std::unexpected(replica_denied("replica receiver index is invalid"));
  }
  // Each member receives from the one before it. With targets A, B, C, index 0 expects the
  // initiator as the peer and index 2 expects B.
  const std::string& sender = index == 0 ? h.initiator_node_id : targets[index - 1].node_id;
  // The epoch is compared as well as the id, so a header meant for another epoch of this same node
  // is refused.
  if (peer != sender || targets[index].node_id != node_id_ ||
      targets[index].node_epoch != node_epoch_) {
    return std::unexpected(replica_denied("replica sender or receiver session differs"));
  }
  std::optional<qel::dfs::ReplicationClaim> claim;
  // There are three cases: no claim, a claim that failed to convert, whose own error is returned
  // unchanged, and a usable claim.
  if (h.repair_claim) {
    if (!*h.repair_claim) return std::unexpected(h.repair_claim->error());
    claim = **h.repair_claim;
  }
  qel::dfs::ValidateReplicaWriteRequest request;
  // The requester is this node, the receiver asking for permission, and not the peer that sent the
  // header.
  request.requester_node_id = node_id_;
  request.requester_node_epoch = node_epoch_;
  request.initiator_node_id = h.initiator_node_id;
  request.initiator_node_epoch = h.initiator_node_epoch;
  request.operation_id = qel::dfs::OperationId(h.operation_id);
  request.chunk_id = qel::dfs::ChunkId(h.chunk_id);
  request.chunk_length = h.chunk_length;
  request.content_digest = expected;
  request.placement_revision = h.placement_revision;
  request.placement_epoch = h.placement_epoch;
  request.replica_group_id = h.replica_group_id;
  request.target_index = h.target_index;
  request.ordered_targets = targets;
  request.repair_claim = claim;
  auto grant = QEL_TRY(validate_(request));
  if (!binds(grant, request)) {
    return std::unexpected(replica_denied("Meta replica grant does not bind the precise request"));
  }
  // Checked after the validator has answered, because that call may block while the grant's time
  // runs down.
  QEL_CHECK(ensure_replica_grant_live(grant.expires_at_unix_ms, *clock_));
  auto op = QEL_TRY(ReplicaPeerOp::from_grant(grant));
  // The claim is put on the operation before validate_shape, so that the shape check sees the
  // operation as it will be used.
  op.repair_claim = std::move(claim);
  QEL_CHECK(op.validate_shape());
  QEL_CHECK(op.validate_sender(peer));
  return AuthorizedReplicaWrite{std::move(op), grant.expires_at_unix_ms};
}

Result<AuthorizedReplicaWrite> DenyDfsReplicaAuthorizer::authorize(const std::string&,
                                                                   const ReplicaHeader&) {
  return std::unexpected(replica_denied("DFS replica authority is not configured"));
}

}  // namespace qel::node::rpc::data::dfs_replica_authz
