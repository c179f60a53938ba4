// Filesystem-wide policies (replication, replica failure, durability), write
// leases and read grants.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "lib/error/error.h"
#include "src/dfs/codec.h"
#include "src/dfs/types.h"

namespace qel::dfs {

enum class LocalCopyPolicy : std::uint8_t { Required = 0, Preferred = 1, NotRequired = 2 };
constexpr std::array<std::string_view, 3> variant_names(LocalCopyPolicy) {
  return {"Required", "Preferred", "NotRequired"};
}

struct ReplicationConfig {
  std::uint16_t desired_copies = 0;
  std::uint16_t sync_required_copies = 0;
  std::uint16_t min_distinct_nodes = 0;
  std::uint16_t min_distinct_failure_domains = 0;
  LocalCopyPolicy local_copy = LocalCopyPolicy::Required;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("desired_copies", s.desired_copies);
    v("sync_required_copies", s.sync_required_copies);
    v("min_distinct_nodes", s.min_distinct_nodes);
    v("min_distinct_failure_domains", s.min_distinct_failure_domains);
    v("local_copy", s.local_copy);
  }
  friend bool operator==(const ReplicationConfig&, const ReplicationConfig&) = default;
};

namespace replica_failure {

enum class ReplicaFailurePolicy : std::uint8_t {
  Degrade = 0,  // commit once min_degraded_copies persist; repair the rest later
  Strict = 1,   // fail unless every synchronous copy persists
};
constexpr std::array<std::string_view, 2> variant_names(ReplicaFailurePolicy) {
  return {"Degrade", "Strict"};
}

struct ReplicaFailureConfig {
  ReplicaFailurePolicy policy = ReplicaFailurePolicy::Degrade;
  std::uint16_t min_degraded_copies = 0;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("policy", s.policy);
    v("min_degraded_copies", s.min_degraded_copies);
  }
  friend bool operator==(const ReplicaFailureConfig&, const ReplicaFailureConfig&) = default;
};

QEL_DFS_STORE_FORMS(ReplicaFailureConfig)

}  // namespace replica_failure

using replica_failure::ReplicaFailureConfig;
using replica_failure::ReplicaFailurePolicy;

struct DfsDurabilityPolicy {
  struct NodeReplicated {
    static constexpr std::string_view kName = "NodeReplicated";
    friend bool operator==(const NodeReplicated&, const NodeReplicated&) = default;
  };
  struct External {
    static constexpr std::string_view kName = "External";
    std::string store_id;
    std::string generation;
    template <class Self, class V>
    static void fields(Self& s, V&& v) {
      v("store_id", s.store_id);
      v("generation", s.generation);
    }
    friend bool operator==(const External&, const External&) = default;
  };
  using EnumVariant = std::variant<NodeReplicated, External>;
  EnumVariant value;

  DfsDurabilityPolicy() = default;
  template <class A>
  requires std::is_constructible_v<EnumVariant, A> DfsDurabilityPolicy(A alt)
      : value(std::move(alt)) {}  // NOLINT: implicit by design

  const External* external() const { return std::get_if<External>(&value); }

  // Same variant and, for External, equal texts. Out of line: GCC 12 reports
  // a false "maybe uninitialized" when the variant comparison is inlined.
  friend bool operator==(const DfsDurabilityPolicy& a, const DfsDurabilityPolicy& b);
};

// Checks the three policies together, as the metadata server does before it
// persists or compares them (META_CATALOG_INVALID_REQUEST):
// "DFS replication config is invalid",
// "DFS min_degraded_copies must be in 1..=sync_required_copies",
// "external durability requires the fixed single-copy configuration", or the
// store identity failure of an External policy.
qel_error::Status validate_policies(const ReplicationConfig& replication,
                                    const ReplicaFailureConfig& failure,
                                    const DfsDurabilityPolicy& durability);

struct WriteLease {
  InodeId inode_id;
  std::string owner_node_id;
  std::string owner_session_id;
  std::uint64_t lease_epoch = 0;
  std::uint64_t expires_at_unix_ms = 0;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("inode_id", s.inode_id);
    v("owner_node_id", s.owner_node_id);
    v("owner_session_id", s.owner_session_id);
    v("lease_epoch", s.lease_epoch);
    v("expires_at_unix_ms", s.expires_at_unix_ms);
  }
  friend bool operator==(const WriteLease&, const WriteLease&) = default;
};

struct DfsReadGrant {
  NamespaceId namespace_id;
  FileVersionId file_version_id;
  LayoutRootId layout_root_id;
  std::string caller_node_id;
  std::uint64_t caller_node_epoch = 0;
  std::uint64_t expires_at_unix_ms = 0;
  std::uint64_t fence = 0;
  std::string token;  // "dfs-read-v1:" and 64 hex digits

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("namespace_id", s.namespace_id);
    v("file_version_id", s.file_version_id);
    v("layout_root_id", s.layout_root_id);
    v("caller_node_id", s.caller_node_id);
    v("caller_node_epoch", s.caller_node_epoch);
    v("expires_at_unix_ms", s.expires_at_unix_ms);
    v("fence", s.fence);
    v("token", s.token);
  }
  friend bool operator==(const DfsReadGrant&, const DfsReadGrant&) = default;
};

QEL_DFS_STORE_FORMS(ReplicationConfig)
QEL_DFS_STORE_FORMS(DfsDurabilityPolicy)
QEL_DFS_STORE_FORMS(WriteLease)
QEL_DFS_JSON_FORM(ReplicationConfig)
QEL_DFS_JSON_FORM(WriteLease)
QEL_DFS_JSON_FORM(DfsReadGrant)

}  // namespace qel::dfs
