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
#include <variant>
#include <vector>

// clang-format off
#include "src/meta/dfs/service.h"
// clang-format on
#include "src/dfs/copy.h"
#include "src/dfs/placement.h"
#include "src/dfs/request.h"

namespace qel::meta::dfs::repair {

struct LiveSources {
  std::vector<store::txn::TxnCondition> conditions;
  // Distinct nodes holding a live source copy.
  std::set<std::string> nodes;
  std::size_t live_nodes() const { return nodes.size(); }
};

// The copy with the session's epoch as its node epoch when it may serve
// reads now: a Ready copy, not externally committed, on the session's node
// with a non-zero epoch not above the session's (equal for a cache copy), on
// a device the session lists, while the session is live.
std::optional<qel::dfs::CopyRecord> serving_read_copy(const qel::dfs::CopyRecord& copy,
                                                      const store::model::NodeSession& session,
                                                      std::uint64_t now);

// A clone of the copy with state Corrupt.
qel::dfs::CopyRecord mark_copy_corrupt(const qel::dfs::CopyRecord& copy);

// Live sources among `copies`, leaving out `excluded`: Ready durable node
// copies whose node is registered now with the copy's device.
Task<LiveSources> live_sources_among(store::MetaStore& store,
                                     std::vector<qel::dfs::CopyRecord> copies,
                                     std::set<qel::dfs::CopyId> excluded, std::uint64_t now);

// Live sources of a placement's chunk: copies of exactly the chunk's bytes.
Task<LiveSources> live_sources(DfsService& service, qel::dfs::PlacementRecord placement,
                               std::optional<qel::dfs::CopyId> excluded, std::uint64_t now);

// Marks the caller's corrupt copies on the reported device, moves the
// placement to UnderReplicated (BlockedNoSource without a live copy) and
// creates or resets the chunk's repair task; idempotent under (caller id,
// operation id).
Task<std::monostate> report_chunk_corruption(DfsService& service,
                                             qel::dfs::ReportChunkCorruption request);

inline constexpr std::uint64_t kBlockedRetryMs = 5000;

}  // namespace qel::meta::dfs::repair
