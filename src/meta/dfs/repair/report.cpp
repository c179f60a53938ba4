// The replication task report: a worker that held a claim says how it
// ended (the new copies' acknowledgements, a failure text, or that its own
// source copy failed verification), and one conditioned transaction records
// the outcome and moves the task on.

#include <limits>
#include <set>

#include "src/meta/dfs/api/errors.h"
#include "src/meta/dfs/read_auth/read_auth.h"
#include "src/meta/dfs/repair/names.h"
#include "src/meta/dfs/replay/replay.h"
#include "src/meta/dfs/service.h"

namespace qel::meta::dfs::repair {

namespace {

// The replay lookup, the transaction and the saved outcome share this value, so a record that
// another kind of operation left under the same request key can be told apart after a refused
// commit.
constexpr auto kReportOp = StoreOperation::DfsReportReplicationTask;

// The task a replayed report answers, from the outcome saved under its key.
qel_error::Result<ReplicationTask> replayed_task(const OperationResult& saved,
                                                 const Digest& digest) {
  // A digest wrapper is peeled off first, and its digest must match before the inner result is
  // read. A reused operation id with different request contents therefore gets an error and not
  // some other report's task.
  const OperationResult* inner = &saved;
  if (const auto* d = std::get_if<store::txn::result::Digested>(&saved.value)) {
    if (d->request_digest != digest) {
      return std::unexpected(
          invalid("DFS replication report replay request does not match original"));
    }
    // This only points into saved, which must outlive the read below; the task itself is copied
    // out on return.
    inner = &*d->result;
  }
  const auto* t = std::get_if<store::txn::result::ReplicationTask>(&inner->value);
  if (t == nullptr) {
    return std::unexpected(invalid("DFS replication task replay returned the wrong result"));
  }
  return t->task;
}

// The worker still holds exactly the reported claim.
qel_error::Status ensure_report_owns_claim(const qel::dfs::ReportReplicationTask& req,
                                           const ReplicationTask& task) {
  // The claim is compared as a whole, and a task whose claim was cleared by an earlier report
  // fails here too. The claim test precedes the dereference, so a task without one is refused as
  // superseded.
  if (task.state != ReplicationTaskState::Running || !task.claim || !(*task.claim == req.claim)) {
    return std::unexpected(Error::coded(qel_error::code::META_DFS_REPAIR_SUPERSEDED,
                                        "replication report does not match the current claim"));
  }
  // By now req.claim equals the stored claim, so this compares the caller with the worker the task
  // was given to. The same node under a new epoch or session is refused.
  if (req.caller_id != req.claim.worker_node_id ||
      req.caller_node_epoch != req.claim.worker_node_epoch ||
      req.caller_session_id != req.claim.worker_session_id) {
    return std::unexpected(permission_denied("replication report caller does not own the claim"));
  }
  return {};
}

// What the chosen outcome adds to the transaction.
struct ReportEffect {
  // These come on top of the conditions the report sets for each outcome. The task is not among
  // the puts either: the helpers edit it in place and report_replication_task writes it.
  std::vector<TxnCondition> conditions;
  std::vector<MetaEntity> puts;  // copies, then the placement
};

// Apart from the time, the members are references to locals of report_replication_task. Passing
// this by value copies only the references, so it must not outlive that coroutine's frame; the
// helpers are awaited inside it.
struct ReportContext {
  context::DfsContext& service;
  const qel::dfs::ReportReplicationTask& req;
  const qel::dfs::ChunkObject& chunk;
  const PlacementRecord& placement;
  const CopyRecord& source;
  const store::model::NodeSession& session;
  std::uint64_t now = 0;
};

// Builds the effect of a corrupt source without storing anything. The refusal and the lookup of
// live sources both come before the first edit of the task, so an error leaves the task as it was.
Task<ReportEffect> apply_source_invalid(ReportContext ctx, ReplicationTask& task) {
  const auto* node = ctx.source.location.node();
  // A worker may condemn only a copy on its own node. That copy must also hold the chunk's bytes,
  // be a ready durable replica and still count as readable under the caller's session at this
  // time; otherwise a report could take another node's copy out of use.
  const bool bound =
      node != nullptr && node->node_id == ctx.req.caller_id && same_bytes(ctx.source, ctx.chunk) &&
      ctx.source.role == CopyRole::DurableReplica && ctx.source.state == CopyState::Ready &&
      read_auth::serving_read_copy(ctx.source, ctx.session, ctx.now).has_value();
  if (!bound) {
    co_return std::unexpected(
        permission_denied("source_invalid can only mark the worker's bound source copy"));
  }
  ReportEffect out;
  out.puts.emplace_back(mark_copy_corrupt(ctx.source));
  // The number of live nodes found here decides both the placement's health and the task's next
  // state, which keeps the two records in step.
  QEL_CO_TRY(auto live, co_await live_sources(ctx.service, ctx.placement, ctx.source.id, ctx.now));
  const bool live_left = live.live_nodes() > 0;
  PlacementRecord next = ctx.placement;
  next.health = live_left ? PlacementHealth::UnderReplicated : PlacementHealth::BlockedNoSource;
  out.puts.emplace_back(std::move(next));
  // The blocked verdict rests on having found no live source, so the conditions behind that
  // finding join the commit. When a source is left, the task merely waits for a retry and the
  // extra conditions are dropped.
  if (!live_left) out.conditions = std::move(live.conditions);
  task.state =
      live_left ? ReplicationTaskState::RetryWaiting : ReplicationTaskState::BlockedNoSource;
  // Without a claim on the task, a second report for the same claim under another operation id
  // fails in ensure_report_owns_claim.
  task.claim.reset();
  task.last_error = "source copy failed local verification";
  task.next_retry_unix_ms = add_saturating(ctx.now, retry_backoff_ms(task.attempt));
  co_return out;
}

// The copy record an acknowledgement proves.
CopyRecord replica_ack_copy_record(const ReplicaAck& ack, const qel::dfs::ChunkId& chunk) {
  CopyRecord c;
  // The id is built from the facts of the copy, for example "n1:3:d0:" and then the chunk id, so a
  // repeated acknowledgement names the same record. Device epoch and catalog revision stay out of
  // it: copies that differ only in those share one id.
  c.id = qel::dfs::CopyId(ack.node_id + ":" + std::to_string(ack.node_epoch) + ":" + ack.device_id +
                          ":" + chunk.str());
  c.chunk_id = chunk;
  c.role = CopyRole::DurableReplica;
  c.location = qel::dfs::CopyLocation::Node{ack.node_id, ack.node_epoch, ack.device_id,
                                            ack.device_epoch, ack.catalog_revision};
  c.state = CopyState::Ready;
  c.persisted_bytes = ack.persisted_bytes;
  c.verified_digest = ack.verified_digest;
  return c;
}

// Checks each acknowledgement against the claim and against the node's current session, then the
// set as a whole. The task is edited only after all of that has passed, so a refused report
// changes nothing.
Task<ReportEffect> validate_repair_acks(ReportContext ctx, ReplicationTask& task) {
  const qel::dfs::ReplicationClaim& claim = ctx.req.claim;
  // More acknowledgements than desired are accepted, but each one still has to match a target of
  // the claim.
  if (ctx.req.durable_acks.size() < claim.replication.desired_copies) {
    co_return std::unexpected(invalid("repair report has fewer ACKs than desired replicas"));
  }
  ReportEffect out;
  std::set<std::string> nodes;
  std::set<std::string> domains;
  std::vector<CopyRecord> copies;
  for (const ReplicaAck& ack : ctx.req.durable_acks) {
    // This ties the acknowledgement to this claim's operation and placement, and its length and
    // digest to the claim's chunk. The caller has already compared that chunk with the stored one,
    // so the proof reaches the stored record.
    if (ack.operation_id != claim.operation_id || ack.chunk_id != claim.chunk.id ||
        ack.placement_revision != claim.placement_revision ||
        ack.placement_epoch != claim.replica_group.placement_epoch ||
        ack.persisted_bytes != claim.chunk.length ||
        ack.verified_digest != claim.chunk.content_digest) {
      co_return std::unexpected(invalid("repair ReplicaAck does not prove the claim chunk"));
    }
    // insert reports false for a node already seen. With acknowledgements from n1, n1 and n2, the
    // second n1 ends the report, so the count checked above is also a count of distinct nodes.
    if (!nodes.insert(ack.node_id).second) {
      co_return std::unexpected(invalid("repair report contains duplicate Node ACKs"));
    }
    const qel::dfs::ReplicaTarget* target = nullptr;
    for (const auto& t : claim.replica_group.targets) {
      if (t.node_id == ack.node_id && t.node_epoch == ack.node_epoch &&
          t.device.device_id == ack.device_id && t.device.device_epoch == ack.device_epoch) {
        target = &t;
        break;
      }
    }
    if (target == nullptr) {
      co_return std::unexpected(conflict("repair ACK target is not in the claim group"));
    }
    // No session id is given because the acknowledgement carries none. The session found is pinned
    // as a condition, so a node that changes session before the commit makes the commit fail.
    QEL_CO_TRY(auto holder, co_await ctx.service.current_session(ack.node_id, ack.node_epoch,
                                                                 std::nullopt, ctx.now));
    out.conditions.push_back(cond::NodeSessionCurrent{ack.node_id, holder.session_id});
    // The device is looked up in the node's current session and not only in the claim, since it
    // may have been replaced after the claim was issued. The failure domain used below comes from
    // this current descriptor.
    const qel::dfs::StorageDeviceDescriptor* device = nullptr;
    for (const auto& d : holder.storage_devices) {
      if (d.device_id == ack.device_id && d.device_epoch == ack.device_epoch) {
        device = &d;
        break;
      }
    }
    if (device == nullptr) {
      co_return std::unexpected(conflict("repair ACK references a stale storage device"));
    }
    // The claim's revision is a lower bound: with 7 in the claim, an acknowledgement at 6 is
    // refused, while 7 or 8 passes.
    if (ack.catalog_revision < target->device.catalog_revision) {
      co_return std::unexpected(conflict("repair ACK catalog is below claim floor"));
    }
    // Nodes in the same domain collapse to one entry, so three nodes spread over two domains count
    // as two.
    domains.insert(device->failure_domain);
    copies.push_back(replica_ack_copy_record(ack, claim.chunk.id));
  }
  // Besides the two spread limits, the reporting worker's own node must be among the acknowledged
  // ones.
  if (nodes.size() < claim.replication.min_distinct_nodes ||
      domains.size() < claim.replication.min_distinct_failure_domains ||
      !nodes.contains(claim.worker_node_id)) {
    co_return std::unexpected(invalid("repair ACKs do not satisfy placement constraints"));
  }
  // Copies already listed keep their place and new ids go to the end. A known id is written again
  // with its new record but not listed twice. The id is read before the record is moved into the
  // puts.
  std::vector<qel::dfs::CopyId> listed = ctx.placement.copies;
  for (CopyRecord& c : copies) {
    if (std::find(listed.begin(), listed.end(), c.id) == listed.end()) listed.push_back(c.id);
    out.puts.emplace_back(std::move(c));
  }
  PlacementRecord next;
  next.chunk_id = ctx.placement.chunk_id;
  next.replica_group_id = claim.replica_group.id;
  next.placement_epoch = claim.replica_group.placement_epoch;
  next.copies = listed;
  next.desired_copies = claim.replication.desired_copies;
  // The checks above have established the desired number of copies on distinct nodes, so no
  // further count is needed.
  next.health = PlacementHealth::Satisfied;
  task.state = ReplicationTaskState::Completed;
  task.placement_epoch = next.placement_epoch;
  task.desired_copies = next.desired_copies;
  // The placement took its own copy of the list earlier, which is why the list can be moved away
  // here.
  task.existing_copies = std::move(listed);
  task.claim.reset();
  task.last_error.reset();
  task.next_retry_unix_ms = 0;
  out.puts.emplace_back(std::move(next));
  co_return out;
}

}  // namespace

std::uint64_t retry_backoff_ms(std::uint32_t attempt) {
  // The wait doubles from one second: attempt 0 gives 1000 ms, attempt 3 gives 8000 and attempt 6
  // or more gives 64000. The cap on the exponent also keeps the shift below the width of the type,
  // where it would be undefined.
  return std::uint64_t{1000} << std::min<std::uint32_t>(attempt, 6);
}

qel_error::Status validate_repair_caller(std::string_view caller_id,
                                         std::string_view caller_session_id,
                                         std::string_view operation_id,
                                         std::uint64_t caller_node_epoch) {
  if (auto s = require_id(caller_id, "caller_id"); !s) return s;
  if (auto s = require_id(caller_session_id, "caller_session_id"); !s) return s;
  if (auto s = require_id(operation_id, "operation_id"); !s) return s;
  // Zero counts as a missing epoch, so no node can report with epoch 0.
  if (caller_node_epoch == 0) return std::unexpected(invalid("caller_node_epoch is required"));
  return {};
}

Task<ReplicationTask> report_replication_task(DfsService& service,
                                              qel::dfs::ReportReplicationTask request) {
  return report_replication_task(*service.context(), std::move(request));
}

Task<ReplicationTask> report_replication_task(context::DfsContext& service,
                                              qel::dfs::ReportReplicationTask req) {
  if (service.durability_policy().external() != nullptr) {
    co_return std::unexpected(invalid("external durability does not accept Node repair reports"));
  }
  QEL_CO_TRY(const Digest digest, replay::namespace_request_digest(req));
  QEL_CO_CHECK(validate_repair_caller(req.caller_id, req.caller_session_id, req.operation_id.view(),
                                      req.caller_node_epoch));
  // The replay lookup has to come before the claim checks. A successful report clears the claim,
  // so a retry of it would otherwise be refused as superseded when it should get its saved task.
  QEL_CO_TRY(auto saved,
             co_await service.replayed_inode_raw(req.caller_id, req.operation_id.str(), kReportOp));
  if (saved) co_return replayed_task(*saved, digest);

  const std::uint64_t now = service.now_unix_ms();
  QEL_CO_TRY(auto session, co_await service.current_session(req.caller_id, req.caller_node_epoch,
                                                            req.caller_session_id, now));
  QEL_CO_TRY(auto stored, co_await service.replication_task(req.claim.task_id.str()));
  QEL_CO_CHECK(ensure_report_owns_claim(req, stored));
  QEL_CO_TRY(auto placement, co_await service.placement(req.claim.chunk.id.str()));
  QEL_CO_TRY(auto chunk, co_await service.chunk(req.claim.chunk.id.str()));
  // The claim carries its own description of the chunk, and the acknowledgements are later checked
  // against that, so it must still agree with the stored chunk.
  if (chunk.id != req.claim.chunk.id || chunk.length != req.claim.chunk.length ||
      chunk.content_digest != req.claim.chunk.content_digest) {
    co_return std::unexpected(conflict("replication report references a changed chunk"));
  }
  QEL_CO_TRY(auto source, co_await service.copy(req.claim.source_copy_id.str()));
  // The config is read only to be pinned below: if it changes before the commit, the report is
  // refused.
  QEL_CO_TRY(auto config, co_await service.current_replication_config());

  std::vector<TxnCondition> conditions;
  // The records the decision rests on are pinned at the values read here. A change to any of them
  // between these reads and the commit refuses the whole transaction, so no outcome is applied to
  // a state it was not judged on.
  conditions.push_back(cond::EntityEquals{MetaEntity(stored)});
  conditions.push_back(cond::EntityEquals{MetaEntity(placement)});
  conditions.push_back(cond::EntityEquals{MetaEntity(chunk)});
  conditions.push_back(cond::EntityEquals{MetaEntity(source)});
  conditions.push_back(cond::EntityEquals{MetaEntity(config)});
  conditions.push_back(cond::NodeSessionCurrent{req.caller_id, req.caller_session_id});

  // The edits go to a copy.
  ReplicationTask task = stored;
  ReportEffect effect;
  const ReportContext ctx{service, req, chunk, placement, source, session, now};
  // The order is a precedence: source_invalid wins over an error text, and the acknowledgements
  // are looked at only when neither is set.
  if (req.source_invalid) {
    QEL_CO_TRY(effect, co_await apply_source_invalid(ctx, task));
  } else if (req.error) {
    // A plain failure touches only the task: the copies and the placement stay as they are, and
    // the effect remains empty.
    task.state = ReplicationTaskState::RetryWaiting;
    task.claim.reset();
    task.last_error = *req.error;
    task.next_retry_unix_ms = add_saturating(now, retry_backoff_ms(task.attempt));
  } else {
    QEL_CO_TRY(effect, co_await validate_repair_acks(ctx, task));
  }

  store::txn::MetaTxn txn;
  txn.request_key = store::model::RequestKey(req.caller_id, req.operation_id.str());
  txn.operation = kReportOp;
  // This lets one outcome at most be recorded per request key. Of two identical reports running at
  // once, the later one is refused and answered from the saved outcome below.
  txn.conditions.push_back(cond::RequestOutcomeAbsent{txn.request_key});
  for (auto& c : conditions) txn.conditions.push_back(std::move(c));
  for (auto& c : effect.conditions) txn.conditions.push_back(std::move(c));
  for (auto& e : effect.puts) txn.mutations.push_back(mutation::Put{std::move(e)});
  txn.mutations.push_back(mutation::Put{MetaEntity(task)});
  // The outcome commits together with the task, so neither exists without the other. It is wrapped
  // with the request digest, which replayed_task compares on a retry.
  txn.mutations.push_back(mutation::RecordOutcome{store::txn::RequestOutcome{
      txn.request_key, kReportOp,
      replay::namespace_result(digest,
                               OperationResult(store::txn::result::ReplicationTask{task}))}});
  QEL_CO_TRY(auto outcome, co_await service.store().compare_and_commit(std::move(txn)));
  if (std::holds_alternative<store::txn::outcome::Committed>(outcome)) co_return task;
  // Refused: an identical report that committed meanwhile gives its task.
  const auto& failed = std::get<store::txn::outcome::ConditionFailed>(outcome);
  // With nothing saved under the key, some other condition must have failed. There is no retry
  // loop here; the caller gets the conflict.
  if (!failed.outcome) {
    co_return std::unexpected(conflict("DFS replication task changed during commit"));
  }
  if (failed.outcome->operation != kReportOp) {
    co_return std::unexpected(invalid("DFS operation_id was already used for another operation"));
  }
  co_return replayed_task(failed.outcome->result, digest);
}

}  // namespace qel::meta::dfs::repair
