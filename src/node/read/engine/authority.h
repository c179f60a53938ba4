// The node-wide right to hand out DFS bytes: the registration epoch, the
// instant until which it holds, and whether it has stopped for good. Readers
// snapshot it before they start and check the snapshot again just before
// they publish bytes.
#pragma once

#include <chrono>
#include <cstdint>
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
      : clock_(std::move(clock)), epoch_(epoch), expires_at_(expires_at) {}

 private:
  const std::shared_ptr<const qel::clock::Clock> clock_;
  mutable std::mutex mu_;
  std::uint64_t epoch_;
  std::optional<Instant> expires_at_;
  bool stopped_ = false;
};

}  // namespace qel::node::read::engine::authority
