#pragma once
// The port through which the DFS backend reaches the metadata server. The
// node's metadata client implements it; tests use a small double. Nothing in
// the backend talks to the server any other way.
//
// What every implementation guarantees to the backend:
//  - a server-side failure arrives as the catalogue error the server sent
//    (code and message unchanged), e.g. META_DFS_CONFLICT;
//  - a call over its time limit fails with CLIENT_DEADLINE_EXCEEDED
//    "DFS Meta request timed out";
//  - a reply missing a required part fails with CLIENT_PROTOCOL_VIOLATION;
//    a returned InodeRecord has passed the client's reply converters.
// The client fills in itself: the namespace id where an operation passes
// none, this node's id as caller id, this node's session id, lease durations
// and the request identities of lease and authority requests. The backend
// passes the operation id of every namespace mutation and reuses it when it
// repeats a request.
//
// Blocking operations must not be called from a thread that drives the
// asynchronous runtime (refused with CLIENT_WORKER_FAILED); the three
// asynchronous ones return an awaitable to run on the runtime. Every
// operation may be called from any number of threads at once.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "src/dfs/lazy_source.h"
#include "src/dfs/namespace.h"
#include "src/dfs/policy.h"
#include "src/dfs/request.h"
#include "src/dfs/types.h"

namespace qel::node::vfs::dfs::meta_port {

using qel::dfs::Bytes;
using qel::dfs::CallerContext;
using qel::dfs::FileVersionId;
using qel::dfs::InodeAttributes;
using qel::dfs::InodeId;
using qel::dfs::InodeRecord;
using qel::dfs::NamespaceId;
using qel::dfs::OperationId;
using qel::dfs::WriteLease;

// An inode record together with a write lease (create, open_write and the
// authority lookups).
struct InodeWithLease {
  InodeRecord inode;
  WriteLease lease;
};

// A committed file version and its layout.
struct VersionWithLayout {
  qel::dfs::FileVersion version;
  qel::dfs::LayoutRoot layout;
};

// One page of a directory listing: entries in name order; `end` is set when
// no entry follows the last one. An empty page comes only with `end` set.
struct ReadDirPage {
  std::vector<qel::dfs::DirEntryRecord> entries;
  bool end = false;
};

// The metadata-only commit of a leased file.
struct SyncInodeMetadata {
  OperationId operation_id;
  InodeId inode_id;
  WriteLease write_lease;
  std::optional<FileVersionId> expected_head_version_id;
  std::uint64_t expected_inode_revision = 0;
  qel::dfs::CommitMetadataDelta metadata_delta;
};

struct ReadLinkRequest {
  InodeId inode_id;
  NamespaceId namespace_id;
};

// Fields left absent are not changed.
struct InodeAttributeUpdate {
  std::optional<std::uint64_t> atime_unix_ms;
  std::optional<std::uint64_t> mtime_unix_ms;
  std::optional<std::uint64_t> ctime_unix_ms;
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  bool timestamps_now = false;
};

struct SetInodeAttributesRequest {
  CallerContext caller;
  std::uint64_t expected_inode_revision = 0;
  InodeId inode_id;
  OperationId operation_id;
  InodeAttributeUpdate update;
};

struct GetXattrRequest {
  CallerContext caller;
  InodeId inode_id;
  Bytes name;
};

struct ListXattrRequest {
  CallerContext caller;
  InodeId inode_id;
};

// setxattr flags: plain set, XATTR_CREATE, XATTR_REPLACE.
enum class SetXattrMode : std::uint8_t { Set = 1, CreateOnly = 2, ReplaceOnly = 3 };

struct SetXattrRequest {
  CallerContext caller;
  std::uint64_t expected_inode_revision = 0;
  InodeId inode_id;
  SetXattrMode mode = SetXattrMode::Set;
  Bytes name;
  OperationId operation_id;
  Bytes value;
};

struct RemoveXattrRequest {
  CallerContext caller;
  std::uint64_t expected_inode_revision = 0;
  InodeId inode_id;
  Bytes name;
  OperationId operation_id;
};

// Where another node can be reached, as the node lookup returned it.
struct DfsNodeLocation {
  std::string node_id;
  std::string endpoint;  // gRPC endpoint
  std::uint64_t epoch = 0;
  friend bool operator==(const DfsNodeLocation&, const DfsNodeLocation&) = default;
};

template <class T>
using Result = qel_error::Result<T>;
using Status = qel_error::Status;

// The operations, in the order of the dispatch table.
class DfsMeta {
 public:
  virtual ~DfsMeta() = default;

  // Absent when the name does not exist.
  [[nodiscard]] virtual Result<std::optional<InodeRecord>> lookup(const InodeId& parent,
                                                                  const Bytes& name) = 0;
  [[nodiscard]] virtual Result<InodeWithLease> create(const OperationId& op, const InodeId& parent,
                                                      const Bytes& name,
                                                      const InodeAttributes& attributes) = 0;
  [[nodiscard]] virtual Result<InodeRecord> get_inode(const InodeId& inode) = 0;
  [[nodiscard]] virtual Result<VersionWithLayout> get_file_version(
      const FileVersionId& version) = 0;
  [[nodiscard]] virtual asio::awaitable<Result<VersionWithLayout>> get_file_version_async(
      FileVersionId version) = 0;
  // The lease granted to this node.
  [[nodiscard]] virtual Result<InodeWithLease> open_write(const InodeId& inode) = 0;
  // The lease of the node holding lock authority.
  [[nodiscard]] virtual Result<InodeWithLease> resolve_lock_authority(const InodeId& inode) = 0;
  // The lease of the node holding write authority.
  [[nodiscard]] virtual Result<InodeWithLease> resolve_write_authority(const InodeId& inode) = 0;
  // As resolve_write_authority, but asks for no lease: only observes.
  [[nodiscard]] virtual Result<InodeWithLease> observe_write_authority(const InodeId& inode) = 0;
  [[nodiscard]] virtual asio::awaitable<Result<InodeWithLease>> resolve_write_authority_async(
      InodeId inode) = 0;
  [[nodiscard]] virtual Result<WriteLease> renew_write_lease(const WriteLease& current) = 0;
  [[nodiscard]] virtual Result<InodeRecord> sync_inode_metadata(
      const SyncInodeMetadata& request) = 0;
  [[nodiscard]] virtual Result<InodeRecord> commit_file_version(
      const qel::dfs::CommitFileVersion& request) = 0;
  [[nodiscard]] virtual Result<DfsNodeLocation> lookup_node_location(
      const std::string& node_id) = 0;
  // That node's current session id.
  [[nodiscard]] virtual Result<std::string> current_node_session(const std::string& node_id) = 0;
  [[nodiscard]] virtual asio::awaitable<Result<std::string>> current_node_session_async(
      std::string node_id) = 0;
  [[nodiscard]] virtual Result<InodeRecord> mkdir(const OperationId& op, const InodeId& parent,
                                                  const Bytes& name,
                                                  const InodeAttributes& attributes,
                                                  const CallerContext& caller) = 0;
  // `after` is empty for the first page.
  [[nodiscard]] virtual Result<ReadDirPage> read_dir_page(const InodeId& directory,
                                                          const Bytes& after,
                                                          std::uint32_t limit) = 0;
  [[nodiscard]] virtual Result<InodeRecord> link(const OperationId& op, const InodeId& existing,
                                                 std::uint64_t expected_revision,
                                                 const InodeId& new_parent, const Bytes& name,
                                                 const CallerContext& caller) = 0;
  [[nodiscard]] virtual Result<InodeRecord> symlink(const qel::dfs::SymlinkRequest& request) = 0;
  [[nodiscard]] virtual Result<InodeRecord> mknod(const qel::dfs::MknodRequest& request) = 0;
  [[nodiscard]] virtual Result<Bytes> read_link(const ReadLinkRequest& request) = 0;
  // The record of the inode the name referred to, after the removal.
  [[nodiscard]] virtual Result<InodeRecord> unlink(const OperationId& op, const InodeId& parent,
                                                   const Bytes& name,
                                                   const CallerContext& caller) = 0;
  [[nodiscard]] virtual Result<InodeRecord> rmdir(const OperationId& op, const InodeId& parent,
                                                  const Bytes& name,
                                                  const CallerContext& caller) = 0;
  // replace: true replaces an existing target, false refuses it.
  [[nodiscard]] virtual Result<qel::dfs::RenameOutcome> rename(const OperationId& op,
                                                               const InodeId& old_parent,
                                                               const Bytes& old_name,
                                                               const InodeId& new_parent,
                                                               const Bytes& new_name, bool replace,
                                                               const CallerContext& caller) = 0;
  [[nodiscard]] virtual Result<InodeRecord> set_inode_attributes(
      const SetInodeAttributesRequest& request) = 0;
  [[nodiscard]] virtual Result<Bytes> get_xattr(const GetXattrRequest& request) = 0;
  [[nodiscard]] virtual Result<std::vector<Bytes>> list_xattr(const ListXattrRequest& request) = 0;
  // Runs under a deadline of now plus time_limit.
  [[nodiscard]] virtual Status restore_file_chunk(const qel::dfs::RestoreFileChunk& request,
                                                  std::chrono::nanoseconds time_limit) = 0;
  [[nodiscard]] virtual Result<InodeRecord> bind_lazy_source(
      const qel::dfs::lazy_source::BindLazySourceRequest& request) = 0;
  [[nodiscard]] virtual Result<InodeRecord> set_xattr(const SetXattrRequest& request) = 0;
  [[nodiscard]] virtual Result<InodeRecord> remove_xattr(const RemoveXattrRequest& request) = 0;
};

// A connection to another node's owner services.
class RemoteDfsOwner;

// Connects to the owner services of another node (after lookup_node_location).
class DfsRemoteOwnerFactory {
 public:
  virtual ~DfsRemoteOwnerFactory() = default;
  [[nodiscard]] virtual Result<std::shared_ptr<RemoteDfsOwner>> connect(
      const DfsNodeLocation& location) = 0;
};

}  // namespace qel::node::vfs::dfs::meta_port
