#pragma once
// The one interface through which the metadata services reach the metadata
// store. Every operation is awaited on the runtime and reports failure as an
// Error.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "src/meta/store/journal/log_types.h"
#include "src/meta/store/read_view/read_view.h"
#include "src/meta/store/state/read/read.h"
#include "src/meta/store/txn/txn.h"

namespace qel::meta::store {

namespace model {
struct BackendReadiness {
  std::string detail;
  bool backend_healthy = false;
  bool persistence_ready = false;
  journal::Persistence persistence = journal::Persistence::Unknown;
  bool operator==(const BackendReadiness&) const = default;
};
}  // namespace model

using read_view::MetaReadView;
using state::read::MetaRead;
using state::read::MetaSnapshot;
using state::read::OwnerRootRecoveryScan;
using state::read::RootRecoveryScan;

// Every method is a coroutine awaited on the runtime; none blocks a runtime
// thread (a write waits for its durable group without holding the thread).
// All methods may be called concurrently from any number of coroutines.
// Arguments are taken by value and owned by the call; results are owned by
// the caller. Failure is an Error; once the store has failed every method
// reports IO_UNAVAILABLE "store backend commit failed; restart Meta to
// reload authority".
class MetaStore {
 public:
  virtual ~MetaStore() = default;

  // Ok when the store has not failed and its log answers its health probe.
  // Waits only for the log's probe.
  virtual asio::awaitable<qel_error::Status> health() = 0;
  // Whether the backend is healthy and whether its persistence is ready,
  // with a human-readable detail; never an error. Waits only for the log's
  // health probe.
  virtual asio::awaitable<model::BackendReadiness> backend_readiness() = 0;
  // A read view pinned on the currently published state, within the read
  // budget (IO_CAPACITY when it is exhausted). Does not wait. The view stays
  // valid until its lifetime ends or the store fails, and may be used from
  // any thread.
  virtual asio::awaitable<qel_error::Result<MetaReadView>> read_view() = 0;
  // One read of the currently published state. Does not wait.
  virtual asio::awaitable<qel_error::Result<MetaSnapshot>> read(MetaRead request) = 0;
  // Checks the transaction's conditions against the published state and,
  // when they hold, commits it durably: Committed with the new revision, or
  // ConditionFailed (with the saved outcome of an earlier identical
  // request). Waits for input admission (at most its admission wait, then
  // META_STORE_BUSY), for the commit loop and for the log's durable append
  // (bounded by the log's capacity wait when the log is full).
  virtual asio::awaitable<qel_error::Result<txn::TxnOutcome>> compare_and_commit(
      txn::MetaTxn txn) = 0;
  // The same on the background lane, which holds at most half of the input
  // budget so that foreground writes are never starved.
  virtual asio::awaitable<qel_error::Result<txn::TxnOutcome>> compare_and_commit_background(
      txn::MetaTxn txn) = 0;
  // Up to `limit` retained change events after revision `after` (an error
  // when the events after it are no longer retained). Does not wait for
  // new events.
  virtual asio::awaitable<qel_error::Result<model::WatchBatch>> watch(model::StoreRevision after,
                                                                      std::uint64_t limit) = 0;
  // Commits a node session registration under the request key, waiting as
  // compare_and_commit does.
  virtual asio::awaitable<qel_error::Result<txn::TxnOutcome>> register_node_session(
      model::RequestKey key, model::NodeSessionLease session) = 0;
  // The roots the owner must recover, read from the published state. Does
  // not wait. Takes the owner by value: the call may resume on another
  // thread after the caller's buffer is gone.
  virtual asio::awaitable<qel_error::Result<RootRecoveryScan>> scan_roots_for_recovery(
      std::string owner) = 0;
  // The owner-root records of the owner, as scan_roots_for_recovery.
  virtual asio::awaitable<qel_error::Result<OwnerRootRecoveryScan>> scan_owner_roots_for_recovery(
      std::string owner) = 0;
};

}  // namespace qel::meta::store
