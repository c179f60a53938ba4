// The node-wide right to hand out DFS bytes: the registration epoch, the
// instant until which it holds, and whether it has stopped for good. Readers
// snapshot it before they start and check the snapshot again just before
// they publish bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/clock/clock.h"
#include "lib/error/error.h"

namespace qel::node::read::engine::authority {

using Instant = std::chrono::steady_clock::time_point;

struct ReadAuthoritySnapshot {
  std::uint64_t epoch = 0;
  std::optional<Instant> expires_at;
};

class LocalReadAuthority {
 public:
  // The default authority: epoch 0, no expiry; every check passes.
  static std::shared_ptr<LocalReadAuthority> unbounded(
      std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());
  static std::shared_ptr<LocalReadAuthority> create(
      std::uint64_t epoch, std::optional<Instant> expires_at,
      std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

  // IO_PERMISSION_DENIED once stopped or expired (now at or after expiry).
  [[nodiscard]] qel_error::Result<ReadAuthoritySnapshot> snapshot() const;
  // Bytes read under `snapshot` may be published: same epoch, and the
  // snapshot's own expiry (not a later renewal) not reached.
  [[nodiscard]] qel_error::Status check_snapshot(const ReadAuthoritySnapshot& snapshot) const;
  // Renewal by the registration heartbeat. Another epoch, or an expiry
  // already reached (new or current), stops the authority for good.
  [[nodiscard]] qel_error::Status refresh(std::uint64_t epoch, Instant expires_at);
  void stop();

  LocalReadAuthority(std::uint64_t epoch, std::optional<Instant> expires_at,
                     std::shared_ptr<const qel::clock::Clock> clock)
      : clock_(std::move(clock)), epoch_(epoch), expires_at_(encode(expires_at)) {}

 private:
  // The expiry as steady-clock ticks; kNoExpiry for none.
  static constexpr Instant::rep kNoExpiry = std::numeric_limits<Instant::rep>::min();
  static Instant::rep encode(std::optional<Instant> at) {
    return at ? at->time_since_epoch().count() : kNoExpiry;
  }
  static std::optional<Instant> decode(Instant::rep ticks) {
    if (ticks == kNoExpiry) return std::nullopt;
    return Instant(Instant::duration(ticks));
  }

  const std::shared_ptr<const qel::clock::Clock> clock_;
  // The epoch never changes: a refresh with another one stops the authority.
  const std::uint64_t epoch_;
  // Readers (every DFS read, several times) take no lock: a snapshot is the
  // stop flag and the expiry, each read once. Changes are made under mu_,
  // one at a time; a refresh either moves the expiry or stops, so any pair
  // a reader sees was the state at some instant.
  std::mutex mu_;
  std::atomic<Instant::rep> expires_at_;
  std::atomic<bool> stopped_{false};
};

}  // namespace qel::node::read::engine::authority
