#pragma once
// Small builders shared by the DFS components' transactions.

#include <string_view>

#include "src/meta/dfs/api/types.h"

namespace qel::meta::dfs::context {

namespace txn = store::txn;

// Lets the other tasks of the runtime run before this one goes on.
asio::awaitable<void> yield_once();
using store::model::MetaEntity;
using store::model::MetaKey;
using store::model::RequestKey;

// A transaction under (caller id, operation id) conditioned on no outcome
// being saved under that key.
inline txn::MetaTxn begin_txn(std::string_view caller_id, std::string_view operation_id,
                              StoreOperation operation) {
  txn::MetaTxn t;
  t.request_key = RequestKey(caller_id, operation_id);
  t.operation = operation;
  t.conditions.push_back(txn::cond::RequestOutcomeAbsent{t.request_key});
  return t;
}

inline void record_outcome(txn::MetaTxn& t, OperationResult result) {
  t.mutations.push_back(txn::mutation::RecordOutcome{
      txn::RequestOutcome{t.request_key, t.operation, std::move(result)}});
}

inline void put(txn::MetaTxn& t, MetaEntity e) {
  t.mutations.push_back(txn::mutation::Put{std::move(e)});
}
inline void absent(txn::MetaTxn& t, MetaKey k) {
  t.conditions.push_back(txn::cond::Absent{std::move(k)});
}
inline void equals(txn::MetaTxn& t, MetaEntity e) {
  t.conditions.push_back(txn::cond::EntityEquals{std::move(e)});
}

inline OperationResult inode_result(InodeRecord inode) {
  return OperationResult(txn::result::Inode{std::move(inode)});
}

}  // namespace qel::meta::dfs::context
