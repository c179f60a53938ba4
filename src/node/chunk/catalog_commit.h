// The catalog committer: bounded admission of catalog changes (256 places
// within 1 MiB of control memory, or one exclusive admission), group commit
// of the records handed in by concurrent callers as one log transaction, and
// the failure latch that stops every later change once a placed chunk file
// could not be made durable in the catalog.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/node/chunk/record.h"

namespace qel::node::chunk::catalog_commit {

inline constexpr std::size_t kPlaces = 256;
inline constexpr std::uint64_t kControlLimit = 1048576;
inline constexpr std::uint64_t kPlaceLimit = 983040;
inline constexpr std::uint64_t kBaseReservation = 65536;
inline constexpr std::chrono::milliseconds kWaitSlice{50};

class CatalogCommitter;

// One admitted change; released when dropped.
class [[nodiscard]] Admission {
 public:
  Admission(Admission&& o) noexcept;
  Admission& operator=(Admission&&) = delete;
  Admission(const Admission&) = delete;
  ~Admission();

  bool exclusive() const { return place_ < 0; }
  void mark_installed() { installed_ = true; }
  void mark_confirmed() { confirmed_ = true; }
  bool installed() const { return installed_; }
  // Latches `e` when a file was placed and the commit has not succeeded.
  void fail_if_unconfirmed(qel_error::Error e);

 private:
  friend class CatalogCommitter;
  Admission(std::shared_ptr<CatalogCommitter> c, int place, std::uint64_t generation)
      : committer_(std::move(c)), place_(place), generation_(generation) {}
  std::shared_ptr<CatalogCommitter> committer_;
  int place_;  // -1: exclusive
  std::uint64_t generation_;
  bool installed_ = false;
  bool confirmed_ = false;
};

struct CommitterStats {
  std::uint64_t requests = 0;
  std::uint64_t reserved_bytes = 0;
  std::uint64_t peak_reserved_bytes = 0;
  std::uint64_t actual_peak_bytes = 0;
  std::uint64_t groups = 0;
  std::uint64_t max_group = 0;
  bool failed = false;
  bool exclusive = false;
};

class CatalogCommitter : public std::enable_shared_from_this<CatalogCommitter> {
 public:
  // Writes one transaction of `records` (exclusive: the caller holds the
  // exclusive admission) and returns its revision.
  using GroupWriter =
      std::function<qel_error::Result<std::uint64_t>(std::vector<LocalChunkRecord>&, bool)>;
  using CurrentRevision = std::function<qel_error::Result<std::uint64_t>()>;

  static std::shared_ptr<CatalogCommitter> create(std::shared_ptr<const qel::clock::Clock> clock);

  // Blocks until admitted, latched, closed or past the stop deadline.
  qel_error::Result<Admission> admit(std::vector<std::string> chunk_ids, std::uint64_t estimate);
  qel_error::Status observe_preparing(Admission& a, std::uint64_t bytes);
  // Hands in the records and waits until a group made them durable.
  qel_error::Result<std::uint64_t> commit(Admission& a, std::vector<LocalChunkRecord> records,
                                          const GroupWriter& write, const CurrentRevision& current);
  // Latches the first error and returns the latched one.
  qel_error::Error fail(qel_error::Error e);
  std::optional<qel_error::Error> latched() const;
  // Measures control memory with `extra` bytes (takes the lock).
  qel_error::Status check_control(std::uint64_t extra);
  qel_error::Status set_queue_bound(std::size_t n);
  void note_stop(std::chrono::steady_clock::time_point deadline);
  // Closes admission and waits until every place is released.
  qel_error::Status shutdown();
  CommitterStats stats() const;
  // For tests: waits until `n` places have handed in records that no group
  // has taken yet; false when `within` passed first.
  [[nodiscard]] bool wait_handed_in(std::size_t n, std::chrono::milliseconds within);

  // Heap bytes held by a record list.
  static std::uint64_t record_capacity(const std::vector<LocalChunkRecord>& records);

  explicit CatalogCommitter(std::shared_ptr<const qel::clock::Clock> clock);

 private:
  friend class Admission;
  enum class SlotState : std::uint8_t { Empty, Pending, Committed, Failed };
  struct Slot {
    SlotState state = SlotState::Empty;
    std::vector<std::string> chunk_ids;
    std::optional<std::vector<LocalChunkRecord>> records;
    std::uint64_t generation = 0;
    std::uint64_t reserved = 0;
    std::uint64_t preparing = 0;
    std::uint64_t revision = 0;
    std::shared_ptr<const qel_error::Error> error;
  };

  qel_error::Status observe_actual_locked(std::uint64_t extra);
  qel_error::Status wait_locked(std::unique_lock<std::mutex>& lock);
  qel_error::Error fail_locked(qel_error::Error e);
  void release(Admission& a);
  std::size_t occupied_locked() const;
  qel_error::Status write_group_locked(std::unique_lock<std::mutex>& lock,
                                       const GroupWriter& write);

  std::shared_ptr<const qel::clock::Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable handed_in_cv_;  // a place handed in its records
  std::array<Slot, kPlaces> places_;
  std::optional<std::chrono::steady_clock::time_point> stop_deadline_;
  std::uint64_t next_generation_ = 1;
  std::size_t queue_bound_ = kPlaces;
  std::uint64_t reserved_bytes_ = kBaseReservation;
  std::uint64_t peak_reserved_bytes_ = kBaseReservation;
  std::size_t exclusive_waiters_ = 0;
  std::size_t waiters_ = 0;
  std::shared_ptr<const qel_error::Error> failure_;
  std::uint64_t groups_ = 0;
  std::uint64_t max_group_ = 0;
  std::uint64_t actual_peak_bytes_;
  bool writer_active_ = false;
  bool exclusive_held_ = false;
  bool closed_ = false;
};

}  // namespace qel::node::chunk::catalog_commit
