#include "src/node/fuse/dispatch.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "lib/logging/logging.h"
#include "lib/thread/thread.h"

namespace qel::node::fuse::dispatch {

struct Active {
  FuseAccess access = FuseAccess::Exclusive;
  std::uint64_t readers = 0;
};

struct Queued {
  std::optional<FuseTurn> turn;
  FuseJob job;
};

// The pool's state. Nothing a read that runs on its caller's thread does
// takes a lock shared by all keys: the task count is an atomic, each key's
// turn lives in one of kShards shards with its own lock, and the pool's
// lock (`mu`: the run queue, waiters, write payload budget) is taken only
// to hand a job to a worker or when somebody waits (`waiters`).
class DispatchShared {
 public:
  static constexpr std::size_t kShards = 64;
  using ActiveMap = std::unordered_map<std::uint64_t, Active>;

  struct alignas(64) Shard {
    std::mutex mu;
    std::unordered_map<std::uint64_t, std::deque<std::pair<FuseAccess, FuseJob>>> waiting;
    ActiveMap active;
    // The node of the last entry removed from `active`, kept for the next
    // one: an inode taking and releasing its turn allocates nothing.
    ActiveMap::node_type spare_active;

    // Under mu: `key` (not in `active`) now held as `a`.
    void activate(std::uint64_t key, Active a) {
      if (spare_active.empty()) {
        active.emplace(key, a);
        return;
      }
      spare_active.key() = key;
      spare_active.mapped() = a;
      active.insert(std::move(spare_active));
    }
    // Under mu.
    void deactivate(ActiveMap::iterator it) {
      auto node = active.extract(it);
      if (spare_active.empty()) spare_active = std::move(node);
    }
  };

  explicit DispatchShared(std::uint64_t max) : max_tasks(max) {}

  const std::uint64_t max_tasks;
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable room;
  std::condition_variable drained;
  std::deque<Queued> run_queue;
  std::uint64_t write_input_bytes = 0;
  std::vector<std::thread> threads;
  // Threads waiting on `room` or `drained` (changed under mu): a finishing
  // task takes mu to wake them only when there are any.
  std::atomic<std::uint64_t> waiters{0};
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<bool> closed{false};
  // Set once under mu, then read without it.
  std::function<void(std::uint64_t, std::uint64_t)> activity;
  std::atomic<bool> activity_set{false};
  std::array<Shard, kShards> shards;

  Shard& shard(std::uint64_t key) { return shards[key % kShards]; }

  void report(std::uint64_t before, std::uint64_t after) {
    if (activity_set.load(std::memory_order_acquire)) activity(before, after);
  }

  // Wakes the waiters on `room` and `drained` (and the workers once the
  // pool is closed and idle) after a change they may wait for.
  void wake(bool idle_and_closed) {
    if (waiters.load() == 0 && !idle_and_closed) return;
    std::lock_guard lock(mu);
    room.notify_all();
    drained.notify_all();
    if (idle_and_closed) work.notify_all();
  }

  // Takes a task slot when one is free now.
  bool try_slot() {
    std::uint64_t cur = in_flight.load();
    while (cur < max_tasks) {
      if (in_flight.compare_exchange_weak(cur, cur + 1)) {
        report(cur, cur + 1);
        return true;
      }
    }
    return false;
  }

  void release_slot() {
    std::uint64_t cur = in_flight.load();
    while (cur > 0 && !in_flight.compare_exchange_weak(cur, cur - 1)) {
    }
    if (cur == 0) return;
    report(cur, cur - 1);
    wake(cur == 1 && closed.load());
  }

  // Takes a task slot, waiting for one until `deadline`: 0, or EIO when
  // the pool is closed, ETIMEDOUT when the deadline passed first.
  int admit(const std::optional<std::chrono::steady_clock::time_point>& deadline,
            const qel::clock::Clock& clock) {
    for (;;) {
      if (closed.load()) return EIO;
      if (deadline && !(clock.steady_now() < *deadline)) return ETIMEDOUT;
      if (try_slot()) {
        // A close that came meanwhile drains the tasks it saw; this one is
        // not taken.
        if (closed.load()) {
          release_slot();
          return EIO;
        }
        return 0;
      }
      std::unique_lock lock(mu);
      ++waiters;
      bool timed_out = false;
      while (in_flight.load() >= max_tasks && !closed.load()) {
        if (!deadline) {
          room.wait(lock);
        } else if (clock.steady_now() >= *deadline) {
          timed_out = true;
          break;
        } else {
          room.wait_until(lock, *deadline);
        }
      }
      --waiters;
      if (timed_out) return ETIMEDOUT;
    }
  }

  // Waits under `lock` (of mu) until `done()`.
  template <typename Pred>
  void wait_done(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred done) {
    ++waiters;
    cv.wait(lock, done);
    --waiters;
  }

  // Under the key's shard lock: true when granted now, else queued behind
  // the key.
  static bool take_turn(Shard& sh, std::uint64_t key, FuseAccess access, FuseJob& job) {
    auto w = sh.waiting.find(key);
    auto a = sh.active.find(key);
    if (access == FuseAccess::Read) {
      if (w != sh.waiting.end()) {
        w->second.emplace_back(access, std::move(job));
        return false;
      }
      if (a != sh.active.end() && a->second.access == FuseAccess::Read) {
        ++a->second.readers;
        return true;
      }
      if (a != sh.active.end()) {
        sh.waiting[key].emplace_back(access, std::move(job));
        return false;
      }
      sh.activate(key, Active{FuseAccess::Read, 1});
      return true;
    }
    if (a != sh.active.end()) {
      sh.waiting[key].emplace_back(access, std::move(job));
      return false;
    }
    sh.activate(key, Active{FuseAccess::Exclusive, 0});
    return true;
  }

  // Under the key's shard lock: gives the turn of `key` up and grants the
  // next waiting tasks, whose jobs go into `ready`.
  static void release_turn(Shard& sh, std::uint64_t key, std::vector<Queued>& ready) {
    auto a = sh.active.find(key);
    if (a == sh.active.end()) return;
    if (a->second.access == FuseAccess::Read && a->second.readers > 1) {
      --a->second.readers;
      return;
    }
    sh.deactivate(a);
    auto w = sh.waiting.find(key);
    if (w == sh.waiting.end()) return;
    auto& q = w->second;
    auto [acc, job] = std::move(q.front());
    q.pop_front();
    FuseTurn t{key, acc};
    if (acc == FuseAccess::Exclusive) {
      sh.activate(key, Active{FuseAccess::Exclusive, 0});
      ready.push_back(Queued{t, std::move(job)});
    } else {
      std::uint64_t n = 1;
      ready.push_back(Queued{t, std::move(job)});
      while (!q.empty() && q.front().first == FuseAccess::Read) {
        auto next = std::move(q.front().second);
        q.pop_front();
        ready.push_back(Queued{t, std::move(next)});
        ++n;
      }
      sh.activate(key, Active{FuseAccess::Read, n});
    }
    if (q.empty()) sh.waiting.erase(w);
  }

  // Starts granted jobs: deferred ones on this thread, the others on the
  // workers.
  void start(std::vector<Queued>& ready) {
    if (ready.empty()) return;
    std::vector<Queued> deferred;
    {
      std::lock_guard lock(mu);
      for (auto& q : ready) {
        if (q.job.kind == FuseJob::Kind::Deferred) {
          deferred.push_back(std::move(q));
        } else {
          run_queue.push_back(std::move(q));
          work.notify_one();
        }
      }
    }
    ready.clear();
    start_deferred(deferred);
  }

  void finish(std::optional<FuseTurn> turn) {
    std::vector<Queued> ready;
    if (turn) {
      auto& sh = shard(turn->key);
      std::lock_guard lock(sh.mu);
      release_turn(sh, turn->key, ready);
    }
    release_slot();
    start(ready);
  }

  void start_deferred(std::vector<Queued>& deferred);

  void worker_loop(std::shared_ptr<DispatchShared> self) {
    for (;;) {
      Queued q;
      {
        std::unique_lock lock(mu);
        while (run_queue.empty()) {
          if (closed.load() && in_flight.load() == 0) return;
          work.wait(lock);
        }
        q = std::move(run_queue.front());
        run_queue.pop_front();
      }
      switch (q.job.kind) {
        case FuseJob::Kind::Run:
          try {
            q.job.run();
          } catch (...) {
            QEL_LOG(qel_logging::Level::Error, "FUSE worker callback panicked");
          }
          q.job.run = nullptr;
          finish(q.turn);
          break;
        case FuseJob::Kind::Deferred: {
          std::vector<Queued> d;
          d.push_back(std::move(q));
          start_deferred(d);
          break;
        }
        case FuseJob::Kind::Borrowed: {
          std::lock_guard cell(q.job.borrowed->mu);
          q.job.borrowed->granted = true;
          q.job.borrowed->cv.notify_one();
          break;
        }
      }
      (void)self;
    }
  }

  std::weak_ptr<DispatchShared> weak_self;
};

void DispatchShared::start_deferred(std::vector<Queued>& deferred) {
  auto self = weak_self.lock();
  for (auto& q : deferred) {
    auto completion = std::make_shared<FuseCompletion>(self, q.turn);
    auto fn = std::move(q.job.deferred);
    fn(std::move(completion), 0);
  }
}

FuseCompletion::FuseCompletion(std::shared_ptr<DispatchShared> shared, std::optional<FuseTurn> turn)
    : shared_(std::move(shared)), turn_(turn) {}

FuseCompletion::~FuseCompletion() {
  if (shared_) shared_->finish(turn_);
}

HeldReadTurn::~HeldReadTurn() {
  if (shared_) shared_->finish(FuseTurn{key_, FuseAccess::Read});
}

FuseWriteInput::FuseWriteInput(std::shared_ptr<DispatchShared> shared,
                               std::vector<std::uint8_t> bytes)
    : shared_(std::move(shared)), bytes_(std::move(bytes)) {}

FuseWriteInput::~FuseWriteInput() {
  std::lock_guard lock(shared_->mu);
  shared_->write_input_bytes -= std::min<std::uint64_t>(shared_->write_input_bytes, bytes_.size());
  shared_->room.notify_all();
}

qel_error::Result<std::unique_ptr<FuseDispatch>> FuseDispatch::create(
    std::size_t workers, std::uint64_t max_tasks, std::shared_ptr<const qel::clock::Clock> clock) {
  auto shared = std::make_shared<DispatchShared>(max_tasks);
  shared->weak_self = shared;
  std::unique_ptr<FuseDispatch> d(new FuseDispatch(shared, max_tasks, std::move(clock)));
  for (std::size_t i = 0; i < workers; ++i) {
    auto started = qel_thread::start("qel-fuse-" + std::to_string(i),
                                     [shared] { shared->worker_loop(shared); });
    if (!started) {
      return qel_error::fail(qel_error::code::RUNTIME_INTERNAL, "FUSE worker thread must start");
    }
    std::lock_guard lock(shared->mu);
    shared->threads.push_back(std::move(*started));
  }
  return d;
}

FuseDispatch::~FuseDispatch() {
  close_and_drain();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(shared_->mu);
    threads.swap(shared_->threads);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

std::optional<Refused> FuseDispatch::submit_job_until(
    std::optional<std::uint64_t> key, FuseAccess access, FuseJob job,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (int err = shared_->admit(deadline, *clock_); err != 0) return Refused{err, std::move(job)};
  std::vector<Queued> ready;
  if (!key) {
    ready.push_back(Queued{std::nullopt, std::move(job)});
  } else {
    auto& sh = shared_->shard(*key);
    std::lock_guard lock(sh.mu);
    if (DispatchShared::take_turn(sh, *key, access, job)) {
      ready.push_back(Queued{FuseTurn{*key, access}, std::move(job)});
    }
  }
  shared_->start(ready);
  return std::nullopt;
}

std::optional<HeldReadTurn> FuseDispatch::try_read_turn(std::uint64_t key) {
  auto& s = *shared_;
  if (s.closed.load() || s.in_flight.load() >= max_tasks_) return std::nullopt;
  auto& sh = s.shard(key);
  {
    std::lock_guard lock(sh.mu);
    if (sh.waiting.contains(key)) return std::nullopt;
    auto a = sh.active.find(key);
    if (a != sh.active.end()) {
      if (a->second.access != FuseAccess::Read) return std::nullopt;
      ++a->second.readers;
    } else {
      sh.activate(key, Active{FuseAccess::Read, 1});
    }
  }
  const bool slot = s.try_slot();
  if (slot && !s.closed.load()) {
    return std::optional<HeldReadTurn>(std::in_place, shared_.get(), key);
  }
  // Full or closed meanwhile: the turn goes back (and with it the slot,
  // when one was taken).
  std::vector<Queued> ready;
  {
    std::lock_guard lock(sh.mu);
    DispatchShared::release_turn(sh, key, ready);
  }
  if (slot) {
    s.release_slot();
  } else {
    s.wake(false);
  }
  s.start(ready);
  return std::nullopt;
}

void FuseDispatch::submit_job(std::optional<std::uint64_t> key, FuseJob job) {
  auto refused = submit_job_until(key, FuseAccess::Exclusive, std::move(job), std::nullopt);
  (void)refused;  // dropped: the reply answers EIO
}

bool FuseDispatch::run_borrowed(std::uint64_t key, const std::function<void()>& work) {
  if (shared_->admit(std::nullopt, *clock_) != 0) return false;
  auto cell = std::make_shared<BorrowedTurn>();
  bool now = false;
  {
    FuseJob job;
    job.kind = FuseJob::Kind::Borrowed;
    job.borrowed = cell;
    auto& sh = shared_->shard(key);
    std::lock_guard lock(sh.mu);
    now = DispatchShared::take_turn(sh, key, FuseAccess::Exclusive, job);
  }
  if (!now) {
    std::unique_lock lock(cell->mu);
    cell->cv.wait(lock, [&] { return cell->granted; });
  }
  work();
  shared_->finish(FuseTurn{key, FuseAccess::Exclusive});
  return true;
}

void FuseDispatch::wait_key_idle(std::uint64_t key) {
  auto& sh = shared_->shard(key);
  auto idle = [&] {
    std::lock_guard lock(sh.mu);
    return !sh.active.contains(key) && !sh.waiting.contains(key);
  };
  if (idle()) return;
  std::unique_lock lock(shared_->mu);
  shared_->wait_done(lock, shared_->drained, idle);
}

void FuseDispatch::wait_all_idle() {
  std::unique_lock lock(shared_->mu);
  shared_->wait_done(lock, shared_->drained, [&] { return shared_->in_flight.load() == 0; });
}

void FuseDispatch::close_and_drain() {
  std::unique_lock lock(shared_->mu);
  shared_->closed = true;
  shared_->room.notify_all();
  shared_->work.notify_all();
  shared_->wait_done(lock, shared_->drained, [&] { return shared_->in_flight.load() == 0; });
  shared_->work.notify_all();
}

void FuseDispatch::set_task_activity(std::function<void(std::uint64_t, std::uint64_t)> report) {
  std::lock_guard lock(shared_->mu);
  if (shared_->activity_set.load()) return;
  shared_->activity = std::move(report);
  shared_->activity_set.store(true, std::memory_order_release);
}

std::uint64_t FuseDispatch::in_flight() const { return shared_->in_flight.load(); }

std::expected<std::unique_ptr<FuseWriteInput>, int> FuseDispatch::copy_write_input(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kWriteInputLimit) return std::unexpected(E2BIG);
  {
    std::unique_lock lock(shared_->mu);
    while (shared_->write_input_bytes + bytes.size() > kWriteInputLimit && !shared_->closed) {
      shared_->room.wait(lock);
    }
    if (shared_->closed) return std::unexpected(EIO);
    shared_->write_input_bytes += bytes.size();
  }
  return std::make_unique<FuseWriteInput>(shared_,
                                          std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace qel::node::fuse::dispatch
