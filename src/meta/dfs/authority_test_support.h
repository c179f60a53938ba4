#pragma once
// A DFS service with a persisted replication configuration, registered node
// sessions with storage devices and helpers that create files and build
// receipts, for the authority's tests and benchmarks.

#include <string>
#include <vector>

#include "lib/blake3/blake3.h"
#include "lib/clock/clock.h"
#include "src/meta/dfs/service.h"
#include "src/meta/dfs/test_fixture.h"

namespace qel::meta::dfs::testing {

inline qel::dfs::ReplicationConfig single_copy() {
  return {1, 1, 1, 1, qel::dfs::LocalCopyPolicy::Required};
}

class AuthorityFixture : public ServiceFixture {
 public:
  explicit AuthorityFixture(
      qel::dfs::ReplicationConfig config = single_copy(),
      qel::dfs::ReplicaFailureConfig failure = {qel::dfs::ReplicaFailurePolicy::Strict, 1},
      qel::dfs::DfsDurabilityPolicy durability = qel::dfs::DfsDurabilityPolicy::NodeReplicated{}) {
    // Both clocks read the same wall time, so that sessions registered on the
    // store's clock are live on the service's clock until it is moved.
    clock().set_wall(qel::clock::system_clock()->wall_now());
    auth_ = DfsService::with_durability_policy(store(), clock_ptr(), config, durability);
    auth_->set_replica_failure(failure);
    auto init = run(auth_->initialize_replication_config());
    if (!init) throw std::runtime_error(init.error().message());
  }

  DfsService& auth() { return *auth_; }
  std::shared_ptr<DfsService> auth_ptr() { return auth_; }

  // Registers (or re-registers) a node session with one device per entry of
  // `domains` ("dev0", "dev1", ...); answers its lease epoch.
  std::uint64_t register_node(const std::string& node, const std::string& session,
                              std::vector<std::string> domains = {"zone-a"},
                              std::uint64_t ttl_seconds = 3600) {
    store::model::NodeSessionLease s;
    s.node_id = node;
    s.session_id = session;
    s.data_addr = node + ".data:7000";
    s.lease_ttl_seconds = ttl_seconds;
    for (std::size_t i = 0; i < domains.size(); ++i) {
      s.storage_devices.push_back({"dev" + std::to_string(i), 1, 5, domains[i]});
    }
    auto out = run(store()->register_node_session(
        store::model::RequestKey(node, "reg-" + session + "-" + std::to_string(++regs_)), s));
    if (!out) throw std::runtime_error(out.error().message());
    auto cur = run(auth_->current_live_session(node, auth_->now_unix_ms()));
    if (!cur) throw std::runtime_error(cur.error().message());
    return cur->lease_epoch;
  }

  // A regular file in namespace "ns" whose first lease the caller holds.
  CreateResult create_file(const std::string& name, const std::string& node = "node-a",
                           const std::string& session = "s1", std::uint64_t lease_seconds = 30) {
    CreateFileRequest r;
    r.caller_id = node;
    r.owner_session_id = session;
    r.operation_id = qel::dfs::OperationId("create-" + name);
    r.namespace_id = qel::dfs::NamespaceId("ns");
    r.parent_inode_id = qel::dfs::InodeId("1");
    r.name = qel::dfs::to_bytes(name);
    r.attributes.mode = 0100644;
    r.attributes.nlink = 1;
    r.lease_seconds = lease_seconds;
    auto out = run(auth_->create(std::move(r)));
    if (!out) throw std::runtime_error(out.error().message());
    return *out;
  }

  // Puts an entity outside of any operation (set-up only).
  void put_entity(store::model::MetaEntity e, const std::string& id) {
    store::txn::MetaTxn t;
    t.request_key = store::model::RequestKey("test", id);
    t.operation = StoreOperation::DfsSetXattr;
    t.conditions.push_back(store::txn::cond::RequestOutcomeAbsent{t.request_key});
    t.mutations.push_back(store::txn::mutation::Put{std::move(e)});
    t.mutations.push_back(store::txn::mutation::RecordOutcome{
        store::txn::RequestOutcome{t.request_key, t.operation, OperationResult{}}});
    auto out = run(store()->compare_and_commit(std::move(t)));
    if (!out) throw std::runtime_error(out.error().message());
  }

  // A chunk of `length` bytes whose content digest is derived from `seed`.
  static qel::dfs::ChunkObject chunk_of(const std::string& seed, std::uint64_t length) {
    qel::dfs::ChunkObject c;
    c.content_digest.bytes = qel::blake3::hash(seed);
    c.length = length;
    c.id =
        qel::dfs::ChunkObject::generational_blake3_id("op-" + seed, c.content_digest.bytes, length);
    return c;
  }

  // A receipt acknowledged by `nodes` (device "dev0" at the node's epoch)
  // along the first group of the writer's current placement snapshot.
  qel::dfs::ChunkReceipt receipt_for(const std::string& writer, const std::string& operation,
                                     const qel::dfs::ChunkObject& chunk) {
    auto snap = run(auth_->placement_snapshot(writer));
    if (!snap) throw std::runtime_error(snap.error().message());
    const auto& group = snap->replica_groups.front();
    qel::dfs::ChunkReceipt r;
    r.operation_id = qel::dfs::OperationId(operation);
    r.chunk = chunk;
    r.placement_revision = snap->revision;
    r.placement_epoch = group.placement_epoch;
    r.replica_group_id = group.id;
    for (const auto& t : group.targets) {
      qel::dfs::ReplicaAck a;
      a.operation_id = r.operation_id;
      a.chunk_id = chunk.id;
      a.placement_revision = r.placement_revision;
      a.placement_epoch = r.placement_epoch;
      a.node_id = t.node_id;
      a.node_epoch = t.node_epoch;
      a.device_id = t.device.device_id;
      a.device_epoch = t.device.device_epoch;
      a.catalog_revision = t.device.catalog_revision;
      a.persisted_bytes = chunk.length;
      a.verified_digest = chunk.content_digest;
      r.durable_acks.push_back(std::move(a));
    }
    return r;
  }

  // The first version of a created file: one extent over the whole chunk.
  qel::dfs::CommitFileVersion first_version(const CreateResult& file, const std::string& operation,
                                            const qel::dfs::ChunkObject& chunk) {
    qel::dfs::CommitFileVersion c;
    c.operation_id = qel::dfs::OperationId(operation);
    c.inode_id = file.inode.inode_id;
    c.write_lease = file.lease;
    c.expected_inode_revision = file.inode.revision;
    c.file_version.id = qel::dfs::FileVersionId("v-" + operation);
    c.file_version.inode_id = file.inode.inode_id;
    c.file_version.length = chunk.length;
    c.file_version.layout_root = qel::dfs::LayoutRootId("l-" + operation);
    c.file_version.created_at_unix_ms = 1;
    c.layout_root.id = c.file_version.layout_root;
    c.layout_root.file_length = chunk.length;
    c.layout_root.inline_extents.push_back({0, chunk.length, chunk.id, 0});
    c.chunk_receipts.push_back(receipt_for(file.lease.owner_node_id, operation, chunk));
    return c;
  }

 private:
  std::shared_ptr<DfsService> auth_;
  int regs_ = 0;
};

}  // namespace qel::meta::dfs::testing
