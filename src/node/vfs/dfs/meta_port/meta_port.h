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

// The operations, in the order of the dispatch table, as an X-macro list:
// X(result, operation, (parameters), (the parameters as passed on)). The
// interface below, the decorator (meta_port_decorator.h), the metadata
// client and the test doubles are declared from it; a new operation is its
// row here and its body in each implementation. Rows name the types through
// the interface's own aliases, so that they read the same in any namespace.
#define QEL_DFS_META_PORT_OPS(X)                                                                   \
  /* Absent when the name does not exist. */                                                       \
  X(Result<std::optional<InodeRecord>>, lookup, (const InodeId& parent, const Bytes& name),        \
    (parent, name))                                                                                \
  X(Result<InodeWithLease>, create,                                                                \
    (const OperationId& op, const InodeId& parent, const Bytes& name,                              \
     const InodeAttributes& attributes),                                                           \
    (op, parent, name, attributes))                                                                \
  X(Result<InodeRecord>, get_inode, (const InodeId& inode), (inode))                               \
  X(Result<VersionWithLayout>, get_file_version, (const FileVersionId& version), (version))        \
  X(asio::awaitable<Result<VersionWithLayout>>, get_file_version_async, (FileVersionId version),   \
    (std::move(version)))                                                                          \
  /* The lease granted to this node. */                                                            \
  X(Result<InodeWithLease>, open_write, (const InodeId& inode), (inode))                           \
  /* The lease of the node holding lock authority. */                                              \
  X(Result<InodeWithLease>, resolve_lock_authority, (const InodeId& inode), (inode))               \
  /* The lease of the node holding write authority. */                                             \
  X(Result<InodeWithLease>, resolve_write_authority, (const InodeId& inode), (inode))              \
  /* As resolve_write_authority, but asks for no lease: only observes. */                          \
  X(Result<InodeWithLease>, observe_write_authority, (const InodeId& inode), (inode))              \
  X(asio::awaitable<Result<InodeWithLease>>, resolve_write_authority_async, (InodeId inode),       \
    (std::move(inode)))                                                                            \
  X(Result<WriteLease>, renew_write_lease, (const WriteLease& current), (current))                 \
  X(Result<InodeRecord>, sync_inode_metadata, (const SyncInodeMetadata& request), (request))       \
  X(Result<InodeRecord>, commit_file_version, (const ::qel::dfs::CommitFileVersion& request),      \
    (request))                                                                                     \
  X(Result<DfsNodeLocation>, lookup_node_location, (const std::string& node_id), (node_id))        \
  /* That node's current session id. */                                                            \
  X(Result<std::string>, current_node_session, (const std::string& node_id), (node_id))            \
  X(asio::awaitable<Result<std::string>>, current_node_session_async, (std::string node_id),       \
    (std::move(node_id)))                                                                          \
  X(Result<InodeRecord>, mkdir,                                                                    \
    (const OperationId& op, const InodeId& parent, const Bytes& name,                              \
     const InodeAttributes& attributes, const CallerContext& caller),                              \
    (op, parent, name, attributes, caller))                                                        \
  /* `after` is empty for the first page. */                                                       \
  X(Result<ReadDirPage>, read_dir_page,                                                            \
    (const InodeId& directory, const Bytes& after, std::uint32_t limit),                           \
    (directory, after, limit))                                                                     \
  X(Result<InodeRecord>, link,                                                                     \
    (const OperationId& op, const InodeId& existing, std::uint64_t expected_revision,              \
     const InodeId& new_parent, const Bytes& name, const CallerContext& caller),                   \
    (op, existing, expected_revision, new_parent, name, caller))                                   \
  X(Result<InodeRecord>, symlink, (const ::qel::dfs::SymlinkRequest& request), (request))          \
  X(Result<InodeRecord>, mknod, (const ::qel::dfs::MknodRequest& request), (request))              \
  X(Result<Bytes>, read_link, (const ReadLinkRequest& request), (request))                         \
  /* The record of the inode the name referred to, after the removal. */                           \
  X(Result<InodeRecord>, unlink,                                                                   \
    (const OperationId& op, const InodeId& parent, const Bytes& name,                              \
     const CallerContext& caller),                                                                 \
    (op, parent, name, caller))                                                                    \
  X(Result<InodeRecord>, rmdir,                                                                    \
    (const OperationId& op, const InodeId& parent, const Bytes& name,                              \
     const CallerContext& caller),                                                                 \
    (op, parent, name, caller))                                                                    \
  /* replace: true replaces an existing target, false refuses it. */                               \
  X(Result<::qel::dfs::RenameOutcome>, rename,                                                     \
    (const OperationId& op, const InodeId& old_parent, const Bytes& old_name,                      \
     const InodeId& new_parent, const Bytes& new_name, bool replace, const CallerContext& caller), \
    (op, old_parent, old_name, new_parent, new_name, replace, caller))                             \
  X(Result<InodeRecord>, set_inode_attributes, (const SetInodeAttributesRequest& request),         \
    (request))                                                                                     \
  X(Result<Bytes>, get_xattr, (const GetXattrRequest& request), (request))                         \
  X(Result<std::vector<Bytes>>, list_xattr, (const ListXattrRequest& request), (request))          \
  /* Runs under a deadline of now plus time_limit. */                                              \
  X(Status, restore_file_chunk,                                                                    \
    (const ::qel::dfs::RestoreFileChunk& request, std::chrono::nanoseconds time_limit),            \
    (request, time_limit))                                                                         \
  X(Result<InodeRecord>, bind_lazy_source,                                                         \
    (const ::qel::dfs::lazy_source::BindLazySourceRequest& request), (request))                    \
  X(Result<InodeRecord>, set_xattr, (const SetXattrRequest& request), (request))                   \
  X(Result<InodeRecord>, remove_xattr, (const RemoveXattrRequest& request), (request))

class DfsMeta {
 public:
  // The names the rows of the operation table use.
  template <class T>
  using Result = meta_port::Result<T>;
  using Status = meta_port::Status;
  using Bytes = meta_port::Bytes;
  using CallerContext = meta_port::CallerContext;
  using FileVersionId = meta_port::FileVersionId;
  using InodeAttributes = meta_port::InodeAttributes;
  using InodeId = meta_port::InodeId;
  using InodeRecord = meta_port::InodeRecord;
  using OperationId = meta_port::OperationId;
  using WriteLease = meta_port::WriteLease;
  using InodeWithLease = meta_port::InodeWithLease;
  using VersionWithLayout = meta_port::VersionWithLayout;
  using ReadDirPage = meta_port::ReadDirPage;
  using SyncInodeMetadata = meta_port::SyncInodeMetadata;
  using ReadLinkRequest = meta_port::ReadLinkRequest;
  using SetInodeAttributesRequest = meta_port::SetInodeAttributesRequest;
  using GetXattrRequest = meta_port::GetXattrRequest;
  using ListXattrRequest = meta_port::ListXattrRequest;
  using SetXattrRequest = meta_port::SetXattrRequest;
  using RemoveXattrRequest = meta_port::RemoveXattrRequest;
  using DfsNodeLocation = meta_port::DfsNodeLocation;

  virtual ~DfsMeta() = default;

#define QEL_DFS_META_PORT_DECLARE(Ret, Name, Params, Args) \
  [[nodiscard]] virtual Ret Name Params = 0;
  QEL_DFS_META_PORT_OPS(QEL_DFS_META_PORT_DECLARE)
#undef QEL_DFS_META_PORT_DECLARE
};

// Declares every operation of the table as an override, inside the class
// of an implementation.
#define QEL_DFS_META_PORT_OVERRIDE(Ret, Name, Params, Args) Ret Name Params override;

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
