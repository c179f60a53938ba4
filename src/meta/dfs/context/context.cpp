/*
 * Answers reads of DFS records and looks up the saved outcomes of retried requests, all through
 * the one store handle. A record reader builds a query, reads it and returns a copy of the typed
 * entity, or an error when the entity is absent or of another type. The replay lookups are
 * layered: the raw one matches the key and the kind of operation, the namespace one adds the
 * request digest, and the typed ones pick the expected result alternative. In all of them an empty
 * optional means no outcome is saved, while an error means that one exists but does not fit, or
 * that the read failed.
 */
#include "src/meta/dfs/context/context.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "src/meta/dfs/api/errors.h"
#include "src/meta/dfs/context/txn_build.h"
#include "src/meta/dfs/replay/replay.h"

namespace qel::meta::dfs::context {

namespace kind = store::state::read::kind;

// Both pointers must be non-null: the readers and now_unix_ms dereference them unchecked.
DfsContext::DfsContext(std::shared_ptr<store::MetaStore> store,
                       std::shared_ptr<const clock::Clock> clock)
    : store_(std::move(store)), clock_(std::move(clock)) {}

// Puts the rest of the calling coroutine at the back of its own executor. asio::post never runs
// the handler inline, so work already queued there gets a turn first.
asio::awaitable<void> yield_once() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

std::uint64_t DfsContext::now_unix_ms() const { return clock::now_unix_ms(*clock_); }

// The root inode need not be stored: when the store has no entity for kRootInodeId, an implicit
// root is returned instead of an error.
Task<InodeRecord> DfsContext::get_inode(std::string inode_id) {
  QEL_CO_CHECK(require_id(inode_id, "inode_id"));
  // Compared before the next line moves inode_id into the query.
  const bool root = inode_id == kRootInodeId;
  store::MetaRead query = kind::DfsInode{std::move(inode_id)};
  auto snap = co_await store_->read(std::move(query));
  if (!snap) co_return std::unexpected(std::move(snap).error());
  if (snap->entity) {
    if (const auto* inode = snap->entity->as<InodeRecord>()) co_return *inode;
  } else if (root) {
    // Reached only when there is no entity at all. An entity of another type under the root id
    // falls through to the not-found error.
    co_return implicit_root("default");
  }
  co_return std::unexpected(inode_not_found());
}

// Takes two separate reads, the version first and then the layout root it names. Either one
// missing gives the same error code, with a message that tells which.
Task<SharedFileVersion> DfsContext::get_shared_file_version(std::string version_id) {
  QEL_CO_CHECK(require_id(version_id, "version_id"));
  store::MetaRead version_query = kind::DfsFileVersion{std::move(version_id)};
  QEL_CO_TRY(auto version, co_await store_->read(std::move(version_query)));
  const auto* fv = version.entity ? version.entity->as<qel::dfs::FileVersion>() : nullptr;
  if (fv == nullptr) {
    co_return std::unexpected(
        Error::coded(code::NODE_VFS_NOT_FOUND, "DFS FileVersion was not found"));
  }
  // fv points into the version snapshot, so that snapshot has to stay alive until the result is
  // built from *fv below.
  store::MetaRead layout_query = kind::DfsLayoutRoot{fv->layout_root.str()};
  QEL_CO_TRY(auto layout, co_await store_->read(std::move(layout_query)));
  const auto* cell = layout.entity ? layout.entity->as<store::model::LayoutRootCell>() : nullptr;
  if (cell == nullptr) {
    co_return std::unexpected(
        Error::coded(code::NODE_VFS_NOT_FOUND, "DFS LayoutRoot was not found"));
  }
  co_return SharedFileVersion{*fv, cell->layout};
}

Task<store::model::NodeSession> DfsContext::current_live_session(std::string node_id,
                                                                 std::uint64_t now_unix_ms) {
  store::MetaRead query = kind::CurrentNodeSession{std::move(node_id)};
  QEL_CO_TRY(auto snap, co_await store_->read(std::move(query)));
  const auto* session = snap.entity ? snap.entity->as<store::model::NodeSession>() : nullptr;
  // The expiry is exclusive: a session that expires at 5000 is live at 4999 and no longer at 5000.
  // The time comes from the caller, so several checks can be judged at one instant.
  if (session == nullptr || !(now_unix_ms < session->expires_at_unix_ms)) {
    co_return std::unexpected(conflict("Node session is not current"));
  }
  co_return *session;
}

// Narrows current_live_session to the session the caller knows. If epoch 7 is expected and the
// live session has epoch 8, the answer is the same conflict as for an expired session. Without an
// expected session id, only the epoch is compared.
Task<store::model::NodeSession> DfsContext::current_session(
    std::string node_id, std::uint64_t expected_epoch,
    std::optional<std::string> expected_session_id, std::uint64_t now_unix_ms) {
  QEL_CO_TRY(auto session, co_await current_live_session(std::move(node_id), now_unix_ms));
  if (session.lease_epoch != expected_epoch ||
      (expected_session_id && *expected_session_id != session.session_id)) {
    co_return std::unexpected(conflict("Node session is not current"));
  }
  co_return session;
}

namespace {

// One entity of type T under `query`, or `not_found` with `missing`.
template <class T>
Task<T> read_record(store::MetaStore& store, store::MetaRead query, const char* missing) {
  // The record pointer refers to the snapshot, which dies with this coroutine; hence the result is
  // returned by value.
  QEL_CO_TRY(auto snap, co_await store.read(std::move(query)));
  const T* record = snap.entity ? snap.entity->template as<T>() : nullptr;
  if (record == nullptr) co_return std::unexpected(not_found(missing));
  co_return *record;
}

}  // namespace

Task<qel::dfs::ChunkObject> DfsContext::chunk(std::string chunk_id) {
  store::MetaRead q = kind::DfsChunk{std::move(chunk_id)};
  co_return co_await read_record<qel::dfs::ChunkObject>(*store_, std::move(q),
                                                        "DFS chunk is missing");
}

Task<qel::dfs::PlacementRecord> DfsContext::placement(std::string chunk_id) {
  store::MetaRead q = kind::DfsPlacement{std::move(chunk_id)};
  co_return co_await read_record<qel::dfs::PlacementRecord>(*store_, std::move(q),
                                                            "DFS placement is missing");
}

Task<qel::dfs::CopyRecord> DfsContext::copy(std::string copy_id) {
  store::MetaRead q = kind::DfsCopy{std::move(copy_id)};
  co_return co_await read_record<qel::dfs::CopyRecord>(*store_, std::move(q),
                                                       "DFS copy is missing");
}

Task<qel::dfs::ReplicationTask> DfsContext::replication_task(std::string task_id) {
  store::MetaRead q = kind::DfsReplicationTask{std::move(task_id)};
  co_return co_await read_record<qel::dfs::ReplicationTask>(*store_, std::move(q),
                                                            "DFS replication task is missing");
}

// The outcome saved under (caller id, operation id), checked against the
// expected kind of request.
Task<std::optional<OperationResult>> DfsContext::replayed_namespace_result(
    std::string caller_id, std::string operation_id, Digest digest, StoreOperation operation) {
  auto saved =
      co_await replayed_inode_raw(std::move(caller_id), std::move(operation_id), operation);
  if (!saved) co_return std::unexpected(std::move(saved).error());
  // Nothing saved is a normal answer, not an error: the request has no recorded outcome yet.
  if (!*saved) co_return std::optional<OperationResult>{};
  // A saved outcome counts as a replay only once this step has accepted it for the digest; its
  // error goes back to the caller unchanged.
  auto inner = replay::namespace_result_inner(**saved, digest);
  if (!inner) co_return std::unexpected(std::move(inner).error());
  co_return std::optional<OperationResult>(std::move(*inner));
}

Task<std::optional<OperationResult>> DfsContext::replayed_inode_raw(std::string caller_id,
                                                                    std::string operation_id,
                                                                    StoreOperation operation) {
  // Named first: temporaries inside a co_await expression are destroyed
  // twice by this compiler.
  store::MetaRead query =
      store::state::read::kind::RequestOutcome{store::model::RequestKey(caller_id, operation_id)};
  auto snap = co_await store_->read(std::move(query));
  if (!snap) co_return std::unexpected(std::move(snap).error());
  if (!snap->outcome) co_return std::optional<OperationResult>{};
  // The key holds only the caller and the operation id, so the kind of operation is compared
  // separately. Without this, an id reused for another operation would hand back that operation's
  // result.
  if (snap->outcome->operation != operation) {
    co_return std::unexpected(invalid("DFS operation_id was already used for another operation"));
  }
  co_return std::optional<OperationResult>(std::move(snap->outcome->result));
}

Task<std::optional<InodeRecord>> DfsContext::replayed_namespace_inode(std::string caller_id,
                                                                      std::string operation_id,
                                                                      Digest digest,
                                                                      StoreOperation operation) {
  auto r = co_await replayed_namespace_result(std::move(caller_id), std::move(operation_id), digest,
                                              operation);
  if (!r) co_return std::unexpected(std::move(r).error());
  // There are two layers to unwrap: r itself holds the error, and the optional inside it tells
  // whether an outcome was saved. Only then may the value be inspected.
  if (!*r) co_return std::optional<InodeRecord>{};
  const auto* inode = std::get_if<store::txn::result::Inode>(&(*r)->value);
  if (inode == nullptr) {
    co_return std::unexpected(invalid("DFS namespace replay returned the wrong result"));
  }
  co_return std::optional<InodeRecord>(inode->inode);
}

Task<std::optional<CreateResult>> DfsContext::replayed_namespace_inode_and_lease(
    std::string caller_id, std::string operation_id, Digest digest, StoreOperation operation) {
  auto r = co_await replayed_namespace_result(std::move(caller_id), std::move(operation_id), digest,
                                              operation);
  if (!r) co_return std::unexpected(std::move(r).error());
  if (!*r) co_return std::optional<CreateResult>{};
  // InodeWithLease and Inode are distinct alternatives, so an outcome saved with the inode alone
  // is refused here rather than returned without its lease.
  const auto* both = std::get_if<store::txn::result::InodeWithLease>(&(*r)->value);
  if (both == nullptr) {
    co_return std::unexpected(invalid("DFS namespace replay returned the wrong result"));
  }
  co_return std::optional<CreateResult>(CreateResult{both->inode, both->lease});
}

// Uses the raw lookup and takes no digest: the match is on caller, operation id and kind of
// operation, and the contents of the request are not compared here.
Task<std::optional<InodeRecord>> DfsContext::replayed_inode(std::string caller_id,
                                                            std::string operation_id,
                                                            StoreOperation operation) {
  auto r = co_await replayed_inode_raw(std::move(caller_id), std::move(operation_id), operation);
  if (!r) co_return std::unexpected(std::move(r).error());
  if (!*r) co_return std::optional<InodeRecord>{};
  const auto* inode = std::get_if<store::txn::result::Inode>(&(*r)->value);
  if (inode == nullptr) {
    co_return std::unexpected(invalid("DFS operation replay returned the wrong result"));
  }
  co_return std::optional<InodeRecord>(inode->inode);
}

// With the clock at 1000000 ms, a lease of 30 seconds gives 30000 ms and expires at 1030000.
qel_error::Result<std::uint64_t> lease_expiry(const clock::Clock& clock,
                                              std::uint64_t lease_seconds) {
  if (lease_seconds == 0)
    return std::unexpected(invalid("lease_seconds must be greater than zero"));
  std::uint64_t ms = 0;
  // More than 18446744073709551 seconds would overflow when turned into milliseconds. Clamping
  // keeps a huge lease far in the future instead of letting it wrap to a short one.
  if (__builtin_mul_overflow(lease_seconds, std::uint64_t{1000}, &ms)) ms = UINT64_MAX;
  std::uint64_t at = 0;
  // The sum is clamped too: once ms is UINT64_MAX, any clock value above 0 overflows here, and a
  // wrapped sum would lie in the past.
  if (__builtin_add_overflow(clock::now_unix_ms(clock), ms, &at)) at = UINT64_MAX;
  return at;
}

}  // namespace qel::meta::dfs::context
