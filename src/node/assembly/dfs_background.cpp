// The DFS as the node's background tick drives it.
#include "src/node/assembly/dfs_background.h"

#include "src/node/vfs/dfs/backend.h"

namespace qel::node::assembly::dfs_mount {

namespace {

namespace bg = qel::node::background;
using qel::node::vfs::dfs::DistributedFs;

// Adapter that lets the background tick drive a DistributedFs through the BackgroundDfs interface.
// Writeback calls are passed straight on, results and errors unchanged, and shared ownership keeps
// the file system alive as long as the tick holds the adapter.
class TickDfs final : public bg::BackgroundDfs {
 public:
  explicit TickDfs(std::shared_ptr<DistributedFs> dfs) : dfs_(std::move(dfs)) {}
  qel_error::Result<bool> writeback_ready() override { return dfs_->writeback_ready(); }
  qel_error::Result<std::uint64_t> progress_writeback() override {
    return dfs_->progress_writeback();
  }
  qel_error::Result<std::uint64_t> writeback_pending() override {
    return dfs_->writeback_pending();
  }
  // This node holds no remote releases, peer owner handles or peer lock
  // sessions: nothing is ever due.
  qel_error::Result<std::uint64_t> retry_pending_remote_releases(
      std::chrono::milliseconds) override {
    return 0;
  }
  qel_error::Result<std::uint64_t> reap_expired_peer_owner_handles() override { return 0; }
  qel_error::Result<std::uint64_t> reap_expired_peer_lock_sessions() override { return 0; }

 private:
  std::shared_ptr<DistributedFs> dfs_;
};

// The write pipeline's own signal, seen through the tick's notification.
class PipelinePressure final : public bg::PressureNotification {
 public:
  // Shares the pipeline's wakeup instead of keeping a flag of its own, so a notification raised on
  // either side is seen by the other.
  explicit PipelinePressure(std::shared_ptr<qel::node::vfs::dfs::write_pipeline::WritebackWakeup> w)
      : wakeup_(std::move(w)) {}
  void notify() override { wakeup_->notify(); }
  bool take() override { return wakeup_->take(); }
  std::shared_ptr<const qel::runtime::Notifier> changes() const override {
    return wakeup_->changes();
  }

 private:
  std::shared_ptr<qel::node::vfs::dfs::write_pipeline::WritebackWakeup> wakeup_;
};

}  // namespace

// Gathers what the tick needs: the adapted file system, its period, its metrics and, if the file
// system offers one, the pressure signal.
qel::node::background::DfsBackgroundTickInputs background_tick_inputs(
    std::shared_ptr<DistributedFs> dfs, std::chrono::milliseconds writeback_period,
    qel::node::background::WritebackPassMetrics metrics) {
  bg::DfsBackgroundTickInputs in;
  // Must come before dfs is moved into TickDfs below, after which the pointer is empty. Without a
  // wakeup, in.pressure keeps its default value.
  if (auto wakeup = dfs->pressure_notification()) {
    in.pressure = std::make_shared<PipelinePressure>(std::move(wakeup));
  }
  in.dfs = std::make_shared<TickDfs>(std::move(dfs));
  in.writeback_period = writeback_period;
  in.metrics = std::move(metrics);
  return in;
}

}  // namespace qel::node::assembly::dfs_mount
