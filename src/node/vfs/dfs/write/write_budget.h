#pragma once
// The fixed metadata memory of the native write pipeline: 4 MiB shared by
// chunk descriptors, commit publication scratch and control structures (the
// last 64 KiB only for control structures), handed out as scoped leases; the
// FIFO ticket queues that order an inode's mutations and the node's builder
// admissions; and the notifier that wakes writers and the background tick
// when any of it is released. Nothing here allocates beyond its limits.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/error/error.h"

namespace qel::runtime {
class Notifier;
}

namespace qel::dfs {
struct ChunkReceipt;
struct CommitFileVersion;
}  // namespace qel::dfs

namespace qel::node::vfs::dfs::write_budget {

using qel_error::Error;
template <class T>
using Result = qel_error::Result<T>;
using Status = qel_error::Status;

inline constexpr std::uint64_t kMetadataLimitBytes = 4194304;
inline constexpr std::uint64_t kControlReserveBytes = 65536;
inline constexpr std::uint64_t kDescriptorLimitBytes = kMetadataLimitBytes - kControlReserveBytes;

// Wake-one and wake-all over a change counter: a waiter notes the counter,
// checks its condition and waits until the counter moves or time is up.
class ResourceNotifier {
 public:
  ResourceNotifier();
  std::uint64_t generation() const;
  void notify_one();
  void notify_all();
  // True when the counter moved past `seen` within `timeout`.
  bool wait_for(std::uint64_t seen, std::chrono::milliseconds timeout);
  // Counts every notification too, for coroutines that wait on it (the
  // background tick) instead of a thread.
  const std::shared_ptr<qel::runtime::Notifier>& changes() const { return changes_; }

 private:
  const std::shared_ptr<qel::runtime::Notifier> changes_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;  // under mu_
};

// The counters; field names are the resource gauge's label values.
struct BudgetRecord {
  std::uint64_t control_bytes = 0;
  std::uint64_t control_peak_bytes = 0;
  std::uint64_t descriptor_bytes = 0;
  std::uint64_t descriptor_reserved_bytes = 0;
  std::uint64_t publication_scratch_reserved_bytes = 0;
  // The part of `descriptor_bytes` that in-flight commits hold: it lives
  // inside their scratch, so the scratch checks count it once.
  std::uint64_t publication_actual_bytes = 0;
  std::uint64_t descriptor_peak_bytes = 0;
  std::uint64_t descriptors = 0;
  std::uint64_t descriptor_peak_count = 0;
  std::uint64_t upload_inflight = 0;
  std::uint64_t upload_peak = 0;
  std::uint64_t completed_uploads = 0;
  std::uint64_t failed_uploads = 0;
  std::uint64_t pressure_descriptor = 0;
  std::uint64_t pressure_live = 0;
  std::uint64_t descriptor_limit = 0;  // count, 1..=1024
  std::uint64_t upload_limit = 0;      // 1..=8
};

class PipelineMetadataBudget;

// One reservation; dropping it returns it and wakes one waiter.
class [[nodiscard]] PipelineMetadataLease {
 public:
  enum class Kind : std::uint8_t { Descriptor, Control };
  PipelineMetadataLease() = default;
  PipelineMetadataLease(PipelineMetadataLease&& other) noexcept;
  PipelineMetadataLease& operator=(PipelineMetadataLease&& other) noexcept;
  PipelineMetadataLease(const PipelineMetadataLease&) = delete;
  PipelineMetadataLease& operator=(const PipelineMetadataLease&) = delete;
  ~PipelineMetadataLease();

  // Records the holder's true size; a descriptor keeps four times it
  // reserved. Control leases ignore it.
  [[nodiscard]] Status set_actual(std::uint64_t actual);
  // The same with the budget's lock already held (`record` is its record).
  [[nodiscard]] Status set_actual_locked(std::uint64_t actual, BudgetRecord& record);
  // Folds `other` (same budget and kind) into this lease.
  void absorb(PipelineMetadataLease&& other);

  std::uint64_t reserved() const { return reserved_; }
  std::uint64_t actual() const { return actual_; }
  Kind kind() const { return kind_; }
  bool held() const { return budget_ != nullptr; }
  const std::shared_ptr<PipelineMetadataBudget>& budget() const { return budget_; }

 private:
  friend class PipelineMetadataBudget;
  void release();
  std::shared_ptr<PipelineMetadataBudget> budget_;
  std::uint64_t reserved_ = 0;
  std::uint64_t actual_ = 0;
  Kind kind_ = Kind::Control;
  bool counted_ = false;
};

// A chunk's descriptor lease, shared by the open builder, the extents that
// show its bytes and later its upload; returned when the last one drops it.
struct DescriptorReservation {
  std::mutex mu;
  PipelineMetadataLease lease;  // under mu
};
using SharedDescriptor = std::shared_ptr<DescriptorReservation>;

// The publication scratch of one prepared commit request.
class CommitAccounting {
 public:
  // `extra_reserved`: descriptor bytes reserved for this scratch beyond
  // what the commit's leases held spare.
  CommitAccounting(std::shared_ptr<PipelineMetadataBudget> budget, std::uint64_t scratch,
                   std::uint64_t actual, std::uint64_t extra_reserved = 0);
  CommitAccounting(const CommitAccounting&) = delete;
  CommitAccounting& operator=(const CommitAccounting&) = delete;
  ~CommitAccounting();
  [[nodiscard]] Status set_actual(std::uint64_t actual);
  std::uint64_t scratch() const { return scratch_; }
  std::uint64_t actual() const { return actual_.load(std::memory_order_relaxed); }

 private:
  const std::shared_ptr<PipelineMetadataBudget> budget_;
  const std::uint64_t scratch_;
  const std::uint64_t extra_;
  std::atomic<std::uint64_t> actual_;
};

class PipelineMetadataBudget : public std::enable_shared_from_this<PipelineMetadataBudget> {
 public:
  static std::shared_ptr<PipelineMetadataBudget> create(std::uint64_t descriptor_limit,
                                                        std::uint64_t upload_limit,
                                                        std::shared_ptr<ResourceNotifier> notifier);

  // A lease of `bytes`, or none when there is no room now.
  [[nodiscard]] Result<std::optional<PipelineMetadataLease>> reserve(std::uint64_t bytes,
                                                                     bool descriptor);
  // Takes the publication scratch of a commit whose request occupies
  // `heap` bytes and needs `needed` bytes of scratch; `spare` is what the
  // commit's descriptor leases hold beyond their actual sizes, and what it
  // does not cover is reserved from the free descriptor budget.
  [[nodiscard]] Result<std::shared_ptr<CommitAccounting>> reserve_publication_scratch(
      std::uint64_t spare, std::uint64_t heap, std::uint64_t needed);
  // Counts a pressure request for descriptor space or for dirty bytes.
  [[nodiscard]] Status count_pressure(bool descriptor);
  // Running uploads (the upload scheduler's tasks) and collected results.
  void note_upload_started();
  void note_upload_ended();
  void note_upload_result(bool ok);

  [[nodiscard]] Result<BudgetRecord> snapshot() const;
  ResourceNotifier& notifier() { return *notifier_; }
  const std::shared_ptr<ResourceNotifier>& shared_notifier() const { return notifier_; }

  // For set_actual_locked: the lock and the record it guards.
  std::mutex& mutex() { return mu_; }
  BudgetRecord& record_locked() { return record_; }

 private:
  friend class PipelineMetadataLease;
  friend class CommitAccounting;
  explicit PipelineMetadataBudget(std::shared_ptr<ResourceNotifier> notifier)
      : notifier_(std::move(notifier)) {}
  std::shared_ptr<ResourceNotifier> notifier_;
  mutable std::mutex mu_;
  BudgetRecord record_;    // under mu_
  bool poisoned_ = false;  // under mu_; set when an update fails part-way
};

// A FIFO of ticket identities in a ring whose slots are paid for with one
// control lease (8 bytes a slot); an empty queue holds no storage.
class MutationTicketQueue {
 public:
  [[nodiscard]] Status push(std::uint64_t ticket, PipelineMetadataBudget& budget);
  // Removes the ticket wherever it is, keeping the others' order.
  void remove(std::uint64_t ticket);
  std::optional<std::uint64_t> front() const;
  bool contains(std::uint64_t ticket) const;
  std::size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  std::size_t capacity() const { return slots_.size(); }
  std::uint64_t control_bytes() const { return lease_ ? lease_->reserved() : 0; }

 private:
  std::vector<std::uint64_t> slots_;
  std::size_t head_ = 0;
  std::size_t length_ = 0;
  std::optional<PipelineMetadataLease> lease_;
};

// Heap estimates (bytes) of a receipt and of a commit request, which size
// upload descriptors and commit scratch.
std::uint64_t receipt_heap(const qel::dfs::ChunkReceipt& receipt);
std::uint64_t commit_heap(const qel::dfs::CommitFileVersion& request);

}  // namespace qel::node::vfs::dfs::write_budget
