/*
 * Reads file windows ahead of sequential reads and bounds the memory they take. A read starts with
 * begin, which notes the current turn; once Progress::record has seen a long enough unbroken run,
 * replenish reserves bytes, puts entries in the controller's map and spawns group tasks to fill
 * them. finish_job turns each entry from in flight into bytes or an error and wakes its waiters.
 * The reserved-byte counters are atomics, since a lease ends on whichever thread drops it, while
 * this code changes the map, the turn and the pauses under the controller's mutex. A turn that has
 * moved on makes replenish calls from earlier reads do nothing.
 */
#include "src/node/read/prefetch/direct_prefetch.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <limits>
#include <random>

#include "src/runtime/executor/executor_asio.h"

namespace qel::node::read::direct_prefetch {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t floor_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A failed exchange reloads cur, so the floor is worked out again from the fresh value and
// concurrent subtractions are not lost.
void atomic_floor_sub(std::atomic<std::uint64_t>& v, std::uint64_t n) {
  std::uint64_t cur = v.load();
  while (!v.compare_exchange_weak(cur, floor_sub(cur, n))) {
  }
}

// Both ranges are half-open, so touching is not overlapping: an entry [0, 1048576) does not
// overlap a read that starts at 1048576.
bool overlap(const Entry& e, std::uint64_t offset, std::uint64_t end) {
  return e.start() < end && offset < e.end();
}

}  // namespace

qel_error::Error stopped() {
  return qel_error::Error::coded(qel_error::code::IO_UNAVAILABLE, "native read-ahead retired");
}

// ---- Budget ----

using Channel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

// One waiter's place in the gate's queue.
struct GateTicket {
  // Room for one message lets a grant sent before the waiter has begun to receive stay in the
  // channel, so that wakeup is not lost.
  explicit GateTicket(const asio::any_io_executor& ex) : channel(ex, 1) {}
  Channel channel;
  bool granted = false;  // the gate was handed to it (under the gate's mutex)
};

struct AssemblyGate {
  std::mutex mu;
  bool held = false;
  std::deque<std::shared_ptr<GateTicket>> waiters;
};

namespace {

// Hands the gate, held by the caller, to the first waiter still waiting, or
// frees it.
void pass_gate(AssemblyGate& gate) {
  // Keeps the ticket alive for the send below, which runs outside the mutex, even if its waiter
  // leaves in between.
  std::shared_ptr<GateTicket> next;
  {
    std::lock_guard lock(gate.mu);
    if (gate.waiters.empty()) {
      gate.held = false;
      return;
    }
    next = std::move(gate.waiters.front());
    gate.waiters.pop_front();
    next->granted = true;  // ownership passes on, held stays set
  }
  next->channel.try_send(asio::error_code{}, 0);
}

// A waiter that leaves without taking the gate (its wait was cancelled, or
// its coroutine was destroyed while it waited) gives up its place; a grant
// it never took passes on, so the gate is never lost. Its channel goes with
// it, while the execution context it belongs to still exists.
struct Waiting {
  std::shared_ptr<AssemblyGate> gate;
  std::shared_ptr<GateTicket> ticket;
  bool taken = false;
  ~Waiting() {
    // No ticket means the gate was free and was taken at once; the guard returned then is what
    // passes it on.
    if (taken || !ticket) return;
    bool pass = false;
    {
      std::lock_guard lock(gate->mu);
      // Reading granted under the mutex settles a race with pass_gate: either the ticket is still
      // queued and is removed, or the gate is already ours and must be handed on.
      pass = ticket->granted;
      if (!pass) std::erase(gate->waiters, ticket);
    }
    ticket.reset();
    if (pass) pass_gate(*gate);
  }
};

}  // namespace

AssemblyGuard::~AssemblyGuard() {
  // A moved-from guard holds a null gate and passes nothing, so each grant is handed on once.
  if (gate_) pass_gate(*gate_);
}

asio::awaitable<std::optional<AssemblyGuard>> Budget::lock_assembly() {
  auto exec = co_await asio::this_coro::executor;
  Waiting waiting{gate_, nullptr};
  {
    std::lock_guard lock(gate_->mu);
    if (!gate_->held) {
      gate_->held = true;
      co_return AssemblyGuard(gate_);
    }
    waiting.ticket = std::make_shared<GateTicket>(exec);
    gate_->waiters.push_back(waiting.ticket);
  }
  // as_tuple delivers a cancelled wait as an error value instead of an exception, so control
  // reaches the check of granted below.
  auto received =
      waiting.ticket->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  (void)co_await std::move(received);
  {
    // Only a grant sends; a wait that ended otherwise was cancelled, and
    // may still have been granted meanwhile.
    std::lock_guard lock(gate_->mu);
    // The lock is declared after waiting and in an inner scope, so it is released before the
    // destructor of waiting takes the same mutex.
    if (!waiting.ticket->granted) co_return std::nullopt;
    waiting.taken = true;
  }
  co_return AssemblyGuard(gate_);
}

std::shared_ptr<Budget> Budget::create(std::uint64_t capacity, bool with_metrics) {
  return std::make_shared<Budget>(capacity, with_metrics);
}

Budget::Budget(std::uint64_t capacity, bool with_metrics)
    : gate_(std::make_shared<AssemblyGate>()), capacity_(capacity) {
  if (with_metrics) {
    metrics_ = std::make_unique<Metrics>();
    metrics_->limit = capacity;
    metrics_->idle = 0;
  }
}

void Budget::event(std::string_view label, std::uint64_t bytes) {
  for (std::size_t i = 0; i < kEventCount; ++i) {
    if (kEventLabels[i] == label) return event(static_cast<Event>(i), bytes);
  }
}

void Budget::event(Event e, std::uint64_t bytes) {
  if (!metrics_) return;
  const auto i = static_cast<std::size_t>(e);
  metrics_->events[i].fetch_add(1, std::memory_order_relaxed);
  metrics_->bytes[i].fetch_add(bytes, std::memory_order_relaxed);
}

// The sum is checked for overflow before it is compared, and an exact fit is allowed: with a
// capacity of 4 MiB and 3 MiB used, one more 1 MiB succeeds and the next is refused.
bool Budget::try_reserve(std::uint64_t bytes) {
  std::uint64_t cur = used_.load();
  std::uint64_t next = 0;
  do {
    if (__builtin_add_overflow(cur, bytes, &next) || next > capacity_) return false;
  } while (!used_.compare_exchange_weak(cur, next));
  // Raises the peak only while it is below this call's total, so a slower thread with a smaller
  // total cannot lower it.
  std::uint64_t p = peak_.load();
  while (p < next && !peak_.compare_exchange_weak(p, next)) {
  }
  update_gauges();
  return true;
}

void Budget::release(std::uint64_t bytes) {
  atomic_floor_sub(used_, bytes);
  update_gauges();
}

void Budget::update_gauges() {
  if (!metrics_) return;
  const std::uint64_t u = used_.load();
  metrics_->total.store(u, std::memory_order_relaxed);
  metrics_->active.store(u, std::memory_order_relaxed);
  metrics_->peak.store(peak_.load(), std::memory_order_relaxed);
}

// ---- Lease ----

Lease::Lease(std::shared_ptr<Budget> budget, LeaseCounter counter, std::uint64_t bytes)
    : budget_(std::move(budget)), counter_(std::move(counter)), bytes_(bytes) {}

// The source is left with a null budget, which its destructor takes as nothing to return; without
// that one charge would be given back twice.
Lease::Lease(Lease&& other) noexcept
    : budget_(std::move(other.budget_)),
      counter_(std::move(other.counter_)),
      bytes_(std::exchange(other.bytes_, 0)) {}

Lease::~Lease() {
  if (!budget_) return;
  atomic_floor_sub(*counter_, bytes_);
  budget_->release(bytes_);
  budget_->event(Event::released, bytes_);
}

// ---- Entry ----

Entry::Entry(std::shared_ptr<Budget> budget, std::uint64_t start, std::uint64_t end)
    : budget_(std::move(budget)), start_(start), end_(end) {}

Entry::~Entry() {
  // The state is read without its mutex because the last owner is gone. The ranges in used_ are
  // merged, so no byte counts twice: 1048576 ready bytes with 262144 taken report 786432 unused.
  const auto* ready = std::get_if<ReadyBytes>(&state_);
  if (!ready || !*ready) return;
  std::uint64_t taken = 0;
  for (const auto& [s, e] : used_) taken += e - s;
  const std::uint64_t unused = floor_sub((*ready)->bytes.size(), taken);
  if (unused > 0) budget_->event(Event::unused_ready, unused);
}

bool Entry::used(std::uint64_t start, std::uint64_t end) {
  std::lock_guard lock(used_mu_);
  used_.emplace_back(start, end);
  std::sort(used_.begin(), used_.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
  for (const auto& r : used_) {
    // Ranges that only touch are joined too: [0, 100) and [100, 200) become [0, 200). This keeps
    // the list short and makes the sum below count distinct bytes.
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  used_ = std::move(merged);
  // Too many separate pieces also count as used up, which bounds the list and the cost of sorting
  // it on each call.
  if (used_.size() > kMaxUsedRanges) return true;
  std::uint64_t sum = 0;
  for (const auto& [s, e] : used_) sum += e - s;
  return sum == length();
}

EntryState Entry::state() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

// The final state is stored before any waiter runs, and the waiters run after the mutex is
// released, so a callback can call state() without deadlock. The old state is likewise destroyed
// outside the lock.
void Entry::complete(EntryState final_state) {
  std::vector<std::function<void()>> wake;
  EntryState old;
  {
    std::lock_guard lock(state_mu_);
    old = std::exchange(state_, std::move(final_state));
    wake.swap(waiters_);
  }
  for (auto& w : wake) w();
}

void Entry::on_complete(std::function<void()> wake) {
  {
    std::lock_guard lock(state_mu_);
    // The check and the push share one critical section with the swap in complete, so a waiter is
    // either swapped out and run there or sees the final state and runs below.
    if (std::holds_alternative<InFlight>(state_)) {
      waiters_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

void Entry::request_cancel() {
  // The flag is set before the waker is looked up. A cancel that comes before registration is
  // found by the later flag check, and one that comes after it finds the waker.
  cancelled_.store(true);
  std::function<void()> wake;
  {
    std::lock_guard lock(cancel_mu_);
    wake = cancel_wake_;
  }
  if (wake) wake();
}

void Entry::on_cancel(std::function<void()> wake) {
  std::lock_guard lock(cancel_mu_);
  cancel_wake_ = std::move(wake);
}

// ---- Progress and State ----

void Progress::record(std::uint64_t offset, std::uint64_t end) {
  // A read that does not start where the last one ended begins a new run, counted from its own
  // length. The very first read has no expected offset and resets nothing.
  if (expected && *expected != offset) {
    step = 0;
    served = 0;
    run = 0;
  }
  const bool no_step = step == 0;
  expected = end;
  run = sat_add(run, end - offset);
  // With back-to-back 1 MiB reads from a fresh start, the 32nd brings run to 33554432 and sets
  // step to 4194304. A step already set is left as it is.
  if (no_step && run >= kFirstStepRun) step = kFirstStep;
}

void State::clear(Budget& budget) {
  for (auto& [start, entry] : entries) {
    // A demanded entry has a read depending on it, so its job goes on; the job's own shared
    // pointer keeps the entry alive after the map lets go.
    if (entry->demanded()) continue;
    entry->request_cancel();
    budget.event(Event::cancel_requested, entry->length());
  }
  entries.clear();
  progress.reset();
  // The turn stops at the maximum instead of wrapping, so an old turn number cannot become current
  // again.
  if (turn != kMax) ++turn;
}

// ---- Turn and Pause ----

Turn::Turn(Turn&& other) noexcept
    : controller_(std::move(other.controller_)),
      noted_(other.noted_),
      sequential_(other.sequential_),
      finished_(other.finished_) {}

Turn::~Turn() {
  if (!controller_) return;
  // The lock ends with this body, before the controller_ member is dropped. That matters because
  // dropping the last reference runs ~Controller, which takes the same mutex.
  std::lock_guard lock(controller_->mu_);
  auto& s = controller_->state_;
  s.active_reads = floor_sub(s.active_reads, 1);
  // A read that ended early leaves the pattern unknown, so read-ahead starts over. If the turn has
  // already moved on, the newer state belongs to others and is left alone.
  if (!finished_ && noted_ == s.turn) s.clear(*controller_->budget_);
}

Pause::~Pause() {
  if (!controller_) return;
  std::lock_guard lock(controller_->mu_);
  controller_->state_.pauses = floor_sub(controller_->state_.pauses, 1);
}

// ---- Controller ----

std::shared_ptr<Controller> Controller::create(std::shared_ptr<Budget> budget,
                                               std::uint64_t window) {
  return std::make_shared<Controller>(std::move(budget), window);
}

Controller::Controller(std::shared_ptr<Budget> budget, std::uint64_t window)
    : budget_(std::move(budget)),
      lease_counter_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      max_window_(std::min(window, kMaxWindow)) {}

Controller::~Controller() { retire(); }

std::shared_ptr<WindowReader> Controller::fetch(
    const std::function<std::shared_ptr<WindowReader>()>& make) {
  // make runs under this mutex, so concurrent callers share one reader; make must not call fetch
  // on the same controller. A null result is not kept as a reader, and the next call tries again.
  std::lock_guard lock(reader_mu_);
  if (!reader_) reader_ = make();
  return reader_;
}

Turn Controller::begin(bool sequential) {
  std::lock_guard lock(mu_);
  ++state_.active_reads;
  // shared_from_this needs the controller to be owned by a shared_ptr already, as create arranges.
  return Turn(shared_from_this(), state_.turn, sequential);
}

qel_error::Result<Pause> Controller::pause(std::uint64_t offset, std::uint64_t n) {
  std::uint64_t end = 0;
  // Checked before anything is counted, so a failed call leaves no pause to undo.
  if (__builtin_add_overflow(offset, n, &end)) return std::unexpected(stopped());
  std::lock_guard lock(mu_);
  ++state_.pauses;
  // Reads begun earlier now hold a stale turn: they can neither schedule more nor clear the
  // entries kept here when they end.
  if (state_.turn != kMax) ++state_.turn;
  state_.progress.reset();
  for (auto it = state_.entries.begin(); it != state_.entries.end();) {
    Entry& e = *it->second;
    // Entries the crossing read can use stay. A read of 1000 bytes at 1048000 ends at 1049000, so
    // [0, 1048576) and [1048576, 2097152) are kept and one starting at 2097152 is dropped.
    if (overlap(e, offset, end)) {
      ++it;
      continue;
    }
    if (!e.demanded()) {
      e.request_cancel();
      budget_->event(Event::cancel_requested, e.length());
    }
    it = state_.entries.erase(it);
  }
  return Pause(shared_from_this());
}

qel_error::Result<bool> Controller::overlaps(std::uint64_t offset, std::uint64_t n) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, n, &end)) return std::unexpected(stopped());
  std::lock_guard lock(mu_);
  for (const auto& [start, e] : state_.entries) {
    if (overlap(*e, offset, end)) return true;
  }
  return false;
}

void Controller::retire() {
  std::lock_guard lock(mu_);
  state_.clear(*budget_);
  // Set under the same lock as the clear, so no replenish can slip entries in between or
  // afterwards.
  state_.retired = true;
}

namespace {

using ReadResult = qel_error::Result<std::vector<std::uint8_t>>;

// A read's result, handed from its coroutine to the job that awaits it.
struct ReadSlot {
  std::mutex mu;
  std::optional<ReadResult> result;
};

struct Job {
  // The lease is optional because it leaves the job early: it moves in with the bytes on success
  // and is dropped on failure.
  std::shared_ptr<Entry> entry;
  std::optional<Lease> lease;
  std::shared_ptr<ReadSlot> slot;
  bool done = false;
};

asio::awaitable<void> run_read(std::shared_ptr<WindowReader> reader, std::uint64_t start,
                               std::uint64_t len, Instant deadline, std::shared_ptr<void> scope,
                               std::shared_ptr<ReadSlot> slot, std::shared_ptr<Channel> wake) {
  // The coroutine shares ownership of its slot and channel, so it may finish after its group has
  // ended. The result is stored before the wake is sent, so the group finds it when it looks.
  auto pending = reader->read(start, len, deadline, std::move(scope));
  ReadResult r = co_await std::move(pending);
  {
    std::lock_guard lock(slot->mu);
    slot->result = std::move(r);
  }
  wake->try_send(asio::error_code{}, 0);
}

// Ends one job: stores the entry's final state and wakes its waiters.
void finish_job(Budget& budget, Job& job, bool cancelled) {
  Entry& entry = *job.entry;
  const std::uint64_t len = entry.length();
  // This stands for a cancelled job and for a read that returned the wrong number of bytes; only a
  // read that failed by itself replaces it with its own error.
  EntryState final_state = stopped();
  std::optional<ReadResult> result;
  if (!cancelled) {
    std::lock_guard lock(job.slot->mu);
    result = std::move(job.slot->result);
  }
  if (result && *result && (*result)->size() == len) {
    budget.event(Event::ready, len);
    final_state = ReadyBytes(
        std::make_shared<const Retained>(Retained{std::move(**result), std::move(*job.lease)}));
  } else {
    if (result && !*result) final_state = std::move(*result).error();
    // The bytes are freed before the lease is returned, so the budget does not offer room that is
    // still occupied. Both happen before waiters wake.
    result.reset();
    job.lease.reset();
    budget.event(Event::failed_or_cancelled, len);
  }
  job.lease.reset();
  entry.complete(std::move(final_state));
  job.done = true;
}

// One background task: up to four entries read concurrently; each entry
// ends when its read returns or its cancel flag is set, whichever is seen
// first (chosen at random when both are).
asio::awaitable<void> run_group(std::vector<Job> jobs, std::shared_ptr<Budget> budget,
                                std::shared_ptr<WindowReader> reader, Instant deadline,
                                std::shared_ptr<void> scope) {
  auto exec = co_await asio::this_coro::executor;
  // try_send may find the channel full, but then a wake is already pending, and one wake is enough
  // because the loop looks at all unfinished jobs.
  auto wake = std::make_shared<Channel>(exec, 2 * kEntriesPerTask + 2);
  std::weak_ptr<Channel> weak = wake;
  for (auto& job : jobs) {
    job.slot = std::make_shared<ReadSlot>();
    // The waker is registered before the loop first reads the cancel flag, so an early cancel is
    // not missed. The weak pointer keeps a waker held by the entry from keeping the channel alive.
    job.entry->on_cancel([weak] {
      if (auto w = weak.lock()) w->try_send(asio::error_code{}, 0);
    });
    asio::co_spawn(
        exec,
        run_read(reader, job.entry->start(), job.entry->length(), deadline, scope, job.slot, wake),
        asio::detached);
  }
  std::minstd_rand rng(static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(wake.get())));
  std::size_t remaining = jobs.size();
  std::size_t next = 0;
  while (remaining > 0) {
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      // The starting job shifts by one each round, so the first is not favoured when several are
      // ready.
      Job& job = jobs[(next + k) % jobs.size()];
      if (job.done) continue;
      const bool cancel = job.entry->cancel_requested();
      bool has = false;
      {
        std::lock_guard lock(job.slot->mu);
        has = job.slot->result.has_value();
      }
      if (!cancel && !has) continue;
      // A cancel without a result wins outright, a result without a cancel is kept, and with both
      // a random bit decides.
      const bool take_cancel = cancel && (!has || (rng() & 1u) != 0);
      finish_job(*budget, job, take_cancel);
      --remaining;
    }
    next = (next + 1) % jobs.size();
    // Leaves before waiting again, since no further wake may come once all jobs are done.
    if (remaining == 0) break;
    auto received = wake->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    co_await std::move(received);
  }
  for (auto& job : jobs) job.entry->on_cancel({});
}

}  // namespace

void Controller::replenish(std::uint64_t turn, std::uint64_t file_length, Instant deadline,
                           std::shared_ptr<WindowReader> reader, std::shared_ptr<void> scope) {
  std::vector<Job> made;
  {
    std::lock_guard lock(mu_);
    auto& s = state_;
    // The calling read is itself counted, so exactly 1 means no other read is running; the
    // caller's Turn must still be alive here.
    if (s.retired || turn != s.turn || s.active_reads != 1 || s.pauses != 0) return;
    const std::uint64_t window = std::min({s.progress.step, max_window_, budget_->capacity()});
    if (window == 0) return;
    std::uint64_t held = 0;
    for (const auto& [start, e] : s.entries) held += e->length();
    // With a 4 MiB window, nothing is added while more than 2 MiB is held, so refills come in
    // batches instead of one entry per read.
    if (held > window / 2) return;
    std::uint64_t pos = s.progress.expected.value_or(0);
    const std::uint64_t limit = std::min(file_length, sat_add(pos, window));
    while (pos < limit) {
      // The entry before upper_bound is the last one starting at or before pos. If it reaches past
      // pos, go on from its end: pos at 1.5 MiB inside [1 MiB, 2 MiB) moves to 2 MiB, so no key is
      // inserted twice.
      auto it = s.entries.upper_bound(pos);
      if (it != s.entries.begin()) {
        const auto& prev = std::prev(it)->second;
        if (prev->end() > pos) {
          pos = prev->end();
          continue;
        }
      }
      // The last entry may be short: with the file ending at 2621440 and pos at 2097152 it covers
      // 524288 bytes, yet it is still charged a full kEntrySize.
      const std::uint64_t end = std::min(sat_add(pos, kEntrySize), limit);
      bool controller_ok = false;
      std::uint64_t cur = lease_counter_->load();
      do {
        // At 15728640 bytes held one more entry is allowed and brings the count to 16777216; the
        // next is refused. The exchange loop is needed because leases lower the counter without
        // holding mu_.
        controller_ok = cur <= kControllerReserveCeiling;
      } while (controller_ok && !lease_counter_->compare_exchange_weak(cur, cur + kEntrySize));
      const bool budget_ok = controller_ok && budget_->try_reserve(kEntrySize);
      if (!budget_ok) {
        // The controller's share was taken first and has no Lease yet to return it, so it is given
        // back by hand when the budget refuses.
        if (controller_ok) atomic_floor_sub(*lease_counter_, kEntrySize);
        budget_->event(Event::skip_budget, 0);
        break;
      }
      Job job;
      // From here the lease owns both charges and returns them however the job ends.
      job.lease.emplace(budget_, lease_counter_, kEntrySize);
      job.entry = std::make_shared<Entry>(budget_, pos, end);
      s.entries.emplace(pos, job.entry);
      made.push_back(std::move(job));
      pos = end;
    }
  }
  // Counting and spawning happen after mu_ is released. The entries are already in the map, so a
  // read can find one, or a clear can cancel it, before its job starts.
  for (const auto& job : made) budget_->event(Event::scheduled, job.entry->length());
  if (made.empty()) return;
  const asio::any_io_executor exec = reader->executor();
  // Six new entries, for example, become one task of four and one of two.
  for (std::size_t i = 0; i < made.size(); i += kEntriesPerTask) {
    std::vector<Job> group;
    for (std::size_t j = i; j < std::min(made.size(), i + kEntriesPerTask); ++j) {
      group.push_back(std::move(made[j]));
    }
    asio::co_spawn(exec, run_group(std::move(group), budget_, reader, deadline, scope),
                   asio::detached);
  }
}

}  // namespace qel::node::read::direct_prefetch
