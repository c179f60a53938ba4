// Chunk restore: the owner of a lazy file gives a committed chunk of its
// head version new durable copies, proven by a fresh receipt.

#include "src/meta/dfs/restore/restore.h"

#include <algorithm>

#include "src/meta/dfs/api/errors.h"
#include "src/meta/dfs/commit/commit.h"
#include "src/meta/dfs/context/txn_build.h"
#include "src/meta/dfs/read_auth/read_auth.h"
#include "src/meta/dfs/replay/replay.h"
#include "src/meta/dfs/write_lease/write_lease.h"

namespace qel::meta::dfs {

namespace kind = store::state::read::kind;
namespace outcome = store::txn::outcome;
using namespace context;

namespace restore {

qel_error::Status empty_namespace_outcome(const store::txn::TxnOutcome& o, StoreOperation operation,
                                          const Digest& digest) {
  // A fresh commit is accepted without a look at its content. A refused one succeeds only if the
  // saved outcome has the same operation, the same digest and an empty result, which makes it this
  // very request done earlier.
  if (std::holds_alternative<outcome::Committed>(o)) return {};
  const auto& f = std::get<outcome::ConditionFailed>(o);
  if (!f.outcome) return std::unexpected(conflict("DFS empty operation changed during commit"));
  if (f.outcome->operation != operation) {
    return std::unexpected(invalid("DFS empty replay used another operation"));
  }
  const auto inner = replay::namespace_result_inner(f.outcome->result, digest);
  if (!inner) return std::unexpected(inner.error());
  if (!std::holds_alternative<store::txn::result::Empty>(inner->value)) {
    return std::unexpected(invalid("DFS empty outcome has wrong result"));
  }
  return {};
}

}  // namespace restore

namespace {

bool is_conflict(const Error& e) { return e.code() == code::META_DFS_CONFLICT; }

}  // namespace

// Checks the request against current records, then commits the new copies on the condition that
// those records have not changed. A lost race starts the checks afresh; other failures are
// returned at once.
Task<std::monostate> restore::ChunkRestore::restore_file_chunk(qel::dfs::RestoreFileChunk r) {
  QEL_CO_CHECK(require_id(r.caller_id, "caller_id"));
  QEL_CO_CHECK(require_id(r.operation_id.view(), "operation_id"));
  // The receipt must belong to this very operation, so one obtained for another request cannot be
  // presented here, and the caller must be the lease's named owner.
  if (ctx_.durability_policy().external() != nullptr || r.receipt.operation_id != r.operation_id ||
      r.write_lease.owner_node_id != r.caller_id) {
    co_return std::unexpected(invalid("restore requires the native owner's replication receipt"));
  }
  constexpr auto kOp = StoreOperation::DfsRestoreFileChunk;
  QEL_CO_TRY(const Digest digest, replay::namespace_request_digest(r));
  QEL_CO_TRY(auto saved, co_await ctx_.replayed_namespace_result(r.caller_id, r.operation_id.str(),
                                                                 digest, kOp));
  // A finished restore is answered before the lease is looked at, so a retry succeeds even if the
  // lease has ended since.
  if (saved) co_return std::monostate{};
  // Each pass reads the lease, the view and the config again, because a lost race means something
  // pinned has changed. After 16 lost races the caller gets a conflict.
  for (std::uint32_t attempt = 0; attempt < 16; ++attempt) {
    QEL_CO_TRY(const WriteLease lease,
               co_await leases_.validate_write_lease(r.caller_id, r.write_lease.inode_id.str(),
                                                     r.write_lease));
    // The file, chunk, placement and copy records below come from this one view. The lease, config
    // and sessions are read separately, and the conditions at commit tie them all together.
    QEL_CO_TRY(const auto view, co_await ctx_.store().read_view());
    QEL_CO_TRY(auto inode,
               read_auth::view_entity<InodeRecord>(view, kind::DfsInode{lease.inode_id.str()}));
    if (!inode) co_return std::unexpected(not_found("restore inode is absent"));
    // Only the head version can be restored; if a newer version has become head, the request is
    // out of date. The test for a missing head precedes its dereference.
    if (!write_lease::is_lazy_file(*inode) || !inode->head_version_id ||
        inode->head_version_id->view() != r.file_version_id.view()) {
      co_return std::unexpected(conflict("restore file head changed"));
    }
    QEL_CO_TRY(auto version, read_auth::view_entity<qel::dfs::FileVersion>(
                                 view, kind::DfsFileVersion{r.file_version_id.str()}));
    if (!version) co_return std::unexpected(not_found("restore version is absent"));
    QEL_CO_TRY(auto cell, read_auth::view_entity<store::model::LayoutRootCell>(
                              view, kind::DfsLayoutRoot{r.layout_root_id.str()}));
    if (!cell) co_return std::unexpected(not_found("restore layout is absent"));
    const qel::dfs::ChunkObject& presented = r.receipt.chunk;
    QEL_CO_TRY(auto chunk, read_auth::view_entity<qel::dfs::ChunkObject>(
                               view, kind::DfsChunk{presented.id.str()}));
    if (!chunk) co_return std::unexpected(not_found("restore chunk is absent"));
    QEL_CO_TRY(auto intervals, read_auth::read_chunk_intervals(**cell, *chunk));
    // One interval has to cover the chunk from its start. For a chunk of length 8, an interval at
    // 0 of length 8 qualifies, but two halves of length 4 do not.
    const bool whole = std::any_of(intervals.begin(), intervals.end(), [&](const auto& i) {
      return i.offset == 0 && i.length >= chunk->length;
    });
    // The layout must be the one this version names, and the presented chunk must equal the stored
    // one in id, length and digest, so new copies cannot bring in other content. Empty chunks are
    // refused too.
    if (inode->inode_id != version->inode_id || (*cell)->id != version->layout_root ||
        chunk->length != presented.length || chunk->id != presented.id ||
        !(chunk->content_digest == presented.content_digest) || !whole || chunk->length == 0) {
      co_return std::unexpected(
          permission_denied("restore must preserve a fully referenced immutable chunk"));
    }
    QEL_CO_TRY(auto placement, read_auth::view_entity<qel::dfs::PlacementRecord>(
                                   view, kind::DfsPlacement{presented.id.str()}));
    if (!placement) co_return std::unexpected(not_found("restore placement is absent"));
    QEL_CO_TRY(auto gc, read_auth::view_entity<qel::dfs::gc::GcState>(view, kind::DfsGc{}));
    // New copies of a chunk already listed for deletion would be registered just as it goes away.
    if (gc && std::find(gc->chunk_ids.begin(), gc->chunk_ids.end(), presented.id) !=
                  gc->chunk_ids.end()) {
      co_return std::unexpected(conflict("restore chunk is pending GC deletion"));
    }
    QEL_CO_TRY(const auto replication, co_await ctx_.current_replication_config());
    // The receipt is judged under the same config that is pinned below, so a policy change in
    // between refuses the commit.
    QEL_CO_TRY(auto copies,
               co_await commit_.validate_chunk_receipt(r.caller_id, r.receipt, replication));

    auto t = begin_txn(r.caller_id, r.operation_id.view(), kOp);
    t.conditions.push_back(txn::cond::NodeSessionCurrent{r.caller_id, lease.owner_session_id});
    equals(t, MetaEntity(lease));
    equals(t, MetaEntity(*inode));
    equals(t, MetaEntity(*version));
    equals(t, MetaEntity(*cell));
    equals(t, MetaEntity(*chunk));
    equals(t, MetaEntity(*placement));
    equals(t, MetaEntity(replication));
    // Both cases are pinned. If the GC record appears or changes after the check above, the commit
    // fails and the next pass looks at its list again.
    if (gc) {
      equals(t, MetaEntity(*gc));
    } else {
      absent(t, MetaKey{store::model::key::DfsGc{}});
    }
    // Starting from the stored placement keeps the copies already listed; ids from the receipt are
    // added to them.
    qel::dfs::PlacementRecord next = *placement;
    next.replica_group_id = r.receipt.replica_group_id;
    next.placement_epoch = r.receipt.placement_epoch;
    next.desired_copies = replication.desired_copies;
    // Only the receipt's copies count here, not older ones in the placement. With three desired
    // and two in the receipt, the health is UnderReplicated however many ids are listed.
    next.health = copies.size() < replication.desired_copies
                      ? qel::dfs::PlacementHealth::UnderReplicated
                      : qel::dfs::PlacementHealth::Satisfied;
    for (const auto& copy : copies) {
      const auto* node = copy.location.node();
      if (node == nullptr) co_return std::unexpected(invalid("restore requires node replicas"));
      QEL_CO_TRY(auto session, co_await ctx_.current_session(node->node_id, node->node_epoch,
                                                             std::nullopt, ctx_.now_unix_ms()));
      // Pins the session of each replica's node, so a node that changes session before the commit
      // cannot be recorded as holding the copy on old evidence.
      t.conditions.push_back(txn::cond::NodeSessionCurrent{session.node_id, session.session_id});
      QEL_CO_TRY(auto stored,
                 read_auth::view_entity<qel::dfs::CopyRecord>(view, kind::DfsCopy{copy.id.str()}));
      // A copy not seen in the view must still be absent at commit, and one that was seen must be
      // unchanged, so a concurrent report about the same copy is not overwritten.
      if (!stored) {
        absent(t, MetaKey{store::model::key::DfsCopy{copy.id}});
      } else {
        const auto* old = stored->location.node();
        // A record from a later catalog revision is newer evidence: stored 9 against a receipt at
        // 8 is refused, while 9 or 10 in the receipt replaces it.
        if (old != nullptr && old->catalog_revision > node->catalog_revision) {
          co_return std::unexpected(conflict("restore receipt was superseded"));
        }
        equals(t, MetaEntity(*stored));
      }
      if (std::find(next.copies.begin(), next.copies.end(), copy.id) == next.copies.end()) {
        next.copies.push_back(copy.id);
      }
      put(t, MetaEntity(copy));
    }
    // The placement is written after the loop because the loop is still adding copy ids to it.
    put(t, MetaEntity(std::move(next)));
    record_outcome(t, replay::namespace_result(digest, OperationResult{}));
    QEL_CO_TRY(auto outcome, co_await ctx_.store().compare_and_commit(std::move(t)));
    auto judged = restore::empty_namespace_outcome(outcome, kOp, digest);
    if (judged) co_return std::monostate{};
    // Another pass makes sense only when nothing is saved under the key. A saved outcome that does
    // not match would be met again on each pass, so its error goes back at once.
    if (!replay::lost_race(outcome) || !is_conflict(judged.error())) {
      co_return std::unexpected(std::move(judged).error());
    }
  }
  co_return std::unexpected(conflict("restore authority changed repeatedly"));
}

}  // namespace qel::meta::dfs
