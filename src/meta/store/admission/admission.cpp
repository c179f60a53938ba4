/*
 * Decides whether a write may enter the store, by two separate means. The input queue charges its
 * bytes against semaphores and may wait for room; the in-flight registry records its request keys
 * and refuses at once when full. The registry also hands out history cleanups, and a key is either
 * protected by writes or being retired, never both. Guards give back what they hold when dropped,
 * and one mutex covers the registry's counts. If those counts ever disagree, a flag that is never
 * cleared stops further admissions and cleanups.
 */
#include "src/meta/store/admission/admission.h"

namespace qel::meta::store::admission {

namespace code = qel_error::code;
using qel_error::fail;

InputQueue::InputQueue(std::uint64_t budget, std::chrono::nanoseconds admission_wait,
                       std::shared_ptr<const qel::clock::Clock> clock)
    : foreground_capacity_(budget),
      background_capacity_(budget >> 1),
      foreground_(sync::FifoSemaphore::create(budget)),
      background_(sync::FifoSemaphore::create(budget >> 1)),
      admission_wait_(admission_wait),
      clock_(clock ? std::move(clock) : qel::clock::system_clock()) {}

// Tries without waiting first, so the deadline matters only when permits are short. A closed queue
// and an expired wait give different codes, letting callers tell a shutdown from a busy store.
qel_error::Result<sync::Permits> InputQueue::acquire(
    const std::shared_ptr<sync::FifoSemaphore>& sem, std::uint64_t permits,
    const qel::clock::Clock& clock, std::chrono::steady_clock::time_point deadline) {
  sync::Permits out;
  if (sem->try_acquire(permits, out)) return out;
  sync::AcquireError e{};
  if (sem->acquire_until(permits, clock, deadline, out, e)) return out;
  if (e == sync::AcquireError::Closed) {
    return fail(code::IO_UNAVAILABLE, "Meta input queue is closed");
  }
  return fail(code::META_STORE_BUSY,
              "queued Meta input stayed full until the admission wait expired");
}

// A charge above the lane's capacity could never be met, so it is refused without waiting. With a
// budget of 134217728, a background write may take up to 67108864. Both acquisitions share one
// deadline, so a background write does not wait the admission time twice.
qel_error::Result<InputCharge> InputQueue::charge(std::uint64_t bytes, Lane lane) const {
  const std::uint64_t cap = lane == Lane::Foreground ? foreground_capacity_ : background_capacity_;
  if (bytes > cap) return fail(code::IO_CAPACITY, "Meta input exceeds the queue capacity");
  if (bytes > 0xffffffffull) return fail(code::IO_CAPACITY, "queued Meta input charge overflow");
  const auto deadline = clock_->steady_now() + admission_wait_;
  InputCharge c;
  if (lane == Lane::Background) {
    // Background permits come first, so a write waiting for its own lane does not hold foreground
    // permits meanwhile.
    c.background = QEL_TRY(acquire(background_, bytes, *clock_, deadline));
  }
  // On failure the background permits go back with `c`.
  c.foreground = QEL_TRY(acquire(foreground_, bytes, *clock_, deadline));
  return c;
}

void InputQueue::close() {
  foreground_->close();
  background_->close();
}

// Adds a fixed 48 to the two string lengths: ids of 10 and 22 bytes give 80.
qel_error::Result<std::uint64_t> key_owned_bytes(const RequestKey& key) {
  std::uint64_t total = 0;
  if (__builtin_add_overflow(key.caller_id.size(), key.request_id.size(), &total) ||
      __builtin_add_overflow(total, 48, &total)) {
    return fail(code::META_CATALOG_INVALID_REQUEST, "history owned byte overflow");
  }
  return total;
}

// Computes (owned + 1024) * 4, so a key with 80 owned bytes is charged 4416. The result depends on
// the key alone, which lets release() compute the same amount again instead of storing it.
qel_error::Result<std::uint64_t> key_charge(const RequestKey& key) {
  auto owned = key_owned_bytes(key);
  std::uint64_t sum = 0;
  std::uint64_t out = 0;
  if (!owned || __builtin_add_overflow(*owned, 1024, &sum) ||
      __builtin_mul_overflow(sum, 4, &out)) {
    return fail(code::IO_UNAVAILABLE, "in-flight identity charge overflow");
  }
  return out;
}

// A key already in the set costs nothing. Both limits are checked before the insert, so a refused
// key leaves the set and its estimate unchanged.
qel_error::Status ProtectSet::protect(const RequestKey& key) {
  if (keys_.contains(key)) return {};
  const std::uint64_t owned = QEL_TRY(key_owned_bytes(key));
  std::uint64_t est = 0;
  std::uint64_t next = 0;
  if (__builtin_add_overflow(owned, 1024, &est) || __builtin_add_overflow(est, estimate_, &next)) {
    return fail(code::IO_UNAVAILABLE, "protected request bytes overflow");
  }
  if (next > kProtectionBytes || keys_.size() >= max_) {
    return fail(code::IO_UNAVAILABLE, "prepared request protection capacity exhausted");
  }
  keys_.insert(key);
  estimate_ = next;
  return {};
}

// A transaction protects its own request key and the key of each outcome it records; duplicates
// collapse in the set.
qel_error::Result<std::set<RequestKey>> collect_keys(const Mutation& mutation,
                                                     std::uint64_t max_identities) {
  ProtectSet set(max_identities);
  if (const auto* reg = std::get_if<Registration>(&mutation)) {
    QEL_CHECK(set.protect(RequestKey(reg->lease.node_id, reg->lease.session_id)));
  } else {
    const auto& t = std::get<txn::MetaTxn>(mutation);
    QEL_CHECK(set.protect(t.request_key));
    for (const auto& m : t.mutations) {
      if (const auto* r = std::get_if<txn::mutation::RecordOutcome>(&m)) {
        QEL_CHECK(set.protect(r->outcome.key));
      }
    }
  }
  return set.keys();
}

// What this guard already holds is released before it takes over the other's keys. The source ends
// with a null registry, so its destructor releases nothing.
InFlightGuard& InFlightGuard::operator=(InFlightGuard&& o) noexcept {
  if (this != &o) {
    release();
    keys_ = std::move(o.keys_);
    in_flight_ = std::move(o.in_flight_);
    charge_ = o.charge_;
    retirement_ = o.retirement_;
    o.keys_.clear();
    o.charge_ = 0;
  }
  return *this;
}

void InFlightGuard::release() {
  if (!in_flight_) return;
  // Moving the pointer out makes a second call a no-op and keeps the registry alive while its
  // mutex is in use. The keys and charge are cleared only afterwards, because the registry reads
  // them.
  auto registry = std::move(in_flight_);
  registry->release(*this);
  keys_.clear();
  charge_ = 0;
}

std::shared_ptr<InFlight> InFlight::create(std::uint64_t max_identities) {
  return std::shared_ptr<InFlight>(new InFlight(max_identities));
}

// Charges each write 128 plus 32 per key, and a key's own charge only when no other write protects
// it yet. For a key charged 4416, the first write adds 4576 and a second one with the same key
// adds 160. Everything is checked before the registry changes, so a refusal leaves nothing to
// undo.
qel_error::Result<InFlightGuard> InFlight::admit(const Mutation& mutation) {
  const auto keys = QEL_TRY(collect_keys(mutation, max_identities_));
  std::lock_guard lock(mu_);
  if (invariant_failed_) return fail(code::IO_UNAVAILABLE, "in-flight identity invariant failed");
  std::uint64_t charge = 128 + 32 * static_cast<std::uint64_t>(keys.size());
  std::uint64_t fresh = 0;
  for (const auto& k : keys) {
    // The cleanup being prepared removes this key's outcome, so the write has to wait until that
    // guard is dropped.
    if (retiring_.contains(k)) {
      return fail(code::IO_UNAVAILABLE, "request outcome retirement in progress; retry admission");
    }
    if (!protected_.contains(k)) {
      ++fresh;
      const std::uint64_t kc = QEL_TRY(key_charge(k));
      if (__builtin_add_overflow(charge, kc, &charge)) {
        return fail(code::IO_UNAVAILABLE, "in-flight request protection capacity exhausted");
      }
    }
  }
  std::uint64_t total = 0;
  if (fresh + protected_.size() + retiring_.size() > max_identities_ ||
      __builtin_add_overflow(charged_bytes_, charge, &total) || total > kProtectionBytes) {
    return fail(code::IO_UNAVAILABLE, "in-flight request protection capacity exhausted");
  }
  charged_bytes_ = total;
  InFlightGuard g;
  for (const auto& k : keys) {
    if (++protected_[k] == 1) held_.insert(k);
    g.keys_.push_back(k);
  }
  g.in_flight_ = shared_from_this();
  // Holds only the per-write part. The key charges belong to the registry and are returned by the
  // last guard to let go of the key.
  g.charge_ = 128 + 32 * static_cast<std::uint64_t>(keys.size());
  g.retirement_ = false;
  return g;
}

// Returns the per-write charge, then each key's charge once its count reaches zero. In the example
// of 4576 and 160, dropping the first guard leaves 160 + 4416 = 4576, shown by key still
// protected, and dropping the second leaves 0.
void InFlight::release(InFlightGuard& g) {
  std::lock_guard lock(mu_);
  if (g.charge_ > charged_bytes_) {
    invariant_failed_ = true;
  } else {
    charged_bytes_ -= g.charge_;
  }
  auto take = [&](const RequestKey& k) {
    auto kc = key_charge(k);
    // An amount larger than the total would wrap the unsigned count, so the flag is set instead.
    if (!kc || *kc > charged_bytes_) {
      invariant_failed_ = true;
      return;
    }
    charged_bytes_ -= *kc;
  };
  for (const auto& k : g.keys_) {
    if (g.retirement_) {
      if (retiring_.erase(k) != 0) {
        held_.erase(k);
        take(k);
      }
    } else {
      auto it = protected_.find(k);
      if (it == protected_.end()) {
        invariant_failed_ = true;
        continue;
      }
      if (--it->second == 0) {
        protected_.erase(it);
        held_.erase(k);
        take(k);
      }
    }
  }
}

qel_error::Result<std::optional<PreparedHistory>> InFlight::prepare_history(
    const state::State& state, std::uint64_t now_unix_ms, const history::Limits& limits) {
  std::lock_guard lock(mu_);
  if (invariant_failed_) return fail(code::IO_UNAVAILABLE, "in-flight identity invariant failed");
  const state::ProtectedKeys& excluded = held_;
  const std::uint64_t held = protected_.size() + retiring_.size();
  // Besides reporting that there is no room, this keeps the subtraction below from wrapping.
  if (held >= max_identities_) return std::optional<PreparedHistory>();
  history::Limits lim = limits;
  lim.cleanup_batch = std::min<std::uint64_t>(lim.cleanup_batch, max_identities_ - held);
  for (;;) {
    auto prepared = QEL_TRY(state.prepare_history(now_unix_ms, lim, excluded));
    if (!prepared) return std::optional<PreparedHistory>();
    std::uint64_t sum = 0;
    for (const auto& r : prepared->second.removed) {
      const std::uint64_t kc = QEL_TRY(key_charge(r.key));
      if (__builtin_add_overflow(sum, kc, &sum)) {
        return fail(code::IO_UNAVAILABLE, "retirement identity charge overflow");
      }
    }
    std::uint64_t total = 0;
    if (__builtin_add_overflow(charged_bytes_, sum, &total) || total > kProtectionBytes) {
      // The removed keys would exceed the byte limit, so the cleanup is prepared again with half
      // the batch: 8, 4, 2, 1, then none. Nothing has been recorded yet, so a retry starts clean.
      if (lim.cleanup_batch < 2) return std::optional<PreparedHistory>();
      lim.cleanup_batch >>= 1;
      continue;
    }
    charged_bytes_ = total;
    InFlightGuard g;
    for (const auto& r : prepared->second.removed) {
      retiring_.insert(r.key);
      held_.insert(r.key);
      g.keys_.push_back(r.key);
    }
    g.in_flight_ = shared_from_this();
    // A retirement has no per-write charge; release() returns the key charges one by one.
    g.charge_ = 0;
    g.retirement_ = true;
    // The guard must be moved out here: if g still held the registry, its destructor would call
    // release() and lock mu_ a second time.
    return std::optional<PreparedHistory>(
        PreparedHistory{std::move(prepared->first), std::move(prepared->second), std::move(g)});
  }
}

std::uint64_t InFlight::charged_bytes() const {
  std::lock_guard lock(mu_);
  return charged_bytes_;
}

std::uint64_t InFlight::protected_count(const RequestKey& key) const {
  std::lock_guard lock(mu_);
  auto it = protected_.find(key);
  return it == protected_.end() ? 0 : it->second;
}

std::size_t InFlight::identities() const {
  std::lock_guard lock(mu_);
  return protected_.size() + retiring_.size();
}

bool InFlight::invariant_failed() const {
  std::lock_guard lock(mu_);
  return invariant_failed_;
}

}  // namespace qel::meta::store::admission
