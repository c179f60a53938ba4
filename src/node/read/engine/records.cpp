/*
 * Checks the shape and limits of read batches before they are acted on, and builds the coded
 * errors these checks and the prefetch code return. The checks are layered: configuration limits,
 * then a plain batch against its output buffer, then a peer batch whose ops must share one peer
 * and one grant identity, and last a request for a single whole object. Each layer runs the one
 * below it first and returns the first failure, leaving the batch unchanged.
 */
#include "src/node/read/engine/records.h"

#include <algorithm>

namespace qel::node::read::engine {

namespace {

constexpr std::uint64_t kMaxLookahead = 128;
constexpr std::uint64_t kMaxVerifiedObject = 4194304;

// One text serves every failed limit, so the error does not tell which field was out of range.
constexpr const char* kConfigMessage =
    "DFS read configuration requires 1..=128 operations, 1..=8388608 bytes, lookahead <= 128, "
    "source cache <= 4194304 bytes and maximum TTL <= 60000 ms";

}  // namespace

Error invalid(std::string message) {
  return Error::coded(qel_error::code::NODE_TRANSFER_INVALID, std::move(message));
}

Error unavailable(std::string message) {
  return Error::coded(qel_error::code::NODE_TRANSFER_UNAVAILABLE, std::move(message));
}

Error denied(std::string message) {
  return Error::coded(qel_error::code::IO_PERMISSION_DENIED, std::move(message));
}

Status DfsReadConfig::validate() const {
  // Bounds are inclusive: 128 operations pass and 129 fail. Operations and inflight bytes must be
  // at least 1, while lookahead, cache size, readahead and TTL may be zero. The TTL count is
  // signed, hence the test for negative values.
  const bool ok = max_ops_per_batch >= 1 && max_ops_per_batch <= 128 && max_inflight_bytes >= 1 &&
                  max_inflight_bytes <= 8388608 && source_lookahead_chunks <= 128 &&
                  source_cache_bytes <= 4194304 && readahead_max_bytes <= 33554432 &&
                  source_cache_ttl.count() >= 0 && source_cache_ttl.count() <= 60000;
  if (!ok) return std::unexpected(invalid(kConfigMessage));
  return {};
}

Status ReadBatch::validate_output(std::uint64_t output_len, const DfsReadConfig& config,
                                  bool limit_ops) const {
  if (auto v = config.validate(); !v) return v;
  // Lookahead is measured against the fixed maximum, not against the configured
  // source_lookahead_chunks.
  if (lookahead.size() > kMaxLookahead ||
      std::any_of(lookahead.begin(), lookahead.end(), [](const auto& id) { return id.empty(); })) {
    return std::unexpected(
        invalid("DFS source lookahead must contain at most 128 non-empty Chunk IDs"));
  }
  if (layout_root_id.empty()) return std::unexpected(invalid("DFS read batch has no LayoutRoot"));
  // Empty ops count towards this limit. With limit_ops false any number of ranges may pass, but
  // the byte budget below still applies.
  if (limit_ops && ops.size() > config.max_ops_per_batch) {
    return std::unexpected(invalid("DFS read batch contains too many ranges"));
  }
  std::uint64_t total = 0;
  for (const auto& op : ops) {
    // An empty op writes nothing, so its output offset is not checked.
    if (op.length == 0) continue;
    // The budget applies to the sum: ops of 6000000 and 3000000 bytes each fit in 8388608, but
    // together they are refused.
    if (__builtin_add_overflow(total, op.length, &total)) {
      return std::unexpected(invalid("DFS read batch byte count overflow"));
    }
    std::uint64_t end = 0;
    // A wrapped sum could slip under the bound, so overflow is caught first. For a 4096-byte
    // buffer, offset 4000 with length 96 ends at 4096 and passes; length 97 fails.
    if (__builtin_add_overflow(op.output_offset, op.length, &end)) {
      return std::unexpected(invalid("DFS read output range overflow"));
    }
    if (end > output_len) return std::unexpected(invalid("DFS read output range exceeds buffer"));
  }
  if (total > config.max_inflight_bytes) {
    return std::unexpected(invalid("DFS read batch exceeds inflight byte budget"));
  }
  return {};
}

bool same_peer_context(const ResolvedReadOp& a, const ResolvedReadOp& b) {
  const auto* na = a.candidate.location.node();
  const auto* nb = b.candidate.location.node();
  // Copies not held on a node never match, not even with themselves. The same node under another
  // epoch also counts as a different peer.
  if (na == nullptr || nb == nullptr) return false;
  if (na->node_id != nb->node_id || na->node_epoch != nb->node_epoch) return false;
  if (a.candidate.data_endpoint != b.candidate.data_endpoint) return false;
  const auto& ga = a.candidate.read_grant;
  const auto& gb = b.candidate.read_grant;
  return ga.namespace_id == gb.namespace_id && ga.file_version_id == gb.file_version_id &&
         ga.layout_root_id == gb.layout_root_id && ga.caller_node_id == gb.caller_node_id &&
         ga.caller_node_epoch == gb.caller_node_epoch;
}

Status PeerReadBatch::validate(std::uint64_t output_len, const qel::clock::Clock& clock) const {
  if (ops.empty()) return std::unexpected(invalid("empty peer read batch"));
  // The ops are copied into a plain batch so that the general rules are reused; its lookahead
  // stays empty.
  ReadBatch plain;
  plain.layout_root_id = layout_root_id;
  plain.file_version_id = file_version_id;
  plain.ops.reserve(ops.size());
  for (const auto& r : ops) plain.ops.push_back(r.op);
  // These limits are fixed in code, so the result does not depend on the node's own configuration.
  DfsReadConfig fixed;
  fixed.max_ops_per_batch = 128;
  fixed.max_inflight_bytes = 8388608;
  fixed.source_lookahead_chunks = 64;
  fixed.source_cache_bytes = 4194304;
  fixed.readahead_max_bytes = 0;
  fixed.source_cache_ttl = std::chrono::milliseconds(5000);
  if (auto v = plain.validate_output(output_len, fixed, true); !v) return v;
  const std::uint64_t now_ms = qel::clock::now_unix_ms(clock);
  for (const auto& r : ops) {
    const auto& c = r.candidate;
    // Empty ops, which validate_output skips, are refused here. Comparing each op with the first
    // is enough to show that all agree, and comparing the first with itself rejects a batch
    // without a node location. A grant expiring exactly now fails.
    const bool ok = r.op.length != 0 && c.data_endpoint && !c.data_endpoint->empty() &&
                    c.chunk_id == r.op.chunk_id &&
                    c.read_grant.file_version_id.str() == file_version_id &&
                    c.read_grant.layout_root_id.str() == layout_root_id &&
                    c.read_grant.expires_at_unix_ms > now_ms && same_peer_context(ops.front(), r);
    if (!ok) {
      return std::unexpected(
          invalid("peer read source does not match the original batch identity"));
    }
  }
  return {};
}

Status validate_verified_peer_object_request(const PeerReadBatch& batch,
                                             const qel::dfs::ChunkObject& object,
                                             std::uint64_t output_len,
                                             const qel::clock::Clock& clock) {
  if (auto v = batch.validate(output_len, clock); !v) return v;
  const auto& id = object.id.str();
  // The object must fill the buffer exactly and hold 1 to 4194304 bytes, a tighter cap than the
  // 8388608 a general peer batch may carry.
  if (batch.ops.size() != 1 || id.empty() || id.size() > 512 ||
      object.encoding != qel::dfs::ChunkEncoding::Raw || object.length != output_len ||
      object.length == 0 || object.length > kMaxVerifiedObject) {
    return std::unexpected(invalid("verified Peer read requires one bounded complete object"));
  }
  const auto& r = batch.ops.front();
  // The single op must span the object from its start: for 1000 bytes, offset 0 with length 1000
  // passes and length 999 fails.
  if (r.op.chunk_id != id || r.candidate.chunk_id != id || r.op.chunk_offset != 0 ||
      r.op.output_offset != 0 || r.op.length != output_len) {
    return std::unexpected(invalid("verified Peer read differs from the full object identity"));
  }
  return {};
}

// Scans in order and returns the first match, or null. The pointer refers into the list and is
// valid only while the list is unchanged.
const ChunkSources* find_sources(const std::vector<ChunkSources>& list, const std::string& id) {
  for (const auto& s : list) {
    if (s.chunk_id == id) return &s;
  }
  return nullptr;
}

bool is_crc32c_object(const ChunkSources* sources) {
  // Null sources and a missing object both give false, so the result of find_sources can be passed
  // in directly.
  return sources != nullptr && sources->object &&
         sources->object->content_digest.algorithm == qel::dfs::DigestAlgorithm::Crc32cSegmentsV1;
}

}  // namespace qel::node::read::engine
