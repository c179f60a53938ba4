#pragma once
// Small steps of the node assembly: the start-up plan, the node descriptor,
// the initial registration budget and the retry loop of the first
// registration.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/config/config.h"
#include "src/node/registration/registration.h"

namespace qel::node::assembly {

using qel::node::registration::NodeDescriptor;
using qel::node::registration::NodeRegistrationReadiness;

struct Startup {
  // Fresh at every start; the registration's session id.
  std::string instance_identity;
  // The endpoint peers dial; present exactly when metadata is needed.
  std::optional<std::string> advertised_endpoint;
  std::chrono::nanoseconds request_timeout{};
  std::optional<std::string> meta_endpoint;
  bool needs_metadata = false;

  // Reads the instance identity from `uuid_path` (trimmed).
  static qel_error::Result<Startup> resolve(
      const qel::config::Config& config,
      const std::string& uuid_path = "/proc/sys/kernel/random/uuid");
};

// (metadata endpoint, descriptor), or nothing when the node does not
// register. `capabilities` are the file systems the node serves.
std::optional<std::pair<std::string, NodeDescriptor>> node_descriptor(
    const qel::config::Config& config, const Startup& startup,
    std::vector<std::string> capabilities);

// Three times the request timeout, saturating, clamped to 10 s ..= 60 s.
std::chrono::nanoseconds initial_registration_budget(std::chrono::nanoseconds request_timeout);

struct InitialRegistration {
  std::optional<NodeRegistrationReadiness> readiness;
  std::optional<qel::node::registration::Instant> obtained_at;
  std::uint64_t lease_epoch = 0;
};

// The start-up's retry loop over one registration attempt. Blocking: the
// attempts run on `start_attempt`'s threads and the loop waits in slices of
// at most 10 ms. `cancelled` reports the shutdown signal.
struct RetryDeps {
  // Starts one attempt that reports through the callback (on any thread);
  // false when it could not be started.
  std::function<bool(qel::node::registration::Attempt,
                     std::function<void(qel_error::Result<NodeRegistrationReadiness>)>)>
      start_attempt;
  std::function<bool()> cancelled;
  std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock();
};

qel_error::Result<InitialRegistration> retry_initial_registration(
    const qel::node::registration::Attempt& attempt, const RetryDeps& deps);

}  // namespace qel::node::assembly
