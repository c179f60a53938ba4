/*
 * Bounds concurrent read work and the memory held by replies. A caller gets a gate for its key
 * from the table and holds it through a guard; a reply first takes byte permits from the shared
 * budget, then a pooled buffer, and destructors hand both back. Waits run in short slices against
 * the passed clock, and a read's deadline reaches deeper synchronous code through a thread-local
 * scope.
 */
#include "src/node/read/admission.h"

#include <algorithm>
#include <limits>

namespace qel::node::read::admission {

namespace {

// Longest sleep between deadline checks. The deadline is judged by the passed clock, which need
// not move with real time.
constexpr auto kSlice = std::chrono::milliseconds(10);

qel_error::Error capacity(std::string message) {
  return qel_error::Error::coded(qel_error::code::IO_CAPACITY, std::move(message));
}

}  // namespace

// A moved-from guard has a null gate_, so ownership is given up once however often the guard was
// moved.
Gate::Guard::~Guard() {
  if (gate_) gate_->unlock();
}

std::optional<Gate::Guard> Gate::lock_until(std::shared_ptr<Gate> gate, Instant deadline,
                                            const qel::clock::Clock& clock) {
  std::unique_lock lock(gate->mu_);
  // The flag is tested before the deadline, so a free gate is granted even when the deadline has
  // passed.
  while (gate->held_) {
    if (clock.steady_now() >= deadline) return std::nullopt;
    gate->cv_.wait_for(lock, kSlice);
  }
  gate->held_ = true;
  lock.unlock();
  return Guard(std::move(gate));
}

std::optional<Gate::Guard> Gate::try_lock(std::shared_ptr<Gate> gate) {
  {
    std::lock_guard lock(gate->mu_);
    if (gate->held_) return std::nullopt;
    gate->held_ = true;
  }
  return Guard(std::move(gate));
}

void Gate::unlock() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

qel_error::Result<std::shared_ptr<Gate>> ReadKeyGates::entry(std::string key) {
  if (key.size() > kMaxKeyBytes) {
    return std::unexpected(capacity("read coordination key exceeds bound"));
  }
  std::lock_guard lock(mu_);
  if (auto it = gates_.find(key); it != gates_.end()) return it->second;
  if (gates_.size() >= kMaxKeys) {
    // A count of 1 means that only the table refers to the gate, and new references are copied out
    // under mu_. A guard holds a reference too: evicting a held gate would let a second caller
    // create another gate for the same key and run beside the first.
    auto idle = std::find_if(gates_.begin(), gates_.end(),
                             [](const auto& kv) { return kv.second.use_count() == 1; });
    if (idle == gates_.end()) return std::unexpected(capacity("read coordination keys busy"));
    gates_.erase(idle);
  }
  auto gate = std::make_shared<Gate>();
  gates_.emplace(std::move(key), gate);
  return gate;
}

std::size_t ReadKeyGates::size() const {
  std::lock_guard lock(mu_);
  return gates_.size();
}

ReplyBudget::Permits& ReplyBudget::Permits::operator=(Permits&& o) noexcept {
  if (this != &o) {
    if (budget_) budget_->release(n_);
    budget_ = std::move(o.budget_);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

ReplyBudget::Permits::~Permits() {
  if (budget_) budget_->release(n_);
}

std::shared_ptr<ReplyBudget> ReplyBudget::create(std::uint64_t permits) {
  return std::make_shared<ReplyBudget>(permits);
}

std::optional<ReplyBudget::Permits> ReplyBudget::acquire_until(std::uint64_t n, Instant deadline,
                                                               const qel::clock::Clock& clock) {
  std::unique_lock lock(mu_);
  // Takes all n permits or none. There is no queue: a small request can overtake a large one, and
  // an n above the budget's total waits until the deadline or a close.
  while (!closed_ && available_ < n) {
    if (clock.steady_now() >= deadline) return std::nullopt;
    cv_.wait_for(lock, kSlice);
  }
  if (closed_) return std::nullopt;
  available_ -= n;
  return Permits(shared_from_this(), n);
}

std::optional<ReplyBudget::Permits> ReplyBudget::try_acquire(std::uint64_t n) {
  std::lock_guard lock(mu_);
  if (closed_ || available_ < n) return std::nullopt;
  available_ -= n;
  return Permits(shared_from_this(), n);
}

std::uint64_t ReplyBudget::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

void ReplyBudget::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool ReplyBudget::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void ReplyBudget::release(std::uint64_t n) {
  {
    std::lock_guard lock(mu_);
    available_ += n;
  }
  // Waiters may want different amounts, so all are woken; a single wake-up could go to one whose
  // request still does not fit.
  cv_.notify_all();
}

qel_error::Result<NativeReadReply> NativeReadAllocation::allocate(
    Instant deadline, const qel::clock::Clock& clock) const {
  constexpr std::uint64_t kMinCharge = 1048576;
  constexpr std::uint64_t kPermitBound = std::uint64_t{1} << 32;
  if (len >= kPermitBound) return std::unexpected(capacity("reply capacity conversion overflow"));
  // A 4096-byte reply is charged 1048576, a 3 MiB reply 3145728. The floor equals the pool's reuse
  // ceiling, so a reused buffer's capacity stays within the charge.
  const std::uint64_t charge = std::max(len, kMinCharge);
  auto waiting =
      activity::ActivityGuard::start(activities.get(), activity::Stage::ReplyWait, 0, clock);
  auto permits = budget->acquire_until(charge, deadline, clock);
  if (!permits) {
    return std::unexpected(
        capacity(budget->closed() ? "reply capacity closed" : "reply capacity wait expired"));
  }
  // An error from here on destroys the permits, which returns them to the budget.
  auto buf = pool->take_until(len, deadline, clock);
  if (!buf) return std::unexpected(std::move(buf).error());
  NativeReadReply reply{std::move(*permits), {}, std::move(*buf), {}};
  if (reply.buffer.capacity() > charge) {
    // Keeps the budget exact for a pool that hands out more than the charge.
    const std::uint64_t extra = reply.buffer.capacity() - charge;
    if (extra >= kPermitBound) {
      return std::unexpected(capacity("reply allocator capacity overflow"));
    }
    // Does not wait: sleeping here with permits and a buffer in hand could leave replies blocked
    // on one another.
    auto more = budget->try_acquire(extra);
    if (!more) return std::unexpected(capacity("reply allocator capacity exceeds budget"));
    reply.extra_permits = std::move(*more);
  }
  waiting = activity::ActivityGuard();
  reply.activity = activity::ActivityGuard::start(activities.get(), activity::Stage::ReplyBytes,
                                                  reply.buffer.capacity(), clock);
  return reply;
}

SharedReplyBytes::SharedReplyBytes(NativeReadReply reply)
    : reply_(std::make_shared<const NativeReadReply>(std::move(reply))) {}

// The span borrows the pooled storage, so it is valid only while some holder of the reply is
// alive.
std::span<const std::uint8_t> SharedReplyBytes::bytes() const {
  if (!reply_) return {};
  return reply_->buffer.read_view();
}

namespace {
thread_local std::optional<ReadScope> tls_scope;
}  // namespace

std::optional<ReadScope> current_read_scope() { return tls_scope; }

namespace detail {
// Hands back the replaced scope so that ScopeRestore can reinstall it, which lets scopes nest.
std::optional<ReadScope> exchange_read_scope(std::optional<ReadScope> next) {
  return std::exchange(tls_scope, std::move(next));
}
}  // namespace detail

qel_error::Result<std::chrono::nanoseconds> remaining_read_budget(Instant deadline,
                                                                  std::chrono::nanoseconds cap,
                                                                  const qel::clock::Clock& clock) {
  const Instant now = clock.steady_now();
  // Compared before subtracting, so a past deadline gives zero. With a cap of 2 s, 10 s left
  // yields 2 s and 500 ms left yields 500 ms.
  const auto left = deadline > now
                        ? std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now)
                        : std::chrono::nanoseconds::zero();
  const auto out = std::min(left, cap);
  if (out <= std::chrono::nanoseconds::zero()) {
    return qel_error::fail(qel_error::code::CLIENT_DEADLINE_EXCEEDED,
                           "native read deadline exceeded before RPC");
  }
  return out;
}

}  // namespace qel::node::read::admission
