// Copies that returned corrupt data to a peer read, queued for review by the
// copy's own node. Bounded: at most 256 queued; the same copy is taken again
// only 60 s after its last report (at most 4096 remembered).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "lib/clock/clock.h"

namespace qel::node::read::engine {

struct SuspectCopy {
  std::string node_id;
  std::string data_endpoint;
  std::string chunk_id;
  std::uint64_t node_epoch = 0;
  friend bool operator==(const SuspectCopy&, const SuspectCopy&) = default;
};

class SuspectQueue {
 public:
  static constexpr std::size_t kMaxQueued = 256;
  static constexpr std::size_t kMaxRemembered = 4096;
  static constexpr std::chrono::seconds kDedupWindow{60};

  explicit SuspectQueue(std::shared_ptr<const qel::clock::Clock> clock)
      : clock_(std::move(clock)) {}

  // Queues the copy unless full or reported within the window; never fails.
  void report(SuspectCopy copy);
  std::optional<SuspectCopy> pop();
  std::size_t size() const;

 private:
  using Key = std::tuple<std::string, std::string, std::string, std::uint64_t>;
  std::shared_ptr<const qel::clock::Clock> clock_;
  mutable std::mutex mu_;
  std::deque<SuspectCopy> queue_;
  std::map<Key, std::chrono::steady_clock::time_point> seen_;
};

}  // namespace qel::node::read::engine
