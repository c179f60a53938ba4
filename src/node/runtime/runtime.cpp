/*
 * Runs an asio io_context on worker threads, or on whichever caller drives it, beside a pool of
 * threads for blocking jobs. Both halves live in one Core, which the Runtime, its Handles and the
 * pool threads share. Two thread-local values record which Core a thread serves and in what role;
 * the queries and scopes further down read and switch them. Shutdown stops the io_context and
 * deals with the workers first, then tells the pool to stop and waits for its threads.
 */
#include "src/node/runtime/runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/thread/thread.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::node::runtime {

namespace {

// kWorker and kBlockOn count as driving the runtime, kBlocking and kInPlace do not, so a worker
// that enters a blocking step stops counting as a driver until the step ends.
enum Role : int { kNone = 0, kWorker = 1, kBlocking = 2, kInPlace = 3, kBlockOn = 4 };

thread_local Core* tl_core = nullptr;
thread_local int tl_role = kNone;

}  // namespace

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(Options o) : options(o), work(asio::make_work_guard(io)) {}

  Options options;
  asio::io_context io;
  // Keeps run() from returning while no handler is pending; shutdown drops it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  std::atomic<bool> stopped{false};
  // One thread at a time drives a current-thread runtime.
  std::mutex driver_mu;

  // Blocking pool, all guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable pool_empty;
  std::deque<std::move_only_function<void()>> jobs;
  std::size_t idle = 0;
  std::size_t threads = 0;
  bool stopping = false;

  void run_worker() {
    tl_core = this;
    tl_role = kWorker;
    while (!stopped.load()) {
      try {
        io.run();
        break;
      } catch (...) {
        // Handlers of this tree catch their own failures; keep serving.
      }
    }
    tl_role = kNone;
    tl_core = nullptr;
  }

  qel_error::Status spawn_blocking(std::move_only_function<void()> job) {
    std::unique_lock lock(mu);
    if (stopping) {
      return qel_error::fail(qel_error::code::CLIENT_WORKER_FAILED, "runtime is shut down");
    }
    jobs.push_back(std::move(job));
    // The queue already counts the new job, and a notified thread stays idle until it wakes. With
    // one idle thread and one job still waiting for it, size 2 exceeds idle 1, so another thread
    // is wanted instead of relying on the same sleeper twice.
    if (idle >= jobs.size()) {
      cv.notify_one();
      return {};
    }
    if (threads >= options.max_blocking) return {};  // a busy thread takes it later
    // Counted before the lock is released, so callers racing here cannot exceed max_blocking, and
    // shutdown also waits for a thread that is still starting.
    ++threads;
    lock.unlock();
    auto self = shared_from_this();
    auto started = qel_thread::start("qel-blocking", [self] { self->run_pool_thread(); });
    if (!started) {
      std::lock_guard relock(mu);
      --threads;
      // Without any thread the job would never run: take it back out.
      if (threads == 0 && !jobs.empty()) jobs.pop_back();
      pool_empty.notify_all();
      if (threads == 0) return std::unexpected(started.error());
      return {};
    }
    started->detach();
    return {};
  }

  void run_pool_thread() {
    tl_core = this;
    tl_role = kBlocking;
    std::unique_lock lock(mu);
    for (;;) {
      if (jobs.empty()) {
        if (stopping) break;
        ++idle;
        const bool woke =
            cv.wait_for(lock, options.blocking_idle, [this] { return !jobs.empty() || stopping; });
        --idle;
        // Nothing arrived within blocking_idle, so the thread retires; a later job can start a new
        // one.
        if (!woke) break;
        continue;
      }
      if (stopping) {
        // Jobs still queued at shutdown are destroyed without being run.
        jobs.clear();
        break;
      }
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A job reports its own failures; nothing escapes a pool thread.
      }
      // Destroys the captures while mu is free, so a destructor that queues another job does not
      // deadlock.
      job = nullptr;
      tl_role = kBlocking;
      lock.lock();
    }
    --threads;
    pool_empty.notify_all();
    tl_role = kNone;
    tl_core = nullptr;
  }

  void shutdown() {
    if (stopped.exchange(true)) return;
    work.reset();
    io.stop();
    const auto self_id = std::this_thread::get_id();
    for (auto& t : workers) {
      if (!t.joinable()) continue;
      if (t.get_id() == self_id) {
        t.detach();
      } else {
        t.join();
      }
    }
    std::unique_lock lock(mu);
    stopping = true;
    cv.notify_all();
    // A pool thread shutting its own runtime down does not wait for itself.
    const std::size_t own = (tl_core == this && tl_role == kBlocking) ? 1 : 0;
    auto drained = [this, own] { return threads <= own; };
    if (options.blocking_shutdown_wait) {
      // Pool threads are detached and hold the core: leaving them is safe.
      (void)pool_empty.wait_for(lock, *options.blocking_shutdown_wait, drained);
    } else {
      pool_empty.wait(lock, drained);
    }
  }
};

qel::runtime::Executor Handle::executor() const {
  return qel::runtime::wrap(core_->io.get_executor());
}
Kind Handle::kind() const { return core_->options.kind; }
bool Handle::stopped() const { return core_->stopped.load(); }
qel_error::Status Handle::spawn_blocking(std::move_only_function<void()> job) const {
  return core_->spawn_blocking(std::move(job));
}

// Only the MultiThread kind starts threads here; otherwise handlers run when a caller goes through
// drive_until.
qel_error::Result<Runtime> Runtime::create(Options options) {
  auto core = std::make_shared<Core>(options);
  if (options.kind == Kind::MultiThread) {
    std::size_t n = options.workers;
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < n; ++i) {
      Core* raw = core.get();
      auto t = qel_thread::start("qel-rt-" + std::to_string(i), [raw] { raw->run_worker(); });
      if (!t) {
        // Joins the workers already started; destroying a joinable std::thread would end the
        // process.
        core->shutdown();
        return std::unexpected(t.error());
      }
      core->workers.push_back(std::move(*t));
    }
  }
  return Runtime(std::move(core));
}

Runtime::Runtime(Runtime&&) noexcept = default;
Runtime& Runtime::operator=(Runtime&& other) noexcept {
  if (this != &other) {
    shutdown();
    core_ = std::move(other.core_);
  }
  return *this;
}
Runtime::~Runtime() { shutdown(); }

Handle Runtime::handle() const { return Handle(core_); }

void Runtime::shutdown() {
  if (core_) core_->shutdown();
}

std::optional<Handle> current() {
  if (tl_core == nullptr) return std::nullopt;
  return Handle(tl_core->shared_from_this());
}

bool drives_current() { return tl_core != nullptr && (tl_role == kWorker || tl_role == kBlockOn); }

bool on_worker() {
  return tl_core != nullptr && tl_role == kWorker && tl_core->options.kind == Kind::MultiThread;
}

namespace detail {

BlockOnScope::BlockOnScope(const std::shared_ptr<Core>& core)
    : saved_core_(tl_core), saved_role_(tl_role) {
  tl_core = core.get();
  tl_role = kBlockOn;
}

BlockOnScope::~BlockOnScope() {
  tl_core = saved_core_;
  tl_role = saved_role_;
}

// Shared with the spare job, which may start or finish after the scope is gone. A job that starts
// late sees done and returns without running a handler.
struct InPlaceScope::Token {
  std::atomic<bool> done{false};
};

// Acts only on a multi-thread worker. A nested scope finds the role kInPlace, so it starts no
// second spare thread.
InPlaceScope::InPlaceScope() : saved_role_(tl_role) {
  if (!on_worker()) return;
  token_ = std::make_shared<Token>();
  auto core = tl_core->shared_from_this();
  // The spare thread runs the io_context in short slices until the step is
  // over, so the tasks queued behind this worker keep running.
  auto status = core->spawn_blocking([core, token = token_] {
    const int saved = tl_role;
    // Handlers run here see themselves on a worker, so one that blocks in place asks for a spare
    // thread of its own.
    tl_role = kWorker;
    while (!token->done.load(std::memory_order_acquire) && !core->stopped.load()) {
      try {
        core->io.run_one_for(std::chrono::milliseconds(5));
      } catch (...) {
      }
    }
    tl_role = saved;
  });
  (void)status;  // without a spare thread the step still runs, only less fairly
  tl_role = kInPlace;
}

InPlaceScope::~InPlaceScope() {
  if (token_) token_->done.store(true, std::memory_order_release);
  tl_role = saved_role_;
}

// Runs handlers on the calling thread until done() holds, or returns with it still false once the
// core is stopped. Only the holder of driver_mu runs handlers; the others call wait with 10 ms and
// look again. The lock is dropped after each handler or empty 10 ms slice, so another waiter can
// take over when the driver leaves.
void drive_until(const std::shared_ptr<Core>& core, const std::function<bool()>& done,
                 const std::function<void(std::chrono::milliseconds)>& wait) {
  while (!done()) {
    std::unique_lock driver(core->driver_mu, std::try_to_lock);
    if (!driver.owns_lock()) {
      wait(std::chrono::milliseconds(10));
      continue;
    }
    if (core->stopped.load()) return;
    try {
      core->io.run_one_for(std::chrono::milliseconds(10));
    } catch (...) {
    }
  }
}

qel::runtime::Executor executor_of(const Core& core) {
  // The cast is needed because io_context::get_executor() is not a const member.
  return qel::runtime::wrap(const_cast<Core&>(core).io.get_executor());
}

}  // namespace detail

}  // namespace qel::node::runtime
