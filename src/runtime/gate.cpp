#include "src/runtime/gate.h"

#include <algorithm>
#include <asio/use_awaitable.hpp>
#include <condition_variable>

#include "src/runtime/gate_async.h"
#include "src/runtime/watch.h"

namespace qel::runtime {

namespace detail {

// The count of passes out and whether the gate is closed, under `mu`. The
// version of the watch state is bumped by the last leave, which wakes the
// parked coroutines; `emptied` wakes the blocked threads.
class GateState final : public WatchState {
 public:
  std::condition_variable emptied;
  std::uint64_t inside = 0;  // under mu
  bool closed = false;       // under mu

  void leave() {
    std::lock_guard lock(mu);
    if (--inside != 0) return;
    notify_locked();
    emptied.notify_all();
  }
};

struct GateAccess {
  static const std::shared_ptr<GateState>& state(const Gate& gate) { return gate.state_; }
};

}  // namespace detail

namespace {

constexpr std::chrono::milliseconds kSlice{10};

// What is left of the slice before `deadline` as `clock` counts it.
std::chrono::nanoseconds slice_before(const qel::clock::Clock& clock, Gate::Instant deadline) {
  if (deadline == Gate::kNoDeadline) return kSlice;
  const auto now = clock.steady_now();
  if (now >= deadline) return std::chrono::nanoseconds::zero();
  return std::min<std::chrono::nanoseconds>(kSlice, deadline - now);
}

}  // namespace

GatePass& GatePass::operator=(GatePass&& other) noexcept {
  if (this != &other) {
    leave();
    state_ = std::move(other.state_);
  }
  return *this;
}

GatePass::~GatePass() { leave(); }

void GatePass::leave() {
  if (auto state = std::move(state_)) state->leave();
}

Gate::Gate() : state_(std::make_shared<detail::GateState>()) {}

Gate::~Gate() { close(); }

std::optional<GatePass> Gate::try_enter() {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return std::nullopt;
  ++state_->inside;
  return GatePass(state_);
}

void Gate::close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
}

bool Gate::is_closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

std::uint64_t Gate::inside() const {
  std::lock_guard lock(state_->mu);
  return state_->inside;
}

bool Gate::close_and_wait(const qel::clock::Clock& clock, Instant deadline) {
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  for (;;) {
    if (state_->inside == 0) return true;
    const auto slice = slice_before(clock, deadline);
    if (slice <= std::chrono::nanoseconds::zero()) return false;
    state_->emptied.wait_for(lock, slice);
  }
}

asio::awaitable<bool> close_and_wait_async(Gate& gate, const qel::clock::Clock& clock,
                                           Gate::Instant deadline) {
  // The state, not the gate: the gate may go while the coroutine is parked.
  const std::shared_ptr<detail::GateState> state = detail::GateAccess::state(gate);
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(state->mu);
      state->closed = true;
      if (state->inside == 0) co_return true;
      seen = state->version_locked();
    }
    const auto slice = slice_before(clock, deadline);
    if (slice <= std::chrono::nanoseconds::zero()) co_return false;
    // Whichever comes first: the last leave or the end of the slice.
    auto left = detail::wait_change_or_slice(state, seen, slice);
    co_await std::move(left);
  }
}

}  // namespace qel::runtime
