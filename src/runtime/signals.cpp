/*
 * Turns SIGTERM and SIGINT into ordinary callbacks on one background thread shared by the process.
 * The first subscription starts that thread and returns once both handlers are installed; removing
 * the last one stops and joins it. A blocked signal is read through a signalfd, one that hits an
 * unblocked thread goes through a handler and a pipe, and both paths meet in the same fan-out to
 * subscribers. A listener adds a shutdown flag that its callback raises and coroutines wait for.
 */
#include "src/runtime/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/thread/thread.h"
#include "src/runtime/shutdown_flag.h"

namespace qel::runtime {

namespace {

sigset_t shutdown_mask() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Written by the fallback handler; -1 while no signal thread runs.
std::atomic<int> g_fallback_fd{-1};

// Catches a shutdown signal delivered to a thread that did not block it (one
// started before the entry point blocked the signals) and forwards it to the
// signal thread, so that it never ends the process by default handling.
extern "C" void forward_signal(int signo) {
  // A handler can interrupt code that is about to read errno, and the write may change it, so the
  // value is put back at the end.
  const int saved = errno;
  const int fd = g_fallback_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

// Resetting to -1 makes a repeated close harmless, so close_all may run whatever is open.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

class SignalHub {
 public:
  qel_error::Result<std::uint64_t> add(SignalSubscription::Callback callback) {
    // Lock order is lifecycle_mu_, then mu_. The signal thread takes only mu_ to deliver, so stop
    // can join it while lifecycle_mu_ is held.
    std::lock_guard life(lifecycle_mu_);
    // Listed before the thread starts, so that a signal already pending is
    // delivered to this subscriber too.
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = ++next_id_;
      subscribers_.emplace(
          id, std::make_shared<const SignalSubscription::Callback>(std::move(callback)));
    }
    if (!running_) {
      auto started = start();
      if (!started) {
        std::lock_guard lock(mu_);
        subscribers_.erase(id);
        return std::unexpected(started.error());
      }
    }
    return id;
  }

  // Removing the last subscriber joins the signal thread, so a callback running on that thread
  // must not do it.
  void remove(std::uint64_t id) {
    std::lock_guard life(lifecycle_mu_);
    bool last = false;
    {
      std::lock_guard lock(mu_);
      subscribers_.erase(id);
      last = subscribers_.empty();
    }
    if (last && running_) stop();
  }

 private:
  // Under lifecycle_mu_.
  qel_error::Result<void> start() {
    int wake[2] = {-1, -1};
    // Nonblocking ends keep the signal handler from stalling on a full pipe and let the reading
    // loop drain until the pipe is empty.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
      return std::unexpected(qel_error::Error::from_errno(errno));
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) {
      // Saved first, because the closes below may overwrite errno.
      const int err = errno;
      ::close(wake[0]);
      ::close(wake[1]);
      return std::unexpected(qel_error::Error::from_errno(err));
    }
    fallback_read_ = wake[0];
    fallback_write_ = wake[1];

    std::promise<qel_error::Result<void>> registered;
    std::future<qel_error::Result<void>> result = registered.get_future();
    auto started =
        qel_thread::start("qel-shutdown-signals",
                          [this, p = std::move(registered)]() mutable { loop(std::move(p)); });
    if (!started) {
      close_all();
      return std::unexpected(std::move(started).error());
    }
    thread_ = std::move(*started);

    qel_error::Result<void> outcome;
    try {
      outcome = result.get();
    } catch (const std::future_error&) {
      // If the thread ends without reporting, its promise is destroyed unfulfilled and get()
      // throws; that becomes an ordinary error here.
      outcome = std::unexpected(qel_error::Error::from_io_category(
          qel_error::IoCategory::Other, "process signal observer exited before registration"));
    }
    if (!outcome) {
      thread_.join();
      close_all();
      return outcome;
    }
    running_ = true;
    return {};
  }

  // Under lifecycle_mu_.
  void stop() {
    // An eventfd takes an eight byte integer. The nonzero count makes it readable, which wakes the
    // poll and ends the loop.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
    running_ = false;
    // The descriptors are closed after the join because the loop polls them until it returns.
    close_all();
  }

  void close_all() {
    close_fd(stop_fd_);
    close_fd(fallback_read_);
    close_fd(fallback_write_);
  }

  // The signal thread. Registration: the shutdown signals are blocked here,
  // read through a signalfd, and caught by the fallback handler elsewhere.
  void loop(std::promise<qel_error::Result<void>> registered) {
    sigset_t mask = shutdown_mask();
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);

    const int sfd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) {
      registered.set_value(std::unexpected(qel_error::Error::from_errno(errno)));
      return;
    }
    struct sigaction action {};
    action.sa_handler = forward_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction previous_term {};
    struct sigaction previous_int {};
    // Published before the handlers are installed, so that even the first caught signal finds the
    // pipe.
    g_fallback_fd.store(fallback_write_, std::memory_order_relaxed);
    if (::sigaction(SIGTERM, &action, &previous_term) != 0) {
      const int err = errno;
      g_fallback_fd.store(-1);
      ::close(sfd);
      registered.set_value(std::unexpected(qel_error::Error::from_errno(err)));
      return;
    }
    if (::sigaction(SIGINT, &action, &previous_int) != 0) {
      const int err = errno;
      ::sigaction(SIGTERM, &previous_term, nullptr);
      g_fallback_fd.store(-1);
      ::close(sfd);
      registered.set_value(std::unexpected(qel_error::Error::from_errno(err)));
      return;
    }
    // Reported with both handlers in place: once start returns success, neither signal ends the
    // process by default handling.
    registered.set_value({});

    for (;;) {
      pollfd fds[3] = {{sfd, POLLIN, 0}, {fallback_read_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      const int ready = ::poll(fds, 3, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info[8];
        ssize_t n = 0;
        while ((n = ::read(sfd, info, sizeof info)) > 0) {
          // One read can return several records: 256 bytes are two of 128 bytes each. The outer
          // loop reads again until nothing is left.
          for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(signalfd_siginfo)); ++i) {
            deliver(static_cast<int>(info[i].ssi_signo));
          }
        }
      }
      if (fds[1].revents & POLLIN) {
        unsigned char bytes[64];
        ssize_t n = 0;
        while ((n = ::read(fallback_read_, bytes, sizeof bytes)) > 0) {
          for (ssize_t i = 0; i < n; ++i) deliver(bytes[i]);
        }
      }
      // Tested last, so signals found by the same poll are delivered before the thread stops.
      if (fds[2].revents & POLLIN) break;
    }

    ::sigaction(SIGINT, &previous_int, nullptr);
    ::sigaction(SIGTERM, &previous_term, nullptr);
    g_fallback_fd.store(-1);
    ::close(sfd);
  }

  void deliver(int signo) {
    // Callbacks run on copies, without mu_, so a slow one does not hold up changes to the list.
    // The shared pointers keep a callback alive if it is removed meanwhile; it may then still run
    // after a removal that did not stop the thread.
    std::vector<std::shared_ptr<const SignalSubscription::Callback>> targets;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, cb] : subscribers_) targets.push_back(cb);
    }
    for (const auto& cb : targets) (*cb)(signo);
  }

  std::mutex lifecycle_mu_;  // start and stop of the thread, held across the join
  bool running_ = false;
  std::thread thread_;
  int stop_fd_ = -1;
  int fallback_read_ = -1;
  int fallback_write_ = -1;

  std::mutex mu_;  // the subscribers
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::shared_ptr<const SignalSubscription::Callback>> subscribers_;
};

// Process-wide, like the signals themselves; never destroyed, so that no
// static destructor can race a late subscription.
SignalHub& hub() {
  static SignalHub* const instance = new SignalHub();
  return *instance;
}

}  // namespace

// Threads inherit the mask of the thread that starts them, so call this before starting others.
qel_error::Result<void> block_shutdown_signals() {
  sigset_t mask = shutdown_mask();
  const int rc = pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  // pthread_sigmask returns the error number and does not set errno.
  if (rc != 0) return std::unexpected(qel_error::Error::from_errno(rc));
  return {};
}

qel_error::Result<SignalSubscription> SignalSubscription::subscribe(Callback callback) {
  auto id = hub().add(std::move(callback));
  if (!id) return std::unexpected(id.error());
  return SignalSubscription(*id);
}

// Id 0 means no subscription, as the hub counts from 1; the moved-from object therefore releases
// nothing.
SignalSubscription::SignalSubscription(SignalSubscription&& other) noexcept
    : id_(std::exchange(other.id_, 0)) {}

SignalSubscription& SignalSubscription::operator=(SignalSubscription&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

SignalSubscription::~SignalSubscription() { release(); }

void SignalSubscription::release() {
  if (id_ != 0) hub().remove(std::exchange(id_, 0));
}

struct SignalListener::Impl {
  // Shared with the signal callback; the callback never holds the listener.
  std::shared_ptr<ShutdownSender> flag = std::make_shared<ShutdownSender>();
  std::optional<SignalSubscription> subscription;
};

qel_error::Result<SignalListener> SignalListener::listen(std::initializer_list<int> signals) {
  auto impl = std::make_shared<Impl>();
  std::vector<int> wanted(signals);
  // The hub passes on both signals, so the callback filters: a listener for SIGTERM alone ignores
  // SIGINT. Nothing here lowers the flag again, so a wait begun after the signal completes at
  // once.
  auto sub = SignalSubscription::subscribe([flag = impl->flag, wanted](int signo) {
    if (std::find(wanted.begin(), wanted.end(), signo) != wanted.end()) flag->set(true);
  });
  if (!sub) return std::unexpected(sub.error());
  impl->subscription.emplace(std::move(*sub));
  return SignalListener(std::move(impl));
}

namespace {
// A free coroutine, so that the frame owns the listener and not `this`.
asio::awaitable<void> wait_for(std::shared_ptr<void> keep, ShutdownReceiver fired) {
  // The frame's share of the listener state keeps the subscription alive during the wait, even if
  // the listener itself is dropped.
  co_await cancelled(std::move(fired));
  keep.reset();
}
}  // namespace

asio::awaitable<void> SignalListener::wait() const {
  return wait_for(impl_, impl_->flag->subscribe());
}

bool SignalListener::fired() const { return impl_->flag->value(); }

}  // namespace qel::runtime
