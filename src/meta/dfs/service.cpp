#include "src/meta/dfs/service.h"

#include "src/dfs/codec_walk.h"
#include "src/meta/dfs/errors.h"
#include "src/meta/dfs/namespace/txn_build.h"
#include "src/meta/dfs/replay/replay.h"

namespace qel::meta::dfs {

QEL_DFS_DEFINE_JSON_FORM(CreateFileRequest)

namespace kind = store::state::read::kind;
using namespace namespace_ops;

DfsService::DfsService(std::shared_ptr<store::MetaStore> store,
                       std::shared_ptr<const clock::Clock> clock)
    : store_(std::move(store)), clock_(std::move(clock)) {}

std::uint64_t DfsService::now_unix_ms() const { return clock::now_unix_ms(*clock_); }

InodeRecord implicit_root(std::string_view namespace_id) {
  InodeRecord r;
  r.namespace_id = qel::dfs::NamespaceId(namespace_id);
  r.inode_id = qel::dfs::InodeId(kRootInodeId);
  r.kind = qel::dfs::InodeKind::Directory{};
  r.attributes.mode = 0755;
  r.attributes.nlink = 2;
  r.revision = 1;
  return r;
}

Task<InodeRecord> DfsService::get_inode(std::string inode_id) {
  QEL_CO_CHECK(require_id(inode_id, "inode_id"));
  const bool root = inode_id == kRootInodeId;
  store::MetaRead query = kind::DfsInode{std::move(inode_id)};
  auto snap = co_await store_->read(std::move(query));
  if (!snap) co_return std::unexpected(std::move(snap).error());
  if (snap->entity) {
    if (const auto* inode = snap->entity->as<InodeRecord>()) co_return *inode;
  } else if (root) {
    co_return implicit_root("default");
  }
  co_return std::unexpected(inode_not_found());
}

Task<SharedFileVersion> DfsService::get_shared_file_version(std::string version_id) {
  QEL_CO_CHECK(require_id(version_id, "version_id"));
  store::MetaRead version_query = kind::DfsFileVersion{std::move(version_id)};
  QEL_CO_TRY(auto version, co_await store_->read(std::move(version_query)));
  const auto* fv = version.entity ? version.entity->as<qel::dfs::FileVersion>() : nullptr;
  if (fv == nullptr) {
    co_return std::unexpected(
        Error::coded(code::NODE_VFS_NOT_FOUND, "DFS FileVersion was not found"));
  }
  store::MetaRead layout_query = kind::DfsLayoutRoot{fv->layout_root.str()};
  QEL_CO_TRY(auto layout, co_await store_->read(std::move(layout_query)));
  const auto* cell = layout.entity ? layout.entity->as<store::model::LayoutRootCell>() : nullptr;
  if (cell == nullptr) {
    co_return std::unexpected(
        Error::coded(code::NODE_VFS_NOT_FOUND, "DFS LayoutRoot was not found"));
  }
  co_return SharedFileVersion{*fv, cell->layout};
}

Task<store::model::NodeSession> DfsService::current_live_session(std::string node_id,
                                                                 std::uint64_t now_unix_ms) {
  store::MetaRead query = kind::CurrentNodeSession{std::move(node_id)};
  QEL_CO_TRY(auto snap, co_await store_->read(std::move(query)));
  const auto* session = snap.entity ? snap.entity->as<store::model::NodeSession>() : nullptr;
  if (session == nullptr || !(now_unix_ms < session->expires_at_unix_ms)) {
    co_return std::unexpected(conflict("Node session is not current"));
  }
  co_return *session;
}

Task<store::model::NodeSession> DfsService::current_session(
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
  QEL_CO_TRY(auto snap, co_await store.read(std::move(query)));
  const T* record = snap.entity ? snap.entity->template as<T>() : nullptr;
  if (record == nullptr) co_return std::unexpected(not_found(missing));
  co_return *record;
}

}  // namespace

Task<qel::dfs::ChunkObject> DfsService::chunk(std::string chunk_id) {
  store::MetaRead q = kind::DfsChunk{std::move(chunk_id)};
  co_return co_await read_record<qel::dfs::ChunkObject>(*store_, std::move(q),
                                                        "DFS chunk is missing");
}

Task<qel::dfs::PlacementRecord> DfsService::placement(std::string chunk_id) {
  store::MetaRead q = kind::DfsPlacement{std::move(chunk_id)};
  co_return co_await read_record<qel::dfs::PlacementRecord>(*store_, std::move(q),
                                                            "DFS placement is missing");
}

Task<qel::dfs::CopyRecord> DfsService::copy(std::string copy_id) {
  store::MetaRead q = kind::DfsCopy{std::move(copy_id)};
  co_return co_await read_record<qel::dfs::CopyRecord>(*store_, std::move(q),
                                                       "DFS copy is missing");
}

Task<qel::dfs::ReplicationTask> DfsService::replication_task(std::string task_id) {
  store::MetaRead q = kind::DfsReplicationTask{std::move(task_id)};
  co_return co_await read_record<qel::dfs::ReplicationTask>(*store_, std::move(q),
                                                            "DFS replication task is missing");
}

Task<InodeRecord> DfsService::ensure_namespace_root(std::string namespace_id) {
  store::MetaRead query = kind::DfsInode{std::string(kRootInodeId)};
  auto snap = co_await store_->read(std::move(query));
  if (!snap) co_return std::unexpected(std::move(snap).error());
  if (!snap->entity) {
    // Claimed by its own transaction, which stays even when the operation
    // that needed the root fails later.
    InodeRecord root = implicit_root(namespace_id);
    auto t = begin_txn(store::model::kMetaCaller, "dfs-namespace-root:" + namespace_id,
                       StoreOperation::DfsInitializeNamespace);
    absent(t, MetaKey::inode(root.inode_id));
    put(t, MetaEntity(root));
    record_outcome(t, inode_result(root));
    auto committed = co_await store_->compare_and_commit(std::move(t));
    if (!committed) co_return std::unexpected(std::move(committed).error());
  }
  QEL_CO_TRY(auto root, co_await get_inode(std::string(kRootInodeId)));
  if (root.namespace_id.view() != namespace_id) {
    co_return std::unexpected(invalid("DFS root already belongs to another configured namespace"));
  }
  co_return root;
}

Task<InodeRecord> DfsService::directory_for_mutation(std::string namespace_id,
                                                     std::string parent_inode_id) {
  InodeRecord parent;
  if (parent_inode_id == kRootInodeId) {
    QEL_CO_TRY(parent, co_await ensure_namespace_root(namespace_id));
  } else {
    QEL_CO_TRY(parent, co_await get_inode(std::move(parent_inode_id)));
  }
  if (!parent.kind.is_directory() || parent.namespace_id.view() != namespace_id) {
    co_return std::unexpected(not_directory("DFS parent is not a directory in this namespace"));
  }
  if (parent.attributes.nlink == 0) {
    co_return std::unexpected(not_found("DFS namespace parent has been removed"));
  }
  co_return parent;
}

Task<InodeRecord> DfsService::commit_inode_metadata_mutation(InodeRecord expected, InodeRecord next,
                                                             std::string caller_id,
                                                             std::string operation_id,
                                                             StoreOperation operation) {
  auto t = begin_txn(caller_id, operation_id, operation);
  equals(t, MetaEntity(std::move(expected)));
  put(t, MetaEntity(next));
  record_outcome(t, inode_result(std::move(next)));
  auto outcome = co_await store_->compare_and_commit(std::move(t));
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  co_return replay::inode_outcome(*outcome, operation);
}

}  // namespace qel::meta::dfs
