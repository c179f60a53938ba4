/*
 * Turns the node's placement, GC and repair operations into Meta calls and the replies into domain
 * records. A method fills a request, sends it through the client, checks that the reply has the
 * parts it needs and converts them, and a failure at any step ends it there. The state that
 * changes after construction is the cached placement: snapshot() reads it, refresh() replaces it,
 * and one mutex guards it. Placement and GC requests carry the node id given at construction,
 * while repair requests take the caller's identity from their argument.
 */
#include "src/node/rpc/meta/ports/meta_ports.h"

#include <limits>

#include "qel/meta/v1/dfs.pb.h"
#include "src/dfs/wire/dfs_wire.h"
#include "src/node/rpc/meta/dfs/grpc_dfs_meta.h"
#include "src/node/rpc/meta/dfs_wire/dfs_wire.h"

namespace qel::node::rpc::meta::ports {

namespace {

namespace v1 = qel::meta::v1;
namespace wire = qel::node::rpc::meta::dfs_wire;
namespace shared = qel::meta::rpc::dfs_wire;
namespace ddfs = qel::dfs;
namespace code = qel_error::code;

// For calls that succeeded but whose reply lacks a required part. The wording matches that of the
// dfs_wire converters, so both kinds of refusal read alike.
std::unexpected<qel_error::Error> missing(std::string_view field) {
  return qel_error::fail(code::CLIENT_PROTOCOL_VIOLATION,
                         "Meta reply missing " + std::string(field));
}

}  // namespace

MetaPorts::MetaPorts(std::shared_ptr<dfs::GrpcDfsMeta> client, std::string node_id,
                     std::string session_id, std::shared_ptr<const qel::clock::Clock> clock)
    : client_(std::move(client)),
      node_id_(std::move(node_id)),
      session_id_(std::move(session_id)),
      clock_(std::move(clock)) {}

// Placement.

qel_error::Result<MetaPorts::Snapshot> MetaPorts::snapshot() {
  {
    // The inner block releases the lock before refresh() runs. refresh() takes the same mutex,
    // which is not recursive, so holding it here would deadlock. It also means that several first
    // callers can each find the cache empty and fetch a snapshot of their own.
    std::lock_guard lock(placement_mu_);
    if (placement_) return placement_;
  }
  // A minimum of 0 is met by any unsigned revision.
  return refresh(0);
}

qel_error::Result<MetaPorts::Snapshot> MetaPorts::refresh(std::uint64_t minimum_revision) {
  v1::GetDfsPlacementSnapshotRequest request;
  request.set_caller_id(node_id_);
  request.set_minimum_revision(minimum_revision);
  v1::GetDfsPlacementSnapshotReply reply;
  QEL_CHECK(client_->call(request, &reply));
  if (!reply.has_snapshot()) return missing("GetPlacementSnapshot.snapshot");
  const auto& s = reply.snapshot();
  if (!s.has_replication()) return missing("DfsPlacementSnapshot.replication");
  auto snapshot = std::make_shared<qel::node::replication::PlacementSnapshot>();
  snapshot->revision = s.revision();
  snapshot->replication = QEL_TRY(wire::domain_replication_config(s.replication()));
  // Absence is passed on as a null pointer, so the converter decides what a missing failure
  // section means. The replication section, in contrast, is required above.
  snapshot->failure = QEL_TRY(wire::replica_failure(s.has_failure() ? &s.failure() : nullptr));
  snapshot->groups = QEL_TRY(
      wire::domain_list<ddfs::ReplicaGroup>(s.replica_groups(), wire::domain_replica_group));
  // The lock is taken after the call and the conversions are done, so readers never wait on the
  // network. An error before this point leaves the earlier snapshot in place.
  std::lock_guard lock(placement_mu_);
  // Replaces the pointer, not the object. A caller still holding the previous snapshot keeps it
  // alive and sees it unchanged.
  placement_ = snapshot;
  return Snapshot(std::move(snapshot));
}

// GC references and collection.

qel_error::Result<bool> MetaPorts::update_gc(const std::string& reference_id,
                                             const std::string& inode_id,
                                             const std::optional<std::string>& version_id,
                                             bool fenced) {
  // Shared by retain() and retain_fenced(). The `fenced` flag sets both publication and fence
  // capture, and the result tells whether a usable fence came back.
  v1::UpdateDfsGcReferenceRequest request;
  request.set_node_id(node_id_);
  request.set_session_id(session_id_);
  request.set_reference_id(reference_id);
  request.set_inode_id(inode_id);
  // An absent version travels as an empty string.
  request.set_version_id(version_id.value_or(""));
  request.set_publication(fenced);
  request.set_capture_gc_fence(fenced);
  std::uint64_t deadline = 0;
  // The deadline is 30000 ms from now and stops at the largest value instead of wrapping. With a
  // clock at max - 10000, a plain sum would wrap to 19999, a deadline far in the past.
  if (__builtin_add_overflow(qel::clock::now_unix_ms(*clock_), std::uint64_t{30000}, &deadline))
    deadline = std::numeric_limits<std::uint64_t>::max();
  request.set_admission_deadline_unix_ms(deadline);
  v1::UpdateDfsGcReferenceReply reply;
  QEL_CHECK(client_->call(request, &reply));
  if (!reply.has_gc_fence()) return false;
  // No fence at all is a normal answer and gave false above. A fence that is present must carry a
  // nonzero write generation, so a missing or zero one is an error even for a caller that did not
  // ask for a fence.
  if (!reply.gc_fence().has_write_generation() || !reply.gc_fence().write_generation())
    return qel_error::fail(code::CLIENT_ARGUMENT_INVALID, "invalid GC fence");
  return true;
}

qel_error::Status MetaPorts::retain(const std::string& reference_id, const std::string& inode_id,
                                    const std::optional<std::string>& version_id) {
  // Whether a fence came back is ignored here, but errors still pass through, including the one
  // for a malformed fence.
  QEL_CHECK(update_gc(reference_id, inode_id, version_id, false));
  return {};
}

qel_error::Status MetaPorts::retain_fenced(const std::string& reference_id,
                                           const std::string& inode_id,
                                           const std::optional<std::string>& version_id) {
  // The caller needs the fence, so a successful reply without one becomes an error. Its code
  // differs from that of a malformed fence, which update_gc() reports itself.
  if (!QEL_TRY(update_gc(reference_id, inode_id, version_id, true)))
    return qel_error::fail(code::NODE_VFS_UNIMPLEMENTED, "Meta did not return a GC fence");
  return {};
}

qel_error::Status MetaPorts::release(const std::vector<std::string>& reference_ids) {
  v1::ReleaseDfsGcReferencesRequest request;
  request.set_node_id(node_id_);
  request.set_session_id(session_id_);
  // The ids go out as given in a single request. An empty list still makes the call.
  for (const auto& id : reference_ids) request.add_reference_ids(id);
  v1::ReleaseDfsGcReferencesReply reply;
  return client_->call(request, &reply);
}

qel_error::Result<qel::node::gc::CollectReply> MetaPorts::collect(
    std::uint64_t completed_generation, std::vector<ddfs::ChunkObject> inventory) {
  // The whole inventory is sent as one page; nothing is split here.
  return collect_batch(completed_generation, std::move(inventory));
}

qel_error::Result<qel::node::gc::CollectReply> MetaPorts::collect_batch(
    std::uint64_t completed_generation, std::vector<ddfs::ChunkObject> page) {
  v1::CollectDfsGarbageRequest request;
  request.set_node_id(node_id_);
  request.set_session_id(session_id_);
  request.set_completed_generation(completed_generation);
  for (const auto& c : page) {
    auto* o = request.add_inventory();
    o->set_chunk_id(c.id.str());
    o->set_length(c.length);
    // A digest takes two wire fields, its bytes and its algorithm, and both must be set for the
    // receiver to interpret it.
    o->set_content_digest(shared::wire_digest_bytes(c.content_digest));
    o->set_content_digest_algorithm(shared::wire_digest_algorithm(c.content_digest.algorithm));
  }
  v1::CollectDfsGarbageReply reply;
  QEL_CHECK(client_->call(request, &reply));
  qel::node::gc::CollectReply out;
  out.state.generation = reply.generation();
  for (const auto& id : reply.chunk_ids()) out.state.chunk_ids.emplace_back(id);
  // Meta answers with a flag about this node, while the collector's state holds a list of nodes.
  // The list therefore ends up empty or with this node as its single entry.
  if (reply.pending_for_node()) out.state.waiting_nodes.push_back(node_id_);
  out.list_external_inventory = reply.list_external_inventory();
  return out;
}

// Repair.

qel_error::Status MetaPorts::report_corrupt_chunk(ddfs::ReportChunkCorruption r) {
  v1::ReportDfsChunkCorruptionRequest request;
  request.set_caller_id(r.caller_id);
  request.set_caller_session_id(r.caller_session_id);
  request.set_caller_node_epoch(r.caller_node_epoch);
  request.set_operation_id(r.operation_id.str());
  request.set_chunk_id(r.chunk_id.str());
  request.set_device_id(r.device_id);
  request.set_device_epoch(r.device_epoch);
  request.set_catalog_revision(r.catalog_revision);
  v1::ReportDfsChunkCorruptionReply reply;
  // The reply's contents are not read; the outcome of the call is the result.
  return client_->call(request, &reply);
}

qel_error::Result<std::optional<ddfs::ReplicationClaim>> MetaPorts::claim(
    ddfs::ClaimReplicationTask r) {
  v1::ClaimDfsReplicationTaskRequest request;
  request.set_caller_id(r.caller_id);
  request.set_caller_session_id(r.caller_session_id);
  request.set_caller_node_epoch(r.caller_node_epoch);
  request.set_operation_id(r.operation_id.str());
  request.set_lease_seconds(r.lease_seconds);
  v1::ClaimDfsReplicationTaskReply reply;
  QEL_CHECK(client_->call(request, &reply));
  // Having no task to hand out is a success with an empty optional, so callers can tell it from a
  // failed call. Once the reply says claimed, a missing claim is an error.
  if (!reply.claimed()) return std::optional<ddfs::ReplicationClaim>();
  if (!reply.has_claim()) return missing("ClaimReplicationTask.claim");
  return std::optional<ddfs::ReplicationClaim>(
      QEL_TRY(wire::domain_replication_claim(reply.claim())));
}

qel_error::Result<ddfs::ReplicationTask> MetaPorts::report(ddfs::ReportReplicationTask r) {
  v1::ReportDfsReplicationTaskRequest request;
  request.set_caller_id(r.caller_id);
  request.set_caller_session_id(r.caller_session_id);
  request.set_caller_node_epoch(r.caller_node_epoch);
  request.set_operation_id(r.operation_id.str());
  *request.mutable_claim() = wire::wire_replication_claim(r.claim);
  for (const auto& a : r.durable_acks) *request.add_durable_acks() = wire::wire_replica_ack(a);
  // Set only when there is an error, so a successful report leaves the field absent.
  if (r.error) request.set_error(*r.error);
  request.set_source_invalid(r.source_invalid);
  v1::ReportDfsReplicationTaskReply reply;
  QEL_CHECK(client_->call(request, &reply));
  if (!reply.has_task()) return missing("ReportReplicationTask.task");
  const auto& t = reply.task();
  const int state = static_cast<int>(t.state());
  // Wire states run from 1 to 5 and the domain enum starts at 0, so wire state 3 becomes 2 in the
  // cast below. This check has to come first: 0 would turn into -1.
  if (state < 1 || state > 5)
    return qel_error::fail(code::CLIENT_PROTOCOL_VIOLATION,
                           "DfsReplicationTask has an invalid state");
  // The record keeps this count in 16 bits. Without the check, 65536 would be cut down to 0 by the
  // cast below.
  if (t.desired_copies() > 65535)
    return qel_error::fail(code::CLIENT_PROTOCOL_VIOLATION,
                           "DfsReplicationTask desired_copies exceeds u16");
  ddfs::ReplicationTask task;
  // A task may come back without a claim, but one that is present must convert, or the whole
  // report fails.
  if (t.has_claim()) task.claim = QEL_TRY(wire::domain_replication_claim(t.claim()));
  task.state = static_cast<ddfs::ReplicationTaskState>(state - 1);
  task.desired_copies = static_cast<std::uint16_t>(t.desired_copies());
  task.id = ddfs::ReplicationTaskId(t.task_id());
  task.chunk_id = ddfs::ChunkId(t.chunk_id());
  task.placement_epoch = t.placement_epoch();
  for (const auto& c : t.existing_copy_ids()) task.existing_copies.emplace_back(c);
  task.attempt = t.attempt();
  if (t.has_last_error()) task.last_error = t.last_error();
  task.next_retry_unix_ms = t.next_retry_unix_ms();
  return task;
}

}  // namespace qel::node::rpc::meta::ports
