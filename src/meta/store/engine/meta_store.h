#pragma once
// The one interface through which the metadata services reach the metadata
// store. Every operation is awaited on the runtime and reports failure as an
// Error.

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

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

class MetaStore {
 public:
  virtual ~MetaStore() = default;

  virtual asio::awaitable<qel_error::Status> health() = 0;
  virtual asio::awaitable<model::BackendReadiness> backend_readiness() = 0;
  virtual asio::awaitable<qel_error::Result<MetaReadView>> read_view() = 0;
  virtual asio::awaitable<qel_error::Result<MetaSnapshot>> read(MetaRead request) = 0;
  virtual asio::awaitable<qel_error::Result<txn::TxnOutcome>> compare_and_commit(
      txn::MetaTxn txn) = 0;
  virtual asio::awaitable<qel_error::Result<txn::TxnOutcome>> compare_and_commit_background(
      txn::MetaTxn txn) = 0;
  virtual asio::awaitable<qel_error::Result<model::WatchBatch>> watch(model::StoreRevision after,
                                                                      std::uint64_t limit) = 0;
  virtual asio::awaitable<qel_error::Result<txn::TxnOutcome>> register_node_session(
      model::RequestKey key, model::NodeSessionLease session) = 0;
  virtual asio::awaitable<qel_error::Result<RootRecoveryScan>> scan_roots_for_recovery(
      std::string_view owner) = 0;
  virtual asio::awaitable<qel_error::Result<OwnerRootRecoveryScan>> scan_owner_roots_for_recovery(
      std::string_view owner) = 0;
};

}  // namespace qel::meta::store
