// The node-wide ledger of Bao outboard memory: resident outboards, outboards
// under construction, range-verification work and sidecar control buffers.
// Every holder takes an OutboardLease; dropping it returns the bytes. The
// budget refuses rather than grows.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "lib/clock/clock.h"
#include "lib/error/error.h"

namespace qel::node::chunk::outboard {

inline constexpr std::uint64_t kNodeOutboardLimit = 1048576;
inline constexpr std::uint64_t kAlignedRangeWork = 36864;
inline constexpr std::uint64_t kGeneralRangeWork = 77824;
inline constexpr std::uint64_t kSidecarHeadroom = 311296;
inline constexpr std::uint64_t kRangeSegment = 32768;

// One requested range: chunk offset, length, destination offset.
struct ReadRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t output_offset = 0;
};

// min(length, body_length - offset), 0 at or past the end.
std::uint64_t delivered_length(const ReadRange& r, std::uint64_t body_length);
// 36,864 for one non-empty range on 32 KiB boundaries (or ending at the body
// end), 77,824 otherwise.
std::uint64_t range_work_charge(std::span<const ReadRange> ranges, std::uint64_t body_length);

// Counters the budget keeps for its outboard events; mirrored to the read
// metrics when those are wired.
struct OutboardEvents {
  std::atomic<std::uint64_t> reserve_total_failed{0};
  std::atomic<std::uint64_t> reserve_resident_failed{0};
  std::atomic<std::uint64_t> range_fullscan_fallback{0};
  std::atomic<std::uint64_t> range_fullscan_unretained{0};
  std::atomic<std::uint64_t> sidecar_install_dropped{0};
  std::atomic<std::uint64_t> sidecar_install_failed{0};
  std::atomic<std::uint64_t> write_without_proof{0};
};

class OutboardBudget;

class OutboardLease {
 public:
  OutboardLease(const OutboardLease&) = delete;
  OutboardLease& operator=(const OutboardLease&) = delete;
  ~OutboardLease();

  std::uint64_t bytes() const;
  bool resident() const;
  std::uint64_t pins() const;
  const std::shared_ptr<OutboardBudget>& budget() const { return budget_; }

  // Resizes the lease to exactly `bytes`; IO_CAPACITY "shared outboard
  // metadata budget exhausted" when growing is refused.
  qel_error::Status retain_capacity(std::uint64_t bytes);
  // Moves the charge under the resident sublimit; refused while pinned.
  bool try_mark_resident();
  // Sidecar pins: keep the lease from becoming resident.
  bool try_pin();
  void unpin();

 private:
  friend class OutboardBudget;
  OutboardLease(std::shared_ptr<OutboardBudget> budget, std::uint64_t bytes)
      : budget_(std::move(budget)), bytes_(bytes) {}

  std::shared_ptr<OutboardBudget> budget_;
  mutable std::mutex mu_;
  std::uint64_t bytes_;
  std::uint64_t pins_ = 0;
  bool resident_ = false;
};

class OutboardBudget : public std::enable_shared_from_this<OutboardBudget> {
 public:
  static std::shared_ptr<OutboardBudget> create(
      std::uint64_t total_limit, std::chrono::milliseconds work_wait,
      std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

  std::uint64_t total_limit() const { return total_limit_; }
  std::uint64_t resident_limit() const { return resident_limit_; }
  std::uint64_t charged() const { return total_.load(); }
  std::uint64_t resident_charged() const { return resident_.load(); }
  OutboardEvents& events() const { return events_; }

  std::unique_ptr<OutboardLease> try_reserve(std::uint64_t bytes);
  std::unique_ptr<OutboardLease> try_reserve_resident(std::uint64_t bytes);
  std::unique_ptr<OutboardLease> try_reserve_sidecar_control(std::uint64_t bytes);
  // Waits up to the work wait for released bytes.
  std::unique_ptr<OutboardLease> reserve_range_work(std::span<const ReadRange> ranges,
                                                    std::uint64_t body_length);
  void release(bool resident, std::uint64_t bytes);
  void stop_range_work();
  void record_range_fullscan_unretained() { events_.range_fullscan_unretained++; }
  std::uint64_t free_bytes() const;

 private:
  friend class OutboardLease;
  OutboardBudget(std::uint64_t total_limit, std::chrono::milliseconds work_wait,
                 std::shared_ptr<const qel::clock::Clock> clock)
      : total_limit_(total_limit),
        resident_limit_(total_limit / 2),
        work_wait_(work_wait),
        clock_(std::move(clock)) {}

  bool charge_total(std::uint64_t bytes);
  bool charge_resident(std::uint64_t bytes);

  const std::uint64_t total_limit_;
  const std::uint64_t resident_limit_;
  const std::chrono::milliseconds work_wait_;
  std::shared_ptr<const qel::clock::Clock> clock_;
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> resident_{0};
  mutable OutboardEvents events_;
  std::mutex work_mu_;
  std::condition_variable work_cv_;
  bool stopped_ = false;
};

}  // namespace qel::node::chunk::outboard
