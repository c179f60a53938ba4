/*
 * Lets writes be acknowledged before they are carried out, within byte and entry limits, and
 * arbitrates access per inode or for the whole mount. admit() copies a write and acknowledges it
 * at once or when room appears; one worker thread then runs the writes, in order per inode. A
 * write that fails stays queued, and its errno is kept for the inode until recover() retries it or
 * a release drops it. Gates grants shared and exclusive holds. recover() joins the two halves: it
 * takes an inode exclusively, then waits for its queued writes.
 */
#include "src/node/fuse/front_write.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "lib/logging/logging.h"
#include "lib/thread/thread.h"

namespace qel::node::fuse::front_write {

std::string_view outcome_label(Outcome o) {
  // Indexed by the enumerator's value, so the labels must stay in the order of Outcome.
  static constexpr std::array<std::string_view, kOutcomeCount> kLabels = {
      "admitted",
      "waited",
      "rejected_total_bytes",
      "rejected_entries",
      "rejected_retained_failure",
      "rejected_file_error",
      "rejected_too_large",
      "rejected_closing",
      "rejected_control"};
  return kLabels[static_cast<std::size_t>(o)];
}

// Adds an eighth of the limit, at most 33554432 bytes: 80 gives 90, and from 268435456 upwards the
// addition stays the same. Zero, or a sum past 64 bits, gives nullopt.
std::optional<std::uint64_t> total_limit_for(std::uint64_t limit) {
  if (limit == 0) return std::nullopt;
  std::uint64_t total = 0;
  if (__builtin_add_overflow(limit, std::min<std::uint64_t>(limit / 8, 33554432), &total)) {
    return std::nullopt;
  }
  return total;
}

// ---- Gates ----

GateInodes::GateInodes(std::span<const std::uint64_t> inodes) {
  if (inodes.size() <= inline_.size()) {
    std::copy(inodes.begin(), inodes.end(), inline_.begin());
    count_ = static_cast<std::uint8_t>(inodes.size());
    std::sort(inline_.begin(), inline_.begin() + count_);
    count_ = static_cast<std::uint8_t>(std::unique(inline_.begin(), inline_.begin() + count_) -
                                       inline_.begin());
    return;
  }
  more_.assign(inodes.begin(), inodes.end());
  std::sort(more_.begin(), more_.end());
  more_.erase(std::unique(more_.begin(), more_.end()), more_.end());
}

using Granted = std::vector<std::pair<std::uint64_t, std::function<void(CallbackGuard)>>>;

namespace {

constexpr std::size_t kGateShards = 256;

// The product wraps at 64 bits and its top eight bits pick the shard, 0 to 255, so the shift must
// change with kGateShards. Inode 1 lands in shard 158, inode 2 in shard 60.
std::size_t gate_shard(std::uint64_t ino) {
  return static_cast<std::size_t>((ino * 0x9E3779B97F4A7C15ULL) >> 56);
}

}  // namespace

struct GatesState {
  // Per shard of inodes: the lock-free shared holds, and what stands
  // against them (exclusive holds, exclusive waits and queued recoveries of
  // the shard's inodes). `interest` changes under mu only; `readers` is
  // raised before `interest` is read and `interest` raised before `readers`
  // is read, so one side always sees the other.
  struct alignas(64) Shard {
    std::atomic<std::uint64_t> readers{0};
    std::atomic<std::uint64_t> interest{0};
  };
  std::array<Shard, kGateShards> shards;
  // mount_busy(), published for the lock-free path.
  std::atomic<bool> mount_flag{false};

  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable blocked_cv;  // an acquire had to wait
  std::uint64_t blocked = 0;           // acquires waiting now
  std::deque<std::pair<std::uint64_t, std::function<void(CallbackGuard)>>> recover_waiters;
  std::set<std::uint64_t> exclusive;
  std::unordered_map<std::uint64_t, std::uint64_t> shared;  // holds taken under mu
  std::unordered_map<std::uint64_t, std::uint64_t> exclusive_waiting;
  std::uint64_t mount_shared = 0;
  std::uint64_t mount_exclusive_waiting = 0;
  bool mount_exclusive = false;
  std::weak_ptr<GatesState> self;

  Shard& shard(std::uint64_t ino) { return shards[gate_shard(ino)]; }
  // Under mu.
  void interest(std::uint64_t ino, int delta) {
    if (delta > 0) {
      shard(ino).interest.fetch_add(static_cast<std::uint64_t>(delta));
    } else {
      shard(ino).interest.fetch_sub(static_cast<std::uint64_t>(-delta));
    }
  }
  void publish_mount() { mount_flag.store(mount_busy()); }
  // Under mu: waits on `cv` until `ready`, counted in `blocked` meanwhile.
  template <class Ready>
  void wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    if (ready()) return;
    ++blocked;
    blocked_cv.notify_all();
    cv.wait(lock, ready);
    --blocked;
  }
  // Under mu, after a change that may let a waiter on.
  void wake() {
    if (blocked > 0) cv.notify_all();
  }
  bool mount_busy() const { return mount_exclusive || mount_exclusive_waiting > 0; }
  bool no_readers(std::uint64_t ino) { return shard(ino).readers.load() == 0; }
  bool recover_queued(std::uint64_t ino) const {
    for (const auto& [i, fn] : recover_waiters) {
      if (i == ino) return true;
    }
    return false;
  }
  // Under mu.
  void recover_grant(Granted& out) {
    // Goes through the queue in order, but a held inode does not stop the ones behind it. With two
    // recoveries queued for inode 5, the first takes it here and the second stays until that hold
    // ends.
    for (auto it = recover_waiters.begin(); it != recover_waiters.end();) {
      std::uint64_t ino = it->first;
      if (exclusive.contains(ino) || shared.contains(ino) || !no_readers(ino)) {
        ++it;
        continue;
      }
      // The queued recovery's interest in the shard stays as the hold's.
      exclusive.insert(ino);
      out.emplace_back(ino, std::move(it->second));
      it = recover_waiters.erase(it);
    }
  }
  // Must be called with `mu` free: a continuation may drop its guard before returning, and
  // release() locks `mu`, which is not recursive.
  void start(Granted& granted) {
    if (granted.empty()) return;
    auto me = self.lock();
    for (auto& [ino, fn] : granted) {
      fn(CallbackGuard(me, GateInodes(std::span<const std::uint64_t>(&ino, 1)), true));
    }
  }
  // Drops a lock-free shared hold of `ino`. The last one of a shard that
  // someone waits on lets the waiters look again.
  void leave_fast(std::uint64_t ino) {
    // The count falls before `interest` is read, the mirror of a waiter that raises `interest`
    // before reading `readers`: either the waiter sees zero or this thread sees the waiter. Waking
    // under `mu` keeps the notice from falling between a waiter's check and its sleep.
    auto& s = shard(ino);
    if (s.readers.fetch_sub(1) != 1) return;
    if (s.interest.load() == 0 && !mount_flag.load()) return;
    Granted granted;
    {
      std::lock_guard lock(mu);
      recover_grant(granted);
      wake();
    }
    start(granted);
  }
};

CallbackGuard& CallbackGuard::operator=(CallbackGuard&& o) noexcept {
  if (this != &o) {
    release();
    gates_ = std::move(o.gates_);
    inodes_ = std::move(o.inodes_);
    exclusive_ = o.exclusive_;
    fast_ = o.fast_;
    lease_ = std::move(o.lease_);
  }
  return *this;
}

void CallbackGuard::release() {
  if (!gates_) {
    lease_.reset();
    return;
  }
  auto g = std::move(gates_);
  gates_ = nullptr;
  if (fast_) {
    g->leave_fast(inodes_.view().front());
    lease_.reset();
    return;
  }
  Granted granted;
  {
    std::lock_guard lock(g->mu);
    if (inodes_.empty()) {
      if (exclusive_) {
        g->mount_exclusive = false;
        g->publish_mount();
      } else if (g->mount_shared > 0) {
        --g->mount_shared;
      }
    } else {
      for (auto ino : inodes_.view()) {
        if (exclusive_) {
          if (g->exclusive.erase(ino) > 0) g->interest(ino, -1);
        } else if (auto it = g->shared.find(ino); it != g->shared.end() && --it->second == 0) {
          g->shared.erase(it);
        }
      }
    }
    // Recoveries are granted before waiters wake, so a queued recovery gets a freed inode ahead of
    // waiting acquires.
    g->recover_grant(granted);
    g->wake();
  }
  lease_.reset();
  g->start(granted);
}

Gates::Gates() : state_(std::make_shared<GatesState>()) { state_->self = state_; }

// Takes a hold on the listed inodes, or on the mount for an empty list, and blocks until it is
// free. A waiting exclusive acquire holds back later shared ones, so a thread that already holds
// an inode must not ask for it again: each would wait for the other.
CallbackGuard Gates::acquire(std::span<const std::uint64_t> requested, bool exclusive) {
  auto& g = *state_;
  GateInodes inodes(requested);
  auto list = inodes.view();
  // Looked at before and after counting in: a shard that someone already
  // stands against is not entered at all, and one entered in the same
  // instant is left again (which may open the gate for what waits there).
  if (!exclusive && list.size() == 1) {
    auto& s = g.shard(list.front());
    if (s.interest.load() == 0 && !g.mount_flag.load()) {
      s.readers.fetch_add(1);
      if (s.interest.load() == 0 && !g.mount_flag.load()) {
        return CallbackGuard(state_, std::move(inodes), false, true);
      }
      g.leave_fast(list.front());
    }
  }
  std::unique_lock lock(g.mu);
  if (list.empty()) {
    if (exclusive) {
      // Published before the shard counts are read, while lock-free holders count in before
      // reading the flag, so neither can miss the other.
      ++g.mount_exclusive_waiting;
      g.publish_mount();
      g.wait(lock, [&] {
        if (g.mount_exclusive || g.mount_shared != 0 || !g.exclusive.empty() || !g.shared.empty()) {
          return false;
        }
        for (const auto& s : g.shards) {
          if (s.readers.load() != 0) return false;
        }
        return true;
      });
      g.mount_exclusive = true;
      --g.mount_exclusive_waiting;
      g.publish_mount();
    } else {
      g.wait(lock, [&] { return !g.mount_busy(); });
      ++g.mount_shared;
    }
  } else if (exclusive) {
    // Registered before the wait: `exclusive_waiting` stops shared acquires that take the lock,
    // `interest` those that do not. Two waits for inode 5 raise its shard's interest by 2; it
    // falls by 1 when the first hold is released, not when it is granted.
    for (auto ino : list) {
      ++g.exclusive_waiting[ino];
      g.interest(ino, 1);
    }
    // All inodes are taken together once every one is free. None is held while waiting, so two
    // acquires with overlapping lists cannot each keep a part the other needs.
    g.wait(lock, [&] {
      if (g.mount_busy()) return false;
      for (auto ino : list) {
        if (g.recover_queued(ino) || g.exclusive.contains(ino) || g.shared.contains(ino) ||
            !g.no_readers(ino)) {
          return false;
        }
      }
      return true;
    });
    // Each wait's interest in its shard stays as the hold's.
    for (auto ino : list) {
      if (auto it = g.exclusive_waiting.find(ino); --it->second == 0) g.exclusive_waiting.erase(it);
      g.exclusive.insert(ino);
    }
  } else {
    g.wait(lock, [&] {
      if (g.mount_busy()) return false;
      for (auto ino : list) {
        if (g.recover_queued(ino) || g.exclusive.contains(ino) ||
            g.exclusive_waiting.contains(ino)) {
          return false;
        }
      }
      return true;
    });
    for (auto ino : list) ++g.shared[ino];
  }
  return CallbackGuard(state_, std::move(inodes), exclusive);
}

bool Gates::wait_blocked(std::uint64_t n, std::chrono::milliseconds within) {
  std::unique_lock lock(state_->mu);
  return state_->blocked_cv.wait_for(lock, within, [&] { return state_->blocked >= n; });
}

// Does not wait for the inode: the continuation runs inside this call when the inode is free,
// otherwise later on the thread whose release frees it.
void Gates::recover(std::uint64_t ino, std::function<void(CallbackGuard)> continuation) {
  Granted granted;
  {
    std::lock_guard lock(state_->mu);
    state_->recover_waiters.emplace_back(ino, std::move(continuation));
    state_->interest(ino, 1);
    state_->recover_grant(granted);
  }
  state_->start(granted);
}

// ---- FrontWriteQueue ----

FrontWriteQueue::FrontWriteQueue(std::uint64_t admitted_limit, std::uint64_t total_limit,
                                 std::shared_ptr<Gates> gates)
    : admitted_limit_(admitted_limit),
      total_limit_(total_limit),
      gates_(std::move(gates)),
      leases_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

std::unique_ptr<FrontWriteQueue> FrontWriteQueue::create(std::uint64_t admitted_limit,
                                                         std::uint64_t total_limit,
                                                         std::shared_ptr<Gates> gates) {
  std::unique_ptr<FrontWriteQueue> q(
      new FrontWriteQueue(admitted_limit, total_limit, std::move(gates)));
  auto started = qel_thread::start("qel-front-write", [raw = q.get()] { raw->run(); });
  if (!started) return nullptr;
  q->thread_ = std::move(*started);
  return q;
}

FrontWriteQueue::~FrontWriteQueue() { (void)close(); }

// True when writes retained for other, failed inodes leave no room for this one; run() skips them,
// so waiting would not help until a recovery or release. With a limit of 100 and 80 retained
// bytes, a write of 30 is blocked and one of 20 is not.
bool FrontWriteQueue::failures_block(std::uint64_t ino, std::uint64_t len) const {
  bool other = false;
  for (const auto& [i, e] : failures_) {
    if (i != ino) {
      other = true;
      break;
    }
  }
  if (!other) return false;
  std::uint64_t count = 0, sum = 0;
  for (const auto& e : entries_) {
    if (!e.ack && failures_.contains(e.ino)) {
      ++count;
      sum += e.len;
    }
  }
  std::uint64_t free = admitted_limit_ > sum ? admitted_limit_ - sum : 0;
  return count >= kEntryLimit || free < len;
}

void FrontWriteQueue::admit(std::uint64_t ino, std::uint64_t fh,
                            std::span<const std::uint8_t> payload, WriteJob job, Ack ack) {
  std::uint64_t len = payload.size();
  std::optional<std::pair<Outcome, int>> rejected;
  bool immediate = false;
  {
    std::lock_guard lock(mu_);
    std::uint64_t total_free = total_limit_ > queued_bytes_ ? total_limit_ - queued_bytes_ : 0;
    std::uint64_t admit_free =
        admitted_limit_ > admitted_bytes_ ? admitted_limit_ - admitted_bytes_ : 0;
    // If an earlier write of the same inode is still waiting, this one waits too, even if it would
    // fit, to keep the file's writes in order.
    bool same_inode_waits = false;
    for (const auto& e : entries_) {
      if (e.ack && e.ino == ino) {
        same_inode_waits = true;
        break;
      }
    }
    bool must_wait = admit_free < len || admitted_entries() >= kEntryLimit || same_inode_waits;
    if (closing_ || closed_) {
      rejected = {Outcome::RejectedClosing, EIO};
    } else if (auto f = failures_.find(ino); f != failures_.end()) {
      rejected = {Outcome::RejectedFileError, f->second};
    } else if (len > admitted_limit_) {
      rejected = {Outcome::RejectedTooLarge, E2BIG};
    } else if (total_free < len) {
      rejected = {Outcome::RejectedTotalBytes, EAGAIN};
    } else if (must_wait && pending_count_ >= kWaitingEntryLimit) {
      rejected = {Outcome::RejectedEntries, EAGAIN};
    } else if (must_wait && failures_block(ino, len)) {
      rejected = {Outcome::RejectedRetainedFailure, EAGAIN};
    } else {
      Entry e;
      if (!spare_.empty()) {
        e.payload = std::move(spare_.back());
        spare_.pop_back();
        spare_bytes_ -= e.payload.capacity();
      }
      // The write is not counted yet, so a failed copy leaves no totals to undo.
      try {
        e.payload.assign(payload.begin(), payload.end());
      } catch (const std::bad_alloc&) {
        rejected = {Outcome::RejectedFileError, ENOMEM};
      }
      if (!rejected) {
        e.job = std::move(job);
        e.sequence = sequence_ == UINT64_MAX ? sequence_ : ++sequence_;
        e.ino = ino;
        e.fh = fh;
        e.len = len;
        queued_bytes_ += len;
        // A set `ack` marks an entry as waiting, an empty one as admitted; the rest of the queue
        // goes by this.
        if (must_wait) {
          e.ack = std::move(ack);
          e.waited = true;
          ++pending_count_;
          peak_pending_entries_ = std::max(peak_pending_entries_, pending_count_);
        } else {
          admitted_bytes_ += len;
          immediate = true;
        }
        peak_bytes_ = std::max(peak_bytes_, queued_bytes_);
        peak_pending_bytes_ = std::max(peak_pending_bytes_, queued_bytes_ - admitted_bytes_);
        track(ino, 1);
        entries_.push_back(std::move(e));
        peak_entries_ = std::max<std::uint64_t>(peak_entries_, entries_.size());
        cv_.notify_all();
      }
    }
  }
  // Called unlocked, on the caller's thread; a waiting write gets its ack later, through
  // admission_pass() or remove_for_release(). The worker may already have run an immediate one.
  if (rejected) {
    count(rejected->first);
    ack(rejected->second);
  } else if (immediate) {
    count(Outcome::Admitted);
    ack(0);
  }
}

// Under `mu_`: settles waiting entries in queue order and leaves their acks in `calls`, to be run
// unlocked. With 70 of 100 bytes admitted, a waiting 40 for inode 1 does not fit and also holds
// back a later 10 for inode 1, while 20 for inode 2 is admitted.
void FrontWriteQueue::admission_pass(Calls& calls) {
  std::set<std::uint64_t> blocked;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!it->ack) {
      ++it;
      continue;
    }
    std::optional<std::pair<Outcome, int>> reject;
    if (closing_) {
      reject = {Outcome::RejectedClosing, EIO};
    } else if (auto f = failures_.find(it->ino); f != failures_.end()) {
      reject = {Outcome::RejectedFileError, f->second};
    } else if (failures_block(it->ino, it->len)) {
      reject = {Outcome::RejectedRetainedFailure, EAGAIN};
    }
    if (reject) {
      --pending_count_;
      queued_bytes_ -= it->len;
      auto ack = std::move(it->ack);
      Outcome o = reject->first;
      int err = reject->second;
      calls.push_back([this, ack = std::move(ack), o, err] {
        count(o);
        ack(err);
      });
      track(it->ino, -1);
      it = entries_.erase(it);
      continue;
    }
    if (blocked.contains(it->ino)) {
      ++it;
      continue;
    }
    std::uint64_t free = admitted_limit_ > admitted_bytes_ ? admitted_limit_ - admitted_bytes_ : 0;
    if (free < it->len || admitted_entries() >= kEntryLimit) {
      blocked.insert(it->ino);
      ++it;
      continue;
    }
    admitted_bytes_ += it->len;
    --pending_count_;
    auto ack = std::move(it->ack);
    // A moved-from std::function need not be empty, and an empty `ack` is what lets run() pick the
    // entry.
    it->ack = nullptr;
    calls.push_back([this, ack = std::move(ack)] {
      count(Outcome::Waited);
      ack(0);
    });
    ++it;
  }
}

// Answers waiters whose inode has failed, or has no entry left up to the waiter's sequence; -1
// means not yet. A waiter at 12 is held by write 11 of its inode but not by write 13.
void FrontWriteQueue::ready_waiters(Calls& calls) {
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    int err = -1;
    if (auto f = failures_.find(it->ino); f != failures_.end()) {
      err = f->second;
    } else {
      bool pending =
          executing_ && executing_->first == it->ino && executing_->second <= it->sequence;
      for (const auto& e : entries_) {
        if (pending) break;
        if (e.ino == it->ino && e.sequence <= it->sequence) pending = true;
      }
      if (!pending) err = 0;
    }
    if (err < 0) {
      ++it;
      continue;
    }
    calls.push_back([fn = std::move(it->fn), err] { fn(err); });
    it = waiters_.erase(it);
  }
}

void FrontWriteQueue::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    Calls calls;
    admission_pass(calls);
    ready_waiters(calls);
    if (!calls.empty()) {
      cv_.notify_all();
      lock.unlock();
      for (auto& c : calls) c();
      lock.lock();
      continue;
    }
    if (closed_) return;
    // Writes of a failed inode are passed over, so later ones cannot overtake the failed one.
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return !e.ack && !failures_.contains(e.ino); });
    if (it == entries_.end()) {
      cv_.wait(lock);
      continue;
    }
    Entry e = std::move(*it);
    entries_.erase(it);
    // Stands for the entry while it is out of `entries_`, so waits still see it; its bytes stay
    // counted as well.
    executing_ = {e.ino, e.sequence};
    lock.unlock();
    int err = e.job(e.payload);
    lock.lock();
    executing_.reset();
    // A failed write stays counted (kept failure, entry back in front)
    // before it stops counting as running: a wait that does not lock never
    // sees the inode idle in between.
    if (err != 0) {
      // A lone write counts 1; when it fails the count goes to 3 and settles at 2, one for the
      // entry and one for the kept errno.
      if (failures_.insert_or_assign(e.ino, err).second) track(e.ino, 1);
      track(e.ino, 1);
    }
    track(e.ino, -1);
    if (err == 0) {
      queued_bytes_ -= e.len;
      admitted_bytes_ -= e.len;
      if (spare_bytes_ + e.payload.capacity() <= kSpareBytes) {
        spare_bytes_ += e.payload.capacity();
        e.payload.clear();
        spare_.push_back(std::move(e.payload));
      }
    } else {
      // Back in front of the inode's later writes and with its bytes still counted, ready to run
      // again first after a recovery.
      entries_.push_front(std::move(e));
    }
    cv_.notify_all();
  }
}

bool FrontWriteQueue::busy(std::optional<std::uint64_t> ino, std::uint64_t target) const {
  if (executing_ && executing_->second <= target && (!ino || executing_->first == *ino)) {
    return true;
  }
  for (const auto& e : entries_) {
    // Entries of a failed inode do not count, since they will not run on their own and a wait for
    // the whole queue would never end.
    if (e.sequence <= target && (!ino || e.ino == *ino) && !failures_.contains(e.ino)) return true;
  }
  return false;
}

void FrontWriteQueue::track(std::uint64_t ino, int delta) {
  // Inodes share counters, so zero proves an inode idle, while non-zero only sends wait() to the
  // lock for an exact look.
  auto& shard = tracked_[gate_shard(ino) % kTrackShards];
  if (delta > 0) {
    shard.fetch_add(static_cast<std::uint64_t>(delta));
    tracked_total_.fetch_add(static_cast<std::uint64_t>(delta));
  } else {
    shard.fetch_sub(static_cast<std::uint64_t>(-delta));
    tracked_total_.fetch_sub(static_cast<std::uint64_t>(-delta));
  }
}

int FrontWriteQueue::wait(std::optional<std::uint64_t> ino) {
  if (closed_) return EIO;
  // Nothing queued, running or failed for the scope: nothing to wait for.
  if ((ino ? tracked_[gate_shard(*ino) % kTrackShards].load() : tracked_total_.load()) == 0) {
    return 0;
  }
  std::unique_lock lock(mu_);
  if (closed_) return EIO;
  // Writes queued later do not prolong the wait: it looks at sequences up to this one.
  std::uint64_t target = sequence_;
  for (;;) {
    if (ino) {
      if (auto f = failures_.find(*ino); f != failures_.end()) return f->second;
    }
    if (!busy(ino, target)) return 0;
    cv_.wait(lock);
    if (closed_) return EIO;
  }
}

// First refuses new and waiting writes and lets the admitted ones finish, then drops what failed
// inodes retain and joins the worker. Must not run on the worker, as from a job or ack, since that
// thread cannot join itself.
int FrontWriteQueue::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return failures_.empty() ? 0 : failures_.begin()->second;
    closing_ = true;
    cv_.notify_all();
  }
  int result = wait(std::nullopt);
  Calls calls;
  {
    std::lock_guard lock(mu_);
    if (!failures_.empty()) result = failures_.begin()->second;
    admission_pass(calls);
    ready_waiters(calls);
    closed_ = true;
    for (const auto& e : entries_) track(e.ino, -1);
    entries_.clear();
    queued_bytes_ = admitted_bytes_ = pending_count_ = 0;
    ready_waiters(calls);
    QEL_LOG(qel_logging::Level::Info, "fuse.front_write_summary",
            {"admitted_limit_bytes", admitted_limit_}, {"limit_bytes", total_limit_},
            {"peak_pending_entries", peak_pending_entries_}, {"peak_entries", peak_entries_},
            {"peak_pending_bytes", peak_pending_bytes_}, {"peak_bytes", peak_bytes_});
    cv_.notify_all();
  }
  for (auto& c : calls) c();
  std::lock_guard tl(thread_mu_);
  if (thread_.joinable()) thread_.join();
  return result;
}

std::unique_ptr<ControlLease> FrontWriteQueue::take_control_lease(bool bounded) {
  // Raising the counter and reading it in one step keeps two callers from both taking the last
  // lease: at a limit of N, finding N - 1 passes and finding N is refused. Unbounded leases count
  // too.
  std::uint64_t before = leases_->fetch_add(1);
  auto lease = std::make_unique<ControlLease>(leases_);
  if (bounded && before >= kControlLeaseLimit) {
    count(Outcome::RejectedControl);
    return nullptr;
  }
  return lease;
}

// Retries an inode's retained writes under an exclusive hold. Clearing the failure makes them
// runnable again, and the waiter passes guard and result on once those up to the current sequence
// are done or one fails again.
void FrontWriteQueue::recover(std::uint64_t ino, std::unique_ptr<ControlLease> lease,
                              std::function<void(CallbackGuard, bool, int)> continuation) {
  // std::function needs copyable captures, so the lease and the guard are carried by shared
  // pointers.
  auto shared_lease = std::make_shared<std::unique_ptr<ControlLease>>(std::move(lease));
  auto cont =
      std::make_shared<std::function<void(CallbackGuard, bool, int)>>(std::move(continuation));
  gates_->recover(ino, [this, ino, shared_lease, cont](CallbackGuard guard) {
    guard.set_lease(std::move(*shared_lease));
    auto guard_cell = std::make_shared<CallbackGuard>(std::move(guard));
    Calls calls;
    {
      std::unique_lock lock(mu_);
      if (closed_) {
        lock.unlock();
        (*cont)(std::move(*guard_cell), true, EIO);
        return;
      }
      if (failures_.erase(ino) > 0) track(ino, -1);
      waiters_.push_back(
          Waiter{[cont, guard_cell](int err) { (*cont)(std::move(*guard_cell), err != 0, err); },
                 ino, sequence_});
      ready_waiters(calls);
      cv_.notify_all();
    }
    for (auto& c : calls) c();
  });
}

// Drops the handle's queued writes, or all of the inode's with `last`. A write being run is not in
// `entries_` and finishes. Waiting writes are answered with EIO; admitted ones get no further
// call.
void FrontWriteQueue::remove_for_release(std::uint64_t ino, std::uint64_t fh, bool last) {
  std::vector<Ack> acks;
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->fh == fh || (last && it->ino == ino)) {
        queued_bytes_ -= it->len;
        if (it->ack) {
          --pending_count_;
          acks.push_back(std::move(it->ack));
        } else {
          admitted_bytes_ -= it->len;
        }
        track(it->ino, -1);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    // A kept failure is forgotten with the last handle; otherwise it stays and goes on refusing
    // the inode's writes.
    if (last && failures_.erase(ino) > 0) track(ino, -1);
    cv_.notify_all();
  }
  for (auto& a : acks) a(EIO);
}

}  // namespace qel::node::fuse::front_write
