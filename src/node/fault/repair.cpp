/*
 * Repairs under-replicated chunks and reports corrupt local ones, one step per run_once call. The
 * worker keeps a single outstanding request in pending_: a corruption report, a task claim or a
 * task report. A new request is built only when pending_ is empty, so a request whose outcome is
 * unclear is sent again with its original operation id. A granted claim leads straight into
 * replicate, which reads and checks the local copy and sends it down the replica chain; the result
 * becomes the task report. Final answers clear pending_, and the caller decides when to step
 * again.
 */
#include "src/node/fault/repair.h"

#include <algorithm>

#include "lib/logging/logging.h"
#include "src/node/chunk/lifecycle.h"
#include "src/node/chunk/store.h"

namespace qel::node::fault::repair {

namespace {

namespace code = qel_error::code;
using qel_error::ErrorKind;

// The whole chunk is held in memory during a repair, so this 4 MiB (4194304 bytes) also bounds the
// read buffer.
constexpr std::uint64_t kMaxRepairBytes = 4u << 20;

// The table is indexed by the enum's numeric value, so its order must follow the enum. A value
// past the end gives "Unknown" instead of reading outside the table.
std::string_view state_name(qel::dfs::ReplicationTaskState s) {
  static constexpr std::string_view names[] = {"Pending", "Running", "RetryWaiting", "Completed",
                                               "BlockedNoSource"};
  const auto i = static_cast<std::size_t>(s);
  return i < 5 ? names[i] : "Unknown";
}

bool kind_in(ErrorKind k, std::initializer_list<ErrorKind> list) {
  return std::find(list.begin(), list.end(), k) != list.end();
}

// `invalid` tells the authority whether this node's copy is at fault (true) or the attempt failed
// for another reason (false).
std::unexpected<ReplicateFailure> source_failure(qel_error::Error e, bool invalid) {
  return std::unexpected(ReplicateFailure{std::move(e), invalid});
}

}  // namespace

ReplicationWorker::ReplicationWorker(std::string node_id, std::uint64_t node_epoch,
                                     std::string session_id,
                                     std::shared_ptr<qel::node::chunk::LocalChunkStore> store,
                                     std::shared_ptr<ReplicationTaskAuthority> authority,
                                     std::shared_ptr<qel::node::replication::ReplicaChain> chain,
                                     std::shared_ptr<const qel::clock::Clock> clock)
    : node_id_(std::move(node_id)),
      node_epoch_(node_epoch),
      session_id_(std::move(session_id)),
      store_(std::move(store)),
      authority_(std::move(authority)),
      chain_(std::move(chain)),
      clock_(std::move(clock)) {}

// One counter serves all request kinds, so ids differ within a worker; the session id separates
// sessions. With session "s1" and counter 7, a claim gets "repair-claim:s1:7". Relaxed order is
// enough because only the uniqueness of the number matters.
std::string ReplicationWorker::operation_id(std::string_view kind) {
  const auto n = counter_.fetch_add(1, std::memory_order_relaxed);
  return "repair-" + std::string(kind) + ":" + session_id_ + ":" + std::to_string(n);
}

Result<StepOutcome> ReplicationWorker::run_once() {
  // Held for the whole step, including the calls to the authority and the copy, so concurrent
  // callers take turns and pending_ has one user at a time.
  std::lock_guard state(state_mu_);
  if (!pending_) {
    const auto quarantined = store_->quarantined_chunks();
    {
      std::lock_guard lock(reported_mu_);
      std::set<std::pair<std::string, std::uint64_t>> present;
      for (const auto& r : quarantined) present.insert({r.id(), r.catalog_revision});
      // Forgets reports whose chunk and revision are no longer quarantined. This keeps the set
      // bounded by the current quarantine list, and lets the same pair be reported again if it
      // comes back later.
      std::erase_if(reported_, [&](const auto& p) { return present.count(p) == 0; });
      for (const auto& r : quarantined) {
        // Only the first unreported chunk is taken, so three new ones need three successful steps.
        // Corruption goes before claiming, and no task is claimed while a report is still to be
        // made.
        if (reported_.count({r.id(), r.catalog_revision}) != 0) continue;
        qel::dfs::ReportChunkCorruption report;
        report.caller_id = node_id_;
        report.caller_session_id = session_id_;
        report.caller_node_epoch = node_epoch_;
        report.operation_id = qel::dfs::OperationId(operation_id("corrupt"));
        report.chunk_id = r.chunk.id;
        report.device_id = r.device_id;
        report.device_epoch = r.device_epoch;
        report.catalog_revision = r.catalog_revision;
        pending_ = std::move(report);
        break;
      }
    }
    if (!pending_) {
      qel::dfs::ClaimReplicationTask claim;
      claim.caller_id = node_id_;
      claim.caller_session_id = session_id_;
      claim.caller_node_epoch = node_epoch_;
      claim.operation_id = qel::dfs::OperationId(operation_id("claim"));
      claim.lease_seconds = 120;
      pending_ = std::move(claim);
    }
  }
  if (std::holds_alternative<qel::dfs::ReportChunkCorruption>(*pending_)) return send_corruption();
  if (std::holds_alternative<qel::dfs::ClaimReplicationTask>(*pending_)) return send_claim();
  if (std::holds_alternative<qel::dfs::ReportReplicationTask>(*pending_)) return send_report();
  return qel_error::fail(code::NODE_STORAGE_INVALID, "repair worker lost the original claim");
}

Result<StepOutcome> ReplicationWorker::send_corruption() {
  // A copy, because clearing pending_ below would destroy the request while it is still in use.
  const auto report = std::get<qel::dfs::ReportChunkCorruption>(*pending_);
  const std::pair<std::string, std::uint64_t> key{report.chunk_id.str(), report.catalog_revision};
  auto sent = authority_->report_corrupt_chunk(report);
  if (sent) {
    {
      std::lock_guard lock(reported_mu_);
      reported_.insert(key);
    }
    QEL_LOG(qel_logging::Level::Warn, "dfs.local_corruption_reported", {"chunk", key.first},
            {"catalog_revision", key.second});
    pending_.reset();
    return StepOutcome{Idle{}};
  }
  const auto& e = sent.error();
  // These kinds are final refusals: the pair is marked as reported so that it does not block later
  // work, yet the error still reaches the caller. A conflict, or another kind such as a transport
  // failure, keeps pending_ and resends the same report on the next step.
  if (e.code() != code::META_DFS_CONFLICT &&
      kind_in(e.kind(),
              {ErrorKind::InvalidArgument, ErrorKind::NotFound, ErrorKind::PermissionDenied,
               ErrorKind::FailedPrecondition, ErrorKind::Unauthenticated})) {
    {
      std::lock_guard lock(reported_mu_);
      reported_.insert(key);
    }
    QEL_LOG(qel_logging::Level::Warn, "dfs.local_corruption_report_rejected",
            {"error", e.display()}, {"chunk", key.first}, {"catalog_revision", key.second});
    pending_.reset();
  }
  return std::unexpected(e);
}

Result<StepOutcome> ReplicationWorker::send_claim() {
  const auto request = std::get<qel::dfs::ClaimReplicationTask>(*pending_);
  auto answer = authority_->claim(request);
  if (!answer) {
    // A definite refusal drops the claim, and the next step builds one with a fresh id. After
    // other errors the authority may already have granted the task, so the same operation id is
    // sent again.
    if (kind_in(answer.error().kind(),
                {ErrorKind::InvalidArgument, ErrorKind::NotFound, ErrorKind::PermissionDenied,
                 ErrorKind::FailedPrecondition, ErrorKind::Aborted, ErrorKind::Unauthenticated}))
      pending_.reset();
    return std::unexpected(answer.error());
  }
  // Success without a claim means there is no task to do now.
  if (!*answer) {
    pending_.reset();
    return StepOutcome{Idle{}};
  }
  const auto& claim = **answer;
  // The claim must echo this request's operation id and this worker's node, session and epoch
  // before any data moves. On a mismatch pending_ stays set, so the next step repeats the same
  // claim.
  if (claim.operation_id != request.operation_id || claim.worker_node_id != node_id_ ||
      claim.worker_session_id != session_id_ || claim.worker_node_epoch != node_epoch_)
    return qel_error::fail(code::NODE_STORAGE_INVALID,
                           "Meta repair claim does not bind this request");
  const auto now = qel::clock::now_unix_ms(*clock_);
  // A lease that has run out by the time the answer arrives is dropped without copying; expiry
  // equal to now already counts as run out.
  if (now >= claim.expires_at_unix_ms) {
    pending_.reset();
    return StepOutcome{Idle{}};
  }
  qel::dfs::ReportReplicationTask report;
  report.caller_id = node_id_;
  report.caller_session_id = session_id_;
  report.caller_node_epoch = node_epoch_;
  report.operation_id = qel::dfs::OperationId(operation_id("report"));
  report.claim = claim;
  auto copied = replicate(claim);
  // A failed copy is not an error of this step. It travels to the authority inside the report,
  // which then decides the task's next state.
  if (copied) {
    report.durable_acks = std::move(*copied);
  } else {
    report.error = copied.error().error.display();
    report.source_invalid = copied.error().source_invalid;
  }
  // Stored before sending: if the report fails to get through, the next step resends it without
  // copying the chunk again.
  pending_ = std::move(report);
  return send_report();
}

Result<StepOutcome> ReplicationWorker::send_report() {
  const auto report = std::get<qel::dfs::ReportReplicationTask>(*pending_);
  auto answer = authority_->report(report);
  if (!answer) {
    const auto& e = answer.error();
    // Only a superseded task or a refusal of the request itself ends the reporting. Other errors
    // keep the report, and with it the acks already gathered, for the next step.
    if (e.code() == code::META_DFS_REPAIR_SUPERSEDED ||
        kind_in(e.kind(), {ErrorKind::InvalidArgument, ErrorKind::PermissionDenied,
                           ErrorKind::Unauthenticated}))
      pending_.reset();
    return std::unexpected(e);
  }
  const auto& task = *answer;
  const auto& claim = report.claim;
  using S = qel::dfs::ReplicationTaskState;
  const bool after_running = task.state == S::RetryWaiting || task.state == S::Completed ||
                             task.state == S::BlockedNoSource;
  // The answer must name the claimed task and chunk, want as many copies as the claim has targets,
  // and have left Pending and Running. The placement epoch is compared for Completed alone, so a
  // RetryWaiting answer with a different epoch is accepted.
  const bool binds =
      task.id == claim.task_id && task.chunk_id == claim.chunk.id &&
      task.desired_copies == claim.replica_group.targets.size() && after_running &&
      (task.state != S::Completed || task.placement_epoch == claim.replica_group.placement_epoch);
  if (!binds)
    return qel_error::fail(code::NODE_STORAGE_INVALID,
                           "Meta repair report does not bind this task");
  pending_.reset();
  QEL_LOG(qel_logging::Level::Info, "dfs.replication_task_reported", {"task", task.id.str()},
          {"state", state_name(task.state)}, {"attempt", task.attempt});
  return StepOutcome{Reported{task}};
}

// Produces the acks of the full chain or a failure with the source flag. Local copy problems are
// ruled out before the first byte goes to the chain.
std::expected<std::vector<qel::dfs::ReplicaAck>, ReplicateFailure> ReplicationWorker::replicate(
    const qel::dfs::ReplicationClaim& claim) {
  const auto length = claim.chunk.length;
  if (length == 0 || length > kMaxRepairBytes)
    return source_failure(qel_error::Error::coded(code::NODE_STORAGE_INVALID,
                                                  "repair chunk exceeds the staging budget"),
                          false);
  const auto& id = claim.chunk.id.str();
  auto reader = store_->open_verified(id);
  if (!reader) {
    const auto& e = reader.error();
    // Only these errors condemn the local copy; a passing I/O problem must not mark a good source
    // as invalid.
    const bool invalid = e.code() == code::NODE_STORAGE_INVALID ||
                         e.kind() == ErrorKind::NotFound || e.kind() == ErrorKind::DataLoss;
    return source_failure(e, invalid);
  }
  std::vector<std::uint8_t> bytes(length, 0);
  std::uint64_t done = 0;
  // A read may return less than asked, so each one continues at `done`: a 3 MiB chunk read 1 MiB
  // at a time takes three rounds.
  while (done < length) {
    auto n = (*reader)->read_at(done, std::span<std::uint8_t>(bytes).subspan(done));
    if (!n) {
      const auto k = n.error().kind();
      if (k == ErrorKind::NotFound || k == ErrorKind::DataLoss) {
        // Missing or damaged data found while reading also quarantines the local copy, besides
        // failing this repair.
        qel::node::chunk::lifecycle::CopyLifecycle::quarantine(
            *store_, id, qel::node::chunk::lifecycle::QuarantineTrigger::RepairSource);
        return source_failure(n.error(), true);
      }
      return source_failure(n.error(), false);
    }
    // Without this test a source shorter than its recorded length would keep the loop running
    // forever.
    if (*n == 0)
      return source_failure(
          qel_error::Error::coded(code::NODE_STORAGE_INVALID,
                                  "repair source ended before its immutable length"),
          true);
    done += *n;
  }
  auto staged = qel::node::chunk::staged::StagedChunk::from_replica(claim.operation_id.str(),
                                                                    claim.chunk, std::move(bytes));
  if (!staged) return source_failure(staged.error(), true);
  // The bytes read must match the claim itself in length, id and digest, so that a local copy
  // differing from what the authority recorded is not spread to other nodes.
  if (staged->object.length != claim.chunk.length || staged->object.id != claim.chunk.id ||
      staged->object.content_digest != claim.chunk.content_digest)
    return source_failure(qel_error::Error::coded(code::NODE_STORAGE_INVALID,
                                                  "repair source identity or digest differs"),
                          true);
  // Strict with 0 leaves no room for missing replicas.
  auto plan = qel::node::replication::ReplicationPlan::from_parts(
      id, claim.replica_group, claim.placement_revision, claim.replication,
      qel::dfs::ReplicaFailureConfig{qel::dfs::ReplicaFailurePolicy::Strict, 0});
  auto count = plan.validate_initiator(node_id_);
  if (!count) return source_failure(count.error(), false);
  // This node must be the first target at its current epoch, and the count must cover every
  // target. With three targets, a count of two is refused. The copy itself has passed its checks
  // here, so the source is not blamed.
  if (plan.targets.empty() || plan.targets.front().node_id != node_id_ ||
      plan.targets.front().node_epoch != node_epoch_ || *count != plan.targets.size())
    return source_failure(qel_error::Error::coded(code::NODE_STORAGE_INVALID,
                                                  "repair claim does not execute its full "
                                                  "source-first chain"),
                          false);
  auto acks = chain_->put_repair(plan, *staged, claim);
  // A failure along the chain says nothing against the local copy, so the flag stays false.
  if (!acks) return source_failure(acks.error(), false);
  return std::move(*acks);
}

}  // namespace qel::node::fault::repair
