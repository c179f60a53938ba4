// Read-cache copies: a node's verified copy of a whole committed chunk,
// published into the chunk's placement and retired from it.

#include "src/meta/dfs/read_cache/read_cache.h"

#include <algorithm>

#include "src/meta/dfs/api/errors.h"
#include "src/meta/dfs/context/txn_build.h"
#include "src/meta/dfs/read_auth/read_auth.h"
#include "src/meta/dfs/replay/replay.h"
#include "src/meta/dfs/restore/restore.h"

namespace qel::meta::dfs {

namespace kind = store::state::read::kind;
using namespace context;
using qel::dfs::CopyRecord;

namespace {

// Bounds the ids starting with "cache:" in one placement's copy list. It is checked just before a
// new id is appended, so a copy already listed can be published again when the list is full.
inline constexpr std::size_t kMaxCacheCopies = 64;

// Classifies a copy by the text of its id, so counting cache copies in a placement needs no read
// of their records.
bool is_cache_id(const qel::dfs::CopyId& id) {
  return id.str().size() >= 6 && id.view().starts_with("cache:");
}

MetaKey copy_key(const qel::dfs::CopyId& id) { return MetaKey{store::model::key::DfsCopy{id}}; }
MetaKey chunk_key(const qel::dfs::ChunkId& id) { return MetaKey{store::model::key::DfsChunk{id}}; }
MetaKey placement_key(const qel::dfs::ChunkId& id) {
  return MetaKey{store::model::key::DfsPlacement{id}};
}
MetaKey gc_key() { return MetaKey{store::model::key::DfsGc{}}; }

// A lost race (conflict with nothing saved) repeats the attempt.
bool repeat(const store::txn::TxnOutcome& o, const qel_error::Status& judged) {
  // The test of `judged` must come first, because error() may be read only when it holds no
  // success.
  return !judged && replay::lost_race(o) && judged.error().code() == code::META_DFS_CONFLICT;
}

}  // namespace

// Checks the receipt against the caller and against the stored version, layout and chunk, then
// commits the copy, the placement that lists it and the request outcome in one transaction. The
// digest of the request ties a repeated call to its saved outcome.
Task<CopyRecord> read_cache::ReadCache::publish_read_cache(qel::dfs::PublishReadCache r) {
  QEL_CO_TRY(const Digest digest, replay::namespace_request_digest(r));
  QEL_CO_CHECK(require_id(r.caller_id, "caller_id"));
  QEL_CO_CHECK(require_id(r.caller_session_id, "caller_session_id"));
  QEL_CO_CHECK(require_id(r.operation_id.view(), "operation_id"));
  const auto& ack = r.receipt;
  // The receipt must name this caller, its epoch and this very operation, so a receipt issued for
  // another node or another operation cannot be published here. A zero epoch or revision is
  // refused as unset.
  if (ack.node_id != r.caller_id || ack.node_epoch != r.caller_node_epoch ||
      ack.operation_id != r.operation_id || ack.catalog_revision == 0 || ack.node_epoch == 0 ||
      ack.device_epoch == 0) {
    co_return std::unexpected(
        permission_denied("read cache receipt does not identify caller operation"));
  }
  // The reply is built from the receipt and not from the store, so a replayed request can return
  // it at once.
  QEL_CO_TRY(const CopyRecord copy, qel::dfs::read_cache_copy(ack));
  constexpr auto kOp = StoreOperation::DfsPublishReadCache;
  // Looked up before any state is checked: a request that already committed must succeed again
  // even if its session, chunk or placement has changed since.
  QEL_CO_TRY(auto saved, co_await ctx_.replayed_namespace_result(r.caller_id, r.operation_id.str(),
                                                                 digest, kOp));
  if (saved) co_return copy;
  // Each attempt reads the session and the view afresh, since the conditions of a lost attempt
  // describe state that has moved on.
  for (int attempt = 0; attempt < 16; ++attempt) {
    QEL_CO_TRY(auto session,
               co_await ctx_.current_session(r.caller_id, r.caller_node_epoch, r.caller_session_id,
                                             ctx_.now_unix_ms()));
    // Both the id and the epoch must match, so a receipt taken under an earlier epoch of the same
    // device is refused.
    if (std::none_of(session.storage_devices.begin(), session.storage_devices.end(),
                     [&](const auto& d) {
                       return d.device_id == ack.device_id && d.device_epoch == ack.device_epoch;
                     })) {
      co_return std::unexpected(permission_denied("read cache device is not owned by caller"));
    }
    QEL_CO_TRY(const auto view, co_await ctx_.store().read_view());
    QEL_CO_TRY(auto version, read_auth::view_entity<qel::dfs::FileVersion>(
                                 view, kind::DfsFileVersion{r.file_version_id.str()}));
    if (!version) co_return std::unexpected(not_found("read cache version is absent"));
    if (version->layout_root != r.layout_root_id) {
      co_return std::unexpected(invalid("read cache layout differs from version"));
    }
    // The namespace is checked through the version's own inode, because the one in the request is
    // just the caller's word.
    QEL_CO_TRY(auto inode,
               read_auth::view_entity<InodeRecord>(view, kind::DfsInode{version->inode_id.str()}));
    if (!inode) co_return std::unexpected(not_found("read cache inode is absent"));
    if (inode->namespace_id != r.namespace_id) {
      co_return std::unexpected(permission_denied("read cache namespace differs"));
    }
    QEL_CO_TRY(auto cell, read_auth::view_entity<store::model::LayoutRootCell>(
                              view, kind::DfsLayoutRoot{r.layout_root_id.str()}));
    if (!cell) co_return std::unexpected(not_found("read cache layout is absent"));
    QEL_CO_TRY(auto chunk, read_auth::view_entity<qel::dfs::ChunkObject>(
                               view, kind::DfsChunk{ack.chunk_id.str()}));
    if (!chunk) co_return std::unexpected(not_found("read cache chunk is absent"));
    QEL_CO_TRY(auto intervals, read_auth::read_chunk_intervals(**cell, *chunk));
    // One single interval must start at 0 and reach the chunk's end. For a chunk of 100 bytes, {0,
    // 100} passes, while {0, 60} with {60, 40} does not, although together they cover it.
    const bool whole = std::any_of(intervals.begin(), intervals.end(), [&](const auto& i) {
      return i.offset == 0 && i.length >= chunk->length;
    });
    if (chunk->length != ack.persisted_bytes || !(chunk->content_digest == ack.verified_digest) ||
        !whole || chunk->length == 0) {
      co_return std::unexpected(
          permission_denied("read cache requires complete verified bytes covered by this version"));
    }
    QEL_CO_TRY(auto placement, read_auth::view_entity<qel::dfs::PlacementRecord>(
                                   view, kind::DfsPlacement{ack.chunk_id.str()}));
    if (!placement) co_return std::unexpected(not_found("read cache placement is absent"));
    QEL_CO_TRY(auto gc, read_auth::view_entity<qel::dfs::gc::GcState>(view, kind::DfsGc{}));
    // A chunk listed for collection gains no new copies. The condition on the same record further
    // down makes the commit fail if the list changes after this read.
    if (gc && std::find(gc->chunk_ids.begin(), gc->chunk_ids.end(), ack.chunk_id) !=
                  gc->chunk_ids.end()) {
      co_return std::unexpected(not_found("read cache chunk is being collected"));
    }
    QEL_CO_TRY(auto stored, read_auth::view_entity<CopyRecord>(view, kind::DfsCopy{copy.id.str()}));

    auto t = begin_txn(r.caller_id, r.operation_id.view(), kOp);
    t.conditions.push_back(txn::cond::NodeSessionCurrent{session.node_id, session.session_id});
    equals(t, MetaEntity(*version));
    equals(t, MetaEntity(*cell));
    equals(t, MetaEntity(*chunk));
    equals(t, MetaEntity(*placement));
    // Absence is a condition too: if the record is created between the read and the commit, the
    // commit must fail.
    if (gc) {
      equals(t, MetaEntity(*gc));
    } else {
      absent(t, gc_key());
    }
    if (!stored) {
      absent(t, copy_key(copy.id));
    } else {
      // A durable copy stored under the same id must not be turned into a cache copy, which
      // retirement could then remove.
      if (stored->role != qel::dfs::CopyRole::VerifiedCache) {
        co_return std::unexpected(conflict("read cache cannot replace durable copy"));
      }
      if (const auto* old = stored->location.node()) {
        const auto* fresh = copy.location.node();
        const auto a = std::make_pair(old->node_epoch, old->catalog_revision);
        const auto b = std::make_pair(fresh->node_epoch, fresh->catalog_revision);
        // Pairs compare by node epoch first, then by catalog revision. Stored (3, 9) gives way to
        // fresh (4, 1), while stored (4, 2) refuses fresh (4, 1). An equal pair is accepted unless
        // the stored copy is Deleting, so the receipt of a retired copy cannot bring it back.
        if (a > b || (a == b && stored->state == qel::dfs::CopyState::Deleting)) {
          co_return std::unexpected(conflict("read cache receipt was superseded"));
        }
      }
      equals(t, MetaEntity(*stored));
    }
    qel::dfs::PlacementRecord next = *placement;
    // The id is listed once, however often it is published. With 63 cache ids a new one is added
    // as the 64th; with 64 it is refused.
    if (std::find(next.copies.begin(), next.copies.end(), copy.id) == next.copies.end()) {
      if (std::count_if(next.copies.begin(), next.copies.end(), is_cache_id) >=
          static_cast<std::ptrdiff_t>(kMaxCacheCopies)) {
        co_return std::unexpected(no_space("read cache source capacity reached"));
      }
      next.copies.push_back(copy.id);
    }
    put(t, MetaEntity(copy));
    put(t, MetaEntity(std::move(next)));
    record_outcome(t, replay::namespace_result(digest, OperationResult{}));
    QEL_CO_TRY(auto outcome, co_await ctx_.store().compare_and_commit(std::move(t)));
    auto judged = restore::empty_namespace_outcome(outcome, kOp, digest);
    if (judged) co_return copy;
    // Just a lost race goes round again; other failures go back to the caller as they are.
    if (!repeat(outcome, judged)) co_return std::unexpected(std::move(judged).error());
  }
  co_return std::unexpected(conflict("read cache placement changed repeatedly"));
}

// Takes the copy out of its placement and marks it Deleting, or deletes its record when the chunk
// is gone. If the store holds a different copy under that id, the call succeeds and changes no
// copy or placement.
Task<std::monostate> read_cache::ReadCache::retire_read_cache(qel::dfs::RetireReadCache r) {
  QEL_CO_TRY(const Digest digest, replay::namespace_request_digest(r));
  QEL_CO_CHECK(require_id(r.caller_id, "caller_id"));
  QEL_CO_CHECK(require_id(r.caller_session_id, "caller_session_id"));
  QEL_CO_CHECK(require_id(r.operation_id.view(), "operation_id"));
  const CopyRecord& copy = r.copy;
  const auto* node = copy.location.node();
  // The caller may be on a later epoch than the copy: a node on epoch 5 may retire what it
  // published on epoch 3, but not the reverse.
  if (copy.role != qel::dfs::CopyRole::VerifiedCache || node == nullptr ||
      node->node_id != r.caller_id || r.caller_node_epoch < node->node_epoch) {
    co_return std::unexpected(permission_denied("only caller's verified cache may be retired"));
  }
  constexpr auto kOp = StoreOperation::DfsRetireReadCache;
  QEL_CO_TRY(auto saved, co_await ctx_.replayed_namespace_result(r.caller_id, r.operation_id.str(),
                                                                 digest, kOp));
  if (saved) co_return std::monostate{};
  for (int attempt = 0; attempt < 16; ++attempt) {
    QEL_CO_TRY(auto session,
               co_await ctx_.current_session(r.caller_id, r.caller_node_epoch, r.caller_session_id,
                                             ctx_.now_unix_ms()));
    QEL_CO_TRY(const auto view, co_await ctx_.store().read_view());
    QEL_CO_TRY(auto snap, view.read(kind::DfsCopy{copy.id.str()}));
    auto t = begin_txn(r.caller_id, r.operation_id.view(), kOp);
    t.conditions.push_back(txn::cond::NodeSessionCurrent{session.node_id, session.session_id});
    // Whatever was found, a record or none, becomes a condition, so the choice below still holds
    // at commit.
    if (snap.entity) {
      equals(t, *snap.entity);
    } else {
      absent(t, copy_key(copy.id));
    }
    const auto* stored = snap.entity ? snap.entity->as<CopyRecord>() : nullptr;
    // Compares what identifies the copy and leaves out its state, so a record already marked
    // Deleting still counts as the same copy. A missing record is not `other` either, and the
    // placement is still cleaned.
    const bool other =
        snap.entity &&
        (stored == nullptr || stored->id != copy.id || stored->chunk_id != copy.chunk_id ||
         stored->role != copy.role || !(stored->location == copy.location) ||
         stored->persisted_bytes != copy.persisted_bytes ||
         !(stored->verified_digest == copy.verified_digest));
    if (!other) {
      QEL_CO_TRY(auto placement_snap, view.read(kind::DfsPlacement{copy.chunk_id.str()}));
      if (!placement_snap.entity) {
        absent(t, placement_key(copy.chunk_id));
      } else {
        const auto* p = placement_snap.entity->as<qel::dfs::PlacementRecord>();
        if (p == nullptr) co_return std::unexpected(invalid("read cache placement has wrong type"));
        equals(t, *placement_snap.entity);
        auto next = *p;
        // Erasing an id that is not listed changes nothing, so a placement already cleaned is no
        // error.
        std::erase(next.copies, copy.id);
        put(t, MetaEntity(std::move(next)));
      }
      QEL_CO_TRY(auto chunk_snap, view.read(kind::DfsChunk{copy.chunk_id.str()}));
      // With the chunk gone, publishing fails on the missing chunk, so the copy record can go.
      // With the chunk present, the record stays as Deleting, which is what lets
      // publish_read_cache refuse the same receipt later.
      if (!chunk_snap.entity) {
        absent(t, chunk_key(copy.chunk_id));
        t.mutations.push_back(txn::mutation::Delete{copy_key(copy.id)});
      } else {
        equals(t, *chunk_snap.entity);
        auto deleting = copy;
        deleting.state = qel::dfs::CopyState::Deleting;
        put(t, MetaEntity(std::move(deleting)));
      }
    }
    // Recorded even when nothing else changed, so a repeat of this request gets the same success.
    record_outcome(t, replay::namespace_result(digest, OperationResult{}));
    QEL_CO_TRY(auto outcome, co_await ctx_.store().compare_and_commit(std::move(t)));
    auto judged = restore::empty_namespace_outcome(outcome, kOp, digest);
    if (judged) co_return std::monostate{};
    if (!repeat(outcome, judged)) co_return std::unexpected(std::move(judged).error());
  }
  co_return std::unexpected(conflict("read cache retirement placement changed repeatedly"));
}

}  // namespace qel::meta::dfs
