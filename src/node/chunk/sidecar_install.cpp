/*
 * Queues outboards of persisted chunks and writes them to sidecar files on one worker thread.
 * enqueue_batch reserves control memory and starts the worker on first use, then pins each
 * outboard and queues it; run() takes items in batches, writes them and syncs the directory once
 * for each batch. installer_mu_ is taken before mu_, which guards the queue and is free during
 * file work. close() ends admission and sets a deadline, and shutdown() joins the worker and frees
 * what is left.
 */
#include "src/node/chunk/sidecar_install.h"

#include "lib/thread/thread.h"
#include "src/node/chunk/fs_util.h"
#include "src/node/chunk/outboard_file.h"

namespace qel::node::chunk::sidecar_install {
using qel_error::Status;

namespace {

// Gives 1 for 0 and 1, 8 for 5, and 128 for 128.
std::uint64_t pow2_at_least(std::uint64_t s) {
  std::uint64_t b = 1;
  while (b < s) b <<= 1;
  return b;
}

}  // namespace

std::optional<std::uint64_t> sidecar_control_bytes(std::uint64_t q, std::uint64_t s,
                                                   std::uint64_t l, std::uint64_t p) {
  const std::uint64_t b = s < 2 ? 1 : pow2_at_least(s);
  std::uint64_t total = 4096 + 1792, t;
  // For q = 64, s = 128, l = 64 and p = 264 the terms are 2,112, 3,200, 2,048 and 12,288, which
  // with the fixed 5,888 make 25,536. An overflow in a product or in the sum gives nullopt.
  for (auto [k, v] : {std::pair{8ull, p}, {25ull, b}, {32ull, q}, {192ull, l}}) {
    if (__builtin_mul_overflow(k, v, &t) || __builtin_add_overflow(total, t, &total))
      return std::nullopt;
  }
  return total;
}

SidecarInstaller::SidecarInstaller(std::string outboard_dir,
                                   std::shared_ptr<outboard::OutboardBudget> budget,
                                   std::shared_ptr<reader::SidecarRepairLocks> locks,
                                   std::shared_ptr<const qel::clock::Clock> clock)
    : dir_(std::move(outboard_dir)),
      budget_(std::move(budget)),
      locks_(locks ? std::move(locks) : std::make_shared<reader::SidecarRepairLocks>()),
      clock_(std::move(clock)) {}

SidecarInstaller::~SidecarInstaller() {
  // A deadline of now comes before the ten seconds shutdown() asks for, and the earlier one wins,
  // so items the worker has not begun are dropped instead of holding up destruction.
  close(clock_->steady_now());
  (void)shutdown();
}

Status SidecarInstaller::set_limit(std::uint64_t limit) {
  if (limit < 1 || limit > 64) {
    return qel_error::fail(qel_error::code::NODE_STORAGE_INVALID,
                           "sidecar install queue must be 1..=64");
  }
  // Both locks are needed: enqueue_batch reads limit_ for its estimate with only installer_mu_
  // held, and counts() reads it with only mu_.
  std::lock_guard il(installer_mu_);
  std::lock_guard lock(mu_);
  limit_ = limit;
  return {};
}

void SidecarInstaller::dropped(std::uint64_t n) { budget_->events().sidecar_install_dropped += n; }
void SidecarInstaller::failed() { budget_->events().sidecar_install_failed++; }

void SidecarInstaller::enqueue_batch(std::span<const PersistedChunk> batch) {
  std::uint64_t with_outboard = 0;
  for (const auto& c : batch) with_outboard += c.outboard != nullptr;
  if (with_outboard == 0) return;
  std::lock_guard il(installer_mu_);
  std::unique_lock lock(mu_);
  if (closed_locked()) return dropped(with_outboard);
  if (!has_buffers_) {
    // mu_ is released for the reservation, but installer_mu_ stays held, so no second caller can
    // reserve as well. close() needs only mu_ and may run meanwhile, hence the second closed
    // check.
    lock.unlock();
    const auto estimate = sidecar_control_bytes(limit_, std::max<std::uint64_t>(2 * limit_, 4),
                                                limit_, dir_.size() + 224);
    auto lease = estimate ? budget_->try_reserve_sidecar_control(*estimate) : nullptr;
    lock.lock();
    if (!lease) return dropped();
    if (closed_locked()) return dropped();
    control_ = std::move(lease);
    has_buffers_ = true;
  }
  // Started with mu_ held, so the worker cannot look at the queue until this batch is in it.
  // shutdown() takes installer_mu_ before it fetches worker_, so it cannot miss a thread started
  // here.
  if (!worker_.joinable()) {
    auto started = qel_thread::start("qel-sidecar-ins", [this] { run(); });
    if (!started) return failed();
    worker_ = std::move(*started);
  }
  for (const auto& c : batch) {
    if (!c.outboard) continue;
    const std::string& id = c.object.id.str();
    if (ids_.count(id)) continue;
    // ids_ holds an id until its item is finished, so the limit covers queued and active items
    // together: with limit 64 and 32 being written, 32 more fit. Repeated ids were skipped above
    // and do not count as dropped.
    if (closed_locked() || ids_.size() >= limit_) {
      dropped();
      continue;
    }
    // The id must itself yield the same length and digest as the object, and the outboard must
    // have the shape for it, before it may be written under that id.
    const auto parsed = qel::dfs::ChunkObject::from_content_addressed_id(c.object.id);
    if (!parsed || parsed->id != c.object.id || parsed->length != c.object.length ||
        parsed->content_digest != c.object.content_digest ||
        !outboard::ChunkOutboard::validate_encoded_shape(c.object, c.outboard->encoded())) {
      dropped();
      continue;
    }
    if (!c.outboard->lease().try_pin()) {
      dropped();
      continue;
    }
    SidecarOutboard pinned(c.outboard);
    if (id.size() > kMaxIdBytes) {
      dropped();
      continue;  // the pin goes back with `pinned`
    }
    ids_.insert(id);
    items_.push_back(Item{id, std::move(pinned)});
  }
  cv_.notify_all();
}

void SidecarInstaller::run() {
  for (;;) {
    std::deque<Item> taken;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !items_.empty() || closed_locked(); });
      // Closing alone does not end the loop: the worker leaves only when the queue is empty too,
      // so items left at close are still installed or counted as dropped.
      if (items_.empty()) return;
      while (!items_.empty() && taken.size() < kWorkerBatch) {
        taken.push_back(std::move(items_.front()));
        items_.pop_front();
      }
      active_ += taken.size();
    }
    std::uint64_t installed = 0;
    const auto past_deadline = [&] {
      std::lock_guard lock(mu_);
      return close_deadline_ && clock_->steady_now() >= *close_deadline_;
    };
    for (auto& item : taken) {
      if (past_deadline()) {
        dropped();
        continue;
      }
      const std::string path = fs::join(dir_, outboard_file::sidecar_name(item.id));
      // The lock for this path is shared through locks_, so the check and the write below do not
      // interleave with another holder working on the same sidecar.
      std::lock_guard pl(locks_->for_path(path));
      auto same = outboard_file::outboard_file_matches(path, item.outboard.get());
      if (same && *same) {
        ++installed;
      } else if (outboard_file::install_outboard_file(path, item.outboard.get())) {
        ++installed;
      } else {
        failed();
      }
    }
    if (installed) {
      // New names need a directory sync to survive a crash. Past the deadline the sync is left
      // out, and the batch counts as dropped.
      if (past_deadline()) {
        dropped(installed);
      } else if (!fs::sync_dir(dir_)) {
        failed();
      }
    }
    std::lock_guard lock(mu_);
    for (auto& item : taken) ids_.erase(item.id);
    active_ -= taken.size();
    installed_ += installed;
    taken.clear();  // pins go back here
    cv_.notify_all();
  }
}

void SidecarInstaller::close(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(mu_);
  // A later call can bring the deadline forward but not push it back.
  if (!close_deadline_ || deadline < *close_deadline_) close_deadline_ = deadline;
  cv_.notify_all();
}

Status SidecarInstaller::shutdown() {
  close(clock_->steady_now() + std::chrono::seconds(10));
  std::thread worker;
  {
    std::lock_guard il(installer_mu_);
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
  // Declared outside the locked block, so the pins and the control lease are given back after mu_
  // is released.
  std::deque<Item> rest;
  std::unique_ptr<outboard::OutboardLease> control;
  {
    std::lock_guard lock(mu_);
    rest.swap(items_);
    ids_.clear();
    active_ = 0;
    control = std::move(control_);
    has_buffers_ = false;
  }
  return {};
}

SidecarInstaller::Counts SidecarInstaller::counts() const {
  std::lock_guard lock(mu_);
  return Counts{items_.size(), active_, limit_, control_ ? control_->bytes() : 0};
}

bool SidecarInstaller::worker_started() const {
  std::lock_guard il(const_cast<std::mutex&>(installer_mu_));
  return worker_.joinable();
}

std::uint64_t SidecarInstaller::installed() const {
  std::lock_guard lock(mu_);
  return installed_;
}

bool SidecarInstaller::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The worker takes items off the queue before it writes them, so an empty queue alone does not
  // mean idle; active_ covers the batch in hand.
  return cv_.wait_for(lock, timeout, [&] { return items_.empty() && active_ == 0; });
}

}  // namespace qel::node::chunk::sidecar_install
