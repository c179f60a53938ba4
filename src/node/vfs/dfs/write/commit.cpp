// Commits: one per inode at a time, from a frozen state kept in flight until
// the metadata server answers for certain, so that a retry re-sends the same
// request under the same operation identity.
#include <algorithm>
#include <functional>
#include <limits>

#include "lib/logging/logging.h"
#include "src/node/call_deadline/call_deadline.h"
#include "src/node/fault/lease_keeper.h"
#include "src/node/gc/references.h"
#include "src/node/vfs/dfs/core/util.h"
#include "src/node/vfs/dfs/meta_port/meta_port.h"
#include "src/node/vfs/dfs/write/part.h"
#include "src/node/vfs/dfs/write/write_pipeline.h"
#include "src/node/vfs/dfs/write/write_trace.h"

namespace qel::node::vfs::dfs::write_pipeline {

namespace {

namespace code = qel_error::code;
using write_state::InodeWriteStateGuard;
constexpr std::uint64_t kCommitMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kNewPrepare = "new_prepare";
constexpr std::string_view kPendingReuse = "pending_reuse";

// A definite refusal: the frozen writes can never be published as they are.
bool refused(const Error& e) {
  return e.code() == code::META_CATALOG_INVALID_REQUEST || e.code() == code::META_DFS_CONFLICT ||
         e.code() == code::META_DFS_GC_CHANGED;
}

// A publication call that failed; its outcome may be in doubt.
void log_rpc_failure(const Error& e, std::string_view branch, const qel::dfs::InodeId& inode,
                     std::chrono::steady_clock::duration elapsed,
                     const qel::dfs::OperationId& operation, std::string_view method) {
  qel_logging::correlated_logger().log(
      qel_logging::Level::Warn, "dfs.commit_rpc_failed",
      {{"error", e.display()},
       {"branch", branch},
       {"inode_id", inode.str()},
       {"elapsed_ms", std::chrono::duration<double, std::milli>(elapsed).count()},
       {"operation_id", operation.str()},
       {"method", method}});
}

// The server's answer to a commit or a metadata sync, checked as every
// inode record the node takes.
Result<qel::dfs::InodeRecord> checked_reply(const identity::NodeIdentity& identity,
                                            Result<qel::dfs::InodeRecord> reply) {
  if (!reply) return reply;
  return identity.validate_inode(std::move(*reply));
}

}  // namespace

Result<qel::dfs::CommitFileVersion> Committer::prepare_commit(write_state::InFlightCommit& commit,
                                                              CommitReason reason) {
  const auto& frozen = commit.frozen;
  auto span = write_trace::open("node.dfs.commit.prepare");
  write_trace::Scope scope(span);
  write_trace::field(span, "reason", reason_word(reason));
  write_trace::field(span, "inode_id", frozen.inode.inode_id.str());
  write_trace::field(span, "logical_length", frozen.logical_length);
  write_trace::field(span, "dirty_bytes", frozen.dirty.dirty_data_bytes());
  // The generation's GC reference is admitted before any of its chunks is
  // stored: a collection then never sees them unreferenced. The pin is kept
  // from the first attempt on, admitted or not: a retry prepares under the
  // same operation id, and a pin dropped after a failed admission would
  // release that name, which the server then refuses for good (and an
  // admission whose answer was lost may have taken effect meanwhile). No
  // task is spawned for its admission: `admitted` retains the name itself,
  // on this thread and under its deadline, once per attempt.
  if (!commit.gc_pin && options_.gc_references) {
    std::optional<std::string> head;
    if (frozen.base_version) head = frozen.base_version->id.str();
    commit.gc_pin = QEL_TRY(options_.gc_references->pin_generation_deferred(
        frozen.inode.inode_id.str(), head, commit.operation_id.str(),
        [](const std::function<void()>&) {}));
  }
  if (commit.gc_pin) QEL_CHECK(commit.gc_pin->admitted());
  const std::string n = std::to_string(commit.counter);
  const qel::dfs::LayoutRootId root(identity_->session_id() + "-layout-" + n);
  auto plan = QEL_TRY(commit_prepare::CommitPlanner::plan_with_integrity(
      frozen, commit.operation_id.str(), root, options_.crc32c_ids));
  auto total = [](const std::vector<chunk::staged::StagedChunk>& chunks) {
    std::uint64_t bytes = 0;
    for (const auto& c : chunks)
      bytes = c.body.size() > kCommitMax - bytes ? kCommitMax : bytes + c.body.size();
    return bytes;
  };
  write_trace::field(span, "staged_chunks", plan.chunks.size());
  write_trace::field(span, "staged_bytes", total(plan.chunks));
  auto unique = QEL_TRY(commit_prepare::unique_staged_chunks(std::move(plan.chunks)));
  const std::uint64_t unique_bytes = total(unique);
  write_trace::field(span, "unique_chunks", unique.size());
  write_trace::field(span, "unique_bytes", unique_bytes);
  if (!options_.sink)
    return std::unexpected(util::unavailable("native write pipeline has no chunk sink"));
  // Sealed chunks first: most are durable by now.
  std::vector<qel::dfs::ChunkReceipt> receipts;
  const Deadline dl = deadline();
  const std::function<bool()> late = [this, &dl] { return passed(dl); };
  for (const auto& upload : plan.uploads) {
    auto receipt = uploads_->wait(upload, late);
    if (!receipt) return std::unexpected(std::move(receipt).error());
    receipts.push_back(std::move(*receipt));
  }
  // The descriptor lease of each chunk stored here: the frozen extent whose
  // body holds its bytes.
  std::vector<write_budget::SharedDescriptor> owners;
  for (const auto& c : unique) {
    write_budget::SharedDescriptor owner;
    const std::uint8_t* p = c.body.data();
    for (const auto& [_, ex] : frozen.dirty.extents()) {
      if (ex.descriptor && ex.bytes && p >= ex.bytes->data() &&
          p < ex.bytes->data() + ex.bytes->size()) {
        owner = ex.descriptor;
        break;
      }
    }
    owners.push_back(std::move(owner));
  }
  std::vector<chunk::staged::StoredChunk> stored;
  if (!unique.empty()) {
    auto put = write_trace::open("node.dfs.commit.put_batch");
    write_trace::field(put, "reason", reason_word(reason));
    write_trace::field(put, "chunks", unique.size());
    write_trace::field(put, "bytes", unique_bytes);
    stored = QEL_TRY(options_.sink->put_chunks(std::move(unique)));
  }
  for (std::size_t i = 0; i < stored.size() && i < owners.size(); ++i) {
    if (!owners[i]) continue;
    // The descriptor now holds the chunk's receipt until publication.
    const auto& r = stored[i].receipt;
    std::lock_guard d(owners[i]->mu);
    QEL_CHECK(owners[i]->lease.set_actual(
        write_upload::kUploadFixedBytes + r.chunk.id.str().size() +
        commit.operation_id.str().size() + write_budget::receipt_heap(r)));
  }
  qel::dfs::CommitFileVersion request;
  request.operation_id = commit.operation_id;
  request.inode_id = frozen.inode.inode_id;
  request.write_lease = frozen.lease;
  request.expected_inode_revision = frozen.inode.revision;
  if (frozen.base_version) request.expected_head_version = frozen.base_version->id;
  auto& v = request.file_version;
  v.id = qel::dfs::FileVersionId(identity_->session_id() + "-version-" + n);
  v.inode_id = frozen.inode.inode_id;
  if (frozen.base_version) v.parent_version = frozen.base_version->id;
  v.length = frozen.logical_length;
  v.layout_root = root;
  v.created_at_unix_ms = now_ms();
  request.layout_root = std::move(plan.layout);
  request.chunk_receipts = std::move(receipts);
  for (auto& s : stored) request.chunk_receipts.push_back(std::move(s.receipt));
  std::sort(request.chunk_receipts.begin(), request.chunk_receipts.end(),
            [](const auto& a, const auto& b) { return a.chunk.id.str() < b.chunk.id.str(); });
  write_trace::field(span, "receipts", request.chunk_receipts.size());
  if (options_.gc_references && !commit.gc_pin)
    return std::unexpected(util::unavailable("optimistic commit has no frozen GC fence"));
  if (commit.gc_pin) request.gc_fence = qel::dfs::gc::GcFence::WriteGeneration;
  // Every commit publishes the times it froze.
  request.metadata_delta.mode = qel::dfs::CommitMetadataMode::Full;
  request.metadata_delta.mtime_unix_ms = frozen.inode.attributes.mtime_unix_ms;
  request.metadata_delta.ctime_unix_ms = frozen.inode.attributes.ctime_unix_ms;
  request.metadata_delta.kill_suidgid = frozen.mode_dirty;
  // A retry prepares again: its old scratch goes back first.
  commit.accounting.reset();
  commit.accounting = QEL_TRY(reserve_commit_scratch(commit, request, plan.uploads.size()));
  return request;
}

Result<std::shared_ptr<write_budget::CommitAccounting>> Committer::reserve_commit_scratch(
    write_state::InFlightCommit& commit, const qel::dfs::CommitFileVersion& request,
    std::size_t uploads) {
  std::vector<write_budget::SharedDescriptor> leases;
  for (const auto& [_, ex] : commit.frozen.dirty.extents()) {
    if (ex.descriptor && std::find(leases.begin(), leases.end(), ex.descriptor) == leases.end()) {
      leases.push_back(ex.descriptor);
    }
  }
  // Writes that never went through a builder hold no descriptor: nothing
  // of theirs is counted.
  if (leases.empty()) return std::shared_ptr<write_budget::CommitAccounting>();
  std::uint64_t spare = 0;
  for (const auto& l : leases) {
    std::lock_guard d(l->mu);
    const std::uint64_t free =
        l->lease.reserved() > l->lease.actual() ? l->lease.reserved() - l->lease.actual() : 0;
    spare = spare > kCommitMax - free ? kCommitMax : spare + free;
  }
  std::uint64_t heap = write_budget::commit_heap(request);
  const std::uint64_t slots = 8 * (leases.size() + uploads);
  heap = heap > kCommitMax - slots ? kCommitMax : heap + slots;
  const std::uint64_t needed = heap > kCommitMax / 3 ? kCommitMax : 3 * heap;
  auto accounting = QEL_TRY(metadata_->reserve_publication_scratch(spare, heap, needed));
  commit.accounted_heap = heap;
  return accounting;
}

Status Committer::renew_lease_if_due(InodeWriteStateGuard& g) {
  if (!fault::lease_keeper::should_renew(g->lease, *clock_)) return {};
  const qel::dfs::WriteLease held = g->lease;
  g.unlock();
  auto fresh = meta_->renew_write_lease(held);
  g.relock();
  if (!fresh) return std::unexpected(std::move(fresh).error());
  auto same = [](const qel::dfs::WriteLease& a, const qel::dfs::WriteLease& b) {
    return a.inode_id == b.inode_id && a.owner_node_id == b.owner_node_id &&
           a.owner_session_id == b.owner_session_id && a.lease_epoch == b.lease_epoch;
  };
  if (!same(*fresh, held))
    return std::unexpected(util::stale("DFS writer renewal changed lease identity"));
  // A lease installed meanwhile is kept; the renewal only extends the one
  // it renewed.
  if (same(g->lease, held)) {
    g->lease.expires_at_unix_ms = std::max(g->lease.expires_at_unix_ms, fresh->expires_at_unix_ms);
  }
  return {};
}

Result<std::optional<Published>> Committer::commit_inode(const qel::dfs::InodeId& inode,
                                                         CommitReason reason,
                                                         bool holds_operation) {
  auto span = write_trace::open("node.dfs.commit");
  write_trace::Scope scope(span);
  write_trace::field(span, "reason", reason_word(reason));
  write_trace::field(span, "inode_id", inode.str());
  write_trace::flag(span, "wait_for_operation", !holds_operation);
  std::string_view branch;
  auto published = commit_turn(inode, reason, !holds_operation, deadline(), branch);
  if (!branch.empty()) write_trace::field(span, "branch", branch);
  if (published && *published && commit_listener_) commit_listener_(inode, (*published)->sequence);
  return published;
}

Result<std::optional<Published>> Committer::commit_turn(const qel::dfs::InodeId& inode,
                                                        CommitReason reason,
                                                        bool wait_for_operation, const Deadline& dl,
                                                        std::string_view& branch) {
  auto cell = table_.get(inode);
  if (!cell) return std::optional<Published>();
  std::optional<InodeWriteStateGuard> g;
  // Background commits never wait for a busy inode.
  if (reason == CommitReason::Background) {
    std::unique_lock probe(cell->mu, std::try_to_lock);
    if (!probe.owns_lock() || cell->state.commit_running || cell->state.operation_active) {
      return std::optional<Published>();
    }
    probe.unlock();
  }
  g.emplace(cell);
  auto& s = **g;
  auto busy = [&] { return s.commit_running || (wait_for_operation && s.operation_active); };
  bool renewed = false;
  while (true) {
    while (busy()) {
      if (reason == CommitReason::Background) return std::optional<Published>();
      if (passed(dl)) return qel_error::fail(code::IO_TIMEOUT, "DFS commit turn deadline elapsed");
      g->wait_for(slice(dl), [&] { return !busy(); });
    }
    if (s.rejected) return std::unexpected(*s.rejected);
    if (s.in_flight) break;
    const bool metadata =
        s.metadata_dirty && (reason == CommitReason::Fsync || reason == CommitReason::NodeDrain ||
                             (reason == CommitReason::Background && s.writers == 0));
    const bool anything = s.data_dirty || s.mode_dirty || metadata ||
                          s.committed_write_sequence < s.accepted_write_sequence;
    if (!anything) return std::optional<Published>();
    // A new commit goes out under a lease that will still hold; the state
    // is looked at again after the renewal, which runs unlocked.
    if (renewed || !fault::lease_keeper::should_renew(s.lease, *clock_)) break;
    QEL_CHECK(renew_lease_if_due(*g));
    renewed = true;
  }
  // A commit already in flight is sent again as it is once prepared, or
  // prepared again from the same frozen state.
  branch =
      s.in_flight && (s.in_flight->metadata || s.in_flight->request) ? kPendingReuse : kNewPrepare;
  if (!s.in_flight) {
    write_state::InFlightCommit commit;
    if (!s.data_dirty && s.dirty.empty()) {
      branch = kPendingReuse;
      // Only attributes changed: synchronise them without a new version.
      meta_port::SyncInodeMetadata sync;
      sync.operation_id = identity_->operation_id("fsync-metadata");
      sync.inode_id = s.inode.inode_id;
      sync.write_lease = s.lease;
      if (s.base_version) sync.expected_head_version_id = s.base_version->id;
      sync.expected_inode_revision = s.inode.revision;
      sync.metadata_delta.mode = qel::dfs::CommitMetadataMode::Full;
      sync.metadata_delta.mtime_unix_ms = s.inode.attributes.mtime_unix_ms;
      sync.metadata_delta.ctime_unix_ms = s.inode.attributes.ctime_unix_ms;
      sync.metadata_delta.kill_suidgid = s.mode_dirty;
      commit.operation_id = sync.operation_id;
      commit.metadata = std::make_shared<const meta_port::SyncInodeMetadata>(std::move(sync));
      commit.frozen.accepted_write_sequence = s.accepted_write_sequence;
      s.in_flight = std::move(commit);
      s.commit_running = true;
      write_state::InFlightCommit& flight = *s.in_flight;
      g->unlock();
      return finish_metadata_sync(cell, flight, dl);
    }
    commit.frozen = s.freeze_for_commit();
    // Chunks sealed since the last commit were staged under its identity.
    commit.operation_id = s.sealed_operation ? std::move(*s.sealed_operation)
                                             : identity_->operation_id(reason_word(reason));
    commit.gc_pin = std::move(s.sealed_pin);
    s.sealed_operation.reset();
    commit.counter = identity_->next_counter();
    s.in_flight = std::move(commit);
    s.data_dirty = false;
  }
  s.commit_running = true;
  // Only the holder of commit_running changes in_flight: it is read
  // without the lock from here on.
  write_state::InFlightCommit& flight = *s.in_flight;
  g->unlock();
  if (flight.metadata) return finish_metadata_sync(cell, flight, dl);
  if (!flight.request) {
    auto prepared = prepare_commit(flight, reason);
    g->relock();
    if (!prepared) {
      s.commit_running = false;
      // Failures that no retry can mend refuse the inode's later writes.
      if (!s.rejected && (prepared.error().code() == code::NODE_VFS_UNIMPLEMENTED ||
                          prepared.error().code() == code::META_DFS_REFERENCE_ADMISSION_EXPIRED)) {
        s.rejected = prepared.error();
      }
      if (s.rejected) {
        // No attempt follows a rejection: the frozen writes go back beneath
        // the live ones, where reads still find them until the state
        // discards them.
        auto frozen = std::move(s.in_flight->frozen.dirty);
        s.in_flight.reset();
        s.dirty.restore_before(std::move(frozen));
        s.data_dirty = !s.dirty.extents().empty();
      }
      // A failed upload stays in flight for the next attempt and is kept
      // for every writer of the inode.
      record_background_error_locked(s, inode, prepared.error(), now_ms());
      cell->changed.notify_all();
      return std::unexpected(std::move(prepared).error());
    }
    flight.request = std::move(*prepared);
    if (wait_for_operation && s.operation_active) {
      // Prepared, but an inode operation began meanwhile: the commit is
      // kept as prepared (so that the operation, or whoever comes next,
      // may send it) and sent once the operation has ended. The turn is
      // given up while waiting, since the operation may itself commit.
      s.commit_running = false;
      cell->changed.notify_all();
      while (s.operation_active) {
        if (passed(dl)) {
          return qel_error::fail(code::IO_TIMEOUT,
                                 "DFS prepared commit deadline elapsed before send");
        }
        g->wait_for(slice(dl), [&] { return !s.operation_active; });
      }
      g->unlock();
      // Sent by the turn as any prepared commit is, unless another caller
      // sent it meanwhile.
      return commit_turn(inode, reason, wait_for_operation, dl, branch);
    }
    g->unlock();
  }
  return finish_commit(cell, flight, branch, dl);
}

Result<std::optional<Published>> Committer::finish_commit(
    const std::shared_ptr<write_state::InodeWriteStateCell>& cell,
    write_state::InFlightCommit& flight, std::string_view branch, const Deadline& dl) {
  // Too late to be sent: the prepared commit stays in flight for the next
  // attempt, which sends it under the same operation id.
  if (passed(dl)) return unsent(cell);
  flight.attempts += 1;
  auto span = write_trace::open("node.dfs.commit.publish");
  write_trace::field(span, "branch", branch);
  write_trace::field(span, "inode_id", flight.request->inode_id.str());
  write_trace::field(span, "operation_id", flight.request->operation_id.str());
  write_trace::field(span, "through_seq", flight.frozen.accepted_write_sequence);
  write_trace::field(span, "chunks", flight.request->chunk_receipts.size());
  write_trace::field(span, "file_length", flight.request->file_version.length);
  write_trace::field(
      span, "metadata_mode",
      qel::dfs::variant_names(qel::dfs::CommitMetadataMode{})[static_cast<std::size_t>(
          flight.request->metadata_delta.mode)]);
  // The copy the call sends counts as metadata while it is out.
  // It always fits: the scratch is three times the prepared heap.
  if (flight.accounting) {
    (void)flight.accounting->set_actual(
        flight.accounted_heap > kCommitMax - write_budget::commit_heap(*flight.request)
            ? kCommitMax
            : flight.accounted_heap + write_budget::commit_heap(*flight.request));
  }
  const auto started = clock_->steady_now();
  // Once sent, the request runs to its answer under the metadata client's
  // own request timeout: cutting it at the caller's deadline would only
  // leave its outcome in doubt.
  auto reply = checked_reply(*identity_, qel::node::call_deadline::without([&] {
    return meta_->commit_file_version(*flight.request);
  }));
  span.end();
  if (!reply) {
    log_rpc_failure(reply.error(), branch, flight.request->inode_id, clock_->steady_now() - started,
                    flight.request->operation_id, "commit_file_version");
  }
  if (flight.accounting) (void)flight.accounting->set_actual(flight.accounted_heap);
  InodeWriteStateGuard g(cell);
  auto& s = *g;
  s.commit_running = false;
  cell->changed.notify_all();
  if (!reply) {
    Error e = std::move(reply).error();
    if (refused(e)) {
      auto frozen = std::move(s.in_flight->frozen.dirty);
      s.in_flight.reset();
      s.rejected = e;
      s.dirty.restore_before(std::move(frozen));
      s.data_dirty = !s.dirty.extents().empty();
    }
    return std::unexpected(std::move(e));
  }
  const std::uint64_t through = flight.frozen.accepted_write_sequence;
  qel::dfs::InodeRecord applied = std::move(*reply);
  if (s.accepted_write_sequence > through) {
    // Later writes keep their own times and pending mode change.
    applied.attributes.mtime_unix_ms = s.inode.attributes.mtime_unix_ms;
    applied.attributes.ctime_unix_ms = s.inode.attributes.ctime_unix_ms;
    if (s.mode_dirty) applied.attributes.mode = s.inode.attributes.mode;
  } else {
    s.metadata_dirty = false;
    s.mode_dirty = false;
  }
  s.inode = std::move(applied);
  s.base_version = flight.request->file_version;
  s.base_layout = flight.request->layout_root;
  s.committed_write_sequence = std::max(s.committed_write_sequence, through);
  // The published chunks hold no descriptor any more, even while a task
  // that stored one still holds it for a moment.
  for (const auto& [_, ex] : flight.frozen.dirty.extents()) {
    if (ex.upload) ex.upload->release_descriptor();
  }
  s.in_flight.reset();
  s.data_dirty = !s.dirty.extents().empty();
  s.release_pending = false;
  s.background_failures = 0;
  s.retry_at_ms.reset();
  s.sync_requested = s.sync_target_sequence > through;
  return std::optional<Published>(Published{through});
}

Result<std::optional<Published>> Committer::unsent(
    const std::shared_ptr<write_state::InodeWriteStateCell>& cell) {
  InodeWriteStateGuard g(cell);
  g->commit_running = false;
  cell->changed.notify_all();
  return qel_error::fail(code::IO_TIMEOUT, "DFS publication deadline elapsed before send");
}

Result<std::optional<Published>> Committer::finish_metadata_sync(
    const std::shared_ptr<write_state::InodeWriteStateCell>& cell,
    write_state::InFlightCommit& flight, const Deadline& dl) {
  if (passed(dl)) return unsent(cell);
  flight.attempts += 1;
  const auto started = clock_->steady_now();
  auto reply = checked_reply(*identity_, qel::node::call_deadline::without([&] {
    return meta_->sync_inode_metadata(*flight.metadata);
  }));
  if (!reply) {
    log_rpc_failure(reply.error(), kPendingReuse, flight.metadata->inode_id,
                    clock_->steady_now() - started, flight.metadata->operation_id,
                    "sync_inode_metadata");
  }
  InodeWriteStateGuard g(cell);
  auto& s = *g;
  s.commit_running = false;
  cell->changed.notify_all();
  if (!reply) {
    Error e = std::move(reply).error();
    if (refused(e)) {
      s.in_flight.reset();
      s.rejected = e;
    }
    // Otherwise the same record is sent again by the next attempt.
    return std::unexpected(std::move(e));
  }
  const std::uint64_t through = flight.frozen.accepted_write_sequence;
  s.in_flight.reset();
  s.inode = std::move(*reply);
  s.metadata_dirty = false;
  s.mode_dirty = false;
  s.release_pending = false;
  s.committed_write_sequence = std::max(s.committed_write_sequence, through);
  return std::optional<Published>(Published{through});
}

Status Committer::sync_handle(handles::DfsHandle& handle, const handles::DfsWriteSession& session,
                              CommitReason reason) {
  // A commit already prepared is the first one the loop below sends, under
  // this sync's reason.
  QEL_CHECK(observe_handle_error(handle, session, false));
  auto cell = QEL_TRY(cell_of(session.inode));
  // Waits behind the writes before it; none when this thread's own write
  // holds the turn (a synchronous write). Granted also after admission
  // closed, so that shutdown can still sync.
  auto ticket = QEL_TRY(mutation_ticket_with_cleanup(cell, true));
  std::uint64_t target = 0;
  {
    InodeWriteStateGuard g(cell);
    target = cell->state.accepted_write_sequence;
  }
  while (true) {
    std::uint64_t committed = 0;
    bool metadata = false;
    {
      InodeWriteStateGuard g(cell);
      committed = cell->state.committed_write_sequence;
      metadata = cell->state.metadata_dirty && cell->state.accepted_write_sequence <= target;
    }
    if (committed >= target && !(reason == CommitReason::Fsync && metadata)) break;
    // Operations are taken under the mutation turn, which this sync holds:
    // none can be running on the inode that the commit would wait for.
    auto published = commit_inode(session.inode, reason, true);
    if (!published) {
      // An error retained for this handle meanwhile is reported first;
      // the commit that just failed is not sent again here.
      QEL_CHECK(observe_handle_error(handle, session, false));
      return std::unexpected(std::move(published).error());
    }
    if (!*published) {
      InodeWriteStateGuard g(cell);
      if (cell->state.committed_write_sequence < target) {
        return std::unexpected(
            util::unavailable("DFS sync made no progress toward the accepted write sequence"));
      }
      break;
    }
  }
  std::lock_guard hl(handle.lock);
  if (handle.state.write) {
    auto& c = handle.state.write->session.committed_progress;
    c = std::max(c, target);
  }
  return {};
}

}  // namespace qel::node::vfs::dfs::write_pipeline
