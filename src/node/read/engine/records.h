// Records every step of the read engine exchanges, and the checks made on
// them: the read limits, one read batch, an op bound to a chosen copy, the
// request sent to one peer, and the chunk sources the metadata server
// returns (the readable copies of a chunk with their read grants).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/dfs/chunk.h"
#include "src/dfs/copy.h"
#include "src/dfs/policy.h"

namespace qel::node::read::engine {

using qel_error::Error;
using qel_error::Result;
using qel_error::Status;

// NODE_TRANSFER_INVALID with the message.
Error invalid(std::string message);
// NODE_TRANSFER_UNAVAILABLE with the message.
Error unavailable(std::string message);
// IO_PERMISSION_DENIED with the message.
Error denied(std::string message);

// One byte range of a chunk a grant allows: [offset, offset + length).
struct AllowedRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const AllowedRange&, const AllowedRange&) = default;
};

// One readable copy of a chunk with the grant that reads it.
struct SourceCandidate {
  qel::dfs::CopyLocation location;
  std::string copy_id;
  std::string chunk_id;
  qel::dfs::DfsReadGrant read_grant;
  std::optional<std::string> data_endpoint;  // present for node copies
  std::uint32_t load_hint = 0;
  qel::dfs::CopyRole role = qel::dfs::CopyRole::DurableReplica;
  qel::dfs::CopyState state = qel::dfs::CopyState::Ready;
  friend bool operator==(const SourceCandidate&, const SourceCandidate&) = default;
};

// The readable copies of one chunk, in the order the server sent them.
struct ChunkSources {
  std::string chunk_id;
  std::vector<SourceCandidate> candidates;
  std::vector<AllowedRange> allowed_ranges;
  std::optional<qel::dfs::ChunkObject> object;  // the trusted identity
  friend bool operator==(const ChunkSources&, const ChunkSources&) = default;
};

struct DfsChunkSourcesRequest {
  std::string caller_id;
  std::string namespace_id;
  std::string file_version_id;
  std::string layout_root_id;
  std::vector<std::string> chunk_ids;
  friend bool operator==(const DfsChunkSourcesRequest&, const DfsChunkSourcesRequest&) = default;
};

// The validated read limits of the engine.
struct DfsReadConfig {
  std::uint64_t max_ops_per_batch = 128;
  std::uint64_t max_inflight_bytes = 8388608;
  std::uint64_t source_lookahead_chunks = 64;
  std::uint64_t source_cache_bytes = 4194304;
  std::uint64_t readahead_max_bytes = 0;
  std::chrono::milliseconds source_cache_ttl{5000};

  Status validate() const;
};

// One range of one chunk; `output_offset` is where its bytes go.
struct ChunkReadOp {
  std::string chunk_id;
  std::uint64_t chunk_offset = 0;
  std::uint64_t length = 0;
  std::uint64_t output_offset = 0;
  friend bool operator==(const ChunkReadOp&, const ChunkReadOp&) = default;
};

struct ReadBatch {
  std::string layout_root_id;
  std::vector<ChunkReadOp> ops;
  std::vector<std::string> lookahead;
  std::optional<std::string> file_version_id;

  // The batch fits an output of `output_len` bytes under `config`; with
  // `limit_ops` the op count must respect the configured maximum.
  Status validate_output(std::uint64_t output_len, const DfsReadConfig& config,
                         bool limit_ops) const;
  friend bool operator==(const ReadBatch&, const ReadBatch&) = default;
};

// An op bound to the copy it is read from.
struct ResolvedReadOp {
  SourceCandidate candidate;
  ChunkReadOp op;
};

// The request sent to one peer; every op shares one peer context.
struct PeerReadBatch {
  std::string file_version_id;
  std::string layout_root_id;
  std::vector<ResolvedReadOp> ops;

  // Called by every transport before a range read; `clock` gives the wall
  // time the grants' expiries are compared with.
  Status validate(std::uint64_t output_len, const qel::clock::Clock& clock) const;
};

Status validate_verified_peer_object_request(const PeerReadBatch& batch,
                                             const qel::dfs::ChunkObject& object,
                                             std::uint64_t output_len,
                                             const qel::clock::Clock& clock);

// Same node copy (id, epoch), same endpoint, same grant identity.
bool same_peer_context(const ResolvedReadOp& a, const ResolvedReadOp& b);

// The result of one optional source of the replicated route.
enum class SourceOutcome : std::uint8_t { Complete, Declined };

// Whether the chunk's trusted identity is a CRC32C segment object.
bool is_crc32c_object(const ChunkSources* sources);
// The first entry of the chunk, or null.
const ChunkSources* find_sources(const std::vector<ChunkSources>& list, const std::string& id);

}  // namespace qel::node::read::engine
