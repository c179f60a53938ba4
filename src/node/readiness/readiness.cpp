/*
 * Holds the node's readiness record: registration results and a resource sampler write it, and the
 * queries judge it against the clock at the moment they are asked. Fields are guarded in small
 * groups by their own mutex or atomic, so an update that spans several groups is not one atomic
 * step and a reader may see half of it. No method holds two of the mutexes at once, so there is no
 * lock order to keep. A sampler brackets its work with try_begin_sample() and finish_sample().
 */
#include "src/node/readiness/readiness.h"

namespace qel::node::readiness {

namespace {

constexpr const char* kNotObserved = "no readiness observation has completed";
constexpr const char* kDataSource = "data_dir internal sampler";
constexpr const char* kRdmaSource = "RDMA sysfs sampler";

}  // namespace

std::optional<std::string> ReadinessObservation::error(Instant now) const {
  if (!observed_at) return std::string(kNotObserved);
  // Checked before the stored error, so an old success turns into an error as well. An observation
  // exactly kFreshFor old still counts as fresh.
  if (now - *observed_at > kFreshFor) return std::string("readiness observation is stale");
  return own_error;
}

// Without a required registration the Meta fields start as persistent, healthy and ready. With one
// they start unknown and not ready until a capability is noted.
NodeReadiness::NodeReadiness(const Creation& c, std::shared_ptr<const qel::clock::Clock> clock)
    : clock_(std::move(clock)),
      registration_required_(c.registration_required),
      rdma_required_(c.rdma_required),
      lease_epoch_(c.lease_epoch),
      rdma_device_(c.rdma_device),
      ownerfs_mount_(c.ownerfs_mount),
      dfs_mount_(c.dfs_mount),
      backend_persistence_(c.registration_required ? MetaBackendPersistence::Unknown
                                                   : MetaBackendPersistence::Persistent),
      meta_functional_ready_(!c.registration_required),
      persistent_ready_(!c.registration_required),
      backend_healthy_(!c.registration_required) {
  const Instant now = clock_->steady_now();
  if (c.registration_required) {
    last_registration_success_ = c.registered_at;
    meta_persistence_error_ = "Meta persistence capability has not been observed";
  } else {
    last_registration_success_ = now;
  }
  // With no observation time, error() reports that nothing was observed until the first sample
  // arrives.
  data_device_ = {std::string(kNotObserved), std::nullopt, kDataSource, false};
  if (rdma_device_) {
    rdma_ = {std::string(kNotObserved), std::nullopt, kRdmaSource, false};
  } else {
    rdma_ = {std::nullopt, now, "RDMA is not configured", false};
  }
}

// Records a successful registration: it marks the node live, drops the last failure and renews the
// heartbeat time before it passes the capability on.
void NodeReadiness::note_registration_capability(const MetaPersistenceCapability& capability) {
  registration_live_.store(true);
  {
    std::lock_guard lock(registration_error_mu_);
    registration_error_.reset();
  }
  {
    const Instant now = clock_->steady_now();
    std::lock_guard lock(last_success_mu_);
    last_registration_success_ = now;
  }
  note_registration_meta_capability(capability);
}

// Updates only the Meta side. The heartbeat time stays as it is, so calling this alone does not
// keep a registration fresh.
void NodeReadiness::note_registration_meta_capability(const MetaPersistenceCapability& capability) {
  {
    std::lock_guard lock(persistence_mu_);
    backend_persistence_ = capability.kind;
  }
  backend_healthy_.store(capability.healthy);
  persistent_ready_.store(capability.persistent_ready);
  // An unknown kind stays not ready. A healthy volatile store counts only when volatile stores are
  // allowed; otherwise the capability's detail becomes the error text.
  bool ready = false;
  if (capability.kind == MetaBackendPersistence::Volatile) {
    ready = allow_volatile_meta_.load() && capability.healthy;
  } else if (capability.kind == MetaBackendPersistence::Persistent) {
    ready = capability.healthy && capability.persistent_ready;
  }
  if (ready) {
    note_meta_persistence(true, std::nullopt);
  } else {
    note_meta_persistence(false, capability.detail);
  }
}

// The last success time and the last known persistence kind are kept, so the age goes on counting
// from the last success. The message is stored twice, which is why only its last use moves it.
void NodeReadiness::note_registration_failure(std::string message) {
  registration_live_.store(false);
  {
    std::lock_guard lock(registration_error_mu_);
    registration_error_ = message;
  }
  backend_healthy_.store(false);
  persistent_ready_.store(false);
  note_meta_persistence(false, std::move(message));
}

// Passing no error on success also wipes the text of an earlier failure.
void NodeReadiness::note_meta_persistence(bool ok, std::optional<std::string> error) {
  meta_functional_ready_.store(ok);
  std::lock_guard lock(persistence_error_mu_);
  meta_persistence_error_ = std::move(error);
}

void NodeReadiness::note_resource_observation(bool data_ok, std::optional<std::string> data_error,
                                              bool rdma_ok, std::optional<std::string> rdma_error) {
  {
    const Instant now = clock_->steady_now();
    std::lock_guard lock(data_device_mu_);
    data_device_ = {std::move(data_error), now, kDataSource, data_ok};
  }
  const Instant now = clock_->steady_now();
  std::lock_guard lock(rdma_mu_);
  rdma_ = {std::move(rdma_error), now, kRdmaSource, rdma_ok};
}

bool NodeReadiness::try_begin_sample() {
  bool expected = false;
  // Exactly one caller can turn the flag from false to true. A caller that gets false must not
  // call finish_sample(), which would clear the marks of the sample still running.
  if (!sampler_running_.compare_exchange_strong(expected, true)) {
    note_blocked_sampler_if_needed();
    return false;
  }
  const Instant now = clock_->steady_now();
  std::lock_guard lock(sample_started_mu_);
  sample_started_at_ = now;
  return true;
}

void NodeReadiness::finish_sample() {
  {
    // The start time goes before the flag opens. The other way round, a new sampler could start in
    // between and have its own start time wiped.
    std::lock_guard lock(sample_started_mu_);
    sample_started_at_.reset();
  }
  sampler_running_.store(false);
}

void NodeReadiness::note_blocked_sampler_if_needed() {
  std::optional<Instant> started;
  {
    std::lock_guard lock(sample_started_mu_);
    started = sample_started_at_;
  }
  const Instant now = clock_->steady_now();
  // The start time can be missing for a moment while a sampler is starting or finishing. At
  // exactly 15 s it is not yet reported as blocked.
  if (!started || now - *started <= std::chrono::seconds(15)) return;
  constexpr const char* kBlocked = "readiness sampler is still running";
  {
    std::lock_guard lock(data_device_mu_);
    // Stamped with the current time, so error() gives this text and not the one for a stale
    // observation.
    data_device_ = {std::string(kBlocked), now, kDataSource, false};
  }
  std::lock_guard lock(rdma_mu_);
  rdma_ = {std::string(kBlocked), now, kRdmaSource, false};
}

bool NodeReadiness::node_registration_ready() const {
  if (!registration_required_) return true;
  if (!registration_live_.load()) return false;
  std::optional<Instant> at;
  {
    std::lock_guard lock(last_success_mu_);
    at = last_registration_success_;
  }
  // Being live is not enough: the last success must also be fresh, so a node whose heartbeats stop
  // without a reported failure loses readiness too.
  return at && fresh(*at, clock_->steady_now());
}

std::optional<std::string> NodeReadiness::node_registration_error() const {
  if (registration_live_.load()) {
    std::optional<Instant> at;
    {
      std::lock_guard lock(last_success_mu_);
      at = last_registration_success_;
    }
    // Staleness is reported only while the registration counts as live; after a failure the stored
    // message says more.
    if (at && !fresh(*at, clock_->steady_now())) {
      return std::string("node registration heartbeat is stale");
    }
  }
  std::lock_guard lock(registration_error_mu_);
  return registration_error_;
}

std::optional<std::uint64_t> NodeReadiness::node_registration_age_ms() const {
  std::optional<Instant> at;
  {
    std::lock_guard lock(last_success_mu_);
    at = last_registration_success_;
  }
  if (!at) return std::nullopt;
  const auto now = clock_->steady_now();
  // A success time at or ahead of the clock gives 0, since a negative difference would become a
  // huge unsigned number.
  if (now <= *at) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - *at).count());
}

MetaBackendPersistence NodeReadiness::meta_backend_persistence() const {
  std::lock_guard lock(persistence_mu_);
  return backend_persistence_;
}

std::optional<std::string> NodeReadiness::meta_persistence_error() const {
  // The flag decides before the text is read, so a leftover message is not shown while Meta is
  // usable.
  if (!registration_required_ || meta_functional_ready_.load()) return std::nullopt;
  std::lock_guard lock(persistence_error_mu_);
  return meta_persistence_error_;
}

// Returns a copy made under the lock, so the caller can judge its age later without holding
// anything.
ReadinessObservation NodeReadiness::data_device_snapshot() const {
  std::lock_guard lock(data_device_mu_);
  return data_device_;
}

ReadinessObservation NodeReadiness::rdma_available_snapshot() const {
  std::lock_guard lock(rdma_mu_);
  return rdma_;
}

}  // namespace qel::node::readiness
