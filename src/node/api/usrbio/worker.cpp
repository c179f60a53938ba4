/*
 * Batches ring submissions, executes them against the storage backend and posts their results back
 * to the client. One thread owns each RingWorker: loop decides when enough submissions are
 * waiting, process turns them into results_, and the batch is posted before the completion event
 * is rung. Neighbouring reads may be fanned out through ReadExecutor, whose queue and closed_ flag
 * are guarded by mu_. Reads also feed a per-registration speed estimate, which later decides
 * whether that registration's reads may run in parallel. When loop ends, drain answers what still
 * waits in the ring.
 */
#include "src/node/api/usrbio/worker.h"

#include <fmt/format.h>

#include "lib/clock/clock.h"
#include "lib/logging/logging.h"
#include "lib/thread/thread.h"
#include "src/node/api/usrbio/fd.h"

namespace qel::node::api::usrbio {

namespace code = qel_error::code;

namespace {
// Threshold on the smoothed read cost: 250000 ns per MiB is 250 µs. A registration must be slower
// than this before its reads are worth handing to other threads.
constexpr std::uint64_t kSlowNsPerMib = 250000;
// Reads of 256 KiB and up are timed each time; smaller ones are only sampled.
constexpr std::uint64_t kLargeRead = 262144;
}  // namespace

// The flag is set under mu_ so that a worker between testing its predicate and going to sleep
// cannot miss it. Tasks still queued are run before the threads exit, because a worker returns
// only once the queue is empty.
ReadExecutor::~ReadExecutor() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ReadExecutor::ensure() {
  std::call_once(once_, [this] {
    for (std::size_t i = 0; i < size_; ++i) {
      auto t = qel_thread::start(fmt::format("qel-usrbio-read-{}", i), [this] {
        for (;;) {
          std::function<void()> task;
          {
            std::unique_lock l(mu_);
            // Waking with an empty queue can only mean closed_, so the check below is enough to
            // end the thread; with tasks left, a closed pool keeps working.
            cv_.wait(l, [this] { return closed_ || !queue_.empty(); });
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
          }
          // Runs after mu_ is released; holding it here would let only one task run at a time.
          task();
        }
      });
      if (!t) {
        qel_logging::correlated_logger().log(qel_logging::Level::Warn,
                                             "usrbio.read_pool_unavailable",
                                             {{"error", t.error().message()}});
        // A pool short of its threads is no pool: groups run one member
        // after another from now on.
        {
          std::lock_guard l(mu_);
          closed_ = true;
        }
        cv_.notify_all();
        // mu_ has to be free at this point, since the threads being joined must take it to see
        // closed_. Clearing threads_ afterwards is what makes run_all choose its sequential path.
        for (auto& started : threads_) started.join();
        threads_.clear();
        return;
      }
      threads_.push_back(std::move(*t));
    }
  });
}

// Blocks until the last task has finished, which is why the queued lambdas may refer to the
// caller's tasks and to the locals here. Several rings can call this at once: they share the
// queue, but each call counts down its own left.
void ReadExecutor::run_all(std::vector<std::function<void()>>& tasks) {
  ensure();
  if (threads_.empty()) {
    for (auto& t : tasks) t();
    return;
  }
  std::mutex done_mu;
  std::condition_variable done_cv;
  std::size_t left = tasks.size();
  {
    std::lock_guard l(mu_);
    for (auto& t : tasks) {
      queue_.push_back([&t, &done_mu, &done_cv, &left] {
        t();
        std::lock_guard dl(done_mu);
        // Notified with done_mu still held: the waiter cannot return and destroy done_cv and
        // done_mu until this lambda has let go of the lock.
        if (--left == 0) done_cv.notify_all();
      });
    }
  }
  cv_.notify_all();
  std::unique_lock dl(done_mu);
  done_cv.wait(dl, [&] { return left == 0; });
}

// consumer_ is built from p_.ring, not from parts, which has been moved from by then. This relies
// on p_ being declared before consumer_ in the class.
RingWorker::RingWorker(Parts parts) : p_(std::move(parts)), consumer_(p_.ring) {
  if (*p_.ring_io) {
    const auto& f = **p_.ring_io;
    submitted_ = f.with_labels({"submitted"});
    completed_ = f.with_labels({"completed"});
    failed_ = f.with_labels({"failed"});
    bytes_ = f.with_labels({"bytes"});
    wakeups_ = f.with_labels({"wakeups"});
  }
}

void RingWorker::count(std::optional<qel_metrics::Counter>& series, std::uint64_t n) {
  if (series) series->inc(n);
}

// Takes ownership, so the worker is destroyed when the function returns. drain runs after either
// way out of loop, a stop request or a failed post.
void RingWorker::run(std::unique_ptr<RingWorker> self) {
  self->loop();
  self->drain();
}

void RingWorker::loop() {
  const auto& clock = *qel::clock::system_clock();
  const std::int32_t d = p_.io_depth;
  // The sign of io_depth picks the batching mode: 0 processes whatever is there, 32 waits until 32
  // submissions are available, and -32 waits for 32 or for the timeout, whichever comes first.
  // Batches are capped at 256.
  const std::uint32_t target = d > 0 ? std::min(d, 256) : d < 0 ? std::min(-d, 256) : 1;
  bool has_deadline = false;
  std::chrono::steady_clock::time_point deadline{};
  while (!p_.stop->load(std::memory_order_acquire)) {
    // Taking no more than there is completion space for means that each executed submission has a
    // slot for its answer.
    std::uint32_t n = std::min(consumer_.available(), consumer_.completion_space());
    n = std::min(n, 256u);
    // The timeout starts when a partial batch is first seen, not at the previous batch, and is not
    // restarted by later arrivals.
    if (d < 0 && !has_deadline && n > 0 && n < target) {
      has_deadline = true;
      deadline = clock.steady_now() + p_.timeout;
    }
    bool go = false;
    std::optional<std::chrono::nanoseconds> wait;
    if (!has_deadline) {
      go = d == 0 ? n > 0 : (n >= target && n > 0);
    } else {
      const auto now = clock.steady_now();
      go = n >= target || (n > 0 && now >= deadline);
      wait = now >= deadline ? std::chrono::nanoseconds(0) : deadline - now;
    }
    if (!go) {
      if (p_.doorbell->wait(wait)) {
        p_.counters->wakeups.fetch_add(1, std::memory_order_relaxed);
        count(wakeups_, 1);
      }
      continue;
    }
    has_deadline = false;
    process(n);
    for (const auto& r : results_) {
      p_.counters->submitted.fetch_add(1, std::memory_order_relaxed);
      count(submitted_, 1);
      if (r.status == 0) {
        p_.counters->completed.fetch_add(1, std::memory_order_relaxed);
        count(completed_, 1);
        if (r.result > 0) {
          p_.counters->bytes.fetch_add(static_cast<std::uint64_t>(r.result),
                                       std::memory_order_relaxed);
          count(bytes_, static_cast<std::uint64_t>(r.result));
        }
      } else {
        p_.counters->failed.fetch_add(1, std::memory_order_relaxed);
        count(failed_, 1);
      }
    }
    if (auto posted = consumer_.complete_batch(results_); !posted) {
      qel_logging::correlated_logger().log(qel_logging::Level::Warn, "usrbio.ring_complete_failed",
                                           {{"error", posted.error().text()}});
      return;
    }
    p_.completion->ring();
  }
}

// Builds results_ in submission order from the first m entries. Peeking does not consume them;
// they are handed back through complete_batch in loop.
void RingWorker::process(std::uint32_t m) {
  results_.clear();
  std::uint32_t i = 0;
  while (i < m) {
    auto first = consumer_.peek_at(i);
    if (!first) break;
    std::vector<shm::Submission> group{*first};
    // A group grows only over consecutive submissions and stops at the first that does not
    // qualify, so no read is moved ahead of a write or of a read into the same buffer range.
    if (i + 1 < m && parallel_read_allowed(*first)) {
      for (std::uint32_t j = i + 1; j < m; ++j) {
        auto next = consumer_.peek_at(j);
        if (!next || !parallel_read_allowed(*next)) break;
        const std::uint64_t a = next->iov_offset;
        std::uint64_t b = 0;
        if (__builtin_add_overflow(a, next->length, &b)) b = UINT64_MAX;
        bool overlaps = false;
        for (const auto& g : group) {
          std::uint64_t ge = 0;
          if (__builtin_add_overflow(g.iov_offset, g.length, &ge)) ge = UINT64_MAX;
          // Half-open ranges: a group member at 0 with length 4096 ends at 4096, so a read at 4096
          // does not overlap it, while one at 4095 does. Ends that overflow are saturated above,
          // so they cannot wrap round and look disjoint.
          overlaps |= a < ge && g.iov_offset < b;
        }
        if (overlaps) break;
        group.push_back(*next);
      }
    }
    if (group.size() == 1) {
      results_.push_back(execute(group[0]));
    } else {
      // Sized up front so that each task writes its own slot; completion order among the threads
      // then has no effect on result order.
      std::vector<shm::Completion> out(group.size());
      std::vector<std::function<void()>> tasks;
      for (std::size_t k = 0; k < group.size(); ++k) {
        tasks.emplace_back([this, &out, &group, k] { out[k] = execute(group[k]); });
      }
      p_.reads->run_all(tasks);
      results_.insert(results_.end(), out.begin(), out.end());
    }
    i += static_cast<std::uint32_t>(group.size());
  }
}

namespace {
// Snapshot of a registration, taken under the state lock. The shared pointers keep stats and the
// imported file alive after the lock is dropped, so backend I/O does not run under it.
struct Copied {
  Identity identity;
  vfs::FileHandle fh = 0;
  std::shared_ptr<ReadStats> stats;
  std::shared_ptr<fd::ImportedFile> imported;
};
}  // namespace

// Failures come back as a status in the completion, not as an error, so one bad submission does
// not stop the batch. Pool threads call this concurrently, so it must not touch results_ or
// consumer_.
shm::Completion RingWorker::execute(const shm::Submission& s) {
  shm::Completion c;
  c.user_data = s.user_data;
  c.opcode = s.opcode;
  Copied reg;
  {
    std::lock_guard l(p_.state->mu);
    auto it = p_.state->registrations.find(s.reg_id);
    if (it == p_.state->registrations.end()) {
      c.status = code::NODE_VFS_INVALID.value;
      return c;
    }
    reg = Copied{it->second.identity, it->second.fh, it->second.stats, it->second.imported};
  }
  // Declared at function scope so that the use of the imported file lasts until the backend call
  // is over.
  std::optional<fd::ImportedUse> use;
  if (reg.imported) {
    auto begun = fd::begin(reg.imported, s.opcode, p_.session);
    if (!begun) {
      c.status = begun.error().code().value;
      return c;
    }
    use.emplace(std::move(*begun));
  }
  qel_error::Result<std::size_t> done = std::size_t{0};
  if (s.opcode == 1) {
    auto range = p_.iov->view.write_ptr(s.iov_offset, s.length);
    if (!range) {
      c.status = code::NODE_VFS_INVALID.value;
      return c;
    }
    bool timed = true;
    if (s.length < kLargeRead) {
      // One small read in sixteen is timed, which spares the others two clock readings.
      timed = reg.stats->small_reads.fetch_add(1, std::memory_order_relaxed) % 16 == 0;
    }
    const auto& clock = *qel::clock::system_clock();
    const auto start = timed ? clock.steady_now() : std::chrono::steady_clock::time_point{};
    done = p_.backend->read(reg.identity, reg.fh, s.file_offset, *range);
    if (timed) {
      const auto ns = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(clock.steady_now() - start).count());
      // Rounded up to whole MiB, at least 1: a 4 KiB read taking 300000 ns counts as 300000 ns per
      // MiB, and a 1.5 MiB read is divided by 2.
      const std::uint64_t mib = std::max<std::uint64_t>(1, (s.length + 1048575) / 1048576);
      const std::uint64_t sample = ns / mib;
      auto& est = reg.stats->estimate_ns_per_mib;
      // Moving average with weight 3 to 1: an estimate of 400000 and a sample of 200000 give
      // 1400000 / 4 = 350000. Zero means no estimate yet, so the first sample is taken whole. A
      // failed exchange reloads cur, and next is recomputed from it, so concurrent samples are not
      // lost.
      std::uint64_t cur = est.load(std::memory_order_relaxed);
      for (;;) {
        std::uint64_t next = sample;
        if (cur != 0) {
          std::uint64_t t = 0;
          if (__builtin_mul_overflow(cur, 3, &t) || __builtin_add_overflow(t, sample, &t)) {
            next = UINT64_MAX / 4;
          } else {
            next = t / 4;
          }
        }
        if (est.compare_exchange_weak(cur, next, std::memory_order_relaxed)) break;
      }
    }
  } else if (s.opcode == 2) {
    auto range = p_.iov->view.slice(s.iov_offset, s.length);
    if (!range) {
      c.status = code::NODE_VFS_INVALID.value;
      return c;
    }
    done = p_.backend->write(reg.identity, reg.fh, s.file_offset, *range);
  } else {
    c.status = code::NODE_VFS_INVALID.value;
    return c;
  }
  if (!done) {
    c.status = done.error().code().value;
    return c;
  }
  c.result = static_cast<std::int64_t>(*done);
  return c;
}

// Admits only non-empty reads with a valid buffer range whose registration is known to be slow. An
// estimate still at zero fails the test, so reads run singly until one has been timed.
bool RingWorker::parallel_read_allowed(const shm::Submission& s) {
  if (s.opcode != 1 || s.length == 0) return false;
  if (!p_.iov->view.write_ptr(s.iov_offset, s.length)) return false;
  Copied reg;
  {
    std::lock_guard l(p_.state->mu);
    auto it = p_.state->registrations.find(s.reg_id);
    if (it == p_.state->registrations.end()) return false;
    reg = Copied{it->second.identity, it->second.fh, it->second.stats, it->second.imported};
  }
  if (reg.stats->estimate_ns_per_mib.load(std::memory_order_relaxed) <= kSlowNsPerMib) return false;
  // Only a probe: the use it obtains is dropped at once, and execute begins its own.
  if (reg.imported && !fd::begin(reg.imported, 1, p_.session)) return false;
  return p_.backend->supports_parallel_reads(reg.fh);
}

// Answers leftover submissions as unavailable without running them, so that a client waiting on
// them gets a reply. Rings even if nothing was left.
void RingWorker::drain() {
  const std::uint32_t k = std::min(consumer_.available(), p_.ring.entries);
  std::vector<shm::Completion> out;
  for (std::uint32_t i = 0; i < k; ++i) {
    auto s = consumer_.peek_at(i);
    if (!s) break;
    shm::Completion c;
    c.user_data = s->user_data;
    c.opcode = s->opcode;
    c.status = code::NODE_VFS_UNAVAILABLE.value;
    out.push_back(c);
  }
  (void)consumer_.complete_batch(out);
  p_.completion->ring();
}

}  // namespace qel::node::api::usrbio
