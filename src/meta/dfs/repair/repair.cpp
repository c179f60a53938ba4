/*
 * Finds which copies of a chunk can still serve as repair sources and turns a node's corruption
 * report into one conditioned store transaction. The source search reads the sessions of the
 * copies' nodes and collects a store condition for what it saw, so a caller can tie a commit to
 * that picture. The report first looks for a saved outcome, then reads the records it depends on,
 * classifies the copies, and commits marks, placement health, repair task and outcome together. A
 * conditioned record that changes between read and commit refuses the whole transaction.
 */
#include "src/meta/dfs/repair/repair.h"

#include <limits>
#include <map>

#include "src/meta/dfs/api/errors.h"
#include "src/meta/dfs/read_auth/read_auth.h"
#include "src/meta/dfs/repair/names.h"
#include "src/meta/dfs/replay/replay.h"
#include "src/meta/dfs/service.h"

namespace qel::meta::dfs::repair {

// The builtin returns true when the sum wraps, and then the wrapped value in s is discarded. With
// a at the maximum minus 1000 and b at 5000 the result is the maximum, so a retry time cannot wrap
// round into the past.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::uint64_t>::max() : s;
}

bool same_bytes(const CopyRecord& c, const qel::dfs::ChunkObject& chunk) {
  return c.chunk_id == chunk.id && c.persisted_bytes == chunk.length &&
         c.verified_digest == chunk.content_digest;
}

namespace {

// The stored entity under `key` and its revision.
Task<store::MetaSnapshot> read_one(store::MetaStore& store, store::MetaRead query) {
  co_return co_await store.read(std::move(query));
}

}  // namespace

// Works on its own clone because the record as read is still needed: the commit is conditioned on
// the old value while it writes the new one.
CopyRecord mark_copy_corrupt(const CopyRecord& copy) {
  CopyRecord out = copy;
  out.state = CopyState::Corrupt;
  return out;
}

Task<LiveSources> live_sources_among(store::MetaStore& store, std::vector<CopyRecord> copies,
                                     std::set<qel::dfs::CopyId> excluded, std::uint64_t now) {
  LiveSources out;
  // One entry per node, so a node with several copies is read once and adds one session condition.
  // An empty entry means the node has no usable session.
  std::map<std::string, std::optional<NodeSession>> sessions;
  for (const CopyRecord& c : copies) {
    if (excluded.contains(c.id)) continue;
    const auto* node = c.location.node();
    // A copy that is not located on a node has no session to check, so it adds neither a source
    // nor a condition.
    if (node == nullptr) continue;
    auto it = sessions.find(node->node_id);
    if (it == sessions.end()) {
      store::MetaRead query = kind::CurrentNodeSession{node->node_id};
      QEL_CO_TRY(auto snap, co_await read_one(store, std::move(query)));
      const MetaKey key = MetaKey::current_node_session(node->node_id);
      std::optional<NodeSession> session;
      if (!snap.entity) {
        // Absence is conditioned too: if the node registers before the commit, the verdict that
        // its copy is not live no longer holds and the commit is refused.
        out.conditions.push_back(cond::Absent{key});
      } else {
        out.conditions.push_back(cond::EntityRevision{key, snap.revision});
        if (auto* n = snap.entity->as<NodeSession>()) session = *n;
      }
      it = sessions.emplace(node->node_id, std::move(session)).first;
    }
    if (!it->second) continue;
    // The session condition was already recorded above, so a copy rejected here still ties the
    // commit to its node's session.
    if (c.role == CopyRole::DurableReplica && c.state == CopyState::Ready &&
        read_auth::serving_read_copy(c, *it->second, now)) {
      out.nodes.insert(node->node_id);
    }
  }
  co_return out;
}

Task<LiveSources> live_sources(context::DfsContext& service, qel::dfs::PlacementRecord placement,
                               std::optional<qel::dfs::CopyId> excluded, std::uint64_t now) {
  // Reads the chunk first, since its id, length and digest decide which copies count. A copy with
  // other bytes is dropped here and leaves no condition behind.
  QEL_CO_TRY(auto chunk, co_await service.chunk(placement.chunk_id.str()));
  std::vector<CopyRecord> kept;
  for (const qel::dfs::CopyId& id : placement.copies) {
    if (excluded && id == *excluded) continue;
    QEL_CO_TRY(auto copy, co_await service.copy(id.str()));
    if (same_bytes(copy, chunk)) kept.push_back(std::move(copy));
  }
  // The helper consumes its list, while kept is needed again below for the copy conditions.
  std::vector<CopyRecord> among = kept;
  QEL_CO_TRY(auto found, co_await live_sources_among(service.store(), std::move(among), {}, now));
  // Every matching copy is pinned, live or not, so a commit using these conditions also fails when
  // a copy that was not live changes.
  for (const CopyRecord& c : kept) found.conditions.push_back(cond::EntityEquals{MetaEntity(c)});
  co_return found;
}

Task<std::monostate> report_chunk_corruption(DfsService& service,
                                             qel::dfs::ReportChunkCorruption request) {
  // The task refers to the context without owning it, so the context must stay alive until the
  // task finishes.
  return report_chunk_corruption(*service.context(), std::move(request));
}

Task<std::monostate> report_chunk_corruption(context::DfsContext& service,
                                             qel::dfs::ReportChunkCorruption req) {
  // The digest covers the request as it arrived and is compared with the saved one on a retry, so
  // the same operation id with other fields is not taken for a replay.
  QEL_CO_TRY(const Digest digest, replay::namespace_request_digest(req));
  QEL_CO_CHECK(require_id(req.caller_id, "caller_id"));
  QEL_CO_CHECK(require_id(req.caller_session_id, "caller_session_id"));
  QEL_CO_CHECK(require_id(req.operation_id.view(), "operation_id"));
  QEL_CO_CHECK(require_id(req.chunk_id.view(), "chunk_id"));
  QEL_CO_CHECK(require_id(req.device_id, "device_id"));
  if (req.caller_node_epoch == 0)
    co_return std::unexpected(invalid("caller_node_epoch is required"));
  if (req.device_epoch == 0) co_return std::unexpected(invalid("device_epoch is required"));
  if (req.catalog_revision == 0) co_return std::unexpected(invalid("catalog_revision is required"));
  constexpr auto kOp = StoreOperation::DfsReportChunkCorruption;
  QEL_CO_TRY(auto saved, co_await service.replayed_namespace_result(
                             req.caller_id, req.operation_id.str(), digest, kOp));
  // Answered before the session check, so a retry of a committed report succeeds even when the
  // caller's session has changed since.
  if (saved) co_return std::monostate{};

  const std::uint64_t now = service.now_unix_ms();
  QEL_CO_TRY(auto session, co_await service.current_session(req.caller_id, req.caller_node_epoch,
                                                            req.caller_session_id, now));
  bool owns_device = false;
  // Id and epoch must both match: a report naming an earlier or later epoch of the same device is
  // refused.
  for (const auto& d : session.storage_devices) {
    if (d.device_id == req.device_id && d.device_epoch == req.device_epoch) owns_device = true;
  }
  if (!owns_device) {
    co_return std::unexpected(
        permission_denied("corruption report device is not owned by the live caller session"));
  }
  QEL_CO_TRY(auto chunk, co_await service.chunk(req.chunk_id.str()));
  QEL_CO_TRY(auto placement, co_await service.placement(req.chunk_id.str()));
  // The configuration is used only as a commit condition below; a change to it after this read
  // refuses the report.
  QEL_CO_TRY(auto config, co_await service.current_replication_config());
  // The id is derived from the chunk, so repeated reports for one chunk meet at a single task
  // record.
  const std::string task_id = "repair:" + req.chunk_id.str();
  store::MetaRead task_query = kind::DfsReplicationTask{task_id};
  QEL_CO_TRY(auto task_snap, co_await service.store().read(std::move(task_query)));
  std::optional<ReplicationTask> stored_task;
  if (task_snap.entity) {
    const auto* t = task_snap.entity->as<ReplicationTask>();
    if (t == nullptr) co_return std::unexpected(invalid("DFS repair task record has wrong type"));
    stored_task = *t;
  }

  // Classify the placement's copies.
  std::vector<CopyRecord> read;
  std::vector<CopyRecord> to_mark;
  std::set<qel::dfs::CopyId> marked_ids;
  bool found = false;
  bool handled = false;
  for (const qel::dfs::CopyId& id : placement.copies) {
    QEL_CO_TRY(auto copy, co_await service.copy(id.str()));
    // Each copy of the placement is kept as read, the caller's or not, because the commit is
    // conditioned on all of them.
    read.push_back(copy);
    const auto* node = copy.location.node();
    const bool callers = node != nullptr && node->node_id == req.caller_id &&
                         node->device_id == req.device_id &&
                         node->device_epoch == req.device_epoch &&
                         copy.role == CopyRole::DurableReplica && same_bytes(copy, chunk);
    if (!callers) continue;
    found = true;
    // The reported revision must be above the copy's own for a mark. With a copy at 5, a report at
    // 6 marks it if Ready, while a report at 5 counts as handled and changes nothing.
    if (node->catalog_revision >= req.catalog_revision || copy.state == CopyState::Corrupt) {
      handled = true;
    }
    if (copy.state == CopyState::Ready && node->catalog_revision < req.catalog_revision) {
      marked_ids.insert(copy.id);
      to_mark.push_back(mark_copy_corrupt(copy));
    }
  }
  if (!found) {
    co_return std::unexpected(permission_denied(
        "corruption report found no caller-owned durable copy on the reported device"));
  }
  std::vector<CopyRecord> among = read;
  // Copies about to be marked are left out, so the count tells what remains once this report has
  // committed.
  QEL_CO_TRY(auto live,
             co_await live_sources_among(service.store(), std::move(among), marked_ids, now));
  const bool live_left = live.live_nodes() > 0;

  std::vector<TxnCondition> conditions;
  conditions.push_back(cond::EntityEquals{MetaEntity(session)});
  conditions.push_back(cond::NodeSessionCurrent{req.caller_id, req.caller_session_id});
  conditions.push_back(cond::EntityEquals{MetaEntity(chunk)});
  conditions.push_back(cond::EntityEquals{MetaEntity(placement)});
  conditions.push_back(cond::EntityEquals{MetaEntity(config)});
  if (stored_task) {
    conditions.push_back(cond::EntityEquals{MetaEntity(*stored_task)});
  } else {
    // No task was read, so none may appear before the commit; otherwise the Put below would
    // overwrite a task this report never saw.
    conditions.push_back(cond::Absent{
        MetaKey{store::model::key::DfsReplicationTask{qel::dfs::ReplicationTaskId(task_id)}}});
  }
  for (const CopyRecord& c : read) conditions.push_back(cond::EntityEquals{MetaEntity(c)});

  store::txn::MetaTxn txn;
  txn.request_key = store::model::RequestKey(req.caller_id, req.operation_id.str());
  txn.operation = kOp;
  // Together with the RecordOutcome below, this lets one request identity commit at most once,
  // even when two identical reports race.
  txn.conditions.push_back(cond::RequestOutcomeAbsent{txn.request_key});
  if (to_mark.empty()) {
    // Nothing to mark is a success only if a matching copy was already Corrupt or at least as new
    // as the report; a copy in another state at a lower revision ends here. The handled case still
    // commits its outcome.
    if (!handled) {
      co_return std::unexpected(
          invalid("corruption report found no Ready same-device copy below the reported catalog "
                  "revision"));
    }
  } else {
    // The blocked verdict rests on no other node being live, so the sessions read must stay as
    // they were. With a source left they are not conditioned, and a session change on another node
    // does not refuse the report.
    if (!live_left) {
      for (auto& c : live.conditions) conditions.push_back(std::move(c));
    }
    for (const CopyRecord& c : to_mark) txn.mutations.push_back(mutation::Put{MetaEntity(c)});
    qel::dfs::PlacementRecord next = placement;
    next.health = live_left ? PlacementHealth::UnderReplicated : PlacementHealth::BlockedNoSource;
    txn.mutations.push_back(mutation::Put{MetaEntity(next)});
    // Built afresh rather than edited, so a claim on the stored task is dropped and its worker no
    // longer holds the task. Only the attempt count is carried over.
    ReplicationTask task;
    task.id = qel::dfs::ReplicationTaskId(task_id);
    task.chunk_id = req.chunk_id;
    task.placement_epoch = placement.placement_epoch;
    task.desired_copies = placement.desired_copies;
    task.existing_copies = placement.copies;
    task.attempt = stored_task ? stored_task->attempt : 0;
    task.last_error = "corruption reported by " + req.caller_id + " on device " + req.device_id +
                      " at catalog revision " + std::to_string(req.catalog_revision);
    task.state = live_left ? ReplicationTaskState::Pending : ReplicationTaskState::BlockedNoSource;
    // With a source left the task is due at once; without one it waits 5000 ms.
    task.next_retry_unix_ms = live_left ? now : add_saturating(now, kBlockedRetryMs);
    txn.mutations.push_back(mutation::Put{MetaEntity(std::move(task))});
  }
  for (auto& c : conditions) txn.conditions.push_back(std::move(c));
  txn.mutations.push_back(mutation::RecordOutcome{store::txn::RequestOutcome{
      txn.request_key, kOp,
      replay::namespace_result(digest, OperationResult(store::txn::result::Empty{}))}});
  QEL_CO_TRY(auto outcome, co_await service.store().compare_and_commit(std::move(txn)));
  if (std::holds_alternative<store::txn::outcome::Committed>(outcome)) co_return std::monostate{};
  // Refused: an identical retry that committed meanwhile is a success.
  const auto& failed = std::get<store::txn::outcome::ConditionFailed>(outcome);
  // A saved outcome means this identity has already committed. Operation, digest and result type
  // must all match before it is answered as success.
  if (failed.outcome) {
    if (failed.outcome->operation != kOp) {
      co_return std::unexpected(invalid("DFS empty replay used another operation"));
    }
    auto inner = replay::namespace_result_inner(failed.outcome->result, digest);
    if (!inner) co_return std::unexpected(std::move(inner).error());
    if (!std::holds_alternative<store::txn::result::Empty>(inner->value)) {
      co_return std::unexpected(invalid("DFS empty outcome has wrong result"));
    }
    co_return std::monostate{};
  }
  // No outcome was saved, so one of the other conditions failed and nothing was written; the same
  // operation id can be sent again.
  co_return std::unexpected(conflict("DFS empty operation changed during commit"));
}

}  // namespace qel::meta::dfs::repair
