#pragma once
// The node's shared readiness record: the registration with the metadata
// server and how recently it was confirmed, the durability the metadata
// server reports for its store, and the resource observations. It decides
// nothing by itself; the health report combines its predicates.
//
// Every method may be called from any thread. Each text, instant or
// observation sits under its own mutex, held only to copy or replace it;
// the flags are atomics. No two locks are held at once, so a reader may
// see a mixed state for a moment within one update.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/clock/clock.h"
#include "src/node/readiness/mountinfo.h"
#include "src/node/readiness/persistence.h"

namespace qel::node::readiness {

using Instant = std::chrono::steady_clock::time_point;
using MetaBackendPersistence = MetaPersistenceCapability::Kind;

// A registration success and an observation are fresh while at most this old.
inline constexpr std::chrono::milliseconds kFreshFor{30000};

// One resource sample.
struct ReadinessObservation {
  std::optional<std::string> own_error;
  std::optional<Instant> observed_at;  // absent: never observed
  std::string source;
  bool ok = false;

  // The error as reported at `now`: never observed and stale samples have
  // fixed texts, otherwise the sample's own error.
  std::optional<std::string> error(Instant now) const;
};

struct Creation {
  bool registration_required = false;
  std::optional<std::uint64_t> lease_epoch;
  // When the start-up registration succeeded (used when required).
  std::optional<Instant> registered_at;
  bool rdma_required = false;
  std::optional<std::string> rdma_device;
  std::optional<QelMountIdentity> ownerfs_mount;
  std::optional<QelMountIdentity> dfs_mount;
};

class NodeReadiness {
 public:
  NodeReadiness(const Creation& c, std::shared_ptr<const qel::clock::Clock> clock);

  // Writers.
  void set_allow_volatile_meta(bool allow) { allow_volatile_meta_.store(allow); }
  void note_registration_capability(const MetaPersistenceCapability& capability);
  void note_registration_meta_capability(const MetaPersistenceCapability& capability);
  void note_registration_failure(std::string message);
  void note_meta_persistence(bool ok, std::optional<std::string> error);
  void note_resource_observation(bool data_ok, std::optional<std::string> data_error, bool rdma_ok,
                                 std::optional<std::string> rdma_error);

  // The resource sampler: at most one sample in flight. `try_begin_sample`
  // takes the running flag (false: a sample is still in flight) and notes
  // the start; `finish_sample` clears both.
  [[nodiscard]] bool try_begin_sample();
  void finish_sample();
  [[nodiscard]] bool sample_running() const { return sampler_running_.load(); }
  // A sample running for more than 15 s replaces both observations with
  // fresh failures "readiness sampler is still running".
  void note_blocked_sampler_if_needed();

  // Readers.
  [[nodiscard]] bool node_registration_ready() const;
  [[nodiscard]] std::optional<std::string> node_registration_error() const;
  [[nodiscard]] std::optional<std::uint64_t> node_registration_age_ms() const;
  [[nodiscard]] MetaBackendPersistence meta_backend_persistence() const;
  [[nodiscard]] std::optional<std::string> meta_persistence_error() const;
  [[nodiscard]] ReadinessObservation data_device_snapshot() const;
  [[nodiscard]] ReadinessObservation rdma_available_snapshot() const;

  bool registration_required() const { return registration_required_; }
  bool rdma_required() const { return rdma_required_; }
  bool rdma_configured() const { return rdma_device_.has_value(); }
  const std::optional<std::string>& rdma_device() const { return rdma_device_; }
  const std::optional<std::uint64_t>& lease_epoch() const { return lease_epoch_; }
  const std::optional<QelMountIdentity>& ownerfs_mount() const { return ownerfs_mount_; }
  const std::optional<QelMountIdentity>& dfs_mount() const { return dfs_mount_; }
  bool allow_volatile_meta() const { return allow_volatile_meta_.load(); }
  bool meta_functional_ready() const { return meta_functional_ready_.load(); }
  bool persistent_ready() const { return persistent_ready_.load(); }
  bool backend_healthy() const { return backend_healthy_.load(); }
  const qel::clock::Clock& clock() const { return *clock_; }

 private:
  bool fresh(Instant at, Instant now) const { return now - at <= kFreshFor; }

  const std::shared_ptr<const qel::clock::Clock> clock_;
  const bool registration_required_;
  const bool rdma_required_;
  const std::optional<std::uint64_t> lease_epoch_;
  const std::optional<std::string> rdma_device_;
  const std::optional<QelMountIdentity> ownerfs_mount_;
  const std::optional<QelMountIdentity> dfs_mount_;

  mutable std::mutex registration_error_mu_;
  std::optional<std::string> registration_error_;
  mutable std::mutex last_success_mu_;
  std::optional<Instant> last_registration_success_;
  mutable std::mutex persistence_mu_;
  MetaBackendPersistence backend_persistence_;
  mutable std::mutex persistence_error_mu_;
  std::optional<std::string> meta_persistence_error_;
  mutable std::mutex data_device_mu_;
  ReadinessObservation data_device_;
  mutable std::mutex rdma_mu_;
  ReadinessObservation rdma_;

  mutable std::mutex sample_started_mu_;
  std::optional<Instant> sample_started_at_;

  std::atomic<bool> sampler_running_{false};
  std::atomic<bool> allow_volatile_meta_{false};
  std::atomic<bool> registration_live_{true};
  std::atomic<bool> meta_functional_ready_;
  std::atomic<bool> persistent_ready_;
  std::atomic<bool> backend_healthy_;
};

}  // namespace qel::node::readiness
