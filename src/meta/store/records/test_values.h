/*
 * Builds small model objects with fixed contents, so that two calls with equal arguments give
 * equal values. Callers pass the ids and the few numbers a test varies; fields not set here keep
 * the defaults of their type. The larger builders are made from the smaller ones: a claim holds a
 * chunk and a config, and a decision holds an empty outcome for its own request.
 */
#pragma once
// Values shared by the log record tests.

#include <string>
#include <utility>
#include <vector>

#include "src/meta/store/codec/encoding.h"
#include "src/meta/store/records/record.h"

namespace qel::meta::store::records::testing {

namespace res = txn::result;

inline MetaKey watermark_key() { return MetaKey::root_epoch_watermark(); }
inline MetaKey layout_key(std::string id) {
  return MetaKey::layout_root(qel::dfs::LayoutRootId(id));
}
inline MetaKey task_key(std::string id) {
  return MetaKey{model::key::DfsReplicationTask{qel::dfs::ReplicationTaskId(id)}};
}

inline MetaEntity watermark(std::uint64_t epoch) {
  return MetaEntity(model::RootEpochWatermark{epoch});
}
inline PooledValue value(MetaEntity e) { return PooledValue{PooledValue::Entity{std::move(e)}}; }

// With "n1", "s1" and the default epoch this gives the same node, session and epoch that lease()
// names.
inline model::NodeSession node_session(std::string node, std::string session,
                                       std::uint64_t epoch = 1) {
  model::NodeSession s;
  s.node_id = std::move(node);
  s.session_id = std::move(session);
  s.lease_epoch = epoch;
  return s;
}

// Each tuple is file offset, length, chunk id, chunk offset: {0, 4096, "c1", 0} maps the first
// 4096 bytes of the file to the start of chunk c1. Extents keep the order given and are not
// compared with the file length, so gaps and mismatches can be built too.
inline MetaEntity layout(
    std::string id, std::uint64_t length,
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string, std::uint64_t>> extents) {
  qel::dfs::LayoutRoot l;
  l.id = qel::dfs::LayoutRootId(id);
  l.file_length = length;
  for (auto& [off, len, chunk, coff] : extents) {
    qel::dfs::Extent x;
    x.file_offset = off;
    x.length = len;
    x.chunk_id = qel::dfs::ChunkId(chunk);
    x.chunk_offset = coff;
    l.inline_extents.push_back(std::move(x));
  }
  return MetaEntity::layout_root(std::move(l));
}

inline qel::dfs::InodeRecord inode(std::string id) {
  qel::dfs::InodeRecord r;
  r.namespace_id = qel::dfs::NamespaceId("ns");
  r.inode_id = qel::dfs::InodeId(id);
  r.revision = 1;
  return r;
}

inline qel::dfs::WriteLease lease(std::string inode_id) {
  qel::dfs::WriteLease l;
  l.inode_id = qel::dfs::InodeId(inode_id);
  l.owner_node_id = "n1";
  l.owner_session_id = "s1";
  l.lease_epoch = 1;
  return l;
}

inline qel::dfs::ChunkObject chunk(std::string id) {
  qel::dfs::ChunkObject c;
  c.id = qel::dfs::ChunkId(id);
  c.length = 4096;
  return c;
}

// The argument changes only the desired count; a test that needs another sync count sets it on the
// returned value.
inline qel::dfs::ReplicationConfig config(std::uint16_t copies = 3) {
  qel::dfs::ReplicationConfig c;
  c.desired_copies = copies;
  c.sync_required_copies = 2;
  return c;
}

// The operation id follows from the task id, so task "t1" gets operation "op-t1" and two claims on
// one task share it.
inline qel::dfs::ReplicationClaim claim(std::string task, std::string chunk_id,
                                        std::uint16_t copies = 3) {
  qel::dfs::ReplicationClaim c;
  c.task_id = qel::dfs::ReplicationTaskId(task);
  c.operation_id = qel::dfs::OperationId("op-" + task);
  c.worker_node_id = "w1";
  c.worker_node_epoch = 2;
  c.chunk = chunk(std::move(chunk_id));
  c.replica_group.id = "group:0000000000000001";
  c.replication = config(copies);
  return c;
}

// Task "t1" refers to chunk "chunk-t1". The claim is stored as passed, so its chunk id must be
// given as "chunk-t1" for the two to agree; nullopt gives a task without a claim.
inline qel::dfs::ReplicationTask task(std::string id, std::optional<qel::dfs::ReplicationClaim> c) {
  qel::dfs::ReplicationTask t;
  t.id = qel::dfs::ReplicationTaskId(id);
  t.chunk_id = qel::dfs::ChunkId("chunk-" + id);
  t.claim = std::move(c);
  return t;
}

inline RequestOutcome outcome(RequestKey key, StoreOperation op,
                              OperationResult result = res::Empty{}) {
  RequestOutcome o;
  o.key = std::move(key);
  o.operation = op;
  o.result = std::move(result);
  return o;
}

// Only the request and the operation are set, which leaves the result at its default.
inline SavedOutcome empty_outcome(RequestKey key, StoreOperation op) {
  SavedOutcome o;
  o.request = std::move(key);
  o.operation = op;
  return o;
}

// The revision is one above its base, 7 to 8, and the single outcome carries the decision's own
// request and operation.
inline RecordDecision decision(StoreOperation op = StoreOperation::CleanupRootGrants) {
  RecordDecision d;
  d.request = {"c", "r"};
  d.operation = op;
  d.base_revision = 7;
  d.revision = 8;
  d.decided_at_unix_ms = 1000;
  // The request is copied into the parameter, so the decision keeps its own.
  d.outcomes.push_back(empty_outcome(d.request, op));
  return d;
}

}  // namespace qel::meta::store::records::testing
