/*
 * Keeps a first-in, first-out queue of copies and a map of recent report times under one mutex; a
 * popped copy stays in the map, so it is still refused until its window ends.
 */
#include "src/node/read/engine/suspect.h"

namespace qel::node::read::engine {

void SuspectQueue::report(SuspectCopy copy) {
  const auto now = clock_->steady_now();
  std::lock_guard lock(mu_);
  // Returns before the copy is remembered, so a later report can still queue it.
  if (queue_.size() >= kMaxQueued) return;
  for (auto it = seen_.begin(); it != seen_.end();) {
    it = now - it->second >= kDedupWindow ? seen_.erase(it) : std::next(it);
  }
  Key key{copy.node_id, copy.data_endpoint, copy.chunk_id, copy.node_epoch};
  if (seen_.contains(key)) return;
  if (seen_.size() >= kMaxRemembered) return;
  seen_.emplace(std::move(key), now);
  queue_.push_back(std::move(copy));
}

std::optional<SuspectCopy> SuspectQueue::pop() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  SuspectCopy out = std::move(queue_.front());
  queue_.pop_front();
  return out;
}

std::size_t SuspectQueue::size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace qel::node::read::engine
