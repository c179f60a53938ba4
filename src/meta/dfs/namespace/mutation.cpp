// The mutation primitives of the namespace operations: the parent directory
// of a change (claiming the namespace root on first use) and the conditioned
// commit of one inode's new metadata.

#include "src/meta/dfs/api/errors.h"
#include "src/meta/dfs/context/txn_build.h"
#include "src/meta/dfs/namespace/namespace.h"
#include "src/meta/dfs/replay/replay.h"

namespace qel::meta::dfs::namespace_ops {

namespace kind = store::state::read::kind;
using namespace context;

// Returns the stored root inode and creates it when it is missing. Both paths end in the same read
// and the same ownership check.
Task<InodeRecord> NamespaceOps::ensure_namespace_root(std::string namespace_id) {
  store::MetaRead query = kind::DfsInode{std::string(kRootInodeId)};
  auto snap = co_await ctx_.store().read(std::move(query));
  if (!snap) co_return std::unexpected(std::move(snap).error());
  if (!snap->entity) {
    // Claimed by its own transaction, which stays even when the operation
    // that needed the root fails later.
    InodeRecord root = implicit_root(namespace_id);
    // The operation id depends on the namespace alone, so repeated claims for "ns" share the id
    // "dfs-namespace-root:ns".
    auto t = begin_txn(store::model::kMetaCaller, "dfs-namespace-root:" + namespace_id,
                       StoreOperation::DfsInitializeNamespace);
    // Keeps a root that was stored after the read above from being overwritten.
    absent(t, MetaKey::inode(root.inode_id));
    put(t, MetaEntity(root));
    record_outcome(t, inode_result(root));
    auto committed = co_await ctx_.store().compare_and_commit(std::move(t));
    if (!committed) co_return std::unexpected(std::move(committed).error());
  }
  QEL_CO_TRY(auto root, co_await ctx_.get_inode(std::string(kRootInodeId)));
  // A store holds one root under a fixed id, so a root claimed for another namespace is refused
  // here.
  if (root.namespace_id.view() != namespace_id) {
    co_return std::unexpected(invalid("DFS root already belongs to another configured namespace"));
  }
  co_return root;
}

// Loads the parent for a change. Just the root is created on demand; another id has to exist
// already.
Task<InodeRecord> NamespaceOps::directory_for_mutation(std::string namespace_id,
                                                       std::string parent_inode_id) {
  InodeRecord parent;
  if (parent_inode_id == kRootInodeId) {
    QEL_CO_TRY(parent, co_await ensure_namespace_root(namespace_id));
  } else {
    QEL_CO_TRY(parent, co_await ctx_.get_inode(std::move(parent_inode_id)));
  }
  if (!parent.kind.is_directory() || parent.namespace_id.view() != namespace_id) {
    co_return std::unexpected(not_directory("DFS parent is not a directory in this namespace"));
  }
  // A removed directory stays stored with a link count of 0, so finding its record does not prove
  // that it can still take entries.
  if (parent.attributes.nlink == 0) {
    co_return std::unexpected(not_found("DFS namespace parent has been removed"));
  }
  co_return parent;
}

// Replaces one inode if the stored record still equals `expected` in full. The caller prepares
// `next`, including its raised revision.
Task<InodeRecord> NamespaceOps::commit_inode_metadata_mutation(InodeRecord expected,
                                                               InodeRecord next,
                                                               std::string caller_id,
                                                               std::string operation_id,
                                                               StoreOperation operation) {
  auto t = begin_txn(caller_id, operation_id, operation);
  equals(t, MetaEntity(std::move(expected)));
  put(t, MetaEntity(next));
  record_outcome(t, inode_result(std::move(next)));
  auto outcome = co_await ctx_.store().compare_and_commit(std::move(t));
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  // The answer is taken from the committed outcome and not from `next`.
  co_return replay::inode_outcome(*outcome, operation);
}

}  // namespace qel::meta::dfs::namespace_ops
