#pragma once
// The record and store names the repair sources use. Private to this
// folder: included only by its .cpp files.

#include "src/meta/dfs/repair/repair.h"
#include "src/meta/store/model/meta_key.h"
#include "src/meta/store/state/read/read.h"

namespace qel::meta::dfs::repair {

namespace kind = store::state::read::kind;
namespace cond = store::txn::cond;
namespace mutation = store::txn::mutation;
namespace key = store::model::key;
using qel::dfs::CopyRecord;
using qel::dfs::CopyRole;
using qel::dfs::CopyState;
using qel::dfs::PlacementHealth;
using qel::dfs::PlacementRecord;
using qel::dfs::ReplicaAck;
using qel::dfs::ReplicationClaim;
using qel::dfs::ReplicationTask;
using qel::dfs::ReplicationTaskState;
using store::model::MetaEntity;
using store::model::MetaKey;
using store::model::NodeSession;
using store::txn::TxnCondition;

}  // namespace qel::meta::dfs::repair
