#pragma once
// A gate for shutting down a set of tasks or threads: each holds a pass while
// it runs, the owner closes the gate (later enters are refused) and then
// waits for the last pass to be dropped. The wait wakes on that last leave;
// the deadline, counted by the injectable clock, is only re-checked in 10 ms
// slices. The coroutine form of the wait is in gate_async.h.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "lib/clock/clock.h"

namespace qel::runtime {

namespace detail {
class GateState;
struct GateAccess;
}  // namespace detail

// One task inside a gate. Dropping it (or `leave`) leaves the gate; a pass
// keeps the gate's state alive, so it may outlive the `Gate` it came from.
class GatePass {
 public:
  GatePass(GatePass&& other) noexcept = default;
  GatePass& operator=(GatePass&& other) noexcept;
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;
  ~GatePass();

  // Leaves now; a second call does nothing.
  void leave();

 private:
  friend class Gate;
  explicit GatePass(std::shared_ptr<detail::GateState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::GateState> state_;
};

class Gate {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  // No deadline: a wait ends only with the last leave.
  static constexpr Instant kNoDeadline = Instant::max();

  Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate();

  // A pass while the gate is open; none once it has been closed. Never
  // blocks; any thread.
  [[nodiscard]] std::optional<GatePass> try_enter();

  // Refuses every later enter; passes already handed out stay valid.
  // Idempotent; never blocks; any thread.
  void close();
  [[nodiscard]] bool is_closed() const;
  // Passes handed out and not yet dropped.
  [[nodiscard]] std::uint64_t inside() const;

  // Closes, then blocks the calling thread until no pass is left (true) or
  // `clock` reaches `deadline` (false; the passes then still out stay
  // valid). Must not run on a thread that holds a pass of this gate or on a
  // runtime thread.
  [[nodiscard]] bool close_and_wait(const qel::clock::Clock& clock, Instant deadline);

 private:
  friend struct detail::GateAccess;
  std::shared_ptr<detail::GateState> state_;
};

}  // namespace qel::runtime
