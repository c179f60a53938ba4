// Reading back the DFS records that node files embed in JSON (the chunk
// catalog's chunk objects and read-cache copies, the peer cache's entry
// headers), and the replica failure settings received from the metadata
// server. Writing uses the records' json_append forms.
//
// A record is a JSON object (unknown keys skipped; a duplicate key, a missing
// required key, an unknown variant or a wrong value type refused) or an
// array of its values in key order. An enumeration without data is its
// variant name, or an object {"Name": null}; CopyLocation is an object with
// the variant name as its only key. Failures carry NODE_STORAGE_INVALID with
// the reader's message naming the key, variant or expected type.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/error/error.h"
#include "src/dfs/chunk.h"
#include "src/dfs/copy.h"
#include "src/dfs/policy.h"

namespace qel::dfs::node_json {

[[nodiscard]] qel_error::Result<ChunkObject> read_chunk_object(std::string_view text);
[[nodiscard]] qel_error::Result<ContentDigest> read_content_digest(std::string_view text);
// `role` may be absent (DurableReplica); every other key is required.
[[nodiscard]] qel_error::Result<CopyRecord> read_copy_record(std::string_view text);

// The replica failure settings as the wire carries them.
struct WireReplicaFailureConfig {
  std::int32_t policy = 0;  // 1 degrade, 2 strict
  std::uint32_t min_degraded_copies = 0;
};

// CLIENT_PROTOCOL_VIOLATION "DFS replica failure config is required",
// "DFS replica failure policy is invalid" or "DFS min_degraded_copies is
// invalid" (1..=65535), checked in that order.
[[nodiscard]] qel_error::Result<ReplicaFailureConfig> replica_failure_from_wire(
    const std::optional<WireReplicaFailureConfig>& wire);

}  // namespace qel::dfs::node_json
