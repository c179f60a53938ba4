/*
 * Hands out the slots of a fixed record table through one atomic counter and times each read
 * without a lock. The span from begin() carries its slot to finish(), which writes the end time
 * and then publishes the outcome, so record() can look on from another thread.
 */
#include "src/node/fuse/read_diagnostics.h"

#include <utility>

namespace qel::node::fuse::read_diagnostics {

ReadDiagnostics::ReadDiagnostics(std::shared_ptr<const qel::clock::Clock> clock)
    : clock_(std::move(clock)) {}

std::uint64_t ReadDiagnostics::now_ns() {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->steady_now().time_since_epoch())
          .count();
  // A reading before the clock's epoch would wrap to a huge unsigned number; it is counted and
  // stored as 0 instead.
  if (ns < 0) {
    clock_failures_.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  return static_cast<std::uint64_t>(ns);
}

ReadDiagnosticSpan ReadDiagnostics::begin() {
  std::uint64_t slot = next_.fetch_add(1, std::memory_order_relaxed);
  if (slot >= kRecords) {
    overflows_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  Record& r = records_[slot];
  r.end_ns.store(0, std::memory_order_relaxed);
  r.state.store(static_cast<std::uint8_t>(State::Open), std::memory_order_relaxed);
  r.start_ns.store(now_ns(), std::memory_order_release);
  return ReadDiagnosticSpan(this, static_cast<std::size_t>(slot));
}

std::optional<RecordView> ReadDiagnostics::record(std::size_t slot) const {
  // next_ keeps counting past the table, so both bounds are needed: after 258 calls taken() is 258
  // while the last slot is 255.
  if (slot >= kRecords || slot >= taken()) return std::nullopt;
  const Record& r = records_[slot];
  RecordView v;
  v.state = static_cast<State>(r.state.load(std::memory_order_acquire));
  v.start_ns = r.start_ns.load(std::memory_order_relaxed);
  v.end_ns = r.end_ns.load(std::memory_order_relaxed);
  return v;
}

void ReadDiagnosticSpan::finish(bool success) {
  auto* owner = std::exchange(owner_, nullptr);
  if (!owner) return;
  auto& r = owner->records_[slot_];
  // End time first, then the state with release: a reader that acquires Succeeded or Failed also
  // sees this end time.
  r.end_ns.store(owner->now_ns(), std::memory_order_relaxed);
  r.state.store(static_cast<std::uint8_t>(success ? State::Succeeded : State::Failed),
                std::memory_order_release);
}

}  // namespace qel::node::fuse::read_diagnostics
