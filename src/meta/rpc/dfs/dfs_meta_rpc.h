#pragma once
// The DfsMeta service of the metadata server: each method authenticates the
// calling node, checks the caller id, the required fields and parts of its
// request, converts it to DFS records and runs the DFS service operation on
// the runtime, answering the reply or the error's status. Methods served by
// other parts of the server answer UNIMPLEMENTED here.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "src/dfs/gc_fence.h"
#include "src/meta/dfs/service.h"
#include "src/meta/rpc/dfs/dfs_meta_service.h"
#include "src/meta/rpc/dfs_meta_server.h"
#include "src/runtime/executor/executor.h"

namespace qel::meta::dfs::gc {
class GcService;
}
namespace qel::meta::dfs::repair {
class RepairService;
}

namespace qel::meta::rpc {

// The node id of the calling peer under mutual TLS, none without it.
[[nodiscard]] qel_error::Result<std::optional<std::string>> authenticated_node(
    const NodeIdentityPolicy& policy, const qel_protocol::meta::Extensions* extensions);
// The request's caller id must be set and, when a node was authenticated,
// name that node.
[[nodiscard]] qel_error::Status validate_caller(const std::optional<std::string>& node,
                                                std::string_view caller_id);
// Both: the authenticated node (none without mutual TLS) must be named by
// `caller_id`.
[[nodiscard]] qel_error::Status checked_caller(const NodeIdentityPolicy& policy,
                                               const qel_protocol::meta::Extensions* extensions,
                                               std::string_view caller_id);
[[nodiscard]] qel_error::Status require_text(std::string_view value, std::string_view field);

// The write-generation fence of a commit: the only kind, with its flag set;
// anything else is "invalid GC fence" (CLIENT_ARGUMENT_INVALID).
[[nodiscard]] qel_error::Result<qel::dfs::gc::GcFence> gc_fence_from_wire(
    const qel::meta::v1::DfsGcFence& fence);

// Answers every method with UNIMPLEMENTED; the DfsMeta implementation
// overrides the methods it serves.
class UnservedDfsMeta : public qel_protocol::meta::dfs_meta_server::DfsMeta {
 public:
#define QEL_DECLARE_UNSERVED(Method, op, Req, Rep)                 \
  void op(qel_protocol::meta::Request<qel::meta::v1::Req> request, \
          qel_protocol::meta::Done<qel::meta::v1::Rep> done) override;
  QEL_DFS_META_METHODS(QEL_DECLARE_UNSERVED)
#undef QEL_DECLARE_UNSERVED
};

// The GC service of `service`, none without one.
std::shared_ptr<dfs::gc::GcService> make_gc_service(
    const std::shared_ptr<dfs::DfsService>& service);
// The repair service of `service` over the write authority's placement
// builder, counting its patrol in `gc`'s metrics; none without a service.
std::shared_ptr<dfs::repair::RepairService> make_repair_service(
    const std::shared_ptr<dfs::DfsService>& service, const std::shared_ptr<dfs::gc::GcService>& gc);

class DfsMetaRpc final : public UnservedDfsMeta {
 public:
  // `service` is null when the server runs without a metadata store.
  // Operations run on `executor`; `done` is completed from there.
  DfsMetaRpc(std::shared_ptr<dfs::DfsService> service, NodeIdentityPolicy identity,
             qel::runtime::Executor executor);

  // Called once for every committed file version (the server counts it in
  // its foundation request counter). Set before serving.
  void set_commit_observer(std::function<void()> observer) {
    commit_observer_ = std::move(observer);
  }

#define QEL_DFS_SERVED(X)                                                                    \
  X(lookup, DfsLookupRequest, DfsLookupReply)                                                \
  X(create, DfsCreateRequest, DfsCreateReply)                                                \
  X(mkdir, DfsMkdirRequest, DfsMkdirReply)                                                   \
  X(read_dir, DfsReadDirRequest, DfsReadDirReply)                                            \
  X(unlink, DfsUnlinkRequest, DfsUnlinkReply)                                                \
  X(rmdir, DfsRmdirRequest, DfsRmdirReply)                                                   \
  X(rename, DfsRenameRequest, DfsRenameReply)                                                \
  X(link, DfsLinkRequest, DfsLinkReply)                                                      \
  X(symlink, DfsSymlinkRequest, DfsSymlinkReply)                                             \
  X(mknod, DfsMknodRequest, DfsMknodReply)                                                   \
  X(read_link, DfsReadLinkRequest, DfsReadLinkReply)                                         \
  X(set_inode_attributes, DfsSetInodeAttributesRequest, DfsSetInodeAttributesReply)          \
  X(get_xattr, DfsGetXattrRequest, DfsGetXattrReply)                                         \
  X(list_xattr, DfsListXattrRequest, DfsListXattrReply)                                      \
  X(bind_lazy_source, DfsBindLazySourceRequest, DfsSetXattrReply)                            \
  X(set_xattr, DfsSetXattrRequest, DfsSetXattrReply)                                         \
  X(remove_xattr, DfsRemoveXattrRequest, DfsRemoveXattrReply)                                \
  X(get_inode, GetDfsInodeRequest, GetDfsInodeReply)                                         \
  X(get_file_version, GetFileVersionRequest, GetFileVersionReply)                            \
  X(open_write, OpenDfsWriteRequest, OpenDfsWriteReply)                                      \
  X(renew_write_lease, RenewDfsWriteLeaseRequest, DfsWriteLeaseReply)                        \
  X(resolve_lock_authority, ResolveDfsLockAuthorityRequest, ResolveDfsLockAuthorityReply)    \
  X(resolve_write_authority, ResolveDfsWriteAuthorityRequest, ResolveDfsWriteAuthorityReply) \
  X(get_placement_snapshot, GetDfsPlacementSnapshotRequest, GetDfsPlacementSnapshotReply)    \
  X(validate_replica_write, ValidateDfsReplicaWriteRequest, ValidateDfsReplicaWriteReply)    \
  X(commit_file_version, CommitFileVersionRequest, CommitFileVersionReply)                   \
  X(sync_inode_metadata, SyncDfsInodeMetadataRequest, SyncDfsInodeMetadataReply)             \
  X(get_chunk_sources, GetDfsChunkSourcesRequest, GetDfsChunkSourcesReply)                   \
  X(validate_read_grants, ValidateDfsReadGrantsRequest, ValidateDfsReadGrantsReply)          \
  X(restore_file_chunk, RestoreDfsFileChunkRequest, RestoreDfsFileChunkReply)                \
  X(publish_read_cache, PublishDfsReadCacheRequest, PublishDfsReadCacheReply)                \
  X(retire_read_cache, RetireDfsReadCacheRequest, RetireDfsReadCacheReply)                   \
  X(validate_external_read_grants, ValidateExternalReadGrantsRequest,                        \
    ValidateExternalReadGrantsReply)                                                         \
  X(authorize_current_external_read, AuthorizeCurrentExternalReadRequest,                    \
    AuthorizeCurrentExternalReadReply)                                                       \
  X(authorize_external_version_read, AuthorizeExternalVersionReadRequest,                    \
    AuthorizeExternalVersionReadReply)

#define QEL_DECLARE_SERVED(op, Req, Rep)                                     \
  void op(qel_protocol::meta::Request<qel::meta::v1::Req> request,           \
          qel_protocol::meta::Done<qel::meta::v1::Rep> done) override;       \
  asio::awaitable<qel_protocol::meta::Outcome<qel::meta::v1::Rep>> run_##op( \
      qel_protocol::meta::Request<qel::meta::v1::Req> request);
  QEL_DFS_SERVED(QEL_DECLARE_SERVED)

  // Garbage collection and repair (dfs_meta_rpc_gc.cpp).
#define QEL_DFS_GC_SERVED(X)                                                                 \
  X(update_gc_reference, UpdateDfsGcReferenceRequest, UpdateDfsGcReferenceReply)             \
  X(release_gc_references, ReleaseDfsGcReferencesRequest, ReleaseDfsGcReferencesReply)       \
  X(collect_garbage, CollectDfsGarbageRequest, CollectDfsGarbageReply)                       \
  X(report_chunk_corruption, ReportDfsChunkCorruptionRequest, ReportDfsChunkCorruptionReply) \
  X(claim_replication_task, ClaimDfsReplicationTaskRequest, ClaimDfsReplicationTaskReply)    \
  X(report_replication_task, ReportDfsReplicationTaskRequest, ReportDfsReplicationTaskReply)
  QEL_DFS_GC_SERVED(QEL_DECLARE_SERVED)
#undef QEL_DECLARE_SERVED

  // The GC service over the DFS service (null without a store); the server
  // start-up registers its metrics.
  const std::shared_ptr<dfs::gc::GcService>& gc() const { return gc_; }

 private:
  std::shared_ptr<dfs::DfsService> service_;
  std::shared_ptr<dfs::gc::GcService> gc_ = make_gc_service(service_);
  std::shared_ptr<dfs::repair::RepairService> repair_ = make_repair_service(service_, gc_);
  NodeIdentityPolicy identity_;
  qel::runtime::Executor executor_;
  std::function<void()> commit_observer_;
};

}  // namespace qel::meta::rpc
