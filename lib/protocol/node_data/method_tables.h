#pragma once
// The method tables of the node's peer services in service order, as
// X-macro lists: X(Method, operation, RequestMessage, ReplyMessage, Kind),
// Kind one of Unary, ServerStreaming, ClientStreaming (for a streaming
// method the message named is that of one stream item). The lists drive the
// routers, handler interfaces and typed client calls (methods.h).

// qel.node.data.v1.DfsChunks
#define QEL_DFS_CHUNKS_METHODS(X)                                                                  \
  X(PutReplicaStream, put_replica_stream, DfsPutReplicaFrame, DfsPutReplicaReply, ClientStreaming) \
  X(PutReplicaRdma, put_replica_rdma, DfsPutReplicaRdmaRequest, DfsPutReplicaReply, Unary)         \
  X(ConfirmReplica, confirm_replica, DfsConfirmReplicaRequest, DfsReplicaAck, Unary)               \
  X(ReadRanges, read_ranges, DfsReadRangesRequest, DfsReadRangesFrame, ServerStreaming)            \
  X(NegotiateRdma, negotiate_rdma, DfsNegotiateRdmaRequest, DfsNegotiateRdmaReply, Unary)          \
  X(CloseRdma, close_rdma, DfsCloseRdmaRequest, DfsCloseRdmaReply, Unary)                          \
  X(ReadRangesRdma, read_ranges_rdma, DfsReadRangesRdmaRequest, DfsReadRangesRdmaReply, Unary)     \
  X(ReviewSuspectChunk, review_suspect_chunk, DfsReviewSuspectChunkRequest,                        \
    DfsReviewSuspectChunkReply, Unary)

// qel.node.data.v1.NodeData
#define QEL_NODE_DATA_METHODS(X)                       \
  X(Read, read, DataReadRequest, DataReadReply, Unary) \
  X(Write, write, DataWriteRequest, DataWriteReply, Unary)

// qel.node.data.v1.DfsOwnerFiles
#define QEL_DFS_OWNER_FILES_METHODS(X)                                 \
  X(Read, read, DfsOwnerReadRequest, DfsOwnerReadReply, Unary)         \
  X(Write, write, DfsOwnerWriteRequest, DfsOwnerWriteReply, Unary)     \
  X(Resize, resize, DfsOwnerResizeRequest, DfsOwnerResizeReply, Unary) \
  X(Sync, sync, DfsOwnerSyncRequest, DfsOwnerSyncReply, Unary)

// qel.node.data.v1.OwnerFiles (FsyncDir answers with the Fsync reply).
#define QEL_OWNER_FILES_METHODS(X)                                                    \
  X(Lookup, lookup, OwnerLookupRequest, OwnerLookupReply, Unary)                      \
  X(GetAttr, get_attr, OwnerGetAttrRequest, OwnerGetAttrReply, Unary)                 \
  X(StatFs, stat_fs, OwnerStatFsRequest, OwnerStatFsReply, Unary)                     \
  X(SetAttr, set_attr, OwnerSetAttrRequest, OwnerSetAttrReply, Unary)                 \
  X(GetXattr, get_xattr, OwnerGetXattrRequest, OwnerGetXattrReply, Unary)             \
  X(ListXattr, list_xattr, OwnerListXattrRequest, OwnerListXattrReply, Unary)         \
  X(SetXattr, set_xattr, OwnerSetXattrRequest, OwnerSetXattrReply, Unary)             \
  X(RemoveXattr, remove_xattr, OwnerRemoveXattrRequest, OwnerRemoveXattrReply, Unary) \
  X(Create, create, OwnerCreateRequest, OwnerCreateReply, Unary)                      \
  X(Mkdir, mkdir, OwnerMkdirRequest, OwnerMkdirReply, Unary)                          \
  X(Mknod, mknod, OwnerMknodRequest, OwnerMknodReply, Unary)                          \
  X(Unlink, unlink, OwnerUnlinkRequest, OwnerUnlinkReply, Unary)                      \
  X(Rmdir, rmdir, OwnerRmdirRequest, OwnerRmdirReply, Unary)                          \
  X(RmdirRoot, rmdir_root, OwnerRmdirRootRequest, OwnerRmdirRootReply, Unary)         \
  X(Rename, rename, OwnerRenameRequest, OwnerRenameReply, Unary)                      \
  X(Open, open, OwnerOpenRequest, OwnerOpenReply, Unary)                              \
  X(Readlink, readlink, OwnerReadlinkRequest, OwnerReadlinkReply, Unary)              \
  X(Read, read, OwnerReadRequest, OwnerReadReply, Unary)                              \
  X(Write, write, OwnerWriteRequest, OwnerWriteReply, Unary)                          \
  X(Flush, flush, OwnerFlushRequest, OwnerFlushReply, Unary)                          \
  X(Fsync, fsync, OwnerFsyncRequest, OwnerFsyncReply, Unary)                          \
  X(Release, release, OwnerReleaseRequest, OwnerReleaseReply, Unary)                  \
  X(Opendir, opendir, OwnerOpendirRequest, OwnerOpendirReply, Unary)                  \
  X(Readdir, readdir, OwnerReaddirRequest, OwnerReaddirReply, Unary)                  \
  X(FsyncDir, fsync_dir, OwnerFsyncDirRequest, OwnerFsyncReply, Unary)                \
  X(ReleaseDir, release_dir, OwnerReleaseDirRequest, OwnerReleaseDirReply, Unary)     \
  X(Symlink, symlink, OwnerSymlinkRequest, OwnerSymlinkReply, Unary)                  \
  X(Link, link, OwnerLinkRequest, OwnerLinkReply, Unary)

// qel.node.control.v1.NodeControl
#define QEL_NODE_CONTROL_METHODS(X)                                                 \
  X(NegotiateData, negotiate_data, NegotiateDataRequest, NegotiateDataReply, Unary) \
  X(CloseData, close_data, CloseDataRequest, CloseDataReply, Unary)                 \
  X(Ping, ping, PingRequest, PingReply, Unary)
