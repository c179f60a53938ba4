/*
 * Supplies the encodings of the policy and lease types, equality for the durability policy, and
 * the joint check of the three filesystem policies. validate_policies goes from replication to
 * failure settings to durability and returns the first failure, so later steps can rely on ranges
 * already checked.
 */
#include "src/dfs/policy.h"

#include "src/dfs/chunk.h"
#include "src/dfs/codec_walk.h"

namespace qel::dfs {

namespace replica_failure {
QEL_DFS_DEFINE_STORE_FORMS(ReplicaFailureConfig)
}  // namespace replica_failure

QEL_DFS_DEFINE_STORE_FORMS(ReplicationConfig)
QEL_DFS_DEFINE_STORE_FORMS(DfsDurabilityPolicy)
QEL_DFS_DEFINE_STORE_FORMS(WriteLease)
QEL_DFS_DEFINE_JSON_FORM(ReplicationConfig)
QEL_DFS_DEFINE_JSON_FORM(WriteLease)
QEL_DFS_DEFINE_JSON_FORM(DfsReadGrant)

bool operator==(const DfsDurabilityPolicy& a, const DfsDurabilityPolicy& b) {
  const auto* ea = a.external();
  const auto* eb = b.external();
  // Two null pointers mean both are NodeReplicated and compare equal; one null means different
  // variants.
  if (ea == nullptr || eb == nullptr) return ea == eb;
  return *ea == *eb;
}

qel_error::Status validate_policies(const ReplicationConfig& replication,
                                    const ReplicaFailureConfig& failure,
                                    const DfsDurabilityPolicy& durability) {
  using qel_error::code::META_CATALOG_INVALID_REQUEST;
  const auto desired = replication.desired_copies;
  // With desired_copies at 0 no value fits, so an all-zero config is refused here too.
  const auto in_range = [desired](std::uint16_t n) { return n >= 1 && n <= desired; };
  if (!in_range(replication.sync_required_copies) || !in_range(replication.min_distinct_nodes) ||
      !in_range(replication.min_distinct_failure_domains)) {
    return qel_error::fail(META_CATALOG_INVALID_REQUEST, "DFS replication config is invalid");
  }
  // Applies under Strict as well as Degrade, since the policy is not looked at.
  if (failure.min_degraded_copies < 1 ||
      failure.min_degraded_copies > replication.sync_required_copies) {
    return qel_error::fail(META_CATALOG_INVALID_REQUEST,
                           "DFS min_degraded_copies must be in 1..=sync_required_copies");
  }
  if (const auto* external = durability.external()) {
    QEL_CHECK(validate_external_store_identity(external->store_id, external->generation));
    // With one desired copy, the range check has already forced the other counts to 1, so
    // desired_copies and local_copy decide the result.
    const bool single_copy =
        replication.desired_copies == 1 && replication.sync_required_copies == 1 &&
        replication.min_distinct_nodes == 1 && replication.min_distinct_failure_domains == 1 &&
        replication.local_copy == LocalCopyPolicy::Required;
    if (!single_copy) {
      return qel_error::fail(META_CATALOG_INVALID_REQUEST,
                             "external durability requires the fixed single-copy configuration");
    }
  }
  return {};
}

}  // namespace qel::dfs
