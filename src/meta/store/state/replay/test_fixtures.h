/*
 * Supplies tests with ready-made values in which the fields a test rarely cares about have fixed
 * fillers. Entities are wrapped by `put` into a mutation list, `make_txn` turns that list into a
 * complete transaction, and `committed` reads the result back out of a prepared one. `lease` and
 * `clock_at` supply sessions and time.
 */
#pragma once
// Builders of entities and transactions for the metadata state tests.

#include <chrono>
#include <string>
#include <vector>

#include "src/meta/store/state/replay/replay.h"

namespace qel::meta::store::state::testing {

using txn::MetaTxn;
using txn::StoreOperation;
using txn::TxnCondition;
using txn::TxnMutation;

inline MetaEntity root_entity(const std::string& id, std::uint64_t epoch,
                              const std::string& home = "home-1") {
  return MetaEntity(model::RootRecord{id, epoch, home, "hs", "prep", "", 0, 0});
}

inline MetaEntity dentry_entity(const std::string& ns, const std::string& parent,
                                qel::dfs::Bytes name, const std::string& child) {
  return MetaEntity(qel::dfs::Dentry{
      qel::dfs::DentryKey{qel::dfs::NamespaceId(ns), qel::dfs::InodeId(parent), std::move(name)},
      qel::dfs::InodeId(child)});
}

inline MetaEntity task_entity(const std::string& id, qel::dfs::ReplicationTaskState st) {
  qel::dfs::ReplicationTask t;
  t.id = qel::dfs::ReplicationTaskId(id);
  // The chunk id follows from the task id, so task "t1" is for chunk "c-t1" and tasks with
  // different ids never share a chunk.
  t.chunk_id = qel::dfs::ChunkId("c-" + id);
  t.state = st;
  return MetaEntity(t);
}

inline MetaEntity placement_entity(const std::string& chunk, qel::dfs::PlacementHealth h) {
  qel::dfs::PlacementRecord p;
  p.chunk_id = qel::dfs::ChunkId(chunk);
  p.health = h;
  return MetaEntity(p);
}

inline MetaEntity command_entity(const std::string& id, std::uint64_t epoch,
                                 std::uint64_t generation) {
  // The root id is derived as well: command "x" refers to "root-x".
  return MetaEntity(
      model::RootCommandRecord{id, "home-1", "hs", "root-" + id, epoch, generation, false});
}

// A transaction of `mutations` under ("node-1", request) that records an
// outcome with `result`.
inline MetaTxn make_txn(const std::string& request, std::vector<TxnMutation> mutations,
                        txn::OperationResult result = {},
                        StoreOperation op = StoreOperation::DfsCreate,
                        std::vector<TxnCondition> extra = {}) {
  // One key serves the transaction, its absence condition and its recorded outcome, so the three
  // always agree.
  RequestKey key("node-1", request);
  MetaTxn t;
  t.request_key = key;
  t.conditions.push_back(txn::cond::RequestOutcomeAbsent{key});
  for (auto& c : extra) t.conditions.push_back(std::move(c));
  t.mutations = std::move(mutations);
  // The assignment above replaces the whole list, so the outcome can only be added after it; it
  // ends up as the last mutation.
  t.mutations.push_back(
      txn::mutation::RecordOutcome{txn::RequestOutcome{key, op, std::move(result)}});
  t.operation = op;
  return t;
}

inline txn::mutation::Put put(MetaEntity e) { return txn::mutation::Put{std::move(e)}; }
inline txn::mutation::Delete del(MetaKey k) { return txn::mutation::Delete{std::move(k)}; }

// A clock standing at `unix_ms` milliseconds after the Unix epoch.
inline qel::clock::ManualClock clock_at(std::uint64_t unix_ms) {
  // `milliseconds` is built from a signed count, hence the cast; `clock_at(1500)` stands one and a
  // half seconds after the epoch.
  return qel::clock::ManualClock(std::chrono::system_clock::time_point(
      std::chrono::milliseconds(static_cast<std::int64_t>(unix_ms))));
}

inline model::NodeSessionLease lease(const std::string& node, const std::string& session,
                                     std::uint64_t ttl_seconds = 30) {
  model::NodeSessionLease l;
  l.node_id = node;
  l.session_id = session;
  l.grpc_addr = "127.0.0.1:1";
  l.lease_ttl_seconds = ttl_seconds;
  return l;
}

// Returns nullptr when the transaction ended in another outcome. The pointer leads into `p`, so
// `p` must outlive it; do not keep the result of a call on a temporary.
inline const txn::outcome::Committed* committed(const replay::PreparedTxn& p) {
  return std::get_if<txn::outcome::Committed>(&p.outcome);
}

}  // namespace qel::meta::store::state::testing
