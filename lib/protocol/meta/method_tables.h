/*
 * Holds the rows from which other headers generate code, and declares nothing until a list is
 * expanded with a four-argument macro. Rows are joined by no separator, so the macro passed in
 * must yield text that can stand side by side, such as a class declaration, a specialization or
 * `+1`. methods.h expands the lists several times: to forward-declare the messages, to tie each
 * request type to its path and reply, and to count methods. The first column is stringized into
 * the path, so renaming Ping there would change "/qel.meta.v1.Meta/Ping" on the wire. Row order
 * matters only to expansions that depend on it.
 */
#pragma once
// The method tables of the qel.meta.v1 services in service order, as X-macro
// lists: X(Method, operation, RequestMessage, ReplyMessage). Each list drives
// both programs: the server's handler interfaces, adapters, routers and
// request counter labels, and the clients' typed calls (methods.h). A new
// method is its row here, its request checks and its domain call.

#define QEL_META_METHODS(X)                                              \
  X(Ping, ping, PingRequest, PingReply)                                  \
  X(RegisterNode, register_node, RegisterNodeRequest, RegisterNodeReply) \
  X(LookupNode, lookup_node, LookupNodeRequest, LookupNodeReply)

// OwnerRoots: the unary methods before and after WatchRootCommands, the
// tenth in service order, which streams RootCommand items and is declared on
// its own.
#define QEL_OWNER_ROOTS_METHODS_BEFORE_WATCH(X)                                    \
  X(ReserveRoot, reserve_root, ReserveRootRequest, ReserveRootReply)               \
  X(ActivateRoot, activate_root, ActivateRootRequest, ActivateRootReply)           \
  X(AbortRoot, abort_root, AbortRootRequest, AbortRootReply)                       \
  X(DeactivateRoot, deactivate_root, DeactivateRootRequest, DeactivateRootReply)   \
  X(LookupRoot, lookup_root, LookupRootRequest, LookupRootReply)                   \
  X(ListOwnerRoots, list_owner_roots, ListOwnerRootsRequest, ListOwnerRootsReply)  \
  X(ListActiveOutletRoots, list_active_outlet_roots, ListActiveOutletRootsRequest, \
    ListActiveOutletRootsReply)                                                    \
  X(AcquireRoot, acquire_root, AcquireRootRequest, AcquireRootReply)               \
  X(ValidateRootAccess, validate_root_access, ValidateRootAccessRequest, ValidateRootAccessReply)

// Continues the service order after the streamed watch: nine rows come before it and it is the
// tenth, so PollRootCommandBatch is the eleventh method and RecoverRoot the thirteenth. A new
// unary method belongs in this half or the other according to its place in that order. The reply
// column must be spelled out, since it can't be derived from the method name: PollRootCommandBatch
// answers with RootCommandBatchReply. An expansion that needs the watch in its right place uses
// the two halves and puts its own text between them.
#define QEL_OWNER_ROOTS_METHODS_AFTER_WATCH(X)                                  \
  X(PollRootCommandBatch, poll_root_command_batch, PollRootCommandBatchRequest, \
    RootCommandBatchReply)                                                      \
  X(AckRevocation, ack_revocation, AckRevocationRequest, AckRevocationReply)    \
  X(RecoverRoot, recover_root, RecoverRootRequest, RecoverRootReply)

// Joins both halves for expansions that treat unary calls alike, giving 9 + 3 = 12 rows.
// WatchRootCommands is not among them, so methods.h creates no MethodOf for it from this list, and
// kMethodCount adds a separate 1. With the present tables that sum is 3 + 12 + 1 + 41 = 57. A
// second streamed method kept out of the lists would need its own 1 there, or the count would fall
// short.
#define QEL_OWNER_ROOTS_UNARY_METHODS(X) \
  QEL_OWNER_ROOTS_METHODS_BEFORE_WATCH(X) QEL_OWNER_ROOTS_METHODS_AFTER_WATCH(X)

// A request message may appear in just one row across the lists that methods.h expands, because
// each row specializes MethodOf on it and a second one would be a redefinition. Replies may
// repeat: BindLazySource and SetXattr both answer with DfsSetXattrReply, which is harmless because
// a class may be forward-declared twice. Every row but the last needs its trailing backslash,
// since a row without one ends the list and leaves the rest as stray text. A `//` comment between
// rows would swallow the rows below it, as lines are spliced before comments are removed.
#define QEL_DFS_META_METHODS(X)                                                                   \
  X(UpdateGcReference, update_gc_reference, UpdateDfsGcReferenceRequest,                          \
    UpdateDfsGcReferenceReply)                                                                    \
  X(ReleaseGcReferences, release_gc_references, ReleaseDfsGcReferencesRequest,                    \
    ReleaseDfsGcReferencesReply)                                                                  \
  X(CollectGarbage, collect_garbage, CollectDfsGarbageRequest, CollectDfsGarbageReply)            \
  X(Lookup, lookup, DfsLookupRequest, DfsLookupReply)                                             \
  X(Create, create, DfsCreateRequest, DfsCreateReply)                                             \
  X(Mkdir, mkdir, DfsMkdirRequest, DfsMkdirReply)                                                 \
  X(ReadDir, read_dir, DfsReadDirRequest, DfsReadDirReply)                                        \
  X(Unlink, unlink, DfsUnlinkRequest, DfsUnlinkReply)                                             \
  X(Rmdir, rmdir, DfsRmdirRequest, DfsRmdirReply)                                                 \
  X(Rename, rename, DfsRenameRequest, DfsRenameReply)                                             \
  X(Link, link, DfsLinkRequest, DfsLinkReply)                                                     \
  X(Symlink, symlink, DfsSymlinkRequest, DfsSymlinkReply)                                         \
  X(Mknod, mknod, DfsMknodRequest, DfsMknodReply)                                                 \
  X(ReadLink, read_link, DfsReadLinkRequest, DfsReadLinkReply)                                    \
  X(SetInodeAttributes, set_inode_attributes, DfsSetInodeAttributesRequest,                       \
    DfsSetInodeAttributesReply)                                                                   \
  X(GetXattr, get_xattr, DfsGetXattrRequest, DfsGetXattrReply)                                    \
  X(ListXattr, list_xattr, DfsListXattrRequest, DfsListXattrReply)                                \
  X(PublishReadCache, publish_read_cache, PublishDfsReadCacheRequest, PublishDfsReadCacheReply)   \
  X(RetireReadCache, retire_read_cache, RetireDfsReadCacheRequest, RetireDfsReadCacheReply)       \
  X(RestoreFileChunk, restore_file_chunk, RestoreDfsFileChunkRequest, RestoreDfsFileChunkReply)   \
  X(BindLazySource, bind_lazy_source, DfsBindLazySourceRequest, DfsSetXattrReply)                 \
  X(SetXattr, set_xattr, DfsSetXattrRequest, DfsSetXattrReply)                                    \
  X(RemoveXattr, remove_xattr, DfsRemoveXattrRequest, DfsRemoveXattrReply)                        \
  X(OpenWrite, open_write, OpenDfsWriteRequest, OpenDfsWriteReply)                                \
  X(ResolveLockAuthority, resolve_lock_authority, ResolveDfsLockAuthorityRequest,                 \
    ResolveDfsLockAuthorityReply)                                                                 \
  X(ResolveWriteAuthority, resolve_write_authority, ResolveDfsWriteAuthorityRequest,              \
    ResolveDfsWriteAuthorityReply)                                                                \
  X(RenewWriteLease, renew_write_lease, RenewDfsWriteLeaseRequest, DfsWriteLeaseReply)            \
  X(GetInode, get_inode, GetDfsInodeRequest, GetDfsInodeReply)                                    \
  X(GetFileVersion, get_file_version, GetFileVersionRequest, GetFileVersionReply)                 \
  X(GetPlacementSnapshot, get_placement_snapshot, GetDfsPlacementSnapshotRequest,                 \
    GetDfsPlacementSnapshotReply)                                                                 \
  X(ValidateReplicaWrite, validate_replica_write, ValidateDfsReplicaWriteRequest,                 \
    ValidateDfsReplicaWriteReply)                                                                 \
  X(ClaimReplicationTask, claim_replication_task, ClaimDfsReplicationTaskRequest,                 \
    ClaimDfsReplicationTaskReply)                                                                 \
  X(ReportReplicationTask, report_replication_task, ReportDfsReplicationTaskRequest,              \
    ReportDfsReplicationTaskReply)                                                                \
  X(ReportChunkCorruption, report_chunk_corruption, ReportDfsChunkCorruptionRequest,              \
    ReportDfsChunkCorruptionReply)                                                                \
  X(GetChunkSources, get_chunk_sources, GetDfsChunkSourcesRequest, GetDfsChunkSourcesReply)       \
  X(ValidateReadGrants, validate_read_grants, ValidateDfsReadGrantsRequest,                       \
    ValidateDfsReadGrantsReply)                                                                   \
  X(ValidateExternalReadGrants, validate_external_read_grants, ValidateExternalReadGrantsRequest, \
    ValidateExternalReadGrantsReply)                                                              \
  X(AuthorizeCurrentExternalRead, authorize_current_external_read,                                \
    AuthorizeCurrentExternalReadRequest, AuthorizeCurrentExternalReadReply)                       \
  X(AuthorizeExternalVersionRead, authorize_external_version_read,                                \
    AuthorizeExternalVersionReadRequest, AuthorizeExternalVersionReadReply)                       \
  X(SyncInodeMetadata, sync_inode_metadata, SyncDfsInodeMetadataRequest,                          \
    SyncDfsInodeMetadataReply)                                                                    \
  X(CommitFileVersion, commit_file_version, CommitFileVersionRequest, CommitFileVersionReply)
