#pragma once
// The background scrub of local DFS copies: rounds over the catalog in
// chunk-id order, every copy verified in full (the store quarantines the
// ones that fail), the average rate bounded by a byte rate.
//
// One task on the runtime; listings and verifications run on the blocking
// pool, one at a time.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "lib/clock/clock.h"
#include "lib/error/error.h"

namespace qel::node::chunk {
class LocalChunkStore;
}

namespace qel::node::fault::scrub {

struct Config {
  std::uint64_t bytes_per_second = 32u << 20;  // 0: off
  std::chrono::nanoseconds start_delay = std::chrono::seconds(300);
  std::chrono::nanoseconds round_interval = std::chrono::seconds(86400);
};

// Charges each copy's bytes at the rate from the later of the previous
// deadline and the copy's start; idle time is never banked.
class Pacer {
 public:
  Pacer(std::uint64_t rate, std::chrono::steady_clock::time_point next)
      : rate_(rate), next_(next) {}
  std::chrono::nanoseconds account(std::uint64_t bytes, std::chrono::steady_clock::time_point start,
                                   std::chrono::steady_clock::time_point now);

 private:
  std::uint64_t rate_;
  std::chrono::steady_clock::time_point next_;
};

// Adds to `qel_dfs_scrub_total` under its `event` label.
using Counter = std::function<void(std::string_view event, std::uint64_t n)>;
// Waits the duration; false when the service should stop.
using Wait = std::function<asio::awaitable<bool>(std::chrono::nanoseconds)>;

class ScrubService {
 public:
  ScrubService(std::shared_ptr<qel::node::chunk::LocalChunkStore> store, Config config,
               std::shared_ptr<const qel::clock::Clock> clock, Counter counter = {});
  // The loop: rounds until `wait` says stop. The steps run on the current
  // node runtime's blocking pool.
  asio::awaitable<qel_error::Status> run(Wait wait);
  const Config& config() const { return config_; }

 private:
  std::shared_ptr<qel::node::chunk::LocalChunkStore> store_;
  Config config_;
  std::shared_ptr<const qel::clock::Clock> clock_;
  Counter counter_;
};

}  // namespace qel::node::fault::scrub
