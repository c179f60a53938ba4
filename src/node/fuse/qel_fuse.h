#pragma once
// QelFuse: the FUSE file system of one mount, whose callbacks the FUSE
// protocol library calls for every kernel request. Internal to the FUSE
// layer: the mounting code builds it and hands its callback table to the
// library.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/node/fuse/dispatch.h"
#include "src/node/fuse/executor.h"
#include "src/node/fuse/fd_hooks.h"
#include "src/node/fuse/front_write.h"
#include "src/node/fuse/metrics.h"
#include "src/node/fuse/page_cache.h"
#include "src/node/fuse/policy.h"
#include "src/node/fuse/read_activity.h"
#include "src/node/fuse/read_diagnostics.h"
#include "src/node/fuse/state.h"
#include "src/node/vfs/backend.h"

struct fuse_lowlevel_ops;

namespace qel::node::fuse::device_shim {
class DeviceShim;
}

namespace qel::node::fuse {

// The first failure met while a mount finishes.
struct FailureSlot {
  std::mutex mu;
  std::optional<qel_error::Error> error;
  void keep(qel_error::Error e) {
    std::lock_guard lock(mu);
    if (!error) error = std::move(e);
  }
};

class ReadCompletions;

class QelFuse {
 public:
  static qel_error::Result<std::unique_ptr<QelFuse>> with_mount_options(
      std::shared_ptr<vfs::Backend> backend, const policy::FuseMountOptions& options,
      std::shared_ptr<Executor> runtime);
  ~QelFuse();

  void set_policy(std::shared_ptr<policy::FuseMountPolicy> p) { policy_ = std::move(p); }
  void set_page_cache_mode(bool on) { page_cache_mode_ = on; }
  // Before mounting: the descriptor bridge of the local data API.
  void set_fd_hooks(std::shared_ptr<FdHooks> hooks) { fd_hooks_ = std::move(hooks); }
  // Before mounting; the write queue (installed later) takes its admission
  // series from here.
  void set_metrics(std::shared_ptr<metrics::MountMetrics> m) { metrics_ = std::move(m); }
  metrics::MountMetrics* metrics() const { return metrics_.get(); }
  void set_read_diagnostics(std::shared_ptr<read_diagnostics::ReadDiagnostics> d) {
    diagnostics_ = std::move(d);
  }
  // Before mounting: where the pool's tasks and the completion waits are
  // reported.
  void set_read_activity(ReadActivity activity);
  // Counts one callback entry when the mount has metrics.
  void count(metrics::Op op) const {
    if (metrics_) metrics_->count(op);
  }
  // 0, or E2BIG / EAGAIN.
  int enable_write_queue(std::uint64_t bytes);
  qel_error::Status enable_read_pipeline(std::uint32_t task_timeout_ms);
  void finish_callbacks();
  void release_lock_session();

  const std::string& lock_session() const { return lock_session_; }
  std::shared_ptr<FailureSlot> failure_slot() const { return failures_; }
  front_write::FrontWriteQueue* queue() const { return queue_.get(); }
  bool has_read_pipeline() const;

  static const fuse_lowlevel_ops* operations();

  // Everything below is used by the callbacks (qel_fuse.cpp).
  struct Guarded {
    front_write::CallbackGuard guard;
    int err = 0;
  };
  Guarded front_callbacks(int mode, bool exclusive, std::initializer_list<std::uint64_t> requested);
  std::optional<vfs::BackendInode> backend_inode(std::uint64_t ino);
  std::optional<std::uint64_t> turn_key(std::uint64_t ino, std::uint64_t fh) const {
    return queue_ ? ino : fh;
  }

  std::shared_ptr<vfs::Backend> backend_;
  std::shared_ptr<policy::FuseMountPolicy> policy_;
  policy::FuseMountOptions options_;
  std::shared_ptr<const qel::clock::Clock> clock_;
  std::mutex state_mu_;
  state::FuseState state_;
  page_cache::InodeCacheGates cache_gates_;
  page_cache::ActiveCachedViews views_;
  page_cache::PageCacheIdentities identities_;
  std::mutex open_mu_;
  std::unordered_map<std::uint64_t, std::uint64_t> open_handles_;  // kernel fh -> ino
  std::unique_ptr<dispatch::FuseDispatch> pool_;
  std::shared_ptr<front_write::Gates> gates_;
  std::unique_ptr<front_write::FrontWriteQueue> queue_;
  std::shared_ptr<Executor> runtime_;
  std::unique_ptr<ReadCompletions> completions_;
  std::chrono::milliseconds read_timeout_{30000};
  std::shared_ptr<FailureSlot> failures_ = std::make_shared<FailureSlot>();
  std::shared_ptr<metrics::MountMetrics> metrics_;
  std::shared_ptr<read_diagnostics::ReadDiagnostics> diagnostics_;
  std::function<std::shared_ptr<void>()> completion_wait_;
  std::function<std::function<void(bool)>()> read_record_;
  std::shared_ptr<FdHooks> fd_hooks_;
  std::string lock_session_;
  bool page_cache_mode_ = false;
  std::atomic<bool> lock_released_{false};
  std::atomic<bool> finished_{false};

 private:
  QelFuse(std::shared_ptr<vfs::Backend> backend, const policy::FuseMountOptions& options,
          std::shared_ptr<Executor> runtime);
};

// The session's userdata: the shim first (its hooks find it there).
struct MountContext {
  device_shim::DeviceShim* shim = nullptr;
  QelFuse* fs = nullptr;
};

}  // namespace qel::node::fuse
