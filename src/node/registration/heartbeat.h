#pragma once
// The registration heartbeat: re-registers with the metadata server 10 s
// after start and after every success, 1 s after a tolerated failure,
// records every outcome in the node's readiness record, keeps the read
// authority renewed, and ends (which shuts the node down) when the
// registration is lost for good: a refused identity or request, no success
// for 25 s, a changed registration epoch, or a failed renewal outside
// shutdown.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/node/readiness/readiness.h"
#include "src/node/registration/registration.h"
#include "src/runtime/services.h"

namespace qel::node::registration {

// What the heartbeat renews: the node's local read authority.
class HeartbeatAuthority {
 public:
  virtual ~HeartbeatAuthority() = default;
  // Renews the authority for `epoch` until `live_until`. Non-blocking.
  [[nodiscard]] virtual qel_error::Status refresh(std::uint64_t epoch, Instant live_until) = 0;
  // Stops it; idempotent. Non-blocking.
  virtual void stop() = 0;
};

inline constexpr std::chrono::seconds kHeartbeatInterval{10};
inline constexpr std::chrono::seconds kHeartbeatRetry{1};

// The decisions of the loop, one per beat outcome; no waiting, no I/O.
class HeartbeatCore {
 public:
  // The last success counts from construction (the start of the service).
  HeartbeatCore(std::uint64_t startup_epoch, std::shared_ptr<readiness::NodeReadiness> readiness,
                std::shared_ptr<HeartbeatAuthority> authority,
                std::shared_ptr<const std::atomic<bool>> admission_closed,
                std::shared_ptr<const qel::clock::Clock> clock);

  // The delay before the next beat, or the error that ends the service.
  [[nodiscard]] qel_error::Result<std::chrono::nanoseconds> on_outcome(
      const qel_error::Result<NodeRegistrationReadiness>& outcome);

 private:
  std::uint64_t startup_epoch_;
  std::shared_ptr<readiness::NodeReadiness> readiness_;
  std::shared_ptr<HeartbeatAuthority> authority_;
  std::shared_ptr<const std::atomic<bool>> admission_closed_;
  std::shared_ptr<const qel::clock::Clock> clock_;
  Instant last_success_;
};

struct HeartbeatInputs {
  // Endpoint, TLS settings, time-out and descriptor; copied for every beat.
  Attempt attempt;
  std::uint64_t startup_epoch = 0;
  std::shared_ptr<readiness::NodeReadiness> readiness;
  std::shared_ptr<HeartbeatAuthority> authority;  // may be null
  std::shared_ptr<const std::atomic<bool>> admission_closed;
  std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock();
};

// Spawns the heartbeat into `services`; the task's result is the service's.
// The shutdown flag is watched only while waiting: a beat in flight always
// runs to its end. Beats run on the node runtime's blocking pool.
void start_meta_heartbeat(HeartbeatInputs inputs, qel::runtime::Services& services);

}  // namespace qel::node::registration
