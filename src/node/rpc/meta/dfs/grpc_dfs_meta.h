#pragma once
// The node's one client of the metadata server's DfsMeta service (and of
// Meta/LookupNode), shared by the DFS ports over one HTTP/2 channel. It
// implements the DFS backend's metadata port: each operation is one unary
// call whose reply is checked and converted into DFS records.
//
// Blocking operations may be called only from a thread that does not drive
// the node's runtime (a FUSE worker, a blocking-pool thread); they are
// bounded by the client's request timeout, shortened to the thread's call
// deadline. The `_async` operations run on the runtime and take their
// deadline from the thread that first resumes them.
//
// Calls carry no grpc-timeout header: the client's own timer bounds them and
// cancels the call when it fires; the outcome of a mutation cancelled that
// way is unknown to the node. Replies are decoded by the strict codec and
// may be of any size the server sends (file layouts grow with the file).

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "lib/protocol/meta/methods.h"
#include "lib/transport/tls_config.h"
#include "src/dfs/grant_records.h"
#include "src/node/rpc/meta/dfs_wire/dfs_wire.h"
#include "src/node/vfs/dfs/meta_port/meta_port.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace qel::node::rpc::meta::dfs {

namespace port = qel::node::vfs::dfs::meta_port;

struct Options {
  std::string endpoint;  // "https://host:port", "unix:/path", ...
  std::optional<qel_transport::grpc::security::TlsConfig> tls;
  std::chrono::nanoseconds request_timeout = std::chrono::milliseconds(5000);
  // This node's identity as the client sends it: `node_id` as caller id,
  // `session_id` as owner session, `namespace_id` where a request needs one.
  std::string node_id;
  std::string session_id;
  std::string namespace_id;
};

// What a call sends and waits for, and the text of its expiry.
struct CallOptions {
  // Bound by the request timeout alone, not the thread's call deadline.
  bool timeout_only = false;
  std::string_view timeout_message = "DFS Meta request timed out";
  // A caller's deadline that cuts the request timeout further.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// External-store reads the read engine asks the metadata server to allow.
struct MissingReadSource {
  qel::dfs::ChunkId chunk_id;
  std::uint64_t chunk_offset = 0;
  std::uint64_t length = 0;
};

struct AuthorizeCurrentExternalRead {
  std::string caller_id;
  qel::dfs::NamespaceId namespace_id;
  qel::dfs::InodeId inode_id;
  qel::dfs::LayoutRootId layout_root_id;
  std::string expected_head_version_id;
  std::vector<qel::dfs::DfsReadValidation> validations;
  std::vector<MissingReadSource> missing_sources;
};

// The answer for the head version: authorised (with the head inode and the
// reads), the head changed (inode only), or not offered by the server.
struct CurrentExternalRead {
  enum class Outcome : std::uint8_t { Authorized, HeadChanged, Unsupported };
  Outcome outcome = Outcome::Unsupported;
  std::optional<qel::dfs::InodeRecord> inode;
  std::vector<dfs_wire::ExternalAuthorizedRead> authorizations;
};

struct AuthorizeExternalVersionRead {
  std::string caller_id;
  qel::dfs::NamespaceId namespace_id;
  qel::dfs::InodeId inode_id;
  qel::dfs::FileVersionId file_version_id;
  qel::dfs::LayoutRootId layout_root_id;
  std::vector<MissingReadSource> requests;
};

struct ExternalVersionReadAuthorizations {
  std::vector<dfs_wire::ExternalAuthorizedRead> authorizations;
  std::uint64_t remaining_validity_ms = 0;  // at most 5000
};

// The chunks of one file version whose readable copies a read wants.
struct ChunkSourcesRequest {
  std::string caller_id;
  qel::dfs::NamespaceId namespace_id;
  qel::dfs::FileVersionId file_version_id;
  qel::dfs::LayoutRootId layout_root_id;
  std::vector<qel::dfs::ChunkId> chunk_ids;
};

struct ChunkSourcesReply {
  std::uint64_t revision = 0;
  std::vector<dfs_wire::ChunkSources> chunks;  // in reply order
};

// Publication of a verified read-cache copy on this node; `receipt`
// describes the copy (its operation id is the request's).
struct PublishReadCache {
  std::string caller_id;
  std::string caller_session_id;
  std::uint64_t caller_node_epoch = 0;
  std::string operation_id;
  qel::dfs::NamespaceId namespace_id;
  qel::dfs::FileVersionId file_version_id;
  qel::dfs::LayoutRootId layout_root_id;
  qel::dfs::ReplicaAck receipt;
};

// Retirement of a read-cache copy this node published.
struct RetireReadCache {
  std::string caller_id;
  std::string caller_session_id;
  std::uint64_t caller_node_epoch = 0;
  std::string operation_id;
  qel::dfs::CopyRecord copy;
};

// Read grants a peer presented to this node's data plane.
struct ReadGrantBatch {
  std::string receiver_node_id;
  std::uint64_t receiver_node_epoch = 0;
  std::string peer_node_id;
  std::vector<qel::dfs::DfsReadValidation> validations;
};

struct AuthorizedRead {
  qel::dfs::DfsReadValidation validation;
  std::vector<dfs_wire::ReadRange> allowed_ranges;
  std::uint64_t expires_at_unix_ms = 0;
};

// The groups a new chunk may be replicated along, as of `revision`.
struct PlacementSnapshot {
  std::uint64_t revision = 0;
  std::vector<qel::dfs::ReplicaGroup> replica_groups;
  // Absent when the server sent none.
  std::optional<qel::dfs::ReplicationConfig> replication;
};

class GrpcDfsMeta final : public port::DfsMeta {
 public:
  // Builds the security layer and the channel (connected lazily): bad TLS
  // settings or a malformed endpoint give CLIENT_ARGUMENT_INVALID.
  static qel_error::Result<std::shared_ptr<GrpcDfsMeta>> connect(
      const Options& options, const qel::clock::Clock& clock = *qel::clock::system_clock());
  ~GrpcDfsMeta() override;
  GrpcDfsMeta(const GrpcDfsMeta&) = delete;
  GrpcDfsMeta& operator=(const GrpcDfsMeta&) = delete;

  using Bytes = port::Bytes;
  using InodeId = port::InodeId;
  using OperationId = port::OperationId;
  template <class T>
  using Result = port::Result<T>;

  // The port's operations. lookup_node_location of an unknown node fails
  // with IO_NOT_FOUND "DFS node is not registered".
  QEL_DFS_META_PORT_OPS(QEL_DFS_META_PORT_OVERRIDE)

  // External reads. The two authorisations are bounded by the request
  // timeout alone (not the thread's call deadline); revalidation by both.
  Result<std::vector<dfs_wire::ExternalAuthorizedRead>> validate_external_read_grants(
      const std::string& caller_id, const std::vector<qel::dfs::DfsReadValidation>& validations);
  Result<CurrentExternalRead> authorize_current_external_read(
      const AuthorizeCurrentExternalRead& request);
  Result<ExternalVersionReadAuthorizations> authorize_external_version_read(
      const AuthorizeExternalVersionRead& request);

  // Readable copies of a version's chunks; every entry is checked.
  Result<ChunkSourcesReply> sources_for(const ChunkSourcesRequest& request);
  // The same call for asynchronous code, bounded by the request timeout
  // from its first resumption ("async source lookup deadline exceeded").
  asio::awaitable<Result<ChunkSourcesReply>> sources_for_async(ChunkSourcesRequest request);
  // Publishes a verified read-cache copy, bounded by `deadline` (and the
  // request timeout); returns the copy the receipt describes. An expired
  // deadline leaves the outcome in doubt: retry with the same operation id.
  asio::awaitable<Result<qel::dfs::CopyRecord>> publish_read_cache(
      PublishReadCache request, std::chrono::steady_clock::time_point deadline);
  // Retires a Ready verified-cache copy on a node; refused locally for any
  // other copy. Bounded like a publication.
  asio::awaitable<qel_error::Status> retire_read_cache(
      RetireReadCache request, std::chrono::steady_clock::time_point deadline);
  // The authorisations of the presented grants, in reply order.
  Result<std::vector<AuthorizedRead>> validate(const ReadGrantBatch& batch);
  // The current placement groups for a writer `caller_id`.
  Result<PlacementSnapshot> placement_snapshot(const std::string& caller_id);
  // Whether a peer's replica write is granted, with the grant's terms.
  Result<qel::dfs::ReplicaWriteGrant> validate_replica_write(
      const qel::dfs::ValidateReplicaWriteRequest& request);

  // The blocking call runner: sends `request` to `method` (a full path such
  // as "/qel.meta.v1.DfsMeta/Lookup") and decodes the reply into `reply`.
  // Refused with CLIENT_WORKER_FAILED on a thread that drives the runtime;
  // an expired limit gives CLIENT_DEADLINE_EXCEEDED with the call's text and
  // cancels the call (the server may or may not have run it).
  qel_error::Status run(std::string_view method, const google::protobuf::Message& request,
                        google::protobuf::Message* reply, CallOptions options = {},
                        std::source_location where = std::source_location::current());
  // The blocking call of the method whose request `request` is (from the
  // method tables), decoding into that method's reply.
  template <class Req>
  qel_error::Status call(const Req& request, qel_protocol::meta::ReplyOf<Req>* reply,
                         CallOptions options = {},
                         std::source_location where = std::source_location::current()) {
    return run(qel_protocol::meta::MethodOf<Req>::path, request, reply, options, where);
  }
  // The same call for asynchronous code: no thread check; the limit is taken
  // when the awaitable is first resumed. `request` and `reply` must outlive
  // the await.
  asio::awaitable<qel_error::Status> run_async(std::string_view method,
                                               const google::protobuf::Message& request,
                                               google::protobuf::Message* reply,
                                               CallOptions options = {});

  // The next request identity: "qel1-<unix ms>-<session>-dfs-<n>".
  std::string next_request_id();

 private:
  Result<port::InodeWithLease> resolve_write_authority_blocking(
      const InodeId& inode, std::uint64_t lease_seconds,
      std::source_location where = std::source_location::current());
  struct Impl;
  explicit GrpcDfsMeta(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::node::rpc::meta::dfs
