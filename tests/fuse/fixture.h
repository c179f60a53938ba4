/*
 * Mounts a memory backend through mount_with_policy in a fresh directory and takes the mount down
 * when the fixture leaves scope. The constructor either fills mounted or leaves it null with the
 * reason in error, so a test asserts mounted before anything else. A second thread sleeps on cv_
 * until done_ is set or the limit passes, and in the latter case aborts the connection. The
 * destructor joins the session first and stops that thread last, so the limit also covers a join
 * that hangs.
 */
#pragma once
// A real FUSE mount over the memory backend under a temporary directory.
// Every wait is bounded: a watchdog aborts the FUSE connection (so that
// blocked system calls return) and detaches the mount when a test overruns.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "src/node/fuse/mount.h"
#include "tests/fuse/memory_backend.h"

namespace qel::node::fuse::testing {

struct MountSetup {
  MemoryOptions backend;
  mount::MountFeatures features;
  policy::FuseMountOptions options;
  bool runtime = false;
  std::optional<metrics::FuseRequestMetrics> metrics;
  std::chrono::seconds watchdog{60};
};

class MountFixture {
 public:
  explicit MountFixture(MountSetup setup) {
    char tmpl[] = "/tmp/qel-fuse-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    backend = std::make_shared<MemoryBackend>(setup.backend);
    if (setup.runtime) runtime = std::make_shared<ThreadExecutor>(4);
    auto m = mount::mount_with_policy(backend, dir_, std::make_shared<policy::DfsFusePolicy>(),
                                      setup.features, setup.options, runtime, setup.metrics);
    if (!m) {
      error = m.error().display();
      return;
    }
    mounted = std::move(*m);
    // Read only after mounting: before that, the directory still reports the device of /tmp.
    struct stat st {};
    ::stat(dir_.c_str(), &st);
    connection_ = st.st_dev;
    watchdog_ = std::thread([this, limit = setup.watchdog] {
      std::unique_lock lock(mu_);
      // The predicate absorbs spurious wake-ups; false means that the limit passed with done_
      // still unset.
      if (!cv_.wait_for(lock, limit, [&] { return done_; })) abort_connection();
    });
  }
  ~MountFixture() {
    if (mounted) {
      auto s = mounted->join();
      EXPECT_TRUE(s.has_value()) << s.error().display();
      if (!s) abort_connection();
      mounted.reset();
    }
    {
      // Set under mu_, or the watchdog could miss the change between testing done_ and going to
      // sleep.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    ::rmdir(dir_.c_str());
  }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  const std::string& dir() const { return dir_; }
  // Ends a stuck mount: aborts its connection and detaches it lazily.
  void abort_connection() {
    std::ofstream("/sys/fs/fuse/connections/" + std::to_string(connection_) + "/abort") << "1";
    std::string cmd = "fusermount3 -u -z -- '" + dir_ + "' 2>/dev/null";
    (void)std::system(cmd.c_str());
  }

  std::shared_ptr<MemoryBackend> backend;
  std::shared_ptr<ThreadExecutor> runtime;
  std::unique_ptr<mount::MountedFuse> mounted;
  std::string error;

 private:
  std::string dir_;
  dev_t connection_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watchdog_;
};

inline MountSetup dfs_setup() {
  MountSetup s;
  s.features.write_queue_bytes = 8388608;
  s.features.page_cache_mode = true;
  s.options.threads = 4;
  s.options.workers = 8;
  s.options.max_tasks = 64;
  return s;
}

}  // namespace qel::node::fuse::testing
