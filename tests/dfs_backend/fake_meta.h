#pragma once
// An in-process DfsMeta: a small namespace in memory (inodes, entries,
// xattrs) with knobs to inject conflicts, foreign records and scripted
// directory pages, and a log of the calls and operation ids it received.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/node/vfs/dfs/meta_port.h"

namespace qel::node::vfs::dfs::testing {

namespace mp = meta_port;
using qel::dfs::Bytes;
using qel::dfs::InodeId;
using qel::dfs::InodeRecord;
using qel_error::Error;

template <class T>
using Result = qel_error::Result<T>;

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

class FakeMeta final : public mp::DfsMeta {
 public:
  FakeMeta();

  // Knobs.
  std::string record_namespace = "default";    // the namespace of every record returned
  int rename_conflicts = 0;                    // renames refused with META_DFS_CONFLICT first
  std::deque<mp::ReadDirPage> scripted_pages;  // served before the real listing
  std::string lease_node = "node-a";
  std::string lease_session = "s1";

  // Observations.
  std::vector<std::string> calls;
  std::vector<std::string> operation_ids;
  std::vector<std::uint32_t> page_limits;
  std::optional<qel::dfs::InodeAttributes> last_attributes;
  std::optional<mp::SetInodeAttributesRequest> last_setattr;
  std::optional<mp::SetXattrRequest> last_setxattr;
  int count(std::string_view op) const;

  // Direct edits of the namespace (no call recorded).
  InodeId add(const InodeId& parent, std::string_view name, qel::dfs::InodeKind kind);
  InodeRecord inode(const InodeId& id) const;

  Result<std::optional<InodeRecord>> lookup(const InodeId& parent, const Bytes& name) override;
  Result<mp::InodeWithLease> create(const qel::dfs::OperationId& op, const InodeId& parent,
                                    const Bytes& name,
                                    const qel::dfs::InodeAttributes& attributes) override;
  Result<InodeRecord> get_inode(const InodeId& inode) override;
  Result<mp::VersionWithLayout> get_file_version(const qel::dfs::FileVersionId& v) override;
  asio::awaitable<Result<mp::VersionWithLayout>> get_file_version_async(
      qel::dfs::FileVersionId v) override;
  Result<mp::InodeWithLease> open_write(const InodeId& inode) override;
  Result<mp::InodeWithLease> resolve_lock_authority(const InodeId& inode) override;
  Result<mp::InodeWithLease> resolve_write_authority(const InodeId& inode) override;
  Result<mp::InodeWithLease> observe_write_authority(const InodeId& inode) override;
  asio::awaitable<Result<mp::InodeWithLease>> resolve_write_authority_async(InodeId inode) override;
  Result<qel::dfs::WriteLease> renew_write_lease(const qel::dfs::WriteLease& current) override;
  Result<InodeRecord> sync_inode_metadata(const mp::SyncInodeMetadata& request) override;
  Result<InodeRecord> commit_file_version(const qel::dfs::CommitFileVersion& request) override;
  Result<mp::DfsNodeLocation> lookup_node_location(const std::string& node_id) override;
  Result<std::string> current_node_session(const std::string& node_id) override;
  asio::awaitable<Result<std::string>> current_node_session_async(std::string node_id) override;
  Result<InodeRecord> mkdir(const qel::dfs::OperationId& op, const InodeId& parent,
                            const Bytes& name, const qel::dfs::InodeAttributes& attributes,
                            const qel::dfs::CallerContext& caller) override;
  Result<mp::ReadDirPage> read_dir_page(const InodeId& directory, const Bytes& after,
                                        std::uint32_t limit) override;
  Result<InodeRecord> link(const qel::dfs::OperationId& op, const InodeId& existing,
                           std::uint64_t expected_revision, const InodeId& new_parent,
                           const Bytes& name, const qel::dfs::CallerContext& caller) override;
  Result<InodeRecord> symlink(const qel::dfs::SymlinkRequest& request) override;
  Result<InodeRecord> mknod(const qel::dfs::MknodRequest& request) override;
  Result<Bytes> read_link(const mp::ReadLinkRequest& request) override;
  Result<InodeRecord> unlink(const qel::dfs::OperationId& op, const InodeId& parent,
                             const Bytes& name, const qel::dfs::CallerContext& caller) override;
  Result<InodeRecord> rmdir(const qel::dfs::OperationId& op, const InodeId& parent,
                            const Bytes& name, const qel::dfs::CallerContext& caller) override;
  Result<qel::dfs::RenameOutcome> rename(const qel::dfs::OperationId& op, const InodeId& old_parent,
                                         const Bytes& old_name, const InodeId& new_parent,
                                         const Bytes& new_name, bool replace,
                                         const qel::dfs::CallerContext& caller) override;
  Result<InodeRecord> set_inode_attributes(const mp::SetInodeAttributesRequest& request) override;
  Result<Bytes> get_xattr(const mp::GetXattrRequest& request) override;
  Result<std::vector<Bytes>> list_xattr(const mp::ListXattrRequest& request) override;
  mp::Status restore_file_chunk(const qel::dfs::RestoreFileChunk& request,
                                std::chrono::nanoseconds time_limit) override;
  Result<InodeRecord> bind_lazy_source(
      const qel::dfs::lazy_source::BindLazySourceRequest& request) override;
  Result<InodeRecord> set_xattr(const mp::SetXattrRequest& request) override;
  Result<InodeRecord> remove_xattr(const mp::RemoveXattrRequest& request) override;

 private:
  void note(std::string op, const qel::dfs::OperationId* id = nullptr);
  InodeRecord out(InodeRecord r) const;
  InodeId add_locked(const InodeId& parent, const Bytes& name, qel::dfs::InodeKind kind,
                     const qel::dfs::InodeAttributes& attrs);
  Result<InodeRecord> find(const InodeId& id) const;

  mutable std::mutex mu_;
  std::map<std::string, InodeRecord> inodes_;
  std::map<std::pair<std::string, Bytes>, std::string> dentries_;
  std::uint64_t next_id_ = 2;
};

}  // namespace qel::node::vfs::dfs::testing
