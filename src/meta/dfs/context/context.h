#pragma once
// What every component of the DFS service shares: the store handle and the
// clock, the cluster policies, the record readers over the current committed
// state and the replay lookups of retried requests. One context per service;
// the service's start-up sets the policies before serving, and after that
// every call uses it without a lock: all persistent state lives in the store.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/dfs/chunk.h"
#include "src/dfs/copy.h"
#include "src/dfs/placement.h"
#include "src/dfs/policy.h"
#include "src/meta/dfs/api/types.h"
#include "src/meta/store/engine/meta_store.h"

namespace qel::meta::dfs::context {

class DfsContext {
 public:
  // Built-in policies: node-replicated, replication unset, replica failure
  // degrade with one copy, GC grace 1000 ms; no read-grant key.
  DfsContext(std::shared_ptr<store::MetaStore> store, std::shared_ptr<const clock::Clock> clock);

  // Set before serving; not safe to call while calls are in flight.
  void set_replication(qel::dfs::ReplicationConfig replication) { replication_ = replication; }
  void set_durability_policy(qel::dfs::DfsDurabilityPolicy policy) {
    durability_policy_ = std::move(policy);
  }
  void set_replica_failure(qel::dfs::ReplicaFailureConfig config) { replica_failure_ = config; }
  void set_gc_grace_ms(std::uint64_t ms) { gc_grace_ms_ = ms; }
  void set_read_grant_key(std::shared_ptr<const ReadGrantKey> key) {
    read_grant_key_ = std::move(key);
  }

  store::MetaStore& store() const { return *store_; }
  const std::shared_ptr<const clock::Clock>& clock() const { return clock_; }
  const qel::dfs::DfsDurabilityPolicy& durability_policy() const { return durability_policy_; }
  const qel::dfs::ReplicaFailureConfig& replica_failure() const { return replica_failure_; }
  const std::shared_ptr<const ReadGrantKey>& read_grant_key() const { return read_grant_key_; }
  std::uint64_t gc_grace_ms() const { return gc_grace_ms_; }
  // The wall clock in Unix milliseconds (0 before the epoch, saturating).
  std::uint64_t now_unix_ms() const;

  // The persisted cluster policies: written once, refused when the
  // configuration differs later.
  Task<std::monostate> initialize_replication_config();
  Task<qel::dfs::DfsDurabilityPolicy> current_durability_policy();
  Task<qel::dfs::ReplicationConfig> current_replication_config();

  // Record readers (current committed state).
  Task<InodeRecord> get_inode(std::string inode_id);
  Task<SharedFileVersion> get_shared_file_version(std::string version_id);
  Task<store::model::NodeSession> current_live_session(std::string node_id,
                                                       std::uint64_t now_unix_ms);
  Task<store::model::NodeSession> current_session(std::string node_id, std::uint64_t expected_epoch,
                                                  std::optional<std::string> expected_session_id,
                                                  std::uint64_t now_unix_ms);
  Task<qel::dfs::ChunkObject> chunk(std::string chunk_id);
  Task<qel::dfs::PlacementRecord> placement(std::string chunk_id);
  Task<qel::dfs::CopyRecord> copy(std::string copy_id);
  Task<qel::dfs::ReplicationTask> replication_task(std::string task_id);

  // Saved outcomes of retried requests (absent when none is saved).
  Task<std::optional<OperationResult>> replayed_namespace_result(std::string caller_id,
                                                                 std::string operation_id,
                                                                 Digest digest,
                                                                 StoreOperation operation);
  Task<std::optional<InodeRecord>> replayed_namespace_inode(std::string caller_id,
                                                            std::string operation_id, Digest digest,
                                                            StoreOperation operation);
  Task<std::optional<CreateResult>> replayed_namespace_inode_and_lease(std::string caller_id,
                                                                       std::string operation_id,
                                                                       Digest digest,
                                                                       StoreOperation operation);
  Task<std::optional<InodeRecord>> replayed_inode(std::string caller_id, std::string operation_id,
                                                  StoreOperation operation);
  // The saved result under the key, checked for the kind of request only.
  Task<std::optional<OperationResult>> replayed_inode_raw(std::string caller_id,
                                                          std::string operation_id,
                                                          StoreOperation operation);

 private:
  Task<std::monostate> initialize_durability_policy();
  Task<std::monostate> initialize_replica_failure_config();

  std::shared_ptr<store::MetaStore> store_;
  std::shared_ptr<const clock::Clock> clock_;
  qel::dfs::DfsDurabilityPolicy durability_policy_;
  qel::dfs::ReplicationConfig replication_;
  qel::dfs::ReplicaFailureConfig replica_failure_{qel::dfs::ReplicaFailurePolicy::Degrade, 1};
  std::shared_ptr<const ReadGrantKey> read_grant_key_ = std::make_shared<const ReadGrantKey>();
  std::uint64_t gc_grace_ms_ = 1000;
};

// Draws the read-grant key from `random_source`; a key that could not be
// filled from it is not `available`. Never fails.
[[nodiscard]] ReadGrantKey draw_read_grant_key(std::string_view random_source);

// The expiry of a lease granted now for `lease_seconds` (saturating); fails
// for 0 seconds.
[[nodiscard]] qel_error::Result<std::uint64_t> lease_expiry(const clock::Clock& clock,
                                                            std::uint64_t lease_seconds);

}  // namespace qel::meta::dfs::context
