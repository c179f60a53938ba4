#pragma once
// Write admission of the metadata store: the byte budget of queued input
// (a foreground lane and a background lane holding at most half of it) and
// the in-flight registry, which keeps the request keys of admitted writes
// protected from history cleanup while they are in flight.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/meta/store/history/delta.h"
#include "src/meta/store/model/records.h"
#include "src/meta/store/model/request_key.h"
#include "src/meta/store/policy/history_limits.h"
#include "src/meta/store/state/state.h"
#include "src/meta/store/sync/semaphore.h"
#include "src/meta/store/txn/txn.h"

namespace qel::meta::store::admission {

using model::RequestKey;

inline constexpr std::uint64_t kInputBudget = 134217728;
inline constexpr std::chrono::milliseconds kAdmissionWait{3000};
inline constexpr std::uint64_t kProtectionBytes = 4194304;

enum class Lane { Foreground, Background };

struct Registration {
  RequestKey key;
  model::NodeSessionLease lease;
};

// A write as queued for the commit loop.
using Mutation = std::variant<txn::MetaTxn, Registration>;

// Permits held by one admitted write; dropping it returns them.
struct InputCharge {
  sync::Permits foreground;
  sync::Permits background;
};

class InputQueue {
 public:
  // The admission wait is measured on `clock`.
  InputQueue(std::uint64_t budget, std::chrono::nanoseconds admission_wait,
             std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

  std::uint64_t foreground_capacity() const { return foreground_capacity_; }
  std::uint64_t background_capacity() const { return background_capacity_; }
  std::chrono::nanoseconds admission_wait() const { return admission_wait_; }

  // Takes the permits, waiting until `deadline` on `clock`.
  static qel_error::Result<sync::Permits> acquire(const std::shared_ptr<sync::FifoSemaphore>& sem,
                                                  std::uint64_t permits,
                                                  const qel::clock::Clock& clock,
                                                  std::chrono::steady_clock::time_point deadline);
  // Checks the charge against the lane and takes it under one deadline.
  qel_error::Result<InputCharge> charge(std::uint64_t bytes, Lane lane) const;
  void close();

  const std::shared_ptr<sync::FifoSemaphore>& foreground() const { return foreground_; }
  const std::shared_ptr<sync::FifoSemaphore>& background() const { return background_; }

 private:
  std::uint64_t foreground_capacity_;
  std::uint64_t background_capacity_;
  std::shared_ptr<sync::FifoSemaphore> foreground_;
  std::shared_ptr<sync::FifoSemaphore> background_;
  std::chrono::nanoseconds admission_wait_;
  std::shared_ptr<const qel::clock::Clock> clock_;
};

// Owned bytes of a key and its charges in the registry.
qel_error::Result<std::uint64_t> key_owned_bytes(const RequestKey& key);
qel_error::Result<std::uint64_t> key_charge(const RequestKey& key);

// The keys one write protects, bounded while they are collected.
class ProtectSet {
 public:
  explicit ProtectSet(std::uint64_t max_identities) : max_(max_identities) {}
  qel_error::Status protect(const RequestKey& key);
  const std::set<RequestKey>& keys() const { return keys_; }

 private:
  std::uint64_t max_;
  std::uint64_t estimate_ = 0;
  std::set<RequestKey> keys_;
};

class InFlight;

// What one admission (or one history retirement) holds in the registry;
// dropping it releases that.
class InFlightGuard {
 public:
  InFlightGuard() = default;
  InFlightGuard(InFlightGuard&& o) noexcept { *this = std::move(o); }
  InFlightGuard& operator=(InFlightGuard&& o) noexcept;
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard() { release(); }

  const std::vector<RequestKey>& keys() const { return keys_; }
  bool retirement() const { return retirement_; }
  void release();

 private:
  friend class InFlight;
  std::vector<RequestKey> keys_;
  std::shared_ptr<InFlight> in_flight_;
  std::uint64_t charge_ = 0;
  bool retirement_ = false;
};

struct PreparedHistory {
  state::State state;
  history::Delta delta;
  InFlightGuard guard;
};

class InFlight : public std::enable_shared_from_this<InFlight> {
 public:
  static std::shared_ptr<InFlight> create(std::uint64_t max_identities);

  qel_error::Result<InFlightGuard> admit(const Mutation& mutation);
  // The state's history cleanup, never retiring a protected or retiring
  // key; none when there is nothing to prepare.
  qel_error::Result<std::optional<PreparedHistory>> prepare_history(const state::State& state,
                                                                    std::uint64_t now_unix_ms,
                                                                    const history::Limits& limits);

  // For tests and diagnostics.
  std::uint64_t charged_bytes() const;
  std::uint64_t protected_count(const RequestKey& key) const;
  std::size_t identities() const;
  bool invariant_failed() const;

 private:
  explicit InFlight(std::uint64_t max_identities) : max_identities_(max_identities) {}
  friend class InFlightGuard;
  void release(InFlightGuard& guard);

  mutable std::mutex mu_;
  std::map<RequestKey, std::uint64_t> protected_;
  std::set<RequestKey> retiring_;
  // Every protected or retiring key (the two never share a key), kept as
  // they change so that a history cleanup takes it as it is.
  state::ProtectedKeys held_;
  std::uint64_t charged_bytes_ = 0;
  bool invariant_failed_ = false;
  const std::uint64_t max_identities_;
};

// The request keys a write must keep protected.
qel_error::Result<std::set<RequestKey>> collect_keys(const Mutation& mutation,
                                                     std::uint64_t max_identities);

}  // namespace qel::meta::store::admission
