// Client-process watch: one pidfd per owning process, polled by the
// "qel-usrbio-owners" thread; an exit reclaims what the process still owns.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "lib/logging/logging.h"
#include "lib/thread/thread.h"
#include "src/node/api/usrbio/hub.h"

namespace qel::node::api::usrbio {

namespace code = qel_error::code;
using qel_error::Error;

using Report = std::function<void(const Reclaimed&)>;

// Pairs a map of pidfds with a detached thread that polls them. watch() adds a descriptor and
// rings the eventfd; loop() rebuilds its poll set, and on an exit removes the descriptor, reclaims
// and reports the counts.
class ProcessWatch {
 public:
  // Held by both the object and the thread, so the mutex, map and eventfd outlive whichever of
  // them goes first.
  struct Shared {
    std::mutex mu;
    std::unordered_map<std::uint32_t, int> pidfds;
    std::unique_ptr<shm::EventFd> wake;
  };

  static Result<std::shared_ptr<ProcessWatch>> start(std::weak_ptr<HubState> hub,
                                                     std::shared_ptr<vfs::Backend> backend,
                                                     Report report) {
    auto wake = shm::EventFd::create();
    if (!wake) {
      return qel_error::fail(code::NODE_VFS_UNAVAILABLE,
                             "usrbio owner watch eventfd: " + wake.error().message());
    }
    auto shared = std::make_shared<Shared>();
    shared->wake = std::make_unique<shm::EventFd>(std::move(*wake));
    auto started = qel_thread::start("qel-usrbio-owners", [shared, hub, backend, report] {
      loop(shared, hub, backend, report);
    });
    if (!started) {
      return qel_error::fail(code::NODE_VFS_UNAVAILABLE,
                             "usrbio owner watch thread: " + started.error().message());
    }
    started->detach();
    auto w = std::make_shared<ProcessWatch>();
    w->shared_ = std::move(shared);
    return w;
  }

  // 0, or the errno of pidfd_open (ESRCH: already gone).
  int watch(std::uint32_t pid) {
    // A pidfd refers to one particular process, so it stays correct even if the pid number is
    // later given to another.
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) return errno;
    if (fd > INT_MAX) {
      ::close(static_cast<int>(fd));
      return EOVERFLOW;
    }
    {
      std::lock_guard l(shared_->mu);
      auto [it, fresh] = shared_->pidfds.try_emplace(pid, static_cast<int>(fd));
      if (!fresh) {
        ::close(it->second);
        it->second = static_cast<int>(fd);
      }
    }
    // The thread may be blocked in poll on a set built before this pid was added. Without the ring
    // it would not start polling the new descriptor until something else woke it.
    shared_->wake->ring();
    return 0;
  }

 private:
  static void loop(std::shared_ptr<Shared> shared, std::weak_ptr<HubState> weak,
                   std::shared_ptr<vfs::Backend> backend, Report report) {
    for (;;) {
      std::vector<pollfd> set;
      std::vector<std::uint32_t> pids;
      {
        std::lock_guard l(shared->mu);
        // The eventfd takes slot 0, so pids[i] belongs to set[i + 1]: the first pid is at set[1].
        // Both vectors must be filled in the same pass over the map.
        set.push_back({shared->wake->fd(), POLLIN, 0});
        for (const auto& [pid, fd] : shared->pidfds) {
          set.push_back({fd, POLLIN, 0});
          pids.push_back(pid);
        }
      }
      if (::poll(set.data(), set.size(), -1) < 0) {
        if (errno == EINTR) continue;
        qel_logging::correlated_logger().log(qel_logging::Level::Warn, "usrbio.owner_watch_failed",
                                             {{"error", Error::from_errno(errno).message()}});
        return;
      }
      // An undrained eventfd would stay readable and make each following poll return at once.
      if (set[0].revents != 0) shared->wake->drain();
      // Between rounds the thread holds just a weak reference, so it does not keep the state alive
      // while it waits. A wakeup that finds the state gone ends the thread.
      auto hub = weak.lock();
      if (!hub) return;
      for (std::size_t i = 0; i < pids.size(); ++i) {
        if (set[i + 1].revents == 0) continue;
        {
          std::lock_guard l(shared->mu);
          auto it = shared->pidfds.find(pids[i]);
          // The map was unlocked during poll, so watch() may have put a newer descriptor under
          // this pid. Comparing the numbers avoids closing that one.
          if (it != shared->pidfds.end() && it->second == set[i + 1].fd) {
            ::close(it->second);
            shared->pidfds.erase(it);
          }
        }
        // Called with the map unlocked, since reclaim joins workers and calls the backend, and
        // watch() must not wait for that.
        report(reclaim(*hub, *backend, pids[i]));
      }
    }
  }

  std::shared_ptr<Shared> shared_;
};

// Starts the watch on first use and tries just once: after a failure watch_ stays null, and later
// calls return that null without another attempt. The lock covers the start, so concurrent first
// callers get one thread.
std::shared_ptr<ProcessWatch> UsrbioHub::watch() {
  std::lock_guard l(watch_mu_);
  if (watch_tried_) return watch_;
  watch_tried_ = true;
  auto counters = ring_io_;
  Report report = [counters](const Reclaimed& r) {
    // Looked up at report time through the shared pointer, so a family set by with_metrics after
    // the thread started is still used.
    if (!*counters) return;
    const std::pair<const char*, std::uint64_t> series[] = {
        {"reclaimed_ring", r.rings},
        {"reclaimed_registration", r.registrations},
        {"reclaimed_handle", r.handles},
        {"reclaimed_iov", r.iovs}};
    for (const auto& [event, n] : series) {
      if (n != 0) (*counters)->with_labels({event}).inc(n);
    }
  };
  auto started = ProcessWatch::start(state_, backend_, std::move(report));
  if (!started) {
    qel_logging::correlated_logger().log(qel_logging::Level::Warn, "usrbio.owner_watch_unavailable",
                                         {{"error", started.error().message()}});
    return nullptr;
  }
  watch_ = std::move(*started);
  return watch_;
}

void UsrbioHub::adopt(std::optional<std::uint32_t> pid, OwnedResource resource) {
  if (!pid) return;
  {
    std::lock_guard l(state_->mu);
    // One pidfd covers all resources of a process, so those after the first need just the
    // ownership record.
    if (!state_->owners.adopt(*pid, resource)) return;
  }
  auto w = watch();
  if (!w) return;
  const int err = w->watch(*pid);
  if (err == 0) return;
  auto log = qel_logging::correlated_logger();
  const std::string text =
      err == EOVERFLOW ? "pidfd out of range" : Error::from_errno(err).message();
  // The process ended before its pidfd could be opened, so no exit event will come and the reclaim
  // must be started here. It gets its own thread because it blocks, and captures the state and
  // backend rather than the hub, so it can outlast the hub.
  if (err == ESRCH) {
    auto started = qel_thread::start(
        "qel-usrbio-reclaim",
        [state = state_, backend = backend_, p = *pid] { (void)reclaim(*state, *backend, p); });
    if (started) {
      started->detach();
    } else {
      log.log(qel_logging::Level::Warn, "usrbio.owner_reclaim_unavailable",
              {{"pid", static_cast<std::uint64_t>(*pid)}, {"error", started.error().message()}});
    }
    return;
  }
  log.log(qel_logging::Level::Warn, "usrbio.owner_watch_failed",
          {{"pid", static_cast<std::uint64_t>(*pid)}, {"error", text}});
}

}  // namespace qel::node::api::usrbio
