#pragma once
// The write side of the metadata state: preparing a transaction or a node
// registration against a private copy (the outcome, the next state and the
// decided facts of its record), and replaying recorded facts at start-up.
// Both change a state in exactly the same way, so replaying the log
// reproduces the state that was published before a restart.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/dfs/namespace.h"
#include "src/meta/store/history/delta.h"
#include "src/meta/store/model/records.h"
#include "src/meta/store/model/watch.h"
#include "src/meta/store/records/record.h"
#include "src/meta/store/state/state.h"
#include "src/meta/store/txn/txn.h"

namespace qel::meta::store::state::replay {

using records::AppendPredecessor;
using records::DecidedFacts;
using records::NodeEpoch;
using records::RecordDecision;

struct PreparedTxn {
  txn::TxnOutcome outcome;
  State state;
  std::optional<RecordDecision> decision;  // absent when nothing is written
  std::optional<AppendPredecessor> append_predecessor;
};

qel_error::Result<PreparedTxn> prepare_txn(const State& state, txn::MetaTxn txn,
                                           std::uint64_t now_unix_ms, std::uint64_t record_limit,
                                           bool allow_layout_append);

// The same on `state` itself, for a caller that owns a private working
// state (the commit loop): parts that only it holds are changed in place
// instead of copied. The result's `state` is left empty. A condition
// failure, and any error raised before the state changes (an invalid
// transaction, a refused record), leave `state` as it was; on an error
// `changed` tells whether it was changed all the same and must be rebuilt.
qel_error::Result<PreparedTxn> prepare_txn_in_place(State& state, txn::MetaTxn txn,
                                                    std::uint64_t now_unix_ms,
                                                    std::uint64_t record_limit,
                                                    bool allow_layout_append, bool& changed);

// `clock` (its wall time as Unix milliseconds) decides session expiry and the
// new lease expiry; `now_unix_ms` is the time of the record. The clock is
// read once, during the call.
qel_error::Result<PreparedTxn> prepare_node_record(
    const State& state, RequestKey key, model::NodeSessionLease lease, std::uint64_t now_unix_ms,
    std::uint64_t record_limit, const qel::clock::Clock& clock = *qel::clock::system_clock());

// The layout a new version continues, or nullptr.
const qel::dfs::LayoutRoot* predecessor_layout(const State& state,
                                               const qel::dfs::FileVersion& version);

qel_error::Result<State> replay_facts(const State& state, DecidedFacts facts);

// Applies one record read back from the log. When `position` is given (the
// record's chain hash and sequence), the resulting state is anchored there.
qel_error::Result<State> replay_record(const State& state, const records::Record& record,
                                       const std::optional<Tip>& position = std::nullopt);

}  // namespace qel::meta::store::state::replay
