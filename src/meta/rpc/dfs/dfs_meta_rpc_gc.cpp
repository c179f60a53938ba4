// The garbage-collection methods of DfsMeta: reference admission, release
// and the collection pass. Each checks the caller and the request's shape,
// then runs the GC service on the runtime.

#include <asio/co_spawn.hpp>

#include "lib/protocol/meta/status.h"
#include "src/dfs/wire/dfs_wire.h"
#include "src/meta/dfs/api/errors.h"
#include "src/meta/dfs/gc/gc_service.h"
#include "src/meta/dfs/repair/claim.h"
#include "src/meta/dfs/repair/repair.h"
#include "src/meta/rpc/dfs/dfs_meta_rpc.h"

namespace qel::meta::rpc {

namespace v1 = qel::meta::v1;
namespace code = qel_error::code;
using qel_error::Error;
using qel_protocol::meta::Outcome;
using qel_protocol::meta::Request;
using qel_protocol::meta::Response;
using qel_protocol::meta::RpcStatus;

namespace {

// Wraps a domain error as the failed side of an Outcome, so that a handler can co_return it
// directly. error_status builds the status, and such a status carries an error detail, unlike the
// bare kInvalidArgument one below.
std::unexpected<RpcStatus> gc_refuse(Error e) {
  return std::unexpected(qel_protocol::meta::error_status(std::move(e)));
}

// gRPC's INVALID_ARGUMENT, without an error detail.
constexpr int kInvalidArgument = 3;

// The caller of a repair call: the authenticated node named by its caller
// id, with its session and operation ids.
template <class M>
qel_error::Status repair_caller(const NodeIdentityPolicy& identity, const Request<M>& request) {
  const M& m = request.message;
  // The identity check comes first, so a caller naming another node is refused for that even when
  // its session or operation id is missing too.
  QEL_CHECK(checked_caller(identity, request.extensions.get(), m.caller_id()));
  QEL_CHECK(require_text(m.caller_session_id(), "caller_session_id"));
  return require_text(m.operation_id(), "operation_id");
}

}  // namespace

// A null service gives a null GC service instead of a failure here; each handler then refuses its
// requests through GC_SERVICE.
std::shared_ptr<dfs::gc::GcService> make_gc_service(
    const std::shared_ptr<dfs::DfsService>& service) {
  if (!service) return nullptr;
  return std::make_shared<dfs::gc::GcService>(service);
}

std::shared_ptr<dfs::repair::RepairService> make_repair_service(
    const std::shared_ptr<dfs::DfsService>& service,
    const std::shared_ptr<dfs::gc::GcService>& gc) {
  // `gc` is dereferenced below for its metrics counter, so it must be present as well as the
  // service. DfsMetaRpc initialises its members service_, gc_ and repair_ in that declaration
  // order, and this call depends on it.
  if (!service || !gc) return nullptr;
  return std::make_shared<dfs::repair::RepairService>(
      service, dfs::repair::placement_group_builder(),
      gc->metrics().repair_placements_checked_total);
}

// Evaluates `expr` once and ends the handler with its error if it failed. It contains a co_return,
// so it works only inside a coroutine that returns an Outcome.
#define GC_CHECK(expr)                                         \
  do {                                                         \
    auto gc_s_ = (expr);                                       \
    if (!gc_s_) co_return gc_refuse(std::move(gc_s_).error()); \
  } while (0)
// Tests gc_ alone, which is enough for service_ and repair_ too: gc_ is set only when service_ is,
// and repair_ is set whenever both are. Handlers must pass this point before they dereference one
// of the three.
#define GC_SERVICE()                                                                          \
  if (!gc_) {                                                                                 \
    co_return gc_refuse(                                                                      \
        Error::coded(code::META_STORE_UNIMPLEMENTED, "MetaStore backend is not configured")); \
  }

// The capture flag is not handed to the GC service: it adds the checks below, picks the operation
// name that is counted and puts the fence in the reply. The shape checks come before GC_SERVICE,
// so a malformed request gets its own error even without a store.
asio::awaitable<Outcome<v1::UpdateDfsGcReferenceReply>> DfsMetaRpc::run_update_gc_reference(
    Request<v1::UpdateDfsGcReferenceRequest> request) {
  // The coroutine owns `request` by value, so this reference stays valid across the co_await and
  // can still be read for the reply.
  const auto& m = request.message;
  GC_CHECK(checked_caller(identity_, request.extensions.get(), m.node_id()));
  if (m.chunks_size() != 0) {
    co_return gc_refuse(
        Error::coded(code::META_CATALOG_INVALID_REQUEST, "GC references no longer carry chunks"));
  }
  // A fence is captured only for a publication that names its inode under a write reference. For
  // example, "open:1" passes the first test when both fields are set and fails the second.
  if (m.capture_gc_fence()) {
    if (!m.publication() || m.inode_id().empty()) {
      co_return std::unexpected(
          RpcStatus{kInvalidArgument, "GC fence requires initial publication retain", {}, {}});
    }
    // Only whether the id yields a write generation matters here; the value itself is dropped.
    if (!dfs::gc::write_generation_of(m.reference_id())) {
      co_return gc_refuse(Error::coded(code::META_CATALOG_INVALID_REQUEST,
                                       "GC fence capture requires a write: reference"));
    }
  }
  GC_SERVICE();
  dfs::gc::UpdateGcReference r;
  r.node_id = m.node_id();
  r.session_id = m.session_id();
  r.reference_id = m.reference_id();
  // An empty string on the wire means the id was not given, so the field is left unset rather than
  // filled with an empty id.
  if (!m.inode_id().empty()) r.inode_id = qel::dfs::InodeId(m.inode_id());
  if (!m.version_id().empty()) r.version_id = qel::dfs::FileVersionId(m.version_id());
  r.admission_deadline_unix_ms = m.admission_deadline_unix_ms();
  r.publication = m.publication();
  auto admitted = co_await gc_->update_reference(std::move(r));
  if (!admitted) co_return gc_refuse(std::move(admitted).error());
  // Reached only after the service admitted the reference, so refused requests are not counted as
  // ok.
  gc_->count_ok(m.capture_gc_fence() ? "dfs_gc_capture" : "dfs_gc_retain");
  v1::UpdateDfsGcReferenceReply reply;
  if (m.capture_gc_fence()) reply.mutable_gc_fence()->set_write_generation(true);
  co_return Response<v1::UpdateDfsGcReferenceReply>{std::move(reply), {}};
}

asio::awaitable<Outcome<v1::ReleaseDfsGcReferencesReply>> DfsMetaRpc::run_release_gc_references(
    Request<v1::ReleaseDfsGcReferencesRequest> request) {
  const auto& m = request.message;
  GC_CHECK(checked_caller(identity_, request.extensions.get(), m.node_id()));
  GC_SERVICE();
  // The ids are copied out because the service takes its own vector. An empty list is not refused
  // here but passed on.
  std::vector<std::string> ids(m.reference_ids().begin(), m.reference_ids().end());
  auto released = co_await gc_->release_references(m.node_id(), m.session_id(), std::move(ids));
  if (!released) co_return gc_refuse(std::move(released).error());
  gc_->count_ok("dfs_gc_release");
  co_return Response<v1::ReleaseDfsGcReferencesReply>{v1::ReleaseDfsGcReferencesReply{}, {}};
}

// Unlike retain and release, this handler does not call count_ok, yet the test sees dfs_gc_collect
// counted once: the service does it, and a call here would count a pass twice.
asio::awaitable<Outcome<v1::CollectDfsGarbageReply>> DfsMetaRpc::run_collect_garbage(
    Request<v1::CollectDfsGarbageRequest> request) {
  const auto& m = request.message;
  GC_CHECK(checked_caller(identity_, request.extensions.get(), m.node_id()));
  GC_SERVICE();
  dfs::gc::CollectGarbage r;
  r.node_id = m.node_id();
  r.session_id = m.session_id();
  r.completed_generation = m.completed_generation();
  // Refused before any conversion when too large; the pass counts it.
  if (static_cast<std::size_t>(m.inventory_size()) <= dfs::gc::kInventoryBatchMax) {
    for (const auto& c : m.inventory()) {
      auto chunk = dfs_wire::domain_chunk_object(c);
      // One chunk that does not convert refuses the whole request, so the pass never sees a
      // partial inventory.
      if (!chunk) co_return gc_refuse(std::move(chunk).error());
      r.inventory.push_back(std::move(*chunk));
    }
  } else {
    // Only the size counts here. With kInventoryBatchMax + 1 chunks, the service receives that
    // many default entries and can see the true length, at no conversion cost.
    r.inventory.resize(static_cast<std::size_t>(m.inventory_size()));
  }
  auto out = co_await gc_->collect_garbage(std::move(r));
  if (!out) co_return gc_refuse(std::move(out).error());
  v1::CollectDfsGarbageReply reply;
  reply.set_generation(out->generation);
  for (const auto& id : out->chunk_ids) reply.add_chunk_ids(id.str());
  reply.set_pending_for_node(out->pending_for_node);
  reply.set_list_external_inventory(out->list_external_inventory);
  co_return Response<v1::CollectDfsGarbageReply>{std::move(reply), {}};
}

// Runs on service_ directly, not through gc_ or repair_; GC_SERVICE still guards it, since gc_ is
// null exactly when service_ is.
asio::awaitable<Outcome<v1::ReportDfsChunkCorruptionReply>> DfsMetaRpc::run_report_chunk_corruption(
    Request<v1::ReportDfsChunkCorruptionRequest> request) {
  GC_CHECK(repair_caller(identity_, request));
  const auto& m = request.message;
  GC_CHECK(require_text(m.chunk_id(), "chunk_id"));
  GC_CHECK(require_text(m.device_id(), "device_id"));
  GC_SERVICE();
  qel::dfs::ReportChunkCorruption r;
  r.caller_id = m.caller_id();
  r.caller_session_id = m.caller_session_id();
  r.caller_node_epoch = m.caller_node_epoch();
  r.operation_id = qel::dfs::OperationId(m.operation_id());
  r.chunk_id = qel::dfs::ChunkId(m.chunk_id());
  r.device_id = m.device_id();
  r.device_epoch = m.device_epoch();
  r.catalog_revision = m.catalog_revision();
  auto done = co_await dfs::repair::report_chunk_corruption(*service_, std::move(r));
  if (!done) co_return gc_refuse(std::move(done).error());
  co_return Response<v1::ReportDfsChunkCorruptionReply>{v1::ReportDfsChunkCorruptionReply{}, {}};
}

asio::awaitable<Outcome<v1::ClaimDfsReplicationTaskReply>> DfsMetaRpc::run_claim_replication_task(
    Request<v1::ClaimDfsReplicationTaskRequest> request) {
  GC_CHECK(repair_caller(identity_, request));
  const auto& m = request.message;
  GC_SERVICE();
  qel::dfs::ClaimReplicationTask r;
  r.caller_id = m.caller_id();
  r.caller_session_id = m.caller_session_id();
  r.caller_node_epoch = m.caller_node_epoch();
  r.operation_id = qel::dfs::OperationId(m.operation_id());
  r.lease_seconds = m.lease_seconds();
  auto claim = co_await repair_->claim_replication_task(std::move(r));
  if (!claim) co_return gc_refuse(std::move(claim).error());
  v1::ClaimDfsReplicationTaskReply reply;
  // The result has two layers: an error was returned above, while an empty optional is a
  // successful answer with claimed false and no claim, meaning there is no task to hand out.
  reply.set_claimed(claim->has_value());
  if (*claim) *reply.mutable_claim() = dfs_wire::wire_replication_claim(**claim);
  co_return Response<v1::ClaimDfsReplicationTaskReply>{std::move(reply), {}};
}

asio::awaitable<Outcome<v1::ReportDfsReplicationTaskReply>> DfsMetaRpc::run_report_replication_task(
    Request<v1::ReportDfsReplicationTaskRequest> request) {
  GC_CHECK(repair_caller(identity_, request));
  const auto& m = request.message;
  qel::dfs::ReportReplicationTask r;
  // Acks are converted before the store and the claim are checked, so a request with both a bad
  // ack and no claim is answered with the ack's error.
  for (const auto& a : m.durable_acks()) {
    auto ack = dfs_wire::domain_replica_ack(a);
    if (!ack) co_return gc_refuse(std::move(ack).error());
    r.durable_acks.push_back(std::move(*ack));
  }
  GC_SERVICE();
  // Presence has to be tested explicitly, because protobuf returns a default message for an unset
  // claim.
  if (!m.has_claim()) {
    co_return gc_refuse(
        Error::coded(code::META_CATALOG_INVALID_REQUEST, "DFS replication report requires claim"));
  }
  auto claim = dfs_wire::domain_replication_claim(m.claim());
  if (!claim) co_return gc_refuse(std::move(claim).error());
  r.caller_id = m.caller_id();
  r.caller_session_id = m.caller_session_id();
  r.caller_node_epoch = m.caller_node_epoch();
  r.operation_id = qel::dfs::OperationId(m.operation_id());
  r.claim = std::move(*claim);
  // Copied by presence, not by content, so an error set to an empty string still counts as
  // reported.
  if (m.has_error()) r.error = m.error();
  r.source_invalid = m.source_invalid();
  auto task = co_await dfs::repair::report_replication_task(*service_, std::move(r));
  if (!task) co_return gc_refuse(std::move(task).error());
  v1::ReportDfsReplicationTaskReply reply;
  *reply.mutable_task() = dfs_wire::wire_replication_task(*task);
  co_return Response<v1::ReportDfsReplicationTaskReply>{std::move(reply), {}};
}

#undef GC_CHECK
#undef GC_SERVICE

}  // namespace qel::meta::rpc
