// The read engine's ports: the peer transport, the chunk-source provider
// (the metadata server) and the node's local copies. The assembly creates
// the implementations and hands them in as shared handles; every port is
// used by many threads at once and must be safe for that.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "src/config/read_pipeline.h"
#include "src/config/types.h"
#include "src/dfs/chunk.h"
#include "src/dfs/copy.h"
#include "src/dfs/grant_records.h"
#include "src/dfs/namespace.h"
#include "src/node/read/activity.h"
#include "src/node/read/engine/records.h"
#include "src/node/read/engine/suspect.h"

namespace qel::node::read::engine {

using Instant = std::chrono::steady_clock::time_point;

// Holds the transport's admission of one native read until dropped; may be
// empty (nothing held).
using NativeReadAdmission = std::shared_ptr<void>;

// What a copy's node answered to a review of a suspect copy: whether it
// re-verified the copy, and whether the copy turned out invalid.
struct SuspectReview {
  bool reviewed = false;
  bool copy_invalid = false;
};

// The proof a verified whole-object read ends with (the object's outboard
// encoding, kept beside the bytes by the peer cache; may be empty when the
// object is small enough to be checked whole).
struct VerifiedObjectProof {
  std::vector<std::uint8_t> outboard;
};

// Where a transport streams the verified bytes of one whole object, in
// order. Owned by the caller; written by one thread at a time.
class ObjectStreamSink {
 public:
  virtual ~ObjectStreamSink() = default;
  [[nodiscard]] virtual Status write(std::span<const std::uint8_t> bytes) = 0;
};

// Tells a transport streaming a whole object whether it must stop. The
// transport only calls check and cancelled.
class ObjectFetchControl {
 public:
  virtual ~ObjectFetchControl() = default;
  // The owner of the fetch has stopped (no further checks needed).
  virtual bool stopped() const = 0;
  // Success while the stream may go on; why it must stop otherwise.
  [[nodiscard]] virtual Status check() const = 0;
  // Completes once the stream must stop; the transport then asks check.
  virtual asio::awaitable<void> cancelled() const = 0;
};

// A streamed whole object: completed with its proof, or declined (nothing
// usable was written to the sink).
struct ObjectStreamOutcome {
  std::optional<VerifiedObjectProof> proof;
  bool completed() const { return proof.has_value(); }
};

// The peer transport. A target is a writable range owned by the caller: for
// every op of a request the transport writes the op's verified bytes at
// target[output offset, + length) and nothing else. Requests are checked
// with PeerReadBatch::validate (or validate_verified_peer_object_request)
// before anything is sent. The synchronous operations block the calling
// thread and honour its call deadline (src/node/call_deadline); they must
// not be called from a thread that drives the asynchronous runtime.
class ChunkTransfer {
 public:
  virtual ~ChunkTransfer() = default;

  // Reads every op of `request` into `target`; on failure nothing about the
  // target is promised.
  [[nodiscard]] virtual Status read_ranges(const PeerReadBatch& request,
                                           std::span<std::uint8_t> target) = 0;
  // One range of a CRC32C object, checked against the object's segment table.
  [[nodiscard]] virtual Status read_crc32c_range(const PeerReadBatch& request,
                                                 const qel::dfs::ChunkObject& object,
                                                 std::span<std::uint8_t> target) = 0;
  // Whether native asynchronous reads (and striping) can be served.
  virtual bool supports_async_native_read() const = 0;
  // Whether verified whole-object streams can complete.
  virtual bool supports_verified_object_sink() const { return false; }
  // Installs the read pipeline limits; the default accepts and ignores them.
  [[nodiscard]] virtual Status configure_read_pipeline(const qel::config::ReadPipelineLimits&) {
    return {};
  }
  // One whole object proven against its identity; the default checks the
  // request and refuses with NODE_TRANSFER_UNSUPPORTED.
  [[nodiscard]] virtual Status read_verified_object(const PeerReadBatch& request,
                                                    const qel::dfs::ChunkObject& object,
                                                    std::span<std::uint8_t> target,
                                                    const qel::clock::Clock& clock);

  // Asynchronous halves. Each is bounded by `deadline` (or, without one, by
  // the transport's own timeout); the arguments must outlive the awaitable.
  // The defaults run the synchronous operation as a blocking step (in place
  // on a worker marked as blocking, or on the blocking pool) under the
  // deadline, so no runtime thread ever blocks.

  // Runs `read` to completion for a synchronous caller on the transport's
  // runtime and returns its result. Refuses (CLIENT_WORKER_FAILED) when the
  // calling thread drives a runtime. The default runs it on a runtime of
  // the call's own, driven by the calling thread.
  [[nodiscard]] virtual Status block_on_read(asio::awaitable<Status> read);
  [[nodiscard]] virtual asio::awaitable<Status> read_ranges_async(const PeerReadBatch& request,
                                                                  std::span<std::uint8_t> target,
                                                                  std::optional<Instant> deadline);
  [[nodiscard]] virtual asio::awaitable<Status> read_crc32c_range_async(
      const PeerReadBatch& request, const qel::dfs::ChunkObject& object,
      std::span<std::uint8_t> target, std::optional<Instant> deadline);
  // The transport's read-pipeline admission of one native read, waited for
  // until the deadline; the default holds nothing and completes at once.
  [[nodiscard]] virtual asio::awaitable<Result<NativeReadAdmission>> admit_native_read_async(
      std::optional<Instant> deadline);
  [[nodiscard]] virtual asio::awaitable<Status> read_verified_object_async(
      const PeerReadBatch& request, const qel::dfs::ChunkObject& object,
      std::span<std::uint8_t> target, std::optional<Instant> deadline,
      const qel::clock::Clock& clock);

  // Streams one verified whole object into `sink`, stopping when `control`
  // says so. The defaults decline: the peer cache then neither fills nor
  // fans out through this transport.
  [[nodiscard]] virtual Result<ObjectStreamOutcome> read_verified_object_to_sink(
      const PeerReadBatch& request, const qel::dfs::ChunkObject& object, ObjectStreamSink& sink,
      const ObjectFetchControl& control);
  // The same with a value handed on to the transport's stream read
  // (read_verified_object_to_sink passes 0).
  [[nodiscard]] virtual Result<ObjectStreamOutcome> try_read_verified_object_to_sink(
      const PeerReadBatch& request, const qel::dfs::ChunkObject& object, ObjectStreamSink& sink,
      const ObjectFetchControl& control, std::uint64_t stream_hint);
  // The default runs read_verified_object_to_sink as a blocking step.
  [[nodiscard]] virtual asio::awaitable<Result<ObjectStreamOutcome>>
  read_verified_object_to_sink_async(const PeerReadBatch& request,
                                     const qel::dfs::ChunkObject& object, ObjectStreamSink& sink,
                                     const ObjectFetchControl& control,
                                     std::optional<Instant> deadline);
  // Asks the copy's node to re-verify a copy that failed verification. The
  // default refuses (NODE_TRANSFER_UNSUPPORTED): a transport without a peer
  // data plane cannot reach the node.
  [[nodiscard]] virtual asio::awaitable<Result<SuspectReview>> review_suspect_chunk_async(
      const SuspectCopy& copy);
  // The transport's data-path counters, if it has any.
  virtual std::shared_ptr<activity::ReadWorkSink> verification_metrics() const { return nullptr; }
};

// Publication of a verified local read-cache copy.
struct PublishReadCacheRequest {
  std::string caller_id;
  std::string caller_session_id;
  std::uint64_t caller_node_epoch = 0;
  std::string operation_id;
  std::string namespace_id;
  std::string file_version_id;
  std::string layout_root_id;
  qel::dfs::CopyRecord receipt;
};

struct RetireReadCacheRequest {
  std::string caller_id;
  std::string caller_session_id;
  std::uint64_t caller_node_epoch = 0;
  std::string operation_id;
  qel::dfs::CopyRecord copy;
};

// The metadata server as the read engine sees it. Blocking calls; each is
// bounded by its deadline (or the client's own request deadline).
class ReadSourceProvider {
 public:
  virtual ~ReadSourceProvider() = default;
  // One ChunkSources per requested chunk the server knows.
  [[nodiscard]] virtual Result<std::vector<ChunkSources>> sources_for(
      const DfsChunkSourcesRequest& request) = 0;
  // IO_NOT_FOUND when the server no longer knows the chunk or version.
  [[nodiscard]] virtual Status publish_read_cache(
      const PublishReadCacheRequest& request, std::chrono::steady_clock::time_point deadline) = 0;
  [[nodiscard]] virtual Status retire_read_cache(
      const RetireReadCacheRequest& request, std::chrono::steady_clock::time_point deadline) = 0;
  // The asynchronous form of sources_for under `deadline`; `request` must
  // outlive the awaitable. The default runs sources_for as a blocking step
  // under the deadline.
  [[nodiscard]] virtual asio::awaitable<Result<std::vector<ChunkSources>>> sources_for_async(
      const DfsChunkSourcesRequest& request, Instant deadline);
};

// A read of an external copy as the metadata server authorised it.
struct ExternalAuthorizedRead {
  qel::dfs::ChunkObject chunk;
  qel::dfs::CopyLocation::External location;
  qel::dfs::DfsReadValidation validation;
  std::vector<AllowedRange> allowed_ranges;
  std::uint64_t expires_at_unix_ms = 0;
};

// A range of a chunk the caller holds no grant for.
struct MissingReadSource {
  std::string chunk_id;
  std::uint64_t chunk_offset = 0;
  std::uint64_t length = 0;
};

// A read of the inode's head as this node sees it: the grants it holds and
// the ranges it has none for.
struct AuthorizeCurrentExternalRead {
  std::string caller_id;
  std::string namespace_id;
  std::string inode_id;
  std::string layout_root_id;
  std::string expected_head_version_id;
  std::vector<qel::dfs::DfsReadValidation> validations;
  std::vector<MissingReadSource> missing_sources;
};

// Authorised (the head inode and the reads), or the head moved on (the
// current inode, no read).
struct CurrentExternalRead {
  enum class Outcome : std::uint8_t { Authorized, HeadChanged };
  Outcome outcome = Outcome::HeadChanged;
  std::optional<qel::dfs::InodeRecord> inode;
  std::vector<ExternalAuthorizedRead> authorizations;
};

// A read of one given version (not necessarily the head): every range gets
// a newly issued grant.
struct AuthorizeExternalVersionRead {
  std::string caller_id;
  std::string namespace_id;
  std::string inode_id;
  std::string file_version_id;
  std::string layout_root_id;
  std::vector<MissingReadSource> requests;
};

struct ExternalVersionReadAuthorizations {
  std::vector<ExternalAuthorizedRead> authorizations;
  // How long the whole batch stays valid.
  std::uint64_t remaining_validity_ms = 0;
};

// The metadata server's check of read grants on external copies. Blocking,
// bounded by the client's request deadline.
class ExternalReadAuthorizer {
 public:
  virtual ~ExternalReadAuthorizer() = default;
  // Authorises reads of the current head of an inode from the external store.
  [[nodiscard]] virtual Result<CurrentExternalRead> authorize_current_external_read(
      const AuthorizeCurrentExternalRead& request) = 0;
  // Authorises reads of one version of an inode from the external store.
  [[nodiscard]] virtual Result<ExternalVersionReadAuthorizations> authorize_external_version_read(
      const AuthorizeExternalVersionRead& request) = 0;
  // One authorised read per accepted validation.
  [[nodiscard]] virtual Result<std::vector<ExternalAuthorizedRead>> validate_external_read_grants(
      const std::string& caller_node_id,
      const std::vector<qel::dfs::DfsReadValidation>& validations) = 0;
};

// The external object store. Blocking; safe for concurrent calls.
class ExternalChunkReader {
 public:
  virtual ~ExternalChunkReader() = default;
  // The whole immutable chunk stored at `location`, verified against
  // `object` by the store.
  [[nodiscard]] virtual Result<std::vector<std::uint8_t>> read_chunk(
      const qel::dfs::CopyLocation::External& location, const qel::dfs::ChunkObject& object) = 0;
};

// One range of a local group read.
struct LocalRange {
  std::uint64_t chunk_offset = 0;
  std::uint64_t length = 0;
  std::uint64_t output_offset = 0;
};

// An open, pinned local copy. Each read returns, per range, the bytes it
// wrote into `out`, or an error of kind DataLoss when bytes do not verify.
// Safe for concurrent reads.
class LocalChunkReader {
 public:
  virtual ~LocalChunkReader() = default;
  // The catalog identity of the copy.
  virtual const qel::dfs::ChunkObject& object() const = 0;
  virtual bool has_crc_table() const = 0;
  // Through the copy's outboard, or a full scan against the identity.
  [[nodiscard]] virtual Result<std::vector<std::uint64_t>> read_or_full_scan(
      std::span<const LocalRange> ranges, std::span<std::uint8_t> out) = 0;
  // Segment by segment against the CRC32C table.
  [[nodiscard]] virtual Result<std::vector<std::uint64_t>> crc_ranges(
      std::span<const LocalRange> ranges, std::span<std::uint8_t> out) = 0;
  // One sequential pass that checks the digest and copies the ranges.
  [[nodiscard]] virtual Result<std::vector<std::uint64_t>> verified_ranges_into_building(
      std::span<const LocalRange> ranges, std::span<std::uint8_t> out) = 0;

  // How the copy's identity compares with the one its content-addressed id
  // names, judged once by the engine (the identity of an open copy never
  // changes): not yet judged, the id names none, the same, another.
  enum class IdCheck : std::uint8_t { Unknown, NotAddressed, Same, Differs };
  mutable std::atomic<IdCheck> id_check{IdCheck::Unknown};
};

// The node's local chunk copies as the read engine sees them.
class LocalChunkSource {
 public:
  virtual ~LocalChunkSource() = default;
  // A missing copy fails with kind NotFound. Blocking.
  [[nodiscard]] virtual Result<std::shared_ptr<LocalChunkReader>> open_for_range_reads(
      const std::string& chunk_id) = 0;
  // Has the store quarantine the copy when it is invalid; never fails.
  virtual void quarantine(const std::string& chunk_id) = 0;
  // Whether the catalog holds a durable copy of the chunk.
  [[nodiscard]] virtual Result<bool> has_durable_record(const std::string& chunk_id) = 0;
  // The store's copy of the peer read CRC mode.
  virtual qel::config::DfsReadCrcMode read_crc_mode() const {
    return qel::config::DfsReadCrcMode::Both;
  }
};

}  // namespace qel::node::read::engine
