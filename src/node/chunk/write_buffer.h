// The write-buffer pool: the final allocations that accepted write bytes are
// copied into once, handed out as chunk builders, frozen into shared
// immutable chunk bodies, and kept on a bounded idle list for reuse (a
// freshly touched page costs far more than the copy itself).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lib/error/error.h"
#include "src/node/chunk/payload_live.h"

namespace qel_metrics {
class Registry;
}

namespace qel::node::chunk::outboard {
class OutboardBudget;
}

namespace qel::node::chunk::write_buffer {

using payload_live::DirtyLease;

inline constexpr std::size_t kIdleEntries = 1024;

struct WriteBufferPoolSnapshot {
  std::uint64_t live_bytes = 0;
  std::uint64_t live_allocations = 0;
  std::uint64_t live_peak_bytes = 0;
  std::uint64_t idle_bytes = 0;
  std::uint64_t idle_allocations = 0;
  std::uint64_t allocations = 0;
  std::uint64_t reuses = 0;
  std::uint64_t released_bytes = 0;
  std::uint64_t released_allocations = 0;
  std::uint64_t input_copy_bytes = 0;
  std::uint64_t input_copies = 0;
};

class WriteBufferPool;
struct WriteBufferPoolMetrics;

// One allocation; returns itself to its pool (or frees itself) when dropped.
class ChunkBuffer {
 public:
  ChunkBuffer(std::vector<std::uint8_t> bytes, std::weak_ptr<WriteBufferPool> pool,
              std::uint64_t id)
      : bytes_(std::move(bytes)), pool_(std::move(pool)), id_(id), had_pool_(!pool_.expired()) {}
  ChunkBuffer(ChunkBuffer&& o) noexcept
      : bytes_(std::move(o.bytes_)),
        pool_(std::move(o.pool_)),
        id_(std::exchange(o.id_, 0)),
        had_pool_(std::exchange(o.had_pool_, false)) {}
  ChunkBuffer& operator=(ChunkBuffer&&) = delete;
  ~ChunkBuffer();

  std::vector<std::uint8_t>& bytes() { return bytes_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::uint64_t id() const { return id_; }
  std::shared_ptr<WriteBufferPool> pool() const { return pool_.lock(); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::weak_ptr<WriteBufferPool> pool_;
  std::uint64_t id_;  // 0 once moved from
  bool had_pool_;
};

// Next process-wide allocation id.
std::uint64_t next_allocation_id();

// A shared view [start, end) of a frozen chunk body. The last view returns
// the allocation to the pool first, then the dirty lease to the budget.
class SharedChunkBytes {
 public:
  struct Owner {
    Owner(std::optional<DirtyLease> l, ChunkBuffer b) : lease(std::move(l)), buffer(std::move(b)) {}
    // Declared before the buffer, so destroyed after it.
    std::optional<DirtyLease> lease;
    ChunkBuffer buffer;
  };

  SharedChunkBytes() = default;
  SharedChunkBytes(std::shared_ptr<const Owner> owner, std::size_t start, std::size_t end)
      : owner_(std::move(owner)), start_(start), end_(end) {}
  // Adopts received bytes without copying: no pool, no lease.
  static SharedChunkBytes adopt(std::vector<std::uint8_t> bytes);

  std::span<const std::uint8_t> bytes() const;
  std::size_t size() const { return end_ - start_; }
  qel_error::Result<SharedChunkBytes> slice(std::size_t start, std::size_t end) const;
  std::shared_ptr<WriteBufferPool> pool() const;
  const std::uint8_t* data() const { return bytes().data(); }

 private:
  std::shared_ptr<const Owner> owner_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

class ChunkBuilder {
 public:
  static qel_error::Result<ChunkBuilder> with_native_lease(
      const std::shared_ptr<WriteBufferPool>& pool, std::uint64_t capacity,
      std::optional<DirtyLease> lease);
  ChunkBuilder(ChunkBuilder&&) noexcept = default;

  // Copies `bytes` at `offset`; a gap below it reads as zeros.
  qel_error::Result<std::size_t> write_at(std::uint64_t offset,
                                          std::span<const std::uint8_t> bytes);
  std::size_t len() const { return buffer_.bytes().size(); }
  std::size_t capacity() const { return buffer_.bytes().capacity(); }
  // The bytes written so far (copied out for read snapshots).
  std::span<const std::uint8_t> written() const { return buffer_.bytes(); }
  SharedChunkBytes freeze() &&;

 private:
  ChunkBuilder(std::optional<std::uint64_t> limit, ChunkBuffer buffer,
               std::optional<DirtyLease> lease)
      : limit_(limit), lease_(std::move(lease)), buffer_(std::move(buffer)) {}
  void record_copy(std::uint64_t at, std::uint64_t bytes);
  std::optional<std::uint64_t> limit_;
  std::optional<DirtyLease> lease_;  // destroyed after the buffer
  ChunkBuffer buffer_;
};

class WriteBufferPool : public std::enable_shared_from_this<WriteBufferPool> {
 public:
  static std::shared_ptr<WriteBufferPool> create(std::uint64_t idle_limit);
  // A pool whose chunk bodies are staged with their Bao outboard, built under
  // `budget` (the node's outboard budget).
  static std::shared_ptr<WriteBufferPool> create_with_outboard_budget(
      std::uint64_t idle_limit, std::shared_ptr<outboard::OutboardBudget> budget);
  explicit WriteBufferPool(std::uint64_t idle_limit,
                           std::shared_ptr<outboard::OutboardBudget> budget = nullptr);
  ~WriteBufferPool();

  const std::shared_ptr<outboard::OutboardBudget>& outboard_budget() const {
    return outboard_budget_;
  }

  // Registers the eleven write-buffer families (replacing earlier ones) and
  // publishes the current values; nothing is installed on failure.
  qel_error::Status register_metrics(qel_metrics::Registry& registry);
  void stop();
  WriteBufferPoolSnapshot snapshot() const;

 private:
  friend class ChunkBuffer;
  friend class ChunkBuilder;
  // True when the allocation went to the idle list.
  bool give_back(std::vector<std::uint8_t> bytes);
  // Under the pool lock, after every change.
  void publish_locked();

  const std::uint64_t idle_limit_;
  const std::shared_ptr<outboard::OutboardBudget> outboard_budget_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> idle_;
  WriteBufferPoolSnapshot counters_;
  std::unique_ptr<WriteBufferPoolMetrics> metrics_;
  bool stopped_ = false;
};

}  // namespace qel::node::chunk::write_buffer
