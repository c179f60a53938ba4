#include "src/node/assembly/read_counting_meta.h"

#include <asio/awaitable.hpp>

namespace qel::node::assembly {

namespace {

using namespace qel::node::vfs::dfs::meta_port;

class ReadCountingMeta final : public DfsMeta {
 public:
  ReadCountingMeta(std::shared_ptr<DfsMeta> inner, qel::node::metrics::ReadWorkMetrics metrics)
      : inner_(std::move(inner)), metrics_(std::move(metrics)) {}

  Result<std::optional<InodeRecord>> lookup(const InodeId& parent, const Bytes& name) override {
    return inner_->lookup(parent, name);
  }
  Result<InodeWithLease> create(const OperationId& op, const InodeId& parent, const Bytes& name,
                                const InodeAttributes& attributes) override {
    return inner_->create(op, parent, name, attributes);
  }
  Result<InodeRecord> get_inode(const InodeId& inode) override {
    metrics_.read_rpc_call("get_inode");
    return inner_->get_inode(inode);
  }
  Result<VersionWithLayout> get_file_version(const FileVersionId& version) override {
    metrics_.read_rpc_call("get_file_version");
    return inner_->get_file_version(version);
  }
  asio::awaitable<Result<VersionWithLayout>> get_file_version_async(
      FileVersionId version) override {
    metrics_.read_rpc_call("get_file_version");
    return inner_->get_file_version_async(std::move(version));
  }
  Result<InodeWithLease> open_write(const InodeId& inode) override {
    return inner_->open_write(inode);
  }
  Result<InodeWithLease> resolve_lock_authority(const InodeId& inode) override {
    return inner_->resolve_lock_authority(inode);
  }
  Result<InodeWithLease> resolve_write_authority(const InodeId& inode) override {
    return inner_->resolve_write_authority(inode);
  }
  Result<InodeWithLease> observe_write_authority(const InodeId& inode) override {
    return inner_->observe_write_authority(inode);
  }
  asio::awaitable<Result<InodeWithLease>> resolve_write_authority_async(InodeId inode) override {
    return inner_->resolve_write_authority_async(std::move(inode));
  }
  Result<WriteLease> renew_write_lease(const WriteLease& current) override {
    return inner_->renew_write_lease(current);
  }
  Result<InodeRecord> sync_inode_metadata(const SyncInodeMetadata& request) override {
    return inner_->sync_inode_metadata(request);
  }
  Result<InodeRecord> commit_file_version(const qel::dfs::CommitFileVersion& request) override {
    return inner_->commit_file_version(request);
  }
  Result<DfsNodeLocation> lookup_node_location(const std::string& node_id) override {
    return inner_->lookup_node_location(node_id);
  }
  Result<std::string> current_node_session(const std::string& node_id) override {
    return inner_->current_node_session(node_id);
  }
  asio::awaitable<Result<std::string>> current_node_session_async(std::string node_id) override {
    return inner_->current_node_session_async(std::move(node_id));
  }
  Result<InodeRecord> mkdir(const OperationId& op, const InodeId& parent, const Bytes& name,
                            const InodeAttributes& attributes,
                            const CallerContext& caller) override {
    return inner_->mkdir(op, parent, name, attributes, caller);
  }
  Result<ReadDirPage> read_dir_page(const InodeId& directory, const Bytes& after,
                                    std::uint32_t limit) override {
    return inner_->read_dir_page(directory, after, limit);
  }
  Result<InodeRecord> link(const OperationId& op, const InodeId& existing,
                           std::uint64_t expected_revision, const InodeId& new_parent,
                           const Bytes& name, const CallerContext& caller) override {
    return inner_->link(op, existing, std::move(expected_revision), new_parent, name, caller);
  }
  Result<InodeRecord> symlink(const qel::dfs::SymlinkRequest& request) override {
    return inner_->symlink(request);
  }
  Result<InodeRecord> mknod(const qel::dfs::MknodRequest& request) override {
    return inner_->mknod(request);
  }
  Result<Bytes> read_link(const ReadLinkRequest& request) override {
    return inner_->read_link(request);
  }
  Result<InodeRecord> unlink(const OperationId& op, const InodeId& parent, const Bytes& name,
                             const CallerContext& caller) override {
    return inner_->unlink(op, parent, name, caller);
  }
  Result<InodeRecord> rmdir(const OperationId& op, const InodeId& parent, const Bytes& name,
                            const CallerContext& caller) override {
    return inner_->rmdir(op, parent, name, caller);
  }
  Result<qel::dfs::RenameOutcome> rename(const OperationId& op, const InodeId& old_parent,
                                         const Bytes& old_name, const InodeId& new_parent,
                                         const Bytes& new_name, bool replace,
                                         const CallerContext& caller) override {
    return inner_->rename(op, old_parent, old_name, new_parent, new_name, replace, caller);
  }
  Result<InodeRecord> set_inode_attributes(const SetInodeAttributesRequest& request) override {
    return inner_->set_inode_attributes(request);
  }
  Result<Bytes> get_xattr(const GetXattrRequest& request) override {
    return inner_->get_xattr(request);
  }
  Result<std::vector<Bytes>> list_xattr(const ListXattrRequest& request) override {
    return inner_->list_xattr(request);
  }
  Status restore_file_chunk(const qel::dfs::RestoreFileChunk& request,
                            std::chrono::nanoseconds time_limit) override {
    return inner_->restore_file_chunk(request, std::move(time_limit));
  }
  Result<InodeRecord> bind_lazy_source(
      const qel::dfs::lazy_source::BindLazySourceRequest& request) override {
    return inner_->bind_lazy_source(request);
  }
  Result<InodeRecord> set_xattr(const SetXattrRequest& request) override {
    return inner_->set_xattr(request);
  }
  Result<InodeRecord> remove_xattr(const RemoveXattrRequest& request) override {
    return inner_->remove_xattr(request);
  }

 private:
  std::shared_ptr<DfsMeta> inner_;
  qel::node::metrics::ReadWorkMetrics metrics_;
};

}  // namespace

std::shared_ptr<DfsMeta> count_read_rpcs(std::shared_ptr<DfsMeta> inner,
                                         qel::node::metrics::ReadWorkMetrics metrics) {
  return std::make_shared<ReadCountingMeta>(std::move(inner), std::move(metrics));
}

}  // namespace qel::node::assembly
