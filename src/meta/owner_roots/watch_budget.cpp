/*
 * Hands out a bounded number of response slots and holds the queued commands of each until they
 * are read, dropped or expired. Budget::reserve claims an empty slot and returns a Lease;
 * Lease::stream checks the batch, moves it into the slot and passes the lease on to a
 * ResponseStream, whose next pops commands. A lease knows its slot by index and generation, and
 * both are checked under the registry lock before the slot is touched. Slots come back through
 * release, when a lease is dropped, or through reap, which runs in reserve and on a timer task.
 * Once failed_ is set it is not cleared, and reservations and reads are refused.
 */
#include "src/meta/owner_roots/watch_budget.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>

#include "lib/logging/logging.h"
#include "qel/meta/v1/owner_roots.pb.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::meta::watch {

namespace code = qel_error::code;
using Instant = std::chrono::steady_clock::time_point;

namespace {

std::unexpected<qel_error::Error> unavailable(const char* message) {
  return qel_error::fail(code::IO_UNAVAILABLE, message);
}
std::unexpected<qel_error::Error> capacity(const char* message) {
  return qel_error::fail(code::IO_CAPACITY, message);
}

// Also given when the budget itself has failed, because spent() covers both cases.
constexpr const char* kExpired =
    "watch response expired or failed; poll again from last complete revision";
constexpr std::uint64_t kMaxCommands = 16384;
constexpr std::uint64_t kMaxBytes = 16777216;

// reserve moves a slot from Empty to Reserved and Lease::stream from Reserved to Installed;
// release or reap brings it back to Empty.
enum class SlotState { Empty, Reserved, Installed };

// Retiring a slot assigns a fresh Slot{}, so state, generation, deadline and queue are cleared
// together. The cleared generation 0 matches no lease, since next_generation starts at 1.
struct Slot {
  SlotState state = SlotState::Empty;
  std::uint64_t generation = 0;
  Instant deadline{};
  std::deque<v1::RootCommand> queue;
};

// Adds `n` to `total`; false on overflow.
bool add(std::uint64_t& total, std::uint64_t n) {
  // The builtin stores the wrapped sum even on overflow, so a caller must not use `total` after
  // false.
  return !__builtin_add_overflow(total, n, &total);
}

}  // namespace

// Slots, the next generation and the bytes in use, under one lock held only
// for table operations; queues taken out are dropped after it is released.
struct Budget::Registry {
  mutable std::mutex mu;
  std::vector<Slot> slots;
  std::uint64_t next_generation = 1;
  // Equals limits_.charge times the number of slots that are not Empty: reserve adds one charge,
  // release and reap take one off. The real size of a batch does not enter here.
  std::uint64_t bytes_in_use = 0;
};

// Sums 65,536, then 224 a command, then the texts and rights of each command, and refuses as soon
// as a bound is passed. Example: a lone command with a 2-byte id and no access costs 65,536 + 224
// + 2 = 65,762. With 16,384 commands the fixed part is 3,735,552, which leaves 13,041,664 bytes
// for texts and rights.
qel_error::Result<std::uint64_t> wire_charge(const std::vector<v1::RootCommand>& batch) {
  if (batch.size() > kMaxCommands) return capacity("watch wire count exceeds response bound");
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(std::uint64_t{224}, static_cast<std::uint64_t>(batch.size()),
                             &total)) {
    return capacity("watch wire capacity overflow");
  }
  if (!add(total, 65536)) return capacity("watch wire byte overflow");
  if (batch.empty()) {
    if (total > kMaxBytes) return capacity("watch wire bytes exceed response bound");
    return total;
  }
  for (const v1::RootCommand& c : batch) {
    std::uint64_t own = c.command_id().size();
    // A command without access is charged for its id alone.
    if (c.has_access()) {
      const v1::RootAccess& a = c.access();
      for (const std::string* text : {&a.root_id(), &a.home_node_id(), &a.holder_node_id(),
                                      &a.session_id(), &a.fencing_token(), &a.home_session_id()}) {
        if (!add(own, text->size())) return capacity("watch wire capacity overflow");
      }
      std::uint64_t rights = 0;
      if (__builtin_mul_overflow(static_cast<std::uint64_t>(a.rights_size()), std::uint64_t{4},
                                 &rights)) {
        return capacity("watch rights capacity overflow");
      }
      if (!add(own, rights)) return capacity("watch wire capacity overflow");
    }
    // Checked after each command, so an oversized batch stops the loop early and `total` is within
    // the bound whenever the next command is added.
    if (!add(total, own) || total > kMaxBytes) {
      return capacity("watch wire bytes exceed response bound");
    }
  }
  return total;
}

// ---- Lease

Lease::Lease(std::shared_ptr<Budget> budget, std::size_t slot, std::uint64_t generation,
             Instant deadline)
    : budget_(std::move(budget)), slot_(slot), generation_(generation), deadline_(deadline) {}

// Moving budget_ leaves it null in `other`, and that is what stops the moved-from lease from
// releasing the slot too. The other fields may stay behind as they are.
Lease::Lease(Lease&& other) noexcept
    : budget_(std::move(other.budget_)),
      slot_(other.slot_),
      generation_(other.generation_),
      deadline_(other.deadline_) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The slot held so far has to be released before its index and generation are overwritten, or
    // nothing could release it later.
    drop();
    budget_ = std::move(other.budget_);
    slot_ = other.slot_;
    generation_ = other.generation_;
    deadline_ = other.deadline_;
  }
  return *this;
}

Lease::~Lease() { drop(); }

// Safe to repeat: the first call empties budget_, later ones return at once. The local pointer
// keeps the budget alive until release has returned, even when this lease held the last reference.
void Lease::drop() {
  if (!budget_) return;
  std::shared_ptr<Budget> budget = std::move(budget_);
  budget->release(slot_, generation_);
}

// A lease that was dropped or moved from also reports true.
bool Lease::budget_failed() const { return !budget_ || budget_->failed(); }

qel_error::Result<ResponseStream> Lease::stream(std::vector<v1::RootCommand> batch) && {
  // Every failure drops the batch (on return) and this lease, releasing the
  // slot; the lock is never held while the lease is dropped.
  if (!budget_) return unavailable(kExpired);
  Budget& b = *budget_;
  // Call it with the registry lock free: drop() ends in Budget::release, which takes the same
  // non-recursive mutex.
  auto refuse = [this](std::unexpected<qel_error::Error> e) {
    drop();
    return e;
  };
  if (b.spent(deadline_)) return refuse(unavailable(kExpired));
  // Walks the whole batch, so it runs before the lock is taken.
  if (auto charge = wire_charge(batch); !charge) {
    return refuse(std::unexpected(std::move(charge).error()));
  }
  const char* refusal = nullptr;
  {
    std::lock_guard lock(b.registry_->mu);
    Slot& s = b.registry_->slots[slot_];
    // The generation tells this reservation from a later one in the same slot. If the slot was
    // retired and given out again under generation 8, a lease with generation 7 is refused here.
    if (s.state == SlotState::Empty || s.generation != generation_) {
      refusal = "watch response ownership retired";
    } else if (b.spent(deadline_)) {
      // Looked at again because time has passed in wire_charge and while waiting for the lock.
      refusal = kExpired;
    } else if (s.state == SlotState::Installed) {
      refusal = "watch response already installed";
    } else {
      s.state = SlotState::Installed;
      s.queue.assign(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    }
  }
  if (refusal != nullptr) return refuse(unavailable(refusal));
  // The slot's ownership moves into the stream; this lease is left with a null budget_ and its
  // destructor releases nothing.
  return ResponseStream(std::move(*this));
}

// ---- ResponseStream

ResponseStream::Next ResponseStream::next(v1::RootCommand& out, qel_error::Error& error) {
  // finished_ and lease_ are not covered by the registry lock, so one stream must not be read from
  // two threads at once.
  if (finished_ || !lease_.budget_) return Next::End;
  Budget& b = *lease_.budget_;
  // Each error is given once: the stream is finished and its lease dropped
  // (outside the lock) before it is returned.
  auto fail = [&](const char* message) {
    finished_ = true;
    lease_.drop();
    error = unavailable(message).error();
    return Next::Error;
  };
  if (b.spent(lease_.deadline_)) return fail(kExpired);
  // Holds the command between leaving the lock and the last deadline check, so `out` is written
  // only when Command is returned.
  std::optional<v1::RootCommand> taken;
  const char* refusal = nullptr;
  {
    std::lock_guard lock(b.registry_->mu);
    Slot& s = b.registry_->slots[lease_.slot_];
    if (s.state == SlotState::Empty || s.generation != lease_.generation_) {
      refusal = "watch response retired; poll again";
    } else if (s.state == SlotState::Reserved) {
      refusal = "watch response not installed";
    } else if (!s.queue.empty()) {
      taken.emplace(std::move(s.queue.front()));
      s.queue.pop_front();
    }
  }
  if (refusal != nullptr) return fail(refusal);
  // Expired or failed while the command was taken: it is dropped.
  if (b.spent(lease_.deadline_)) return fail(kExpired);
  if (taken) {
    out = std::move(*taken);
    return Next::Command;
  }
  // An empty queue is the normal end. The slot is released now rather than when the stream object
  // goes away.
  finished_ = true;
  lease_.drop();
  return Next::End;
}

// ---- Budget

Budget::Budget(qel::runtime::Executor executor, std::shared_ptr<const qel::clock::Clock> clock,
               BudgetLimits limits)
    : executor_(std::move(executor)),
      clock_(clock ? std::move(clock) : qel::clock::system_clock()),
      limits_(limits),
      registry_(std::make_unique<Registry>()) {
  // The table keeps this size for the budget's life, so the index in a lease stays valid.
  registry_->slots.resize(limits.slots);
}

Budget::~Budget() = default;

std::shared_ptr<Budget> Budget::standard(qel::runtime::Executor executor,
                                         std::shared_ptr<const qel::clock::Clock> clock) {
  return create(std::move(executor), std::move(clock), BudgetLimits{});
}

std::shared_ptr<Budget> Budget::create(qel::runtime::Executor executor,
                                       std::shared_ptr<const qel::clock::Clock> clock,
                                       BudgetLimits limits) {
  return std::shared_ptr<Budget>(new Budget(std::move(executor), std::move(clock), limits));
}

// The deadline itself counts as expired, which agrees with reap: a response reserved at 0 s with a
// 30 s lifetime is spent at exactly 30 s.
bool Budget::spent(Instant deadline) const { return failed() || clock_->steady_now() >= deadline; }

// Checks everything that can refuse before it changes the registry, so a refusal leaves slots,
// bytes and generation as they were.
qel_error::Result<Lease> Budget::reserve() {
  if (failed()) return unavailable("watch budget failed");
  if (!executor_) return unavailable("watch admission requires an active runtime");
  // The exchange lets one of several concurrent callers start the task. It can't be started in the
  // constructor, where weak_from_this() is still empty.
  if (!reaper_started_.exchange(true, std::memory_order_acq_rel)) start_reaper();
  // Frees expired responses now instead of waiting for the next timer tick. It locks the registry
  // itself, so it must come before the lock below.
  if (auto r = reap(); !r) return std::unexpected(r.error());
  Registry& reg = *registry_;
  std::unique_lock lock(reg.mu);
  std::size_t index = reg.slots.size();
  for (std::size_t i = 0; i < reg.slots.size(); ++i) {
    if (reg.slots[i].state == SlotState::Empty) {
      index = i;
      break;
    }
  }
  if (index == reg.slots.size()) return capacity("watch response count exhausted");
  // Added up in a copy, so the counter is untouched if the capacity check refuses. With the
  // default limits the sixteenth charge reaches 536,870,912 exactly and is still admitted.
  std::uint64_t bytes = reg.bytes_in_use;
  if (!add(bytes, limits_.charge) || bytes > limits_.byte_capacity) {
    return capacity("watch response byte capacity exhausted");
  }
  // Generations are not allowed to wrap, since a repeated number could let an old lease match a
  // slot that is no longer its own.
  if (reg.next_generation == std::numeric_limits<std::uint64_t>::max()) {
    return unavailable("watch generation exhausted");
  }
  const Instant now = clock_->steady_now();
  const auto lifetime = std::chrono::duration_cast<Instant::duration>(limits_.lifetime);
  // Compares by subtraction because now + lifetime could itself overflow the clock's signed count.
  if (now > Instant::max() - lifetime) return unavailable("watch deadline overflow");
  const Instant deadline = now + lifetime;
  const std::uint64_t generation = reg.next_generation++;
  reg.bytes_in_use = bytes;
  Slot& s = reg.slots[index];
  s.state = SlotState::Reserved;
  s.generation = generation;
  s.deadline = deadline;
  lock.unlock();
  return Lease(shared_from_this(), index, generation, deadline);
}

qel_error::Status Budget::reap() {
  std::vector<std::deque<v1::RootCommand>> taken;
  qel_error::Status result;
  {
    Registry& reg = *registry_;
    std::lock_guard lock(reg.mu);
    const Instant now = clock_->steady_now();
    for (Slot& s : reg.slots) {
      // Reserved slots are passed over even after their deadline: a handler still owns them, and
      // they are freed when its lease is dropped.
      if (s.state != SlotState::Installed || s.deadline > now) continue;
      if (reg.bytes_in_use < limits_.charge) {
        result = unavailable("watch ownership accounting underflow");
        // Slots retired earlier in this pass stay retired; the timer task turns the error into
        // failed_.
        break;
      }
      taken.push_back(std::move(s.queue));
      s = Slot{};
      reg.bytes_in_use -= limits_.charge;
    }
  }
  // The commands are dropped here, outside the lock.
  return result;
}

void Budget::release(std::size_t slot, std::uint64_t generation) {
  // Declared outside the lock's scope so that the commands are destroyed after the mutex is
  // released.
  std::deque<v1::RootCommand> queue;
  {
    Registry& reg = *registry_;
    std::lock_guard lock(reg.mu);
    Slot& s = reg.slots[slot];
    // Already retired by the reaper, perhaps reused: nothing of ours is left.
    if (s.state == SlotState::Empty || s.generation != generation) return;
    // The count can't cover this slot's charge, so subtracting would wrap. The slot stays as it is
    // and the budget is marked failed.
    if (reg.bytes_in_use < limits_.charge) {
      failed_.store(true, std::memory_order_release);
      return;
    }
    queue = std::move(s.queue);
    s = Slot{};
    reg.bytes_in_use -= limits_.charge;
  }
}

std::uint64_t Budget::bytes_in_use() const {
  std::lock_guard lock(registry_->mu);
  return registry_->bytes_in_use;
}

std::size_t Budget::slots_in_use() const {
  std::lock_guard lock(registry_->mu);
  std::size_t n = 0;
  for (const auto& s : registry_->slots) n += s.state != SlotState::Empty ? 1 : 0;
  return n;
}

std::size_t Budget::queued_commands() const {
  std::lock_guard lock(registry_->mu);
  std::size_t n = 0;
  for (const auto& s : registry_->slots) n += s.queue.size();
  return n;
}

void Budget::start_reaper() {
  std::weak_ptr<Budget> weak = weak_from_this();
  auto interval = limits_.reap_interval;
  // The lambda captures nothing and takes its state as parameters, which are copied into the
  // coroutine frame. Captures would dangle, since the closure is gone when start_reaper returns
  // and the loop runs on.
  auto loop = [](std::weak_ptr<Budget> w, std::chrono::nanoseconds step) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(step);
      std::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // The strong reference lasts for one pass and is gone before the next wait, so the task
      // doesn't keep the budget alive. After the last owner leaves, the loop ends at its next
      // tick.
      auto budget = w.lock();
      if (!budget) co_return;
      if (auto r = budget->reap(); !r) {
        budget->failed_.store(true, std::memory_order_release);
        QEL_LOG(qel_logging::Level::Error, "Meta watch reaper failed closed",
                {"error", r.error().display()});
        co_return;
      }
    }
  };
  asio::co_spawn(qel::runtime::unwrap(executor_), loop(std::move(weak), interval), asio::detached);
}

}  // namespace qel::meta::watch
