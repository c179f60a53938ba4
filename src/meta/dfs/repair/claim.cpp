/*
 * Hands replication repair work to storage nodes. Candidates come from open tasks, unhealthy
 * placements, remembered suspect chunks and a paged patrol over the placements; a claim call walks
 * them in id order and commits at most one transaction. That transaction gives the caller a lease
 * on a task, marks a task as having no live source, or records that a placement is short of
 * copies. The patrol's position and suspects live in the service between calls and are touched
 * under its mutex, which is released before each store read. A committed outcome is saved under
 * the caller and operation id, so a repeated request gets the same answer.
 */
#include "src/meta/dfs/repair/claim.h"

#include <algorithm>
#include <limits>
#include <map>

#include "src/meta/dfs/api/errors.h"
#include "src/meta/dfs/placement/placement.h"
#include "src/meta/dfs/read_auth/read_auth.h"
#include "src/meta/dfs/repair/names.h"
#include "src/meta/dfs/replay/replay.h"
#include "src/meta/dfs/service.h"

namespace qel::meta::dfs::repair {

namespace {

constexpr auto kClaimOp = StoreOperation::DfsClaimReplicationTask;

MetaKey task_key(const qel::dfs::ReplicationTaskId& id) {
  return MetaKey{key::DfsReplicationTask{id}};
}

// Lets a finished task be replaced by a new pending one with the same id. Plain equality would
// refuse this, as the two differ in state at least.
bool reactivates_completed(const ReplicationTask& candidate, const ReplicationTask& stored) {
  return candidate.id == stored.id && candidate.chunk_id == stored.chunk_id &&
         stored.state == ReplicationTaskState::Completed &&
         candidate.state == ReplicationTaskState::Pending;
}

// Takes the query by value, so it lives in this coroutine's frame while the store is awaited.
Task<store::MetaSnapshot> read(store::MetaStore& store, store::MetaRead query) {
  co_return co_await store.read(std::move(query));
}

// What one candidate yields: nothing (skip) or a transaction to commit.
using Candidate = std::optional<store::txn::MetaTxn>;

// Inputs fixed once per call, so each candidate is judged against the same clock reading, caller
// session and configuration.
struct ClaimContext {
  qel::dfs::ClaimReplicationTask request;
  NodeSession session;
  qel::dfs::ReplicationConfig config;
  std::uint64_t now = 0;
  std::uint64_t lease_seconds = 0;
  Digest digest{};
};

// Starts a transaction that commits only while this request has no saved outcome. If the same
// request is sent twice at once, one commits and the other fails this condition and can pick up
// the saved outcome.
store::txn::MetaTxn shell(const ClaimContext& ctx) {
  store::txn::MetaTxn txn;
  txn.request_key = store::model::RequestKey(ctx.request.caller_id, ctx.request.operation_id.str());
  txn.operation = kClaimOp;
  txn.conditions.push_back(cond::RequestOutcomeAbsent{txn.request_key});
  return txn;
}

// An empty claim is saved as well: it records that this request changed something but got no work.
void save_outcome(store::txn::MetaTxn& txn, const ClaimContext& ctx,
                  std::optional<ReplicationClaim> claim) {
  store::txn::result::ReplicationClaim r;
  r.request_digest = ctx.digest;
  r.claim = std::move(claim);
  txn.mutations.push_back(mutation::RecordOutcome{
      store::txn::RequestOutcome{txn.request_key, kClaimOp, OperationResult(std::move(r))}});
}

// The stored task's condition: equal to the candidate, or a Completed record
// the candidate reactivates; none when neither holds.
Task<std::optional<TxnCondition>> task_condition(store::MetaStore& store,
                                                 const ReplicationTask& t) {
  // The candidate may have been built from a placement and not read as a task, so the stored
  // record is read here before a condition is chosen.
  store::MetaRead q = kind::DfsReplicationTask{t.id.str()};
  QEL_CO_TRY(auto snap, co_await read(store, std::move(q)));
  if (!snap.entity) co_return std::optional<TxnCondition>(cond::Absent{task_key(t.id)});
  const auto* stored = snap.entity->as<ReplicationTask>();
  // The stored task has moved on since the candidate was made; the empty result tells the caller
  // to leave this task alone.
  if (stored == nullptr || !(*stored == t || reactivates_completed(t, *stored))) {
    co_return std::optional<TxnCondition>{};
  }
  co_return std::optional<TxnCondition>(cond::EntityEquals{*snap.entity});
}

// Adapts the placement module's group building to the interface the service takes, so a caller can
// supply another builder.
class PlacementGroups final : public ReplicaGroupBuilder {
 public:
  qel_error::Result<std::vector<qel::dfs::ReplicaGroup>> build_replica_groups(
      std::string_view local_node_id, const qel::dfs::ReplicationConfig& config,
      std::uint16_t min_degraded_copies, bool strict, qel::dfs::LocalCopyPolicy local_copy,
      const std::vector<NodeSession>& candidates) const override {
    // Works on a copy, because the local copy policy given as an argument overrides the one in the
    // configuration.
    qel::dfs::ReplicationConfig applied = config;
    applied.local_copy = local_copy;
    qel::dfs::ReplicaFailureConfig failure;
    failure.policy =
        strict ? qel::dfs::ReplicaFailurePolicy::Strict : qel::dfs::ReplicaFailurePolicy::Degrade;
    failure.min_degraded_copies = min_degraded_copies;
    return placement::build_replica_groups(local_node_id, applied, failure, candidates);
  }
};

}  // namespace

std::shared_ptr<const ReplicaGroupBuilder> placement_group_builder() {
  return std::make_shared<PlacementGroups>();
}

// Keeps the context and not the service itself. `dfs` must not be null, as it is dereferenced
// here.
RepairService::RepairService(const std::shared_ptr<DfsService>& dfs,
                             std::shared_ptr<const ReplicaGroupBuilder> groups,
                             qel_metrics::Counter placements_checked)
    : RepairService(dfs->context(), std::move(groups), std::move(placements_checked)) {}

RepairService::RepairService(std::shared_ptr<context::DfsContext> dfs,
                             std::shared_ptr<const ReplicaGroupBuilder> groups,
                             qel_metrics::Counter placements_checked)
    : dfs_(std::move(dfs)),
      groups_(std::move(groups)),
      placements_checked_(std::move(placements_checked)) {}

std::size_t RepairService::suspects() const {
  std::lock_guard lock(mu_);
  return patrol_.suspects.size();
}

// Takes the mutex itself, so it is called with the lock released. A chunk that is not a suspect is
// ignored.
void RepairService::settled(const std::string& chunk) {
  std::lock_guard lock(mu_);
  patrol_.suspects.erase(chunk);
}

void RepairService::suspect(const std::string& chunk) {
  std::lock_guard lock(mu_);
  patrol_.suspects.insert(chunk);
}

// Returns the open tasks plus a pending task for each examined placement that needs repair and has
// no open task. It writes nothing to the store, but it does move the patrol forward and update the
// suspects.
Task<std::vector<ReplicationTask>> RepairService::repair_candidates(
    std::uint64_t now, qel::dfs::ReplicationConfig config) {
  store::MetaStore& store = dfs_->store();
  std::vector<ReplicationTask> out;
  // Chunks that already have an open task, so that no second one is built for them below.
  std::set<std::string> active;
  store::MetaRead tasks_query = kind::DfsOpenReplicationTasks{};
  QEL_CO_TRY(auto tasks, co_await read(store, std::move(tasks_query)));
  for (const MetaEntity& e : tasks.entities) {
    if (auto* t = e.as<ReplicationTask>(); t && t->state != ReplicationTaskState::Completed) {
      out.push_back(*t);
      active.insert(t->chunk_id.str());
    }
  }
  store::MetaRead debt_query = kind::DfsUnhealthyPlacements{};
  QEL_CO_TRY(auto debt, co_await read(store, std::move(debt_query)));
  std::vector<MetaEntity> examine = std::move(debt.entities);

  std::vector<std::string> suspects;
  {
    // Copied out under the lock because the reads that follow suspend, and the mutex must not be
    // held across them. The cap bounds the reads one call makes.
    std::lock_guard lock(mu_);
    for (const std::string& s : patrol_.suspects) {
      if (suspects.size() == kSuspectsPerCall) break;
      suspects.push_back(s);
    }
  }
  for (const std::string& chunk : suspects) {
    store::MetaRead q = kind::DfsPlacement{chunk};
    QEL_CO_TRY(auto snap, co_await read(store, std::move(q)));
    // With no placement left there is nothing to repair, so the chunk leaves the suspects.
    if (!snap.entity || snap.entity->as<PlacementRecord>() == nullptr) {
      settled(chunk);
    } else {
      examine.push_back(std::move(*snap.entity));
    }
  }

  // One page of the patrol.
  store::MetaRead sessions_query = kind::NodeSessions{};
  QEL_CO_TRY(auto sessions, co_await read(store, std::move(sessions_query)));
  // Pairs of node and session, so a node that comes back under a new session changes the set just
  // as a lost node does.
  std::set<std::pair<std::string, std::string>> members;
  for (const MetaEntity& e : sessions.entities) {
    if (auto* n = e.as<NodeSession>(); n && n->expires_at_unix_ms > now) {
      members.emplace(n->node_id, n->session_id);
    }
  }
  const auto steady = dfs_->clock()->steady_now();
  // The outer optional says whether to read a page at all; the inner one is the cursor, where
  // empty means from the start of the list.
  std::optional<std::optional<std::string>> page_after;
  {
    std::lock_guard lock(mu_);
    Patrol& p = patrol_;
    // A finished pass rests until kPassRestart has gone by, unless the live sessions or the
    // desired number of copies change first.
    const bool stale = p.completed_at && steady - *p.completed_at >= kPassRestart;
    const bool same = p.fingerprint && p.fingerprint->second == config.desired_copies &&
                      p.fingerprint->first == members && !stale;
    // A new pass starts at the current cursor, not at the beginning, so frequent membership
    // changes cannot keep the patrol on the first pages. With the cursor at "m" it runs from "m"
    // to the end, wraps, and goes on from the start until it reaches "m" again.
    if (!same) {
      p.fingerprint.emplace(members, config.desired_copies);
      p.pass_origin = p.cursor;
      p.wrapped = false;
      p.completed_at.reset();
    }
    // Paging stops while many suspects are waiting, so the patrol does not find trouble faster
    // than it is dealt with.
    if (!p.completed_at && p.suspects.size() < kSuspectsStopPaging) page_after = p.cursor;
  }
  if (page_after) {
    store::MetaRead q = kind::DfsPlacementPage{*page_after, kPlacementPage};
    QEL_CO_TRY(auto page, co_await read(store, std::move(q)));
    {
      std::lock_guard lock(mu_);
      Patrol& p = patrol_;
      const auto* last =
          page.entities.empty() ? nullptr : page.entities.back().as<PlacementRecord>();
      p.cursor = last ? std::optional<std::string>(last->chunk_id.str()) : std::nullopt;
      // A short page means the end of the list. A pass that began at the start, or has already
      // wrapped, is then complete; otherwise it goes back to the start for the part it skipped.
      if (page.entities.size() < kPlacementPage) {
        if (!p.pass_origin || p.wrapped) {
          p.completed_at = steady;
        } else {
          p.wrapped = true;
          p.cursor.reset();
        }
      } else if (p.wrapped && p.pass_origin && p.cursor && !(*p.cursor < *p.pass_origin)) {
        // After the wrap, a full page that ends at or past the origin closes the circle. With
        // origin "m", a cursor of "m" or "p" completes the pass, while "k" carries on.
        p.completed_at = steady;
      }
      // Clearing the cursor makes the next pass start at the beginning, without an origin and so
      // without a wrap.
      if (p.completed_at) {
        p.cursor.reset();
        p.pass_origin.reset();
        p.wrapped = false;
      }
    }
    for (auto& e : page.entities) examine.push_back(std::move(e));
  }

  // One chunk can arrive as an unhealthy placement, as a suspect and on the patrol page; this
  // keeps it to one task.
  std::set<std::string> built;
  for (const MetaEntity& e : examine) {
    const auto* placement = e.as<PlacementRecord>();
    if (placement == nullptr) continue;
    // Counted before duplicates are dropped, so a chunk that arrives twice counts twice.
    placements_checked_.inc();
    const std::string chunk = placement->chunk_id.str();
    if (built.contains(chunk)) continue;
    // The open task is already among the candidates, so the chunk need not be remembered as a
    // suspect as well.
    if (active.contains(chunk)) {
      settled(chunk);
      continue;
    }
    // Satisfied is a stored mark that does not change when a node goes away, so the live sources
    // are counted again. With 3 desired copies and 2 live nodes the placement goes on to repair
    // despite its mark.
    if (placement->health == PlacementHealth::Satisfied) {
      QEL_CO_TRY(auto live, co_await live_sources(*dfs_, *placement, std::nullopt, now));
      if (live.live_nodes() >= placement->desired_copies) {
        settled(chunk);
        continue;
      }
    }
    // Remembered so that later calls look at the chunk again even after the patrol has passed it.
    suspect(chunk);
    built.insert(chunk);
    // The id follows from the chunk, as in "repair:c1" for chunk "c1", so each call finds the same
    // stored task.
    const qel::dfs::ReplicationTaskId id("repair:" + chunk);
    store::MetaRead q = kind::DfsReplicationTask{id.str()};
    QEL_CO_TRY(auto stored, co_await read(store, std::move(q)));
    ReplicationTask t;
    if (stored.entity && stored.entity->as<ReplicationTask>()) {
      // Starting from the stored task keeps its attempt count, so the fence of the next claim goes
      // on from the earlier ones when a completed task is reopened.
      t = *stored.entity->as<ReplicationTask>();
    } else {
      t.id = id;
    }
    t.chunk_id = placement->chunk_id;
    t.existing_copies = placement->copies;
    t.placement_epoch = placement->placement_epoch;
    t.desired_copies = placement->desired_copies;
    t.next_retry_unix_ms = now;
    t.state = ReplicationTaskState::Pending;
    t.last_error.reset();
    t.claim.reset();
    out.push_back(std::move(t));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ReplicationTask& a, const ReplicationTask& b) { return a.id < b.id; });
  co_return out;
}

// An empty result means no work for the caller from this request. Each candidate either gives a
// transaction, whose commit ends the call whatever its outcome, or is passed over for the next.
Task<std::optional<ReplicationClaim>> RepairService::claim_replication_task(
    qel::dfs::ClaimReplicationTask req) {
  using Out = std::optional<ReplicationClaim>;
  // Under an external durability policy no repair work is handed out here; the policy is still
  // checked, so its errors reach the caller.
  if (dfs_->durability_policy().external() != nullptr) {
    QEL_CO_CHECK(co_await dfs_->current_durability_policy());
    co_return Out{};
  }
  QEL_CO_TRY(const Digest digest, replay::namespace_request_digest(req));
  QEL_CO_CHECK(validate_repair_caller(req.caller_id, req.caller_session_id, req.operation_id.view(),
                                      req.caller_node_epoch));
  QEL_CO_TRY(auto saved,
             co_await dfs_->replayed_inode_raw(req.caller_id, req.operation_id.str(), kClaimOp));
  if (saved) {
    const auto* r = std::get_if<store::txn::result::ReplicationClaim>(&saved->value);
    if (r == nullptr) {
      co_return std::unexpected(invalid("DFS replication claim replay returned the wrong result"));
    }
    // The operation id was reused for a different request, so the saved claim must not be returned
    // as the answer to this one.
    if (r->request_digest != digest) {
      co_return std::unexpected(
          invalid("DFS replication claim replay request does not match original"));
    }
    co_return r->claim;
  }
  ClaimContext ctx;
  ctx.request = req;
  ctx.digest = digest;
  // The lease is kept within 1 to 120 seconds: 0 becomes 1, 30 stays 30 and 300 becomes 120.
  ctx.lease_seconds = req.lease_seconds == 0 ? 1 : std::min<std::uint64_t>(req.lease_seconds, 120);
  ctx.now = dfs_->now_unix_ms();
  QEL_CO_TRY(ctx.session, co_await dfs_->current_session(req.caller_id, req.caller_node_epoch,
                                                         req.caller_session_id, ctx.now));
  if (ctx.session.storage_devices.empty()) {
    co_return std::unexpected(conflict("replication worker has no registered storage device"));
  }
  QEL_CO_TRY(ctx.config, co_await dfs_->current_replication_config());
  QEL_CO_TRY(auto candidates, co_await repair_candidates(ctx.now, ctx.config));
  store::MetaStore& store = dfs_->store();

  for (const ReplicationTask& t : candidates) {
    // State gate.
    if (t.state == ReplicationTaskState::Completed) continue;
    // A waiting task is due once its retry time equals the current time, not just after it.
    if ((t.state == ReplicationTaskState::RetryWaiting ||
         t.state == ReplicationTaskState::BlockedNoSource) &&
        t.next_retry_unix_ms > ctx.now) {
      continue;
    }
    // A live claim of a worker that is still current keeps its task.
    std::vector<TxnCondition> retired;
    // The claim can be taken over before it expires if the worker's session is gone, replaced, on
    // another epoch or expired. The conditions gathered in `retired` make the commit fail if that
    // session record changes meanwhile.
    if (t.claim && t.claim->expires_at_unix_ms > ctx.now) {
      store::MetaRead q = kind::CurrentNodeSession{t.claim->worker_node_id};
      QEL_CO_TRY(auto snap, co_await read(store, std::move(q)));
      const MetaKey k = MetaKey::current_node_session(t.claim->worker_node_id);
      if (!snap.entity) {
        retired.push_back(cond::Absent{k});
      } else {
        const auto* n = snap.entity->as<NodeSession>();
        if (n == nullptr) {
          co_return std::unexpected(invalid("repair worker session record has wrong type"));
        }
        if (n->session_id == t.claim->worker_session_id &&
            n->lease_epoch == t.claim->worker_node_epoch && n->expires_at_unix_ms > ctx.now) {
          continue;
        }
        retired.push_back(cond::EntityRevision{k, snap.revision});
        retired.push_back(cond::EntityEquals{*snap.entity});
      }
    }
    auto placement = co_await dfs_->placement(t.chunk_id.str());
    // A placement that cannot be read costs just this candidate, not the whole call.
    if (!placement) continue;
    QEL_CO_TRY(auto live, co_await live_sources(*dfs_, *placement, std::nullopt, ctx.now));
    Candidate txn;
    if (live.live_nodes() == 0) {
      // Both records already say so. Writing them again would end the call on this task each time
      // and keep the caller from the candidates after it.
      if (t.state == ReplicationTaskState::BlockedNoSource &&
          placement->health == PlacementHealth::BlockedNoSource) {
        continue;
      }
      QEL_CO_TRY(auto task_cond, co_await task_condition(store, t));
      if (!task_cond) continue;
      ReplicationTask blocked = t;
      blocked.state = ReplicationTaskState::BlockedNoSource;
      blocked.claim.reset();
      blocked.last_error = "no live source for replication repair";
      blocked.next_retry_unix_ms = add_saturating(ctx.now, kBlockedRetryMs);
      PlacementRecord p = *placement;
      p.health = PlacementHealth::BlockedNoSource;
      txn = shell(ctx);
      for (auto& c : retired) txn->conditions.push_back(std::move(c));
      // The conditions that came with the source count go along, tying the verdict to the state it
      // was drawn from.
      for (auto& c : live.conditions) txn->conditions.push_back(std::move(c));
      txn->conditions.push_back(cond::EntityEquals{MetaEntity(*placement)});
      txn->conditions.push_back(cond::NodeSessionCurrent{req.caller_id, req.caller_session_id});
      txn->conditions.push_back(std::move(*task_cond));
      txn->mutations.push_back(mutation::Put{MetaEntity(p)});
      txn->mutations.push_back(mutation::Put{MetaEntity(blocked)});
      // The request ends here without a claim. The caller needs a new operation id to get at the
      // next candidates, as this one now replays the empty answer.
      save_outcome(*txn, ctx, std::nullopt);
    } else {
      // Build the claim: a source on the worker and a group starting with it.
      std::optional<std::pair<ReplicationClaim, std::vector<TxnCondition>>> built;
      QEL_CO_TRY(auto chunk, co_await dfs_->chunk(t.chunk_id.str()));
      auto again = co_await dfs_->placement(t.chunk_id.str());
      // A task made for another placement epoch gets no claim, since its view of the copies is out
      // of date.
      if (again && again->placement_epoch == t.placement_epoch) {
        std::optional<CopyRecord> source;
        for (const qel::dfs::CopyId& id : again->copies) {
          QEL_CO_TRY(auto c, co_await dfs_->copy(id.str()));
          const auto* node = c.location.node();
          // The source must be a ready durable replica on the caller itself, with the chunk's full
          // length and digest. Read-cache copies are ruled out by their role.
          if (c.role == qel::dfs::CopyRole::DurableReplica &&
              c.state == qel::dfs::CopyState::Ready && c.chunk_id == chunk.id &&
              c.persisted_bytes == chunk.length && c.verified_digest == chunk.content_digest &&
              node != nullptr && node->node_id == req.caller_id &&
              read_auth::serving_read_copy(c, ctx.session, ctx.now)) {
            source = c;
            break;
          }
        }
        if (source) {
          qel::dfs::ReplicationConfig repair = ctx.config;
          // The repair has to wait for the full number of copies: with 3 desired, 3 are required.
          // The local copy is made mandatory because the worker is the source.
          repair.sync_required_copies = repair.desired_copies;
          repair.local_copy = qel::dfs::LocalCopyPolicy::Required;
          store::MetaRead q = kind::NodeSessions{};
          QEL_CO_TRY(auto all, co_await read(store, std::move(q)));
          std::vector<NodeSession> eligible;
          for (const MetaEntity& e : all.entities) {
            const auto* n = e.as<NodeSession>();
            if (n && n->expires_at_unix_ms > ctx.now && !n->storage_devices.empty()) {
              eligible.push_back(*n);
            }
          }
          // Sorted by node id so that the builder's input does not depend on the order in which
          // the store returns sessions.
          std::sort(
              eligible.begin(), eligible.end(),
              [](const NodeSession& a, const NodeSession& b) { return a.node_id < b.node_id; });
          auto groups = groups_->build_replica_groups(
              req.caller_id, repair, 1, true, qel::dfs::LocalCopyPolicy::Required, eligible);
          // A builder failure is not returned: the task goes on without a claim and may be
          // recorded as under-replicated below. Groups that were built but do not fit do end the
          // call with a conflict.
          if (groups) {
            const qel::dfs::ReplicaGroup* group = nullptr;
            for (const auto& g : *groups) {
              // The first target must be the caller at its current epoch, as the claim names it as
              // both worker and holder of the source.
              if (!g.targets.empty() && g.targets.front().node_id == req.caller_id &&
                  g.targets.front().node_epoch == req.caller_node_epoch) {
                group = &g;
                break;
              }
            }
            if (group == nullptr) {
              co_return std::unexpected(
                  conflict("no repair replica group starts with the source worker"));
            }
            if (group->targets.size() < repair.desired_copies) {
              co_return std::unexpected(
                  conflict("repair placement cannot satisfy desired replicas"));
            }
            ReplicationClaim claim;
            claim.task_id = t.id;
            claim.operation_id = req.operation_id;
            claim.worker_node_id = req.caller_id;
            claim.worker_session_id = req.caller_session_id;
            claim.worker_node_epoch = req.caller_node_epoch;
            claim.expires_at_unix_ms = add_saturating(ctx.now, ctx.lease_seconds * 1000);
            // The fence equals the attempt number stored with the running task: attempt 4 gives
            // fence 5. Adding in 64 bits keeps the largest 32-bit value from wrapping to 0 before
            // the cap is applied.
            claim.fence = std::min<std::uint64_t>(std::uint64_t{t.attempt} + 1,
                                                  std::numeric_limits<std::uint32_t>::max());
            claim.chunk = chunk;
            claim.source_copy_id = source->id;
            // This is the revision of the session list from which the group was chosen, not one
            // read from the placement record.
            claim.placement_revision = all.revision;
            claim.replica_group = *group;
            claim.replication = repair;
            QEL_CO_TRY(auto task_cond, co_await task_condition(store, t));
            if (task_cond) {
              std::vector<TxnCondition> conditions;
              conditions.push_back(std::move(*task_cond));
              // The placement, chunk and source were read one after another, so each is pinned to
              // show that they still hold together at commit.
              conditions.push_back(cond::EntityEquals{MetaEntity(*again)});
              conditions.push_back(cond::EntityEquals{MetaEntity(chunk)});
              conditions.push_back(cond::EntityEquals{MetaEntity(*source)});
              built.emplace(std::move(claim), std::move(conditions));
            }
          }
        }
      }
      if (built) {
        ReplicationTask running = t;
        running.state = ReplicationTaskState::Running;
        running.attempt =
            t.attempt == std::numeric_limits<std::uint32_t>::max() ? t.attempt : t.attempt + 1;
        running.claim = built->first;
        running.last_error.reset();
        running.next_retry_unix_ms = built->first.expires_at_unix_ms;
        txn = shell(ctx);
        for (auto& c : retired) txn->conditions.push_back(std::move(c));
        for (auto& c : built->second) txn->conditions.push_back(std::move(c));
        // The group size and copy counts came from this configuration, so a change to it must void
        // the claim.
        txn->conditions.push_back(cond::EntityEquals{MetaEntity(ctx.config)});
        txn->conditions.push_back(cond::NodeSessionCurrent{req.caller_id, req.caller_session_id});
        txn->mutations.push_back(mutation::Put{MetaEntity(running)});
        save_outcome(*txn, ctx, built->first);
      } else if (t.state == ReplicationTaskState::Pending) {
        // Record the debt: the caller cannot serve this task now.
        store::MetaRead q = kind::DfsReplicationTask{t.id.str()};
        QEL_CO_TRY(auto snap, co_await read(store, std::move(q)));
        std::optional<TxnCondition> task_cond;
        const auto* stored = snap.entity ? snap.entity->as<ReplicationTask>() : nullptr;
        // Three cases are written: no stored task, a completed one to reopen, or an identical one
        // whose placement is not yet marked UnderReplicated. The last brings the placement's mark
        // into line with the task.
        if (!snap.entity) {
          task_cond = cond::Absent{task_key(t.id)};
        } else if (stored &&
                   (reactivates_completed(t, *stored) ||
                    (*stored == t && placement->health != PlacementHealth::UnderReplicated))) {
          task_cond = cond::EntityEquals{*snap.entity};
        }
        // The debt is already on record or the task has changed. Moving on lets the caller reach a
        // task it can serve.
        if (!task_cond) continue;
        PlacementRecord p = *placement;
        p.health = PlacementHealth::UnderReplicated;
        txn = shell(ctx);
        for (auto& c : retired) txn->conditions.push_back(std::move(c));
        txn->conditions.push_back(cond::EntityEquals{MetaEntity(*placement)});
        txn->conditions.push_back(cond::EntityEquals{MetaEntity(ctx.config)});
        txn->conditions.push_back(cond::NodeSessionCurrent{req.caller_id, req.caller_session_id});
        txn->conditions.push_back(std::move(*task_cond));
        txn->mutations.push_back(mutation::Put{MetaEntity(p)});
        txn->mutations.push_back(mutation::Put{MetaEntity(t)});
        save_outcome(*txn, ctx, std::nullopt);
      }
    }
    if (!txn) continue;
    QEL_CO_TRY(auto outcome, co_await store.compare_and_commit(std::move(*txn)));
    if (auto* c = std::get_if<store::txn::outcome::Committed>(&outcome)) {
      // The answer is read from the committed outcome, the same record a replay would return.
      const auto* r = std::get_if<store::txn::result::ReplicationClaim>(&c->outcome.result.value);
      co_return r ? r->claim : Out{};
    }
    const auto& failed = std::get<store::txn::outcome::ConditionFailed>(outcome);
    // Without a saved outcome, some other condition failed. Unlike the read-cache calls there is
    // no loop here; the caller gets the conflict and may send the request again.
    if (!failed.outcome) {
      co_return std::unexpected(conflict("DFS replication claim changed during commit"));
    }
    // A saved outcome means this request id has already committed, perhaps by a parallel send. Its
    // operation, result type and digest must match before its claim is returned.
    if (failed.outcome->operation != kClaimOp) {
      co_return std::unexpected(invalid("DFS replication claim replay used another operation"));
    }
    const auto* r =
        std::get_if<store::txn::result::ReplicationClaim>(&failed.outcome->result.value);
    if (r == nullptr) {
      co_return std::unexpected(invalid("DFS replication claim outcome has wrong result"));
    }
    if (r->request_digest != digest) {
      co_return std::unexpected(
          invalid("DFS replication claim replay request does not match original"));
    }
    co_return r->claim;
  }
  // No candidate led to a write and no outcome was saved, so the same operation id can be tried
  // again later and may then get a claim.
  co_return Out{};
}

}  // namespace qel::meta::dfs::repair
