#pragma once
// Replication task claims: the repair patrol that finds chunks lacking
// copies while nodes ask for work, and the claim that hands one task to the
// asking worker in one conditioned store transaction, so that two workers
// racing for a task cannot both win.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/metrics/metrics.h"
#include "src/meta/dfs/repair/repair.h"

namespace qel::meta::dfs::repair {

// The ordered replica groups for a local node (the write authority's
// placement builder); candidates are sorted by node id.
class ReplicaGroupBuilder {
 public:
  virtual ~ReplicaGroupBuilder() = default;
  virtual qel_error::Result<std::vector<qel::dfs::ReplicaGroup>> build_replica_groups(
      std::string_view local_node_id, const qel::dfs::ReplicationConfig& config,
      std::uint16_t min_degraded_copies, bool strict, qel::dfs::LocalCopyPolicy local_copy,
      const std::vector<store::model::NodeSession>& candidates) const = 0;
};

// The write authority's placement builder, with the strict flag as the
// failure policy and the local-copy rule applied to the configuration.
std::shared_ptr<const ReplicaGroupBuilder> placement_group_builder();

inline constexpr std::size_t kSuspectsPerCall = 256;
inline constexpr std::size_t kSuspectsStopPaging = 4096;
inline constexpr std::uint64_t kPlacementPage = 16384;
inline constexpr std::chrono::seconds kPassRestart{600};

class RepairService {
 public:
  RepairService(std::shared_ptr<context::DfsContext> dfs,
                std::shared_ptr<const ReplicaGroupBuilder> groups,
                qel_metrics::Counter placements_checked);
  // Over the context of `dfs` (what the RPC adapter holds).
  RepairService(const std::shared_ptr<DfsService>& dfs,
                std::shared_ptr<const ReplicaGroupBuilder> groups,
                qel_metrics::Counter placements_checked);

  // The ordered candidate tasks for a claim at `now`.
  Task<std::vector<qel::dfs::ReplicationTask>> repair_candidates(
      std::uint64_t now, qel::dfs::ReplicationConfig config);
  // One claim: a Running task's claim, or none after a block, a debt
  // record or no candidate; idempotent under (caller id, operation id).
  Task<std::optional<qel::dfs::ReplicationClaim>> claim_replication_task(
      qel::dfs::ClaimReplicationTask request);

  std::size_t suspects() const;

 private:
  struct Patrol {
    std::optional<std::pair<std::set<std::pair<std::string, std::string>>, std::uint16_t>>
        fingerprint;
    std::optional<std::string> cursor;
    std::optional<std::string> pass_origin;
    bool wrapped = false;
    std::optional<std::chrono::steady_clock::time_point> completed_at;
    std::set<std::string> suspects;
  };
  void settled(const std::string& chunk);
  void suspect(const std::string& chunk);

  std::shared_ptr<context::DfsContext> dfs_;
  std::shared_ptr<const ReplicaGroupBuilder> groups_;
  qel_metrics::Counter placements_checked_;
  mutable std::mutex mu_;  // the repair patrol lock
  Patrol patrol_;
};

}  // namespace qel::meta::dfs::repair
