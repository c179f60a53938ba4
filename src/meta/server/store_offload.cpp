#include "src/meta/server/store_offload.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "src/runtime/executor/executor_asio.h"

namespace qel::meta::server {

namespace {

using qel_error::Result;
using store::txn::TxnOutcome;

class OffloadedStore final : public store::MetaStore {
 public:
  OffloadedStore(std::shared_ptr<store::MetaStore> inner, asio::any_io_executor admission)
      : inner_(std::move(inner)), admission_(std::move(admission)) {}

  asio::awaitable<qel_error::Status> health() override { return inner_->health(); }
  asio::awaitable<store::model::BackendReadiness> backend_readiness() override {
    return inner_->backend_readiness();
  }
  asio::awaitable<Result<store::MetaReadView>> read_view() override { return inner_->read_view(); }
  asio::awaitable<Result<store::MetaSnapshot>> read(store::MetaRead request) override {
    return inner_->read(std::move(request));
  }
  asio::awaitable<Result<TxnOutcome>> compare_and_commit(store::txn::MetaTxn txn) override {
    auto task = inner_->compare_and_commit(std::move(txn));
    co_return co_await run(std::move(task));
  }
  asio::awaitable<Result<TxnOutcome>> compare_and_commit_background(
      store::txn::MetaTxn txn) override {
    auto task = inner_->compare_and_commit_background(std::move(txn));
    co_return co_await run(std::move(task));
  }
  asio::awaitable<Result<store::model::WatchBatch>> watch(store::model::StoreRevision after,
                                                          std::uint64_t limit) override {
    return inner_->watch(after, limit);
  }
  asio::awaitable<Result<TxnOutcome>> register_node_session(
      store::model::RequestKey key, store::model::NodeSessionLease session) override {
    auto task = inner_->register_node_session(std::move(key), std::move(session));
    co_return co_await run(std::move(task));
  }
  asio::awaitable<Result<store::RootRecoveryScan>> scan_roots_for_recovery(
      std::string owner) override {
    return inner_->scan_roots_for_recovery(std::move(owner));
  }
  asio::awaitable<Result<store::OwnerRootRecoveryScan>> scan_owner_roots_for_recovery(
      std::string owner) override {
    return inner_->scan_owner_roots_for_recovery(std::move(owner));
  }

 private:
  // The write starts on an admission thread; the caller resumes on its own
  // executor once the durable outcome is there.
  asio::awaitable<Result<TxnOutcome>> run(asio::awaitable<Result<TxnOutcome>> task) {
    auto keep = inner_;
    Result<TxnOutcome> r =
        co_await asio::co_spawn(admission_, std::move(task), asio::use_awaitable);
    co_return r;
  }

  std::shared_ptr<store::MetaStore> inner_;
  asio::any_io_executor admission_;
};

}  // namespace

std::shared_ptr<store::MetaStore> offload_writes(std::shared_ptr<store::MetaStore> inner,
                                                 qel::runtime::Executor admission) {
  return std::make_shared<OffloadedStore>(std::move(inner), qel::runtime::unwrap(admission));
}

}  // namespace qel::meta::server
