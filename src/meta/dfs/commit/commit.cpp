// File-version commit: the attempt loop, one attempt's checks and its
// transaction, and the chunk-receipt checks the commit rests on.

#include "src/meta/dfs/commit/commit.h"

#include <algorithm>
#include <set>

#include "src/dfs/cow.h"
#include "src/meta/dfs/api/errors.h"
#include "src/meta/dfs/context/txn_build.h"
#include "src/meta/dfs/placement/placement.h"
#include "src/meta/dfs/replay/replay.h"
#include "src/meta/dfs/write_lease/write_lease.h"

namespace qel::meta::dfs {

namespace kind = store::state::read::kind;
using namespace context;
using qel::dfs::ChunkReceipt;
using qel::dfs::CommitFileVersion;
using qel::dfs::CopyRecord;
using qel::dfs::LayoutRoot;
using qel::dfs::gc::GcReference;

namespace commit {

namespace {

// Returns true when a + b wraps past 64 bits. The sum in `out` is meaningful only when the result
// is false, so callers have to test the result before using it.
bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
  return __builtin_add_overflow(a, b, out);
}

MetaKey gc_key() { return MetaKey{store::model::key::DfsGc{}}; }

}  // namespace

// Checks only that the identifiers are acceptable, stopping at the first bad one, and needs no
// store access. Whether those ids agree with each other and with stored state is decided later, in
// the attempt.
qel_error::Status validate_commit_request(std::string_view caller_id, const CommitFileVersion& r) {
  QEL_CHECK(require_id(caller_id, "caller_id"));
  QEL_CHECK(require_id(r.operation_id.view(), "operation_id"));
  QEL_CHECK(require_id(r.inode_id.view(), "inode_id"));
  QEL_CHECK(require_id(r.write_lease.owner_node_id, "write_lease.owner_node_id"));
  QEL_CHECK(require_id(r.write_lease.owner_session_id, "write_lease.owner_session_id"));
  QEL_CHECK(require_id(r.file_version.id.view(), "file_version.id"));
  return require_id(r.layout_root.id.view(), "layout_root.id");
}

namespace {

// An extent of `layout` covers `e` with the same file-to-chunk mapping.
bool legal_range(const LayoutRoot* layout, const qel::dfs::Extent& e, std::uint64_t e_end) {
  // A null layout means there is no base version or no clone, so nothing can be inherited from it
  // and the extent has to be backed by a receipt.
  if (layout == nullptr) return false;
  for (const auto& b : layout->inline_extents) {
    if (b.chunk_id != e.chunk_id) continue;
    std::uint64_t b_end = 0;
    // An extent whose end does not fit in 64 bits cannot cover anything, so it is skipped rather
    // than reported. Another extent of the same chunk may still match.
    if (add_overflows(b.file_offset, b.length, &b_end)) continue;
    // One extent has to contain the whole range. Two adjacent extents that cover it only together
    // do not count, even when they map the same chunk.
    if (b.file_offset > e.file_offset || b_end < e_end) continue;
    std::uint64_t mapped = 0;
    if (add_overflows(b.chunk_offset, e.file_offset - b.file_offset, &mapped)) continue;
    // The file-to-chunk shift must be unchanged. If the old extent maps file 0..100 to chunk
    // offset 10, a new extent at file 40..60 is legal only with chunk offset 10 + 40 = 50. Any
    // other offset would expose different bytes of the chunk under an inherited reference.
    if (mapped == e.chunk_offset) return true;
  }
  return false;
}

}  // namespace

// Walks the extents once in file order. Each must be backed either by a receipt in this request or
// by a range already reachable through the clone or the base layout; otherwise a caller could
// reference a chunk it never wrote. An empty extent list passes.
qel_error::Status validate_layout_extents(const CommitFileVersion& r, const LayoutRoot* clone,
                                          const LayoutRoot* base) {
  std::uint64_t previous_end = 0;
  for (const auto& e : r.layout_root.inline_extents) {
    std::uint64_t end = 0;
    // Overflow is tested first because the bounds checks below compare `end`, and a wrapped value
    // could look small enough to pass.
    if (add_overflows(e.file_offset, e.length, &end)) {
      return std::unexpected(invalid("DFS extent file range overflows"));
    }
    // Touching extents and holes are both accepted: after 0..10, an extent starting at 10 or at 50
    // passes, while one starting at 9 is refused. The end may equal the file length but not exceed
    // it.
    if (e.file_offset < previous_end || e.length == 0 || end > r.file_version.length) {
      return std::unexpected(
          invalid("LayoutRoot extents must be non-empty, ordered and non-overlapping"));
    }
    std::uint64_t chunk_end = 0;
    if (add_overflows(e.chunk_offset, e.length, &chunk_end)) {
      return std::unexpected(invalid("DFS extent chunk range overflows"));
    }
    const auto receipt =
        std::find_if(r.chunk_receipts.begin(), r.chunk_receipts.end(),
                     [&](const ChunkReceipt& c) { return c.chunk.id == e.chunk_id; });
    // When a receipt exists for the chunk it alone decides, and the extent may use any part of
    // that chunk's length. The clone and base are consulted only for chunks without a receipt.
    if (receipt != r.chunk_receipts.end()) {
      if (chunk_end > receipt->chunk.length) {
        return std::unexpected(invalid("DFS extent exceeds its referenced Chunk"));
      }
    } else if (!legal_range(clone, e, end) && !legal_range(base, e, end)) {
      return std::unexpected(invalid(
          "LayoutRoot references neither a newly durable Chunk nor a legal expected-base range"));
    }
    previous_end = end;
  }
  return {};
}

// Builds the inode as it will be stored, on a copy, so the caller still holds the unmodified
// record to use as the transaction's precondition.
qel_error::Result<InodeRecord> committed_inode(const InodeRecord& inode,
                                               const CommitFileVersion& r) {
  InodeRecord next = inode;
  next.head_version_id = r.file_version.id;
  next.revision = write_lease::saturating_next(inode.revision);
  const auto& d = r.metadata_delta;
  // Timestamps are replaced only in full mode, and both have to be supplied. In other modes the
  // inode keeps its old times unless the suid/sgid step below changes the mode.
  if (d.mode == qel::dfs::CommitMetadataMode::Full) {
    if (!d.mtime_unix_ms) return std::unexpected(invalid("DFS full commit requires mtime"));
    if (!d.ctime_unix_ms) return std::unexpected(invalid("DFS full commit requires ctime"));
    next.attributes.mtime_unix_ms = *d.mtime_unix_ms;
    next.attributes.ctime_unix_ms = *d.ctime_unix_ms;
  }
  if (d.kill_suidgid) {
    // The ctime is demanded even if the mode turns out to have no bits to clear, so validity of
    // the request does not depend on the current mode.
    if (!d.ctime_unix_ms) return std::unexpected(invalid("DFS killpriv commit requires ctime"));
    const std::uint32_t mode = write_lease::killed_suidgid_mode(next.attributes.mode);
    // ctime moves only when the mode really changes; a file without these bits keeps the ctime it
    // has at this point.
    if (mode != next.attributes.mode) {
      next.attributes.mode = mode;
      next.attributes.ctime_unix_ms = *d.ctime_unix_ms;
    }
  }
  return next;
}

// The boolean flag of a GC reference is the one its admission sets when it
// captures the GC fence.
bool captured_gc_fence(const GcReference& reference) { return reference.publication; }

// Ties the transaction to garbage collection in one of two ways. With admitted write generations,
// it requires those references and the writer's session to be unchanged. Without them, it requires
// the whole GC state to be as it was read, so any GC state change in between makes the commit
// lose.
void push_commit_gc_fence(store::txn::MetaTxn& t, std::string_view caller_id,
                          const CommitFileVersion& r, const std::vector<GcReference>& admitted,
                          const GcSnapshot& gc) {
  if (!admitted.empty()) {
    for (const auto& ref : admitted) equals(t, MetaEntity(ref));
    t.conditions.push_back(
        txn::cond::NodeSessionCurrent{std::string(caller_id), r.write_lease.owner_session_id});
    return;
  }
  // No GC state was found when the snapshot was taken, so the condition is that there is still
  // none. If one appears before the commit, the condition no longer holds.
  if (!gc.state) {
    absent(t, gc_key());
  } else {
    t.conditions.push_back(txn::cond::EntityRevision{gc_key(), gc.revision});
  }
}

// Marks every admitted reference as retired in the same transaction that publishes the version.
// The loop variable is a copy on purpose: the originals are what the equality conditions compare
// against.
void push_commit_reference_mutations(store::txn::MetaTxn& t,
                                     const std::vector<GcReference>& admitted,
                                     std::uint64_t now_unix_ms) {
  for (auto ref : admitted) {
    ref.retired_at_unix_ms = now_unix_ms;
    put(t, MetaEntity(std::move(ref)));
  }
}

}  // namespace commit

// Takes the caller id and request by value because the attempt only borrows them by reference.
// They live in this coroutine's frame, which outlasts every suspended attempt.
Task<InodeRecord> commit::FileCommit::commit_file_version(std::string caller_id,
                                                          CommitFileVersion request) {
  for (int attempt = 1;; ++attempt) {
    // An error ends the loop at once. Only an empty optional, meaning the transaction lost a race,
    // leads to another attempt, and that attempt reads all state afresh.
    QEL_CO_TRY(auto done, co_await commit_file_version_attempt(caller_id, request));
    if (done) co_return std::move(*done);
    co_await yield_once();
    // Gives up after the 64th lost attempt. The operation id is unchanged, so the caller can send
    // the same request again and an outcome recorded earlier is found by the replay lookup.
    if (attempt >= 64) {
      co_return std::unexpected(
          Error::coded(code::IO_UNAVAILABLE, "DFS metadata contention; retry the same operation"));
    }
  }
}

// Performs one try: replay lookup, reads and checks, then a single conditional transaction.
// Nothing is written before that transaction, so any earlier return leaves the store as it was. An
// empty optional means the race was lost and the caller should retry.
Task<std::optional<InodeRecord>> commit::FileCommit::commit_file_version_attempt(
    const std::string& caller_id, const CommitFileVersion& r) {
  constexpr auto kOp = StoreOperation::DfsCommitFileVersion;
  QEL_CO_TRY(const Digest digest, replay::namespace_request_digest(r));
  QEL_CO_CHECK(commit::validate_commit_request(caller_id, r));
  // The replay lookup comes before the state checks because a commit that already succeeded has
  // moved the head and retired its references. Checked again as new, the same request would be
  // refused with a conflict.
  QEL_CO_TRY(auto replayed,
             co_await ctx_.replayed_namespace_inode(caller_id, r.operation_id.str(), digest, kOp));
  if (replayed) co_return replayed;

  // GC snapshot.
  commit::GcSnapshot gc;
  {
    // Read before the other state, and its revision kept, so that the commit condition built from
    // it also covers GC changes made while the checks below run.
    store::MetaRead q = kind::DfsGc{};
    QEL_CO_TRY(auto snap, co_await ctx_.store().read(std::move(q)));
    if (const auto* s = snap.entity ? snap.entity->as<qel::dfs::gc::GcState>() : nullptr) {
      gc.state = *s;
      gc.revision = snap.revision;
    }
  }

  // Commit target.
  QEL_CO_TRY(const InodeRecord inode, co_await ctx_.get_inode(r.inode_id.str()));
  // The lease named in the request must be for this inode and owned by the caller. This is settled
  // from the request alone, before the stored lease is consulted.
  if (r.write_lease.inode_id != r.inode_id || r.write_lease.owner_node_id != caller_id) {
    co_return std::unexpected(conflict("DFS commit lease does not belong to caller and inode"));
  }
  QEL_CO_TRY(const WriteLease lease,
             co_await leases_.validate_write_lease(caller_id, r.inode_id.str(), r.write_lease));
  // The inode may have a higher revision than the caller expected, as after an attribute change,
  // provided the head version is still the expected one. A revision below the expected one is
  // refused.
  if (inode.revision < r.expected_inode_revision ||
      inode.head_version_id != r.expected_head_version) {
    co_return std::unexpected(conflict("DFS inode head changed before commit"));
  }
  // The version, the layout and the target inode must agree on ids and length, and the new
  // version's parent must be the head it replaces. A first version therefore has neither an
  // expected head nor a parent.
  if (r.file_version.inode_id != r.inode_id || r.file_version.layout_root != r.layout_root.id ||
      r.file_version.length != r.layout_root.file_length ||
      r.file_version.parent_version != r.expected_head_version) {
    co_return std::unexpected(invalid("FileVersion and LayoutRoot do not describe one file"));
  }
  QEL_CO_TRY(const qel::dfs::ReplicationConfig replication,
             co_await ctx_.current_replication_config());
  QEL_CO_TRY(const qel::dfs::DfsDurabilityPolicy persisted,
             co_await ctx_.current_durability_policy());
  // The mode is chosen by the policy this service runs with, while external receipts are checked
  // against the persisted policy. Both have to be external for such a commit to succeed.
  const bool external = ctx_.durability_policy().external() != nullptr;

  // External writer session.
  std::optional<store::model::NodeSession> writer;
  if (external) {
    QEL_CO_TRY(auto s, co_await ctx_.current_live_session(caller_id, ctx_.now_unix_ms()));
    // The caller may have registered a new session since taking the lease. A receipt from the old
    // session is then refused, and the session condition added to the transaction repeats the test
    // at commit time.
    if (s.session_id != r.write_lease.owner_session_id) {
      co_return std::unexpected(
          conflict("external receipt writer does not own the current Node session"));
    }
    writer = std::move(s);
  }

  // Admitted write generations.
  std::vector<GcReference> admitted;
  if (r.gc_fence) {
    QEL_CO_TRY(auto s, co_await ctx_.current_live_session(caller_id, ctx_.now_unix_ms()));
    if (s.session_id != r.write_lease.owner_session_id) {
      co_return std::unexpected(conflict("write generation owner session changed"));
    }
    QEL_CO_TRY(auto view, co_await ctx_.store().read_view());
    // Starts with the generation of the commit's own operation, so a fenced commit needs an
    // admitted reference even when it carries no receipts. As a set it also looks up a generation
    // shared by several receipts only once.
    std::set<std::string> generations{qel::dfs::ChunkObject::generation_id(r.operation_id.view())};
    for (const auto& receipt : r.chunk_receipts) {
      const auto gen = receipt.chunk.write_generation();
      if (!gen)
        co_return std::unexpected(invalid("generation receipts require generational identities"));
      // With a GC fence, receipts may come from operations other than the commit. Each chunk must
      // then carry the generation derived from its own receipt's operation.
      if (*gen != qel::dfs::ChunkObject::generation_id(receipt.operation_id.view())) {
        co_return std::unexpected(invalid("receipt operation differs from its birth generation"));
      }
      generations.insert(*gen);
    }
    for (const auto& gen : generations) {
      // The key holds node, session and generation, so a reference admitted for another node or an
      // earlier session is not found here.
      const MetaKey key{store::model::key::DfsReference{caller_id, r.write_lease.owner_session_id,
                                                        "write:" + gen}};
      QEL_CO_TRY(auto snap, view.lookup(key));
      const auto* ref = snap.entity ? snap.entity->as<GcReference>() : nullptr;
      if (ref == nullptr) {
        co_return std::unexpected(
            Error::coded(code::META_DFS_GC_CHANGED, "write generation is not admitted"));
      }
      // The reference must be unretired and belong to this inode, node and session. Since a
      // successful commit retires its references, a different operation cannot publish through the
      // same ones again.
      if (!commit::captured_gc_fence(*ref) || ref->retired_at_unix_ms || !ref->inode_id ||
          *ref->inode_id != r.inode_id || ref->node_id != caller_id ||
          ref->session_id != r.write_lease.owner_session_id) {
        co_return std::unexpected(
            Error::coded(code::META_DFS_GC_CHANGED, "write generation has been retired"));
      }
      admitted.push_back(*ref);
    }
  }

  // Base layout.
  std::shared_ptr<const LayoutRoot> base;
  // A first version has no expected head, so the base stays null and no extent can be justified by
  // inheritance from it.
  if (r.expected_head_version) {
    QEL_CO_TRY(auto head, co_await ctx_.get_shared_file_version(r.expected_head_version->str()));
    base = head.layout;
  }

  // Clone.
  std::optional<LayoutRoot> clone;
  if (r.clone_source) {
    QEL_CO_TRY(auto source, co_await ctx_.get_shared_file_version(r.clone_source->version));
    QEL_CO_TRY(auto source_inode, co_await ctx_.get_inode(source.version.inode_id.str()));
    const LayoutRoot empty{qel::dfs::LayoutRootId("empty"), 0, {}};
    // The clone is recomputed here from the base and the source instead of taking the caller's
    // layout on trust. The caller's layout must equal the result exactly, which is why its own id
    // is passed in.
    QEL_CO_TRY(auto cloned, qel::dfs::cow::clone_file_layout(base ? *base : empty, *source.layout,
                                                             *r.clone_source, r.layout_root.id));
    // A clone adds no data, so it must carry no receipts. The source has to be a regular file in
    // the same namespace and a different inode from the target.
    if (source_inode.namespace_id != inode.namespace_id || !source_inode.kind.is_file() ||
        source.version.inode_id == inode.inode_id || !(cloned == r.layout_root) ||
        !r.chunk_receipts.empty()) {
      co_return std::unexpected(
          invalid("COW clone must preserve the declared same-namespace source range"));
    }
    clone = std::move(cloned);
  }

  // Receipts.
  std::vector<std::vector<CopyRecord>> copies;
  std::set<qel::dfs::ChunkId> seen;
  for (const auto& receipt : r.chunk_receipts) {
    // Without a GC fence, every receipt must come from the commit's own operation. With one, the
    // generation checks above take the place of this rule.
    if (!r.gc_fence && receipt.operation_id != r.operation_id) {
      co_return std::unexpected(invalid("ChunkReceipt operation does not match commit"));
    }
    // Two receipts for one chunk would write the same chunk and placement twice in one
    // transaction, and the extent check looks only at the first match.
    if (!seen.insert(receipt.chunk.id).second) {
      co_return std::unexpected(invalid("commit contains duplicate ChunkReceipts"));
    }
    if (external) {
      QEL_CO_TRY(auto c, validate_external_chunk_receipt(receipt, persisted));
      copies.push_back(std::move(c));
    } else {
      QEL_CO_TRY(auto c, co_await validate_chunk_receipt(caller_id, receipt, replication));
      copies.push_back(std::move(c));
    }
  }
  QEL_CO_CHECK(commit::validate_layout_extents(r, clone ? &*clone : nullptr, base.get()));
  QEL_CO_TRY(InodeRecord next, commit::committed_inode(inode, r));

  auto t = begin_txn(caller_id, r.operation_id.view(), kOp);
  // These conditions repeat what was read above. A concurrent change to the inode, lease or
  // replication config makes the commit fail instead of overwriting newer state, and the absent
  // ids keep an existing version or layout from being replaced.
  equals(t, MetaEntity(inode));
  equals(t, MetaEntity(lease));
  equals(t, MetaEntity(replication));
  absent(t, MetaKey::file_version(r.file_version.id));
  absent(t, MetaKey::layout_root(r.layout_root.id));
  commit::push_commit_gc_fence(t, caller_id, r, admitted, gc);
  if (writer) {
    equals(t, MetaEntity(persisted));
    t.conditions.push_back(txn::cond::NodeSessionCurrent{writer->node_id, writer->session_id});
  }
  if (gc.state) {
    for (const auto& e : r.layout_root.inline_extents) {
      // Covers every extent, including those inherited from the base or clone, because an old
      // chunk may already be queued for deletion although this commit still refers to it.
      if (std::find(gc.state->chunk_ids.begin(), gc.state->chunk_ids.end(), e.chunk_id) !=
          gc.state->chunk_ids.end()) {
        co_return std::unexpected(conflict("commit references a chunk pending deletion"));
      }
    }
  }
  const std::uint64_t now = ctx_.now_unix_ms();
  commit::push_commit_reference_mutations(t, admitted, now);
  push_receipt_mutations(t, r.chunk_receipts, copies, replication);
  put(t, MetaEntity::layout_root(r.layout_root));
  put(t, MetaEntity(r.file_version));
  put(t, MetaEntity(next));
  // The outcome is stored in the same transaction as the data, so a replay finds a recorded result
  // exactly when the version was published. The digest ties that result to this request's content.
  record_outcome(t, replay::namespace_result(digest, inode_result(next)));
  QEL_CO_TRY(auto outcome, co_await ctx_.store().compare_and_commit(std::move(t)));
  QEL_CO_TRY(auto checked, replay::validate_namespace_outcome(std::move(outcome), digest));
  if (replay::lost_race(checked)) co_return std::optional<InodeRecord>{};
  QEL_CO_TRY(auto committed, replay::inode_outcome(checked, kOp));
  co_return std::optional<InodeRecord>(std::move(committed));
}

// ---- receipts ----

Task<std::vector<CopyRecord>> commit::FileCommit::validate_chunk_receipt(
    std::string writer_node_id, ChunkReceipt receipt, qel::dfs::ReplicationConfig replication) {
  if (receipt.external_commit) {
    co_return std::unexpected(invalid("Node replication does not accept external commit receipts"));
  }
  // Degraded mode counts only if its minimum is below the normal one. With 2 sync copies required
  // and a degraded minimum of 1, a single acknowledgement is enough to go on; with a minimum of 2,
  // the strict rules apply unchanged.
  const bool degrade =
      ctx_.replica_failure().policy == qel::dfs::ReplicaFailurePolicy::Degrade &&
      ctx_.replica_failure().min_degraded_copies < replication.sync_required_copies;
  const std::size_t required =
      degrade ? ctx_.replica_failure().min_degraded_copies : replication.sync_required_copies;
  if (receipt.placement_revision == 0 || receipt.placement_epoch == 0 ||
      receipt.durable_acks.size() < required) {
    co_return std::unexpected(
        invalid("ChunkReceipt does not satisfy the initialized replication config"));
  }
  QEL_CO_TRY(auto snapshot, co_await placement_.placement_snapshot(writer_node_id));
  // A receipt from an older placement revision is still accepted, provided its replica group
  // passes the epoch check below. One newer than the current snapshot cannot be valid.
  if (!(snapshot.replication == replication) || receipt.placement_revision > snapshot.revision) {
    co_return std::unexpected(
        conflict("ChunkReceipt does not match the current replication authority"));
  }
  const qel::dfs::ReplicaGroup* group = nullptr;
  for (const auto& g : snapshot.replica_groups) {
    if (g.id == receipt.replica_group_id) {
      // A group with the right id but another epoch leaves `group` null, the same as a missing
      // group. The strict policy refuses that as stale, while degraded mode continues without a
      // group to compare against.
      if (g.placement_epoch == receipt.placement_epoch) group = &g;
      break;
    }
  }
  if (group == nullptr && !degrade) {
    co_return std::unexpected(conflict("ChunkReceipt references a stale ReplicaGroup"));
  }
  std::vector<CopyRecord> out;
  std::set<std::string> nodes;
  std::set<std::string> domains;
  const std::uint64_t now = ctx_.now_unix_ms();
  for (const auto& ack : receipt.durable_acks) {
    // Every acknowledgement must repeat the receipt's operation, chunk, placement, length and
    // digest. One mismatch rejects the whole receipt rather than just lowering the copy count.
    if (ack.operation_id != receipt.operation_id || ack.chunk_id != receipt.chunk.id ||
        ack.placement_revision != receipt.placement_revision ||
        ack.placement_epoch != receipt.placement_epoch ||
        ack.persisted_bytes != receipt.chunk.length ||
        !(ack.verified_digest == receipt.chunk.content_digest)) {
      co_return std::unexpected(invalid("ReplicaAck does not prove its ChunkReceipt"));
    }
    if (nodes.contains(ack.node_id)) {
      co_return std::unexpected(invalid("ChunkReceipt contains duplicate Node acknowledgements"));
    }
    // Skipped in degraded mode when the group is gone. The session and device checks below still
    // apply, so an acknowledgement from an expired or re-registered node is refused either way.
    if (group != nullptr &&
        std::none_of(group->targets.begin(), group->targets.end(), [&](const auto& t) {
          return t.node_id == ack.node_id && t.node_epoch == ack.node_epoch &&
                 t.device.device_id == ack.device_id && t.device.device_epoch == ack.device_epoch;
        })) {
      co_return std::unexpected(
          conflict("ReplicaAck target is not assigned by the current ReplicaGroup"));
    }
    store::MetaRead q = kind::CurrentNodeSession{ack.node_id};
    QEL_CO_TRY(auto snap, co_await ctx_.store().read(std::move(q)));
    const auto* s = snap.entity ? snap.entity->as<store::model::NodeSession>() : nullptr;
    // The node must still be in the lease epoch in which it acknowledged. A session expiring at
    // 1000 is already stale when now is 1000.
    if (s == nullptr || s->lease_epoch != ack.node_epoch || !(now < s->expires_at_unix_ms)) {
      co_return std::unexpected(conflict("ReplicaAck references a stale Node epoch"));
    }
    const auto device =
        std::find_if(s->storage_devices.begin(), s->storage_devices.end(), [&](const auto& d) {
          return d.device_id == ack.device_id && d.device_epoch == ack.device_epoch;
        });
    if (device == s->storage_devices.end()) {
      co_return std::unexpected(conflict("ReplicaAck references a stale storage device"));
    }
    // The failure domain comes from the node's registered device, not from the acknowledgement, so
    // a receipt cannot claim a spread it does not have.
    domains.insert(device->failure_domain);
    nodes.insert(ack.node_id);
    CopyRecord copy;
    // Built from node, epoch, device and chunk, for example node-a:3:dev0:<chunk>, so a retry of
    // the commit yields the same id for the same replica.
    copy.id = qel::dfs::CopyId(ack.node_id + ":" + std::to_string(ack.node_epoch) + ":" +
                               ack.device_id + ":" + receipt.chunk.id.str());
    copy.chunk_id = receipt.chunk.id;
    copy.role = qel::dfs::CopyRole::DurableReplica;
    copy.location = qel::dfs::CopyLocation::Node{ack.node_id, ack.node_epoch, ack.device_id,
                                                 ack.device_epoch, ack.catalog_revision};
    copy.state = qel::dfs::CopyState::Ready;
    copy.persisted_bytes = ack.persisted_bytes;
    copy.verified_digest = ack.verified_digest;
    out.push_back(std::move(copy));
  }
  const std::size_t n = nodes.size();
  // All three minimums must hold. Two nodes both in zone-a give n = 2 but one domain, which fails
  // a config asking for two domains. The degraded alternative looks only at the node count.
  const bool strict_ok = n >= replication.sync_required_copies &&
                         n >= replication.min_distinct_nodes &&
                         domains.size() >= replication.min_distinct_failure_domains;
  const bool degraded_ok = degrade && n >= ctx_.replica_failure().min_degraded_copies;
  // This requirement is not relaxed by degraded mode: when a local copy is required, the writer's
  // own node must be among the acknowledgers.
  const bool local_ok = replication.local_copy != qel::dfs::LocalCopyPolicy::Required ||
                        nodes.contains(writer_node_id);
  if (!(strict_ok || degraded_ok) || !local_ok) {
    co_return std::unexpected(
        invalid("ChunkReceipt does not satisfy Node, failure-domain or local-copy constraints"));
  }
  co_return out;
}

// Validates a receipt for data held in an external object store. It consults only the receipt and
// the policy, with no store reads, and yields exactly one copy record on success.
qel_error::Result<std::vector<CopyRecord>> commit::FileCommit::validate_external_chunk_receipt(
    const ChunkReceipt& receipt, const qel::dfs::DfsDurabilityPolicy& policy) const {
  const auto* ext = policy.external();
  if (ext == nullptr)
    return std::unexpected(invalid("external receipt requires the external durability policy"));
  if (!receipt.external_commit) {
    return std::unexpected(invalid("external durability requires an external commit receipt"));
  }
  auto key = QEL_TRY(qel::dfs::external_object_key(ext->store_id, ext->generation, receipt.chunk));
  // The chunk id is recomputed from operation, digest and length, so a receipt whose id was formed
  // from other values is refused.
  const auto expected_id = qel::dfs::ChunkObject::generational_blake3_id(
      receipt.operation_id.view(), receipt.chunk.content_digest.bytes, receipt.chunk.length);
  const auto& c = *receipt.external_commit;
  // The node-replication fields must be blank, so a receipt cannot mix both kinds of proof. Object
  // key, store and generation must match the configured store, and empty chunks are refused.
  if (!receipt.durable_acks.empty() || receipt.placement_revision != 0 ||
      receipt.placement_epoch != 0 || !receipt.replica_group_id.empty() ||
      c.store_id != ext->store_id || c.generation != ext->generation || c.object_key != key ||
      c.persisted_bytes != receipt.chunk.length ||
      !(c.verified_digest == receipt.chunk.content_digest) || receipt.chunk.id != expected_id ||
      receipt.chunk.length == 0) {
    return std::unexpected(
        invalid("external receipt does not prove the configured immutable Chunk"));
  }
  CopyRecord copy;
  copy.id = qel::dfs::CopyId("external:" + ext->store_id + ":" + ext->generation + ":" +
                             receipt.chunk.id.str());
  copy.chunk_id = receipt.chunk.id;
  copy.role = qel::dfs::CopyRole::ExternalCommitted;
  copy.location = qel::dfs::CopyLocation::External{ext->store_id, key, ext->generation};
  copy.state = qel::dfs::CopyState::Ready;
  copy.persisted_bytes = receipt.chunk.length;
  copy.verified_digest = receipt.chunk.content_digest;
  return std::vector<CopyRecord>{std::move(copy)};
}

// Adds the chunk, its copies and its placement to the transaction without committing anything.
// `copies[i]` must belong to `receipts[i]`; the attempt guarantees this by filling the list in
// receipt order.
void commit::FileCommit::push_receipt_mutations(
    store::txn::MetaTxn& t, const std::vector<ChunkReceipt>& receipts,
    const std::vector<std::vector<CopyRecord>>& copies,
    const qel::dfs::ReplicationConfig& replication) const {
  const bool external = ctx_.durability_policy().external() != nullptr;
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    const auto& receipt = receipts[i];
    put(t, MetaEntity(receipt.chunk));
    std::size_t durable = 0;
    std::vector<qel::dfs::CopyId> ids;
    for (const auto& copy : copies[i]) {
      put(t, MetaEntity(copy));
      if (copy.role != qel::dfs::CopyRole::VerifiedCache) ++durable;
      ids.push_back(copy.id);
    }
    qel::dfs::PlacementRecord p;
    p.chunk_id = receipt.chunk.id;
    p.replica_group_id = external ? std::string("external") : receipt.replica_group_id;
    // External chunks have no replica group, and their receipts carry epoch 0, so a fixed group
    // name and epoch 1 are stored instead.
    p.placement_epoch = external ? 1 : receipt.placement_epoch;
    p.copies = ids;
    p.desired_copies = replication.desired_copies;
    // With 3 desired copies and 2 acknowledged, the commit still succeeds, but the placement is
    // marked under-replicated and a repair task is queued below.
    const bool under = durable < replication.desired_copies;
    p.health =
        under ? qel::dfs::PlacementHealth::UnderReplicated : qel::dfs::PlacementHealth::Satisfied;
    put(t, MetaEntity(std::move(p)));
    // External chunks get no repair task, even if their single copy is below the desired count and
    // the placement is marked under-replicated.
    if (!external && under) {
      qel::dfs::ReplicationTask task;
      // The id depends only on the chunk, so queuing a repair for the same chunk again addresses
      // the same task instead of adding another.
      task.id = qel::dfs::ReplicationTaskId("repair:" + receipt.chunk.id.str());
      task.chunk_id = receipt.chunk.id;
      task.placement_epoch = receipt.placement_epoch;
      task.desired_copies = replication.desired_copies;
      // Moving the list is fine here because the placement record above took its own copy of it.
      task.existing_copies = std::move(ids);
      task.state = qel::dfs::ReplicationTaskState::Pending;
      task.next_retry_unix_ms = ctx_.now_unix_ms();
      put(t, MetaEntity(std::move(task)));
    }
  }
}

}  // namespace qel::meta::dfs
