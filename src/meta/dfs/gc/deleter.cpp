/*
 * Picks the node that must finish a collection generation and moves that duty on when the node
 * stalls. choose passes over the displaced node, hand_over records a displacement, and finished
 * lifts it. All of this lives in memory, so a restarted process begins its waiting time anew.
 */
#include "src/meta/dfs/gc/deleter.h"

#include "lib/logging/logging.h"

namespace qel::meta::dfs::gc::deleter {

std::optional<std::string> DeleterWatch::choose(const std::set<std::string>& participants) const {
  std::optional<std::string> displaced;
  {
    std::lock_guard lock(displaced_mu_);
    displaced = displaced_.node;
  }
  if (participants.empty()) return std::nullopt;
  if (!displaced) return *participants.begin();
  for (const std::string& p : participants) {
    if (p != *displaced) return p;
  }
  return *participants.begin();
}

void DeleterWatch::finished(const std::string& node, std::uint64_t completed) {
  std::lock_guard lock(displaced_mu_);
  if (displaced_.node && *displaced_.node == node && completed >= displaced_.generation) {
    displaced_ = Displaced{};
  }
}

bool DeleterWatch::hand_over(qel::dfs::gc::GcState& state, const std::string& caller,
                             const std::set<std::string>& participants) {
  if (state.waiting_nodes.size() != 1) return false;
  const std::string deleter = state.waiting_nodes.front();
  std::lock_guard lock(holder_mu_);
  const auto now = clock_->steady_now();
  // The time counts from when this process first sees this node with this generation. First seen
  // at 1000 s with a 120 s limit, another participant's call at 1119 s changes nothing, and one at
  // 1120 s takes over.
  if (!holder_.node || *holder_.node != deleter || holder_.generation != state.generation) {
    holder_ = Holder{deleter, state.generation, now};
  }
  if (caller == deleter || !participants.contains(caller)) return false;
  const auto held = now > holder_.since ? now - holder_.since : std::chrono::nanoseconds(0);
  if (held < hand_over_time_) return false;
  QEL_LOG(qel_logging::Level::Warn, "dfs.gc_deleter_handoff",
          {"held_seconds", static_cast<std::uint64_t>(
                               std::chrono::duration_cast<std::chrono::seconds>(held).count())},
          {"to", caller}, {"from", deleter}, {"generation", state.generation});
  {
    std::lock_guard d(displaced_mu_);
    displaced_ = Displaced{deleter, state.generation};
  }
  // Only the argument changes here; the caller has to store it.
  state.waiting_nodes = {caller};
  holder_ = Holder{caller, state.generation, now};
  return true;
}

}  // namespace qel::meta::dfs::gc::deleter
