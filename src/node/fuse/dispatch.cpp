#include "src/node/fuse/dispatch.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "lib/logging/logging.h"

namespace qel::node::fuse::dispatch {

struct Active {
  FuseAccess access = FuseAccess::Exclusive;
  std::uint64_t readers = 0;
};

struct Queued {
  std::optional<FuseTurn> turn;
  FuseJob job;
};

class DispatchShared {
 public:
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable room;
  std::condition_variable drained;
  std::deque<Queued> run_queue;
  std::unordered_map<std::uint64_t, std::deque<std::pair<FuseAccess, FuseJob>>> waiting;
  std::unordered_map<std::uint64_t, Active> active;
  std::uint64_t in_flight = 0;
  std::function<void(std::uint64_t, std::uint64_t)> activity;  // set once
  std::uint64_t write_input_bytes = 0;
  bool closed = false;
  std::vector<std::thread> threads;

  // The node of the last entry removed from `active`, kept for the next
  // one: an inode taking and releasing its turn allocates nothing.
  std::unordered_map<std::uint64_t, Active>::node_type spare_active;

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
  void deactivate(std::unordered_map<std::uint64_t, Active>::iterator it) {
    auto node = active.extract(it);
    if (spare_active.empty()) spare_active = std::move(node);
  }

  // Under mu. Returns a deferred job to start after unlocking, if any.
  void grant(std::optional<FuseTurn> turn, FuseJob job, std::vector<Queued>& deferred) {
    if (job.kind == FuseJob::Kind::Deferred) {
      deferred.push_back(Queued{turn, std::move(job)});
      return;
    }
    run_queue.push_back(Queued{turn, std::move(job)});
    work.notify_one();
  }

  // Under mu: true when granted now, else queued behind the key.
  bool take_turn(std::uint64_t key, FuseAccess access, FuseJob& job) {
    auto w = waiting.find(key);
    auto a = active.find(key);
    if (access == FuseAccess::Read) {
      if (w != waiting.end()) {
        w->second.emplace_back(access, std::move(job));
        return false;
      }
      if (a != active.end() && a->second.access == FuseAccess::Read) {
        ++a->second.readers;
        return true;
      }
      if (a != active.end()) {
        waiting[key].emplace_back(access, std::move(job));
        return false;
      }
      activate(key, Active{FuseAccess::Read, 1});
      return true;
    }
    if (a != active.end()) {
      waiting[key].emplace_back(access, std::move(job));
      return false;
    }
    activate(key, Active{FuseAccess::Exclusive, 0});
    return true;
  }

  void finish(std::optional<FuseTurn> turn) {
    std::vector<Queued> deferred;
    {
      std::lock_guard lock(mu);
      if (in_flight > 0) {
        --in_flight;
        if (activity) activity(in_flight + 1, in_flight);
      }
      if (turn) {
        auto a = active.find(turn->key);
        bool release = true;
        if (a != active.end() && a->second.access == FuseAccess::Read && a->second.readers > 1) {
          --a->second.readers;
          release = false;
        }
        if (release && a != active.end()) {
          deactivate(a);
          auto w = waiting.find(turn->key);
          if (w != waiting.end()) {
            auto& q = w->second;
            auto [acc, job] = std::move(q.front());
            q.pop_front();
            FuseTurn t{turn->key, acc};
            if (acc == FuseAccess::Exclusive) {
              activate(turn->key, Active{FuseAccess::Exclusive, 0});
              grant(t, std::move(job), deferred);
            } else {
              std::uint64_t n = 1;
              grant(t, std::move(job), deferred);
              while (!q.empty() && q.front().first == FuseAccess::Read) {
                auto next = std::move(q.front().second);
                q.pop_front();
                grant(t, std::move(next), deferred);
                ++n;
              }
              activate(turn->key, Active{FuseAccess::Read, n});
            }
            if (q.empty()) waiting.erase(w);
          }
        }
      }
      room.notify_all();
      drained.notify_all();
      if (in_flight == 0 && closed) work.notify_all();
    }
    start_deferred(deferred);
  }

  void start_deferred(std::vector<Queued>& deferred);

  void worker_loop(std::shared_ptr<DispatchShared> self) {
    for (;;) {
      Queued q;
      {
        std::unique_lock lock(mu);
        while (run_queue.empty()) {
          if (closed && in_flight == 0) return;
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
  auto shared = std::make_shared<DispatchShared>();
  shared->weak_self = shared;
  std::unique_ptr<FuseDispatch> d(new FuseDispatch(shared, max_tasks, std::move(clock)));
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      shared->threads.emplace_back([shared] { shared->worker_loop(shared); });
      std::string name = "qel-fuse-" + std::to_string(i);
      pthread_setname_np(shared->threads.back().native_handle(), name.substr(0, 15).c_str());
    } catch (const std::system_error&) {
      return qel_error::fail(qel_error::code::RUNTIME_INTERNAL, "FUSE worker thread must start");
    }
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
  std::vector<Queued> deferred;
  {
    std::unique_lock lock(shared_->mu);
    while (shared_->in_flight >= max_tasks_ && !shared_->closed) {
      if (!deadline) {
        shared_->room.wait(lock);
        continue;
      }
      if (clock_->steady_now() >= *deadline) {
        return Refused{ETIMEDOUT, std::move(job)};
      }
      shared_->room.wait_until(lock, *deadline);
    }
    if (shared_->closed) return Refused{EIO, std::move(job)};
    if (deadline && !(clock_->steady_now() < *deadline)) {
      return Refused{ETIMEDOUT, std::move(job)};
    }
    ++shared_->in_flight;
    if (shared_->activity) shared_->activity(shared_->in_flight - 1, shared_->in_flight);
    if (!key) {
      shared_->grant(std::nullopt, std::move(job), deferred);
    } else if (shared_->take_turn(*key, access, job)) {
      shared_->grant(FuseTurn{*key, access}, std::move(job), deferred);
    }
  }
  shared_->start_deferred(deferred);
  return std::nullopt;
}

std::optional<HeldReadTurn> FuseDispatch::try_read_turn(std::uint64_t key) {
  std::lock_guard lock(shared_->mu);
  if (shared_->closed || shared_->in_flight >= max_tasks_) return std::nullopt;
  if (shared_->waiting.contains(key)) return std::nullopt;
  auto a = shared_->active.find(key);
  if (a != shared_->active.end()) {
    if (a->second.access != FuseAccess::Read) return std::nullopt;
    ++a->second.readers;
  } else {
    shared_->activate(key, Active{FuseAccess::Read, 1});
  }
  ++shared_->in_flight;
  if (shared_->activity) shared_->activity(shared_->in_flight - 1, shared_->in_flight);
  return std::optional<HeldReadTurn>(std::in_place, shared_.get(), key);
}

void FuseDispatch::submit_job(std::optional<std::uint64_t> key, FuseJob job) {
  auto refused = submit_job_until(key, FuseAccess::Exclusive, std::move(job), std::nullopt);
  (void)refused;  // dropped: the reply answers EIO
}

bool FuseDispatch::run_borrowed(std::uint64_t key, const std::function<void()>& work) {
  auto cell = std::make_shared<BorrowedTurn>();
  bool now = false;
  {
    std::unique_lock lock(shared_->mu);
    while (shared_->in_flight >= max_tasks_ && !shared_->closed) shared_->room.wait(lock);
    if (shared_->closed) return false;
    ++shared_->in_flight;
    if (shared_->activity) shared_->activity(shared_->in_flight - 1, shared_->in_flight);
    FuseJob job;
    job.kind = FuseJob::Kind::Borrowed;
    job.borrowed = cell;
    now = shared_->take_turn(key, FuseAccess::Exclusive, job);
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
  std::unique_lock lock(shared_->mu);
  shared_->drained.wait(
      lock, [&] { return !shared_->active.contains(key) && !shared_->waiting.contains(key); });
}

void FuseDispatch::wait_all_idle() {
  std::unique_lock lock(shared_->mu);
  shared_->drained.wait(lock, [&] { return shared_->in_flight == 0; });
}

void FuseDispatch::close_and_drain() {
  std::unique_lock lock(shared_->mu);
  shared_->closed = true;
  shared_->room.notify_all();
  shared_->work.notify_all();
  shared_->drained.wait(lock, [&] { return shared_->in_flight == 0; });
  shared_->work.notify_all();
}

void FuseDispatch::set_task_activity(std::function<void(std::uint64_t, std::uint64_t)> report) {
  std::lock_guard lock(shared_->mu);
  if (!shared_->activity) shared_->activity = std::move(report);
}

std::uint64_t FuseDispatch::in_flight() const {
  std::lock_guard lock(shared_->mu);
  return shared_->in_flight;
}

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
