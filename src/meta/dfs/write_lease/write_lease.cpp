// Write leases: the grant rule, renewal, the lease check of every
// lease-guarded mutation, the lock and write authority resolution and the
// metadata-only sync of a leased file.

#include "src/meta/dfs/write_lease/write_lease.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>

#include "src/dfs/lazy_source.h"
#include "src/meta/dfs/api/errors.h"
#include "src/meta/dfs/context/txn_build.h"
#include "src/meta/dfs/replay/replay.h"

namespace qel::meta::dfs {

namespace kind = store::state::read::kind;
namespace result = store::txn::result;
using namespace context;

namespace write_lease {

// The key holds the inode id and nothing else, so an inode has one lease record at most and a new
// owner's grant overwrites the old one.
MetaKey lease_key(std::string_view inode_id) {
  return MetaKey{store::model::key::DfsWriteLease{qel::dfs::InodeId(inode_id)}};
}

// Only the presence of the marker attribute counts; its value is not looked at.
bool is_lazy_file(const InodeRecord& inode) {
  const auto name = qel::dfs::to_bytes(qel::dfs::lazy_source::kLazyXattrName);
  return inode.xattrs.find(name) != inode.xattrs.end();
}

// Stays at UINT64_MAX instead of wrapping to 0, because resolve_fresh_write_authority treats epoch
// 0 as no valid grant. Inode revisions are advanced with it too.
std::uint64_t saturating_next(std::uint64_t epoch) {
  return epoch == UINT64_MAX ? epoch : epoch + 1;
}

// Setuid is dropped in every case, setgid only when the group execute bit is set. So 06755 becomes
// 0755, while 06745 becomes 02745 and keeps its setgid bit.
std::uint32_t killed_suidgid_mode(std::uint32_t mode) {
  std::uint32_t next = mode & ~std::uint32_t{04000};
  if ((mode & 0010) != 0) next &= ~std::uint32_t{02000};
  return next;
}

// getrandom may return fewer bytes than asked or be interrupted, so the loop keeps filling from
// the current offset and retries on EINTR. Any other failure is returned as an error, never as a
// partly filled id.
qel_error::Result<std::string> random_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return qel_error::fail(code::IO_UNAVAILABLE, "random source is unavailable");
    got += static_cast<std::size_t>(n);
  }
  // The high half of byte 6 carries the UUID version and the top two bits of byte 8 the variant.
  // For example 0xab becomes 0x4b here, and 0xff becomes 0xbf on the next line.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 hex digits and 4 dashes,
    // the 36 characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xf]);
  }
  return out;
}

}  // namespace write_lease

using write_lease::lease_key;

namespace {

// Returns a copy, so the result does not depend on the snapshot's lifetime. A missing entity and
// one of another type both give nullopt.
std::optional<WriteLease> lease_of(const store::MetaSnapshot& snap) {
  const auto* l = snap.entity ? snap.entity->as<WriteLease>() : nullptr;
  if (l == nullptr) return std::nullopt;
  return *l;
}

// Node and session must both match: the same node under a new session counts as a different
// holder.
bool same_holder(const WriteLease& l, std::string_view caller, std::string_view session) {
  return l.owner_node_id == caller && l.owner_session_id == session;
}

}  // namespace

// Looks up what an earlier request with this operation id recorded. nullopt means nothing was
// saved and the caller should go on; otherwise the lease comes back as it was recorded, which may
// differ from the lease now in the store.
Task<std::optional<WriteLease>> write_lease::WriteLeases::replayed_lease(std::string caller_id,
                                                                         std::string operation_id,
                                                                         StoreOperation operation) {
  QEL_CO_TRY(auto saved, co_await ctx_.replayed_inode_raw(std::move(caller_id),
                                                          std::move(operation_id), operation));
  if (!saved) co_return std::optional<WriteLease>{};
  const auto* lease = std::get_if<result::WriteLease>(&saved->value);
  if (lease == nullptr) {
    co_return std::unexpected(invalid("DFS operation replay returned the wrong result"));
  }
  co_return std::optional<WriteLease>(lease->lease);
}

// True when a lazy file's lease belongs to an earlier session of the calling node and the caller's
// session is that node's current, unexpired one. The checks that need no store access come first,
// so the session is read only when the answer depends on it.
Task<bool> write_lease::WriteLeases::lazy_owner_session_replaced(InodeRecord inode,
                                                                 WriteLease lease,
                                                                 std::string caller_id,
                                                                 std::string owner_session_id) {
  if (!write_lease::is_lazy_file(inode)) co_return false;
  if (lease.owner_node_id != caller_id) co_return false;
  if (lease.owner_session_id == owner_session_id) co_return false;
  store::MetaRead q = kind::CurrentNodeSession{caller_id};
  QEL_CO_TRY(auto snap, co_await ctx_.store().read(std::move(q)));
  const auto* s = snap.entity ? snap.entity->as<store::model::NodeSession>() : nullptr;
  co_return s != nullptr &&
      s->session_id == owner_session_id&& ctx_.now_unix_ms() < s->expires_at_unix_ms;
}

// Grants the lease when there is none, when the stored one has expired, when the caller already
// holds it, or when the caller's node replaced its own session on a lazy file. Any other live
// holder gives a conflict.
Task<WriteLease> write_lease::WriteLeases::acquire_write_lease(std::string caller_id,
                                                               std::string owner_session_id,
                                                               std::string operation_id,
                                                               std::string inode_id,
                                                               std::uint64_t lease_seconds) {
  QEL_CO_CHECK(require_id(caller_id, "caller_id"));
  QEL_CO_CHECK(require_id(owner_session_id, "owner_session_id"));
  QEL_CO_CHECK(require_id(operation_id, "operation_id"));
  QEL_CO_CHECK(require_id(inode_id, "inode_id"));
  constexpr auto kOp = StoreOperation::DfsAcquireWriteLease;
  // Checked before any current state, so a repeated request gets the lease it was first granted
  // even if the inode or lease has changed since.
  QEL_CO_TRY(auto replayed, co_await replayed_lease(caller_id, operation_id, kOp));
  if (replayed) co_return *replayed;
  QEL_CO_TRY(auto inode, co_await ctx_.get_inode(inode_id));
  if (!inode.kind.is_file()) {
    co_return std::unexpected(invalid("DFS write lease requires a regular file"));
  }
  store::MetaRead q = kind::DfsWriteLease{inode_id};
  QEL_CO_TRY(auto snap, co_await ctx_.store().read(std::move(q)));
  const std::optional<WriteLease> stored = lease_of(snap);
  const std::uint64_t now = ctx_.now_unix_ms();
  WriteLease next;
  // Starting from the stored record carries its epoch forward, even when the lease has expired or
  // belonged to someone else, so the next grant continues the count instead of restarting it.
  if (stored) {
    next = *stored;
  } else {
    next.inode_id = qel::dfs::InodeId(inode_id);
  }
  const bool unexpired = stored && now < stored->expires_at_unix_ms;
  const bool same = stored && same_holder(*stored, caller_id, owner_session_id);
  bool takeover = false;
  // A live lease under another node or session blocks the grant unless lazy_owner_session_replaced
  // allows the takeover.
  if (unexpired && !same) {
    QEL_CO_TRY(const bool replaced,
               co_await lazy_owner_session_replaced(inode, *stored, caller_id, owner_session_id));
    if (!replaced)
      co_return std::unexpected(conflict("DFS write lease is held by another live owner"));
    takeover = true;
  }
  next.owner_node_id = caller_id;
  next.owner_session_id = owner_session_id;
  const bool keep = unexpired && same;
  // The epoch stays the same only when the live holder acquires again. An expired lease at epoch 7
  // is granted at 8 even to its former holder, so copies from the earlier grant fail
  // validate_write_lease.
  if (!keep) next.lease_epoch = write_lease::saturating_next(next.lease_epoch);
  QEL_CO_TRY(std::uint64_t expires, lease_expiry(*ctx_.clock(), lease_seconds));
  // Acquiring again never shortens a live lease: with a stored expiry of 50000 and a computed one
  // of 40000, 50000 is kept.
  if (keep && stored->expires_at_unix_ms > expires) expires = stored->expires_at_unix_ms;
  next.expires_at_unix_ms = expires;

  auto t = begin_txn(caller_id, operation_id, kOp);
  // The commit is tied to what was read above, either this exact record or no record at all, so
  // two concurrent grants cannot both succeed from the same starting state.
  if (stored) {
    equals(t, MetaEntity(*stored));
  } else {
    absent(t, lease_key(inode_id));
  }
  // A takeover also rests on the caller's session being current and on the inode being lazy. Both
  // were read earlier, so both become commit conditions.
  if (takeover) {
    t.conditions.push_back(txn::cond::NodeSessionCurrent{caller_id, owner_session_id});
    equals(t, MetaEntity(inode));
  }
  put(t, MetaEntity(next));
  record_outcome(t, OperationResult(result::WriteLease{next}));
  // There is a single attempt here: a lost race goes to lease_outcome and is not retried as in
  // renew_write_lease.
  QEL_CO_TRY(auto outcome, co_await ctx_.store().compare_and_commit(std::move(t)));
  co_return replay::lease_outcome(outcome, kOp);
}

// Checks the presented lease against the caller first, then against the store. It returns the
// stored record, which callers use as the commit condition for their own change.
Task<WriteLease> write_lease::WriteLeases::validate_write_lease(std::string caller_id,
                                                                std::string inode_id,
                                                                WriteLease presented) {
  if (presented.inode_id.view() != inode_id || presented.owner_node_id != caller_id) {
    co_return std::unexpected(conflict("DFS write lease does not belong to caller and inode"));
  }
  store::MetaRead q = kind::DfsWriteLease{inode_id};
  QEL_CO_TRY(auto snap, co_await ctx_.store().read(std::move(q)));
  const auto stored = lease_of(snap);
  if (!stored) co_return std::unexpected(conflict("DFS operation requires a current write lease"));
  // Holder and epoch must match, but the presented expiry is not compared. Renewal keeps the
  // epoch, so a copy taken before a renewal still passes. The stored expiry decides, and it is
  // exclusive: a lease expiring at 1000 is already expired at 1000.
  if (stored->inode_id != presented.inode_id || stored->owner_node_id != presented.owner_node_id ||
      stored->owner_session_id != presented.owner_session_id ||
      stored->lease_epoch != presented.lease_epoch ||
      !(ctx_.now_unix_ms() < stored->expires_at_unix_ms)) {
    co_return std::unexpected(conflict("DFS write lease changed or expired"));
  }
  co_return *stored;
}

// Succeeds even when someone else holds the file: a live lease of another holder is returned as it
// stands, without a grant. The caller must compare the owner in the result before treating the
// lease as its own.
Task<InodeAndLease> write_lease::WriteLeases::open_write(std::string caller_id,
                                                         std::string owner_session_id,
                                                         std::string operation_id,
                                                         std::string inode_id,
                                                         std::uint64_t lease_seconds) {
  QEL_CO_TRY(auto inode, co_await ctx_.get_inode(inode_id));
  store::MetaRead q = kind::DfsWriteLease{inode_id};
  QEL_CO_TRY(auto snap, co_await ctx_.store().read(std::move(q)));
  if (auto stored = lease_of(snap); stored && ctx_.now_unix_ms() < stored->expires_at_unix_ms &&
                                    !same_holder(*stored, caller_id, owner_session_id)) {
    co_return InodeAndLease{std::move(inode), std::move(*stored)};
  }
  QEL_CO_TRY(auto lease, co_await acquire_write_lease(
                             std::move(caller_id), std::move(owner_session_id),
                             std::move(operation_id), std::move(inode_id), lease_seconds));
  co_return InodeAndLease{std::move(inode), std::move(lease)};
}

// Extends a live lease without changing its holder or epoch, so copies already handed out remain
// valid. An expired lease cannot be renewed; it has to be acquired again, under a new epoch.
Task<WriteLease> write_lease::WriteLeases::renew_write_lease(std::string caller_id,
                                                             std::string owner_session_id,
                                                             std::string operation_id,
                                                             WriteLease current,
                                                             std::uint64_t lease_seconds) {
  QEL_CO_CHECK(require_id(caller_id, "caller_id"));
  QEL_CO_CHECK(require_id(owner_session_id, "owner_session_id"));
  QEL_CO_CHECK(require_id(operation_id, "operation_id"));
  QEL_CO_CHECK(require_id(current.inode_id.view(), "current.inode_id"));
  if (!same_holder(current, caller_id, owner_session_id)) {
    co_return std::unexpected(conflict("DFS write lease owner does not match renew caller"));
  }
  constexpr auto kOp = StoreOperation::DfsRenewWriteLease;
  QEL_CO_TRY(auto replayed, co_await replayed_lease(caller_id, operation_id, kOp));
  if (replayed) co_return *replayed;
  // Each pass validates again. If the race was lost to another renewal, the next pass builds on
  // the newer record; if the lease changed hands or expired, validation ends the loop with a
  // conflict.
  for (int attempt = 0; attempt < 16; ++attempt) {
    QEL_CO_TRY(auto stored,
               co_await validate_write_lease(caller_id, current.inode_id.str(), current));
    QEL_CO_TRY(const std::uint64_t expires, lease_expiry(*ctx_.clock(), lease_seconds));
    WriteLease renewed = stored;
    // The later expiry wins, so a short renewal cannot cut off time already granted.
    renewed.expires_at_unix_ms = std::max(expires, stored.expires_at_unix_ms);
    auto t = begin_txn(caller_id, operation_id, kOp);
    equals(t, MetaEntity(stored));
    put(t, MetaEntity(renewed));
    record_outcome(t, OperationResult(result::WriteLease{renewed}));
    QEL_CO_TRY(auto outcome, co_await ctx_.store().compare_and_commit(std::move(t)));
    if (replay::lost_race(outcome)) continue;
    co_return replay::lease_outcome(outcome, kOp);
  }
  co_return std::unexpected(Error::coded(code::META_DFS_LEASE_RETRY,
                                         "DFS lease renewal remained contended after retries"));
}

// The "lock" mode neither observes nor rebinds a peer's lease, so a lease_seconds of 0 has no
// special meaning on this path.
Task<InodeAndLease> write_lease::WriteLeases::resolve_lock_authority(std::string caller_id,
                                                                     std::string owner_session_id,
                                                                     std::string operation_id,
                                                                     std::string inode_id,
                                                                     std::uint64_t lease_seconds) {
  co_return co_await resolve_fresh_write_authority(
      std::move(caller_id), std::move(owner_session_id), std::move(operation_id),
      std::move(inode_id), "lock", lease_seconds);
}

// Finds who may write the file now: the caller after a grant, or whoever holds a live lease.
// Another holder's lease is a successful result, so the caller must look at the owner. A live
// lease the caller already holds is returned without being extended.
Task<InodeAndLease> write_lease::WriteLeases::resolve_fresh_write_authority(
    std::string caller_id, std::string owner_session_id, std::string operation_id,
    std::string inode_id, std::string mode, std::uint64_t lease_seconds) {
  QEL_CO_CHECK(require_id(caller_id, "caller_id"));
  QEL_CO_CHECK(require_id(owner_session_id, "owner_session_id"));
  QEL_CO_CHECK(require_id(operation_id, "operation_id"));
  QEL_CO_CHECK(require_id(inode_id, "inode_id"));
  // The saved outcome, the inode and the lease are all read through this one view.
  // acquire_write_lease reads again for itself and sets its own commit conditions.
  QEL_CO_TRY(auto view, co_await ctx_.store().read_view());
  store::MetaRead outcome_q =
      kind::RequestOutcome{store::model::RequestKey(caller_id, operation_id)};
  QEL_CO_TRY(auto saved, view.read(std::move(outcome_q)));
  store::MetaRead inode_q = kind::DfsInode{inode_id};
  QEL_CO_TRY(auto inode_snap, view.read(std::move(inode_q)));
  const auto* inode_ptr = inode_snap.entity ? inode_snap.entity->as<InodeRecord>() : nullptr;
  if (inode_ptr == nullptr) co_return std::unexpected(inode_not_found());
  const InodeRecord inode = *inode_ptr;
  if (!inode.kind.is_file()) {
    co_return std::unexpected(
        invalid(fmt::format("DFS {} authority requires a regular file", mode)));
  }
  // A write request for zero seconds only looks: it returns a live lease whoever holds it, and
  // never grants or rebinds one.
  const bool observe = mode == "write" && lease_seconds == 0;
  auto matches_caller = [&](const WriteLease& l) {
    return l.inode_id.view() == inode_id && same_holder(l, caller_id, owner_session_id) &&
           l.lease_epoch != 0;
  };
  // A repeated operation id is answered from its saved result, but only if that was an acquire for
  // this caller, session and inode. Observing skips this step, so it reports the current lease and
  // not an old grant.
  if (!observe && saved.outcome) {
    if (saved.outcome->operation != StoreOperation::DfsAcquireWriteLease) {
      co_return std::unexpected(invalid("DFS operation_id was already used for another operation"));
    }
    const auto* l = std::get_if<result::WriteLease>(&saved.outcome->result.value);
    if (l != nullptr && matches_caller(l->lease)) co_return InodeAndLease{inode, l->lease};
    co_return std::unexpected(
        invalid(fmt::format("DFS {} acquire replay does not match caller and inode", mode)));
  }
  store::MetaRead lease_q = kind::DfsWriteLease{inode_id};
  QEL_CO_TRY(auto lease_snap, view.read(std::move(lease_q)));
  if (auto stored = lease_of(lease_snap)) {
    // Tested before the expiry, so a record lacking an owner, session or epoch is refused even if
    // it has expired.
    if (stored->inode_id.view() != inode_id || stored->lease_epoch == 0 ||
        stored->owner_node_id.empty() || stored->owner_session_id.empty()) {
      co_return std::unexpected(
          invalid(fmt::format("DFS stored {} authority is incomplete", mode)));
    }
    if (ctx_.now_unix_ms() < stored->expires_at_unix_ms) {
      if (observe) co_return InodeAndLease{inode, *stored};
      // The peer case comes first and does nothing when the caller's own node is the owner; the
      // check after it covers exactly that case.
      if (mode == "write") {
        QEL_CO_TRY(auto rebound, co_await rebind_lazy_owner_for_peer(
                                     caller_id, owner_session_id, lease_seconds, inode, *stored));
        if (rebound) co_return InodeAndLease{inode, std::move(*rebound)};
      }
      QEL_CO_TRY(const bool replaced,
                 co_await lazy_owner_session_replaced(inode, *stored, caller_id, owner_session_id));
      // When the caller's node has replaced its session, control falls through to
      // acquire_write_lease, which performs the takeover.
      if (!replaced) co_return InodeAndLease{inode, *stored};
    }
  }
  if (observe) {
    co_return std::unexpected(Error::coded(code::NODE_VFS_UNAVAILABLE,
                                           "DFS has no unexpired write authority to observe"));
  }
  QEL_CO_TRY(auto granted, co_await acquire_write_lease(caller_id, owner_session_id, operation_id,
                                                        inode_id, lease_seconds));
  // The grant may come from a replay inside acquire_write_lease, so it is checked against the
  // caller and inode before it is returned.
  if (!matches_caller(granted)) {
    co_return std::unexpected(
        invalid(fmt::format("DFS {} acquire result does not match caller and inode", mode)));
  }
  co_return InodeAndLease{inode, std::move(granted)};
}

// Moves a lazy file's live lease from an old session of its owner node to that node's current
// session, on behalf of a caller on another node. Ownership stays with the owner node. nullopt
// means there is nothing to rebind and the stored lease stands.
Task<std::optional<WriteLease>> write_lease::WriteLeases::rebind_lazy_owner_for_peer(
    std::string caller_id, std::string owner_session_id, std::uint64_t lease_seconds,
    InodeRecord inode, WriteLease stored) {
  if (stored.owner_node_id == caller_id) co_return std::optional<WriteLease>{};
  if (!write_lease::is_lazy_file(inode)) co_return std::optional<WriteLease>{};
  store::MetaRead q = kind::CurrentNodeSession{stored.owner_node_id};
  QEL_CO_TRY(auto snap, co_await ctx_.store().read(std::move(q)));
  const auto* s = snap.entity ? snap.entity->as<store::model::NodeSession>() : nullptr;
  if (s == nullptr || s->session_id == stored.owner_session_id ||
      !(ctx_.now_unix_ms() < s->expires_at_unix_ms)) {
    co_return std::optional<WriteLease>{};
  }
  WriteLease rebound = stored;
  rebound.owner_session_id = s->session_id;
  // The new epoch shuts out the replaced session: a copy at epoch 4 fails validation once the
  // record is at 5.
  rebound.lease_epoch = write_lease::saturating_next(stored.lease_epoch);
  QEL_CO_TRY(rebound.expires_at_unix_ms, lease_expiry(*ctx_.clock(), lease_seconds));
  constexpr auto kOp = StoreOperation::DfsAcquireWriteLease;
  // The rebind is recorded under an id of its own. Under the caller's operation id, a repeat would
  // find a lease owned by another node and be refused by resolve_fresh_write_authority.
  QEL_CO_TRY(const std::string uuid, write_lease::random_uuid_v4());
  auto t = begin_txn(caller_id, "lazy-rebind-" + uuid, kOp);
  // The rebind commits only if the inode and lease are unchanged and both sessions, the owner's
  // and the caller's, are still current.
  equals(t, MetaEntity(inode));
  equals(t, MetaEntity(stored));
  t.conditions.push_back(txn::cond::NodeSessionCurrent{stored.owner_node_id, s->session_id});
  t.conditions.push_back(txn::cond::NodeSessionCurrent{caller_id, owner_session_id});
  put(t, MetaEntity(rebound));
  record_outcome(t, OperationResult(result::WriteLease{rebound}));
  QEL_CO_TRY(auto outcome, co_await ctx_.store().compare_and_commit(std::move(t)));
  QEL_CO_TRY(auto lease, replay::lease_outcome(outcome, kOp));
  co_return std::optional<WriteLease>(std::move(lease));
}

// Repeats the attempt while it loses commit races, yielding in between so that other work can run,
// and gives up after the 64th loss. Errors from an attempt end the loop at once. The request lives
// in this coroutine's frame, which keeps the reference passed to each attempt valid.
Task<InodeRecord> write_lease::WriteLeases::sync_inode_metadata(SyncInodeMetadata request) {
  for (int attempt = 1;; ++attempt) {
    QEL_CO_TRY(auto done, co_await sync_inode_metadata_attempt(request));
    if (done) co_return std::move(*done);
    co_await yield_once();
    if (attempt >= 64) {
      co_return std::unexpected(
          Error::coded(code::IO_UNAVAILABLE, "DFS metadata contention; retry the same operation"));
    }
  }
}

// An empty result means only that the commit lost a race and may be tried again; every other
// failure is an error.
Task<std::optional<InodeRecord>> write_lease::WriteLeases::sync_inode_metadata_attempt(
    const SyncInodeMetadata& r) {
  QEL_CO_CHECK(require_id(r.caller_id, "caller_id"));
  QEL_CO_CHECK(require_id(r.operation_id, "operation_id"));
  QEL_CO_CHECK(require_id(r.inode_id, "inode_id"));
  constexpr auto kOp = StoreOperation::DfsSyncInodeMetadata;
  QEL_CO_TRY(auto replayed, co_await ctx_.replayed_inode(r.caller_id, r.operation_id, kOp));
  if (replayed) co_return replayed;
  const auto& delta = r.metadata_delta;
  if (delta.mode != qel::dfs::CommitMetadataMode::Full) {
    co_return std::unexpected(invalid("DFS inode metadata sync requires full metadata"));
  }
  QEL_CO_TRY(auto inode, co_await ctx_.get_inode(r.inode_id));
  QEL_CO_TRY(auto lease, co_await validate_write_lease(r.caller_id, r.inode_id, r.write_lease));
  const std::optional<std::string> head =
      inode.head_version_id ? std::optional<std::string>(inode.head_version_id->str())
                            : std::nullopt;
  // The revision may have moved ahead, but not be behind, while the head version must match
  // exactly. With 5 expected, revision 7 passes if the head is the same and revision 4 is a
  // conflict.
  if (inode.revision < r.expected_inode_revision || head != r.expected_head_version_id) {
    co_return std::unexpected(conflict("DFS inode changed before metadata sync"));
  }
  InodeRecord next = inode;
  next.revision = write_lease::saturating_next(inode.revision);
  // Both times come from the request and not from the service clock, so a missing one is an error
  // and is not filled in.
  if (!delta.mtime_unix_ms)
    co_return std::unexpected(invalid("DFS full metadata sync requires mtime"));
  next.attributes.mtime_unix_ms = *delta.mtime_unix_ms;
  if (!delta.ctime_unix_ms)
    co_return std::unexpected(invalid("DFS full metadata sync requires ctime"));
  next.attributes.ctime_unix_ms = *delta.ctime_unix_ms;
  // The new mode is worked out from the stored one; without this flag the mode is left alone.
  if (delta.kill_suidgid)
    next.attributes.mode = write_lease::killed_suidgid_mode(inode.attributes.mode);
  auto t = begin_txn(r.caller_id, r.operation_id, kOp);
  // Both records read above must be unchanged at commit. Even a lease renewal in between makes
  // this attempt lose, and the next one reads the renewed lease.
  equals(t, MetaEntity(inode));
  equals(t, MetaEntity(lease));
  put(t, MetaEntity(next));
  record_outcome(t, inode_result(next));
  QEL_CO_TRY(auto outcome, co_await ctx_.store().compare_and_commit(std::move(t)));
  // Turned into an empty result before inode_outcome sees it, so that sync_inode_metadata retries.
  if (replay::lost_race(outcome)) co_return std::optional<InodeRecord>{};
  QEL_CO_TRY(auto committed, replay::inode_outcome(outcome, kOp));
  co_return std::optional<InodeRecord>(std::move(committed));
}

}  // namespace qel::meta::dfs
