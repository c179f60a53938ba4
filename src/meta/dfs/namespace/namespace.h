/*
 * Declares the class through which namespace requests reach the store; the calls are coroutines
 * that reach store and clock through a shared context. The attribute and extended-attribute
 * changes follow one path: look for a saved result of the operation id, read the inode, compare
 * its revision, build the next record and hand both to commit_inode_metadata_mutation.
 * bind_lazy_source builds its own transaction because it also depends on a lease and a session.
 * Arguments are taken by value, so a suspended task owns them.
 */
#pragma once
// The namespace operations of the DFS service: creation of files (with
// their write lease), directories, special nodes and links; lookup and
// directory pages; rename, unlink and rmdir; attributes, links and extended
// attributes; the binding of a lazy file's source. Each call is one or a few
// conditioned store transactions and keeps nothing after it ends.

#include <cstdint>
#include <optional>
#include <string>

#include "src/dfs/lazy_source.h"
#include "src/dfs/namespace.h"
#include "src/meta/dfs/api/types.h"
#include "src/meta/dfs/context/context.h"

namespace qel::meta::dfs::namespace_ops {

class NamespaceOps {
 public:
  // `ctx` outlives this object.
  explicit NamespaceOps(context::DfsContext& ctx) : ctx_(ctx) {}

  // Const on this object does not extend to the context, which stays changeable through the
  // returned reference.
  context::DfsContext& ctx() const { return ctx_; }

  // Mutation primitives.
  Task<InodeRecord> directory_for_mutation(std::string namespace_id, std::string parent_inode_id);
  Task<InodeRecord> ensure_namespace_root(std::string namespace_id);
  // `expected` is the record as it was read and becomes the commit condition; passing an edited
  // copy would make the commit fail.
  Task<InodeRecord> commit_inode_metadata_mutation(InodeRecord expected, InodeRecord next,
                                                   std::string caller_id, std::string operation_id,
                                                   StoreOperation operation);

  Task<CreateResult> create(CreateFileRequest request);
  Task<InodeRecord> mkdir(qel::dfs::MkdirRequest request);
  Task<InodeRecord> mknod(qel::dfs::MknodRequest request);
  Task<InodeRecord> symlink(qel::dfs::SymlinkRequest request);
  Task<RenameOutcome> rename(qel::dfs::RenameRequest request);
  // An empty optional means that the name does not exist; other failures are errors.
  Task<std::optional<InodeRecord>> lookup(std::string namespace_id, std::string parent_inode_id,
                                          Bytes name);
  // `after_name` is exclusive and a `limit` of 0 means the largest page.
  Task<DirPage> read_dir_page(std::string namespace_id, std::string parent_inode_id,
                              Bytes after_name, std::uint32_t limit);
  Task<InodeRecord> unlink(qel::dfs::UnlinkRequest request);
  Task<InodeRecord> rmdir(qel::dfs::UnlinkRequest request);
  Task<InodeRecord> link(qel::dfs::LinkRequest request);
  Task<InodeRecord> set_inode_attributes(std::string caller_id, std::string operation_id,
                                         CallerContext caller, std::string inode_id,
                                         std::uint64_t expected_inode_revision,
                                         InodeAttributeUpdate update);
  // Takes no caller, so no permission bits are checked here.
  Task<Bytes> read_link(std::string namespace_id, std::string inode_id);
  Task<Bytes> get_xattr(CallerContext caller, std::string inode_id, Bytes name);
  Task<std::vector<Bytes>> list_xattr(CallerContext caller, std::string inode_id);
  Task<InodeRecord> set_xattr(std::string caller_id, std::string operation_id, CallerContext caller,
                              std::string inode_id, std::uint64_t expected_inode_revision,
                              Bytes name, Bytes value, SetXattrMode mode);
  Task<InodeRecord> remove_xattr(std::string caller_id, std::string operation_id,
                                 CallerContext caller, std::string inode_id,
                                 std::uint64_t expected_inode_revision, Bytes name);
  Task<InodeRecord> bind_lazy_source(qel::dfs::lazy_source::BindLazySourceRequest request);

 private:
  Task<InodeRecord> remove_namespace_entry(qel::dfs::UnlinkRequest request, bool directory);
  Task<RenameOutcome> record_rename_noop(qel::dfs::Dentry source, InodeRecord inode,
                                         store::model::RequestKey key, Digest digest);
  Task<RenameOutcome> commit_rename(store::txn::MetaTxn txn, Digest digest);

  // A reference and not owned, so tasks still running also need the context to stay alive.
  context::DfsContext& ctx_;
};

}  // namespace qel::meta::dfs::namespace_ops
