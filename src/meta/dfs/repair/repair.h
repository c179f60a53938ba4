#pragma once
// The metadata server's half of chunk repair: which copies are live repair
// sources (with the store conditions under which that stays true), and the
// chunk corruption report through which a node marks its corrupt copies
// and queues the chunk for repair. Everything runs inside the node's call;
// nothing is locked across a store operation.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/dfs/copy.h"
#include "src/dfs/placement.h"
#include "src/dfs/request.h"
#include "src/meta/dfs/context/context.h"

namespace qel::meta::dfs {
class DfsService;
}

namespace qel::meta::dfs::repair {

struct LiveSources {
  std::vector<store::txn::TxnCondition> conditions;
  // Distinct nodes holding a live source copy.
  std::set<std::string> nodes;
  std::size_t live_nodes() const { return nodes.size(); }
};

// a + b, saturating at the largest value.
[[nodiscard]] std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b);
// The copy holds exactly the chunk's bytes (id, length and digest).
[[nodiscard]] bool same_bytes(const qel::dfs::CopyRecord& copy, const qel::dfs::ChunkObject& chunk);

// A clone of the copy with state Corrupt.
qel::dfs::CopyRecord mark_copy_corrupt(const qel::dfs::CopyRecord& copy);

// Live sources among `copies`, leaving out `excluded`: Ready durable node
// copies whose node is registered now with the copy's device.
Task<LiveSources> live_sources_among(store::MetaStore& store,
                                     std::vector<qel::dfs::CopyRecord> copies,
                                     std::set<qel::dfs::CopyId> excluded, std::uint64_t now);

// Live sources of a placement's chunk: copies of exactly the chunk's bytes.
Task<LiveSources> live_sources(context::DfsContext& dfs, qel::dfs::PlacementRecord placement,
                               std::optional<qel::dfs::CopyId> excluded, std::uint64_t now);

// Marks the caller's corrupt copies on the reported device, moves the
// placement to UnderReplicated (BlockedNoSource without a live copy) and
// creates or resets the chunk's repair task; idempotent under (caller id,
// operation id).
Task<std::monostate> report_chunk_corruption(context::DfsContext& dfs,
                                             qel::dfs::ReportChunkCorruption request);
// The same over the context of `service` (what the RPC adapter holds).
Task<std::monostate> report_chunk_corruption(DfsService& service,
                                             qel::dfs::ReportChunkCorruption request);

// The caller fields every repair request carries: ids non-empty, in this
// order, then a non-zero node epoch.
[[nodiscard]] qel_error::Status validate_repair_caller(std::string_view caller_id,
                                                       std::string_view caller_session_id,
                                                       std::string_view operation_id,
                                                       std::uint64_t caller_node_epoch);

// Ends a claim: records the new copies (success), the failure text, or the
// worker's corrupt source copy, and moves the task to Completed,
// RetryWaiting or BlockedNoSource; idempotent under (caller id, operation
// id). Answers the task as the report left it.
Task<qel::dfs::ReplicationTask> report_replication_task(context::DfsContext& dfs,
                                                        qel::dfs::ReportReplicationTask request);
// The same over the context of `service` (what the RPC adapter holds).
Task<qel::dfs::ReplicationTask> report_replication_task(DfsService& service,
                                                        qel::dfs::ReportReplicationTask request);

// The delay before a failed repair is retried: 1 s doubled per attempt, at
// most 64 s.
[[nodiscard]] std::uint64_t retry_backoff_ms(std::uint32_t attempt);

inline constexpr std::uint64_t kBlockedRetryMs = 5000;

}  // namespace qel::meta::dfs::repair
