#pragma once
// The write side of the metadata state: preparing a transaction or a node
// registration against a private copy (the outcome, the next state and the
// decided facts of its record), and replaying recorded facts at start-up.
// Both change a state in exactly the same way, so replaying the log
// reproduces the state that was published before a restart.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "src/dfs/namespace.h"
#include "src/meta/store/history/delta.h"
#include "src/meta/store/model/records.h"
#include "src/meta/store/model/watch.h"
#include "src/meta/store/state/state.h"
#include "src/meta/store/txn/txn.h"

namespace qel::meta::store::state::replay {

struct NodeEpoch {
  std::string node_id;
  std::uint64_t epoch = 0;
  friend bool operator==(const NodeEpoch&, const NodeEpoch&) = default;
};

// The previous layout a layout-append record continues.
struct AppendPredecessor {
  dfs::LayoutRootId layout_id;
  std::uint64_t file_length = 0;
  friend bool operator==(const AppendPredecessor&, const AppendPredecessor&) = default;
};

// The decided content of one record: what preparation decides and what
// replay applies. The log's record decision carries exactly these facts.
struct RecordFacts {
  txn::RequestOutcome reply;
  RequestKey request_key;
  std::vector<WatchEvent> events;
  std::vector<txn::RequestOutcome> saved_outcomes;
  std::vector<NodeEpoch> node_epochs;
  StoreRevision previous_revision = 0;
  StoreRevision revision = 0;
  std::uint64_t time_unix_ms = 0;
  txn::StoreOperation operation = txn::StoreOperation::RegisterNode;
  friend bool operator==(const RecordFacts&, const RecordFacts&) = default;
};

struct PreparedTxn {
  txn::TxnOutcome outcome;
  State state;
  std::optional<RecordFacts> decision;  // absent when nothing is written
  std::optional<AppendPredecessor> append_predecessor;
};

// Reads the wall clock as Unix milliseconds.
using Clock = std::function<std::uint64_t()>;

qel_error::Result<PreparedTxn> prepare_txn(const State& state, txn::MetaTxn txn,
                                           std::uint64_t now_unix_ms, std::uint64_t record_limit,
                                           bool allow_layout_append);

// `clock` decides session expiry and the new lease expiry (the system clock
// when empty); `now_unix_ms` is the time of the record.
qel_error::Result<PreparedTxn> prepare_node_record(const State& state, RequestKey key,
                                                   model::NodeSessionLease lease,
                                                   std::uint64_t now_unix_ms,
                                                   std::uint64_t record_limit,
                                                   const Clock& clock = {});

// The layout a new version continues, or nullptr.
const dfs::LayoutRoot* predecessor_layout(const State& state, const dfs::FileVersion& version);

qel_error::Result<State> replay_facts(const State& state, RecordFacts facts);

// A record read back from the log: a decision (plain or layout-append) with
// an optional retention delta, or a retention delta alone; and the log
// position it was read at.
struct ReplayRecord {
  std::optional<RecordFacts> facts;
  std::optional<AppendPredecessor> predecessor;  // layout-append form
  std::optional<history::Delta> retention;
  std::optional<Tip> position;
};

qel_error::Result<State> replay_record(const State& state, const ReplayRecord& record);

}  // namespace qel::meta::store::state::replay
