/*
 * Hands out byte buffers for chunk writes and recycles their storage through a bounded idle list.
 * A ChunkBuilder takes storage from the pool, fills it through write_at, and freeze moves it into
 * a reference-counted owner that SharedChunkBytes views share. When the last owner goes, the
 * buffer's destructor gives the storage back, and the pool either keeps it or frees it. The pool's
 * mutex guards the idle list, the stop flag and the counters, and each counter change is published
 * before the lock is released.
 */
#include "src/node/chunk/write_buffer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>

#include "lib/logging/logging.h"
#include "lib/metrics/metrics.h"
#include "src/node/chunk/fs_util.h"
#include "src/node/chunk/outboard_budget.h"

namespace qel::node::chunk::write_buffer {
namespace {

// Source of allocation ids. It is incremented before use, so the first id is 1 and 0 can mean that
// there is none.
std::atomic<std::uint64_t> g_allocation_generation{0};

std::uint64_t pointer_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Debug events of one allocation's life; one atomic load when debug is off.
void debug_event(std::string_view name, std::initializer_list<qel_logging::Field> fields) {
  if (!qel_logging::level_enabled(qel_logging::Level::Debug)) return;
  qel_logging::correlated_logger().log(qel_logging::Level::Debug, name, fields);
}

qel_error::Error refused() {
  return qel_error::Error::coded(qel_error::code::IO_OUT_OF_MEMORY,
                                 "write buffer capacity allocation refused");
}

}  // namespace

struct WriteBufferPoolMetrics {
  std::vector<qel_metrics::Gauge> gauges;      // the five gauges, in order
  std::vector<qel_metrics::Counter> counters;  // the six counters, in order
  // Totals as of the last publish. Counters accept only increments, so the next publish needs
  // these to work out the difference.
  WriteBufferPoolSnapshot published;
};

namespace {

// The order is a contract with publish_locked and kFamilies: indexes 0 to 4 are gauges and 5 to 10
// are counters. A new value has to be placed in all three consistently.
std::array<std::uint64_t, 11> values(const WriteBufferPoolSnapshot& s) {
  return {s.live_bytes,           s.live_allocations, s.live_peak_bytes, s.idle_bytes,
          s.idle_allocations,     s.allocations,      s.reuses,          s.released_bytes,
          s.released_allocations, s.input_copy_bytes, s.input_copies};
}

}  // namespace

WriteBufferPool::WriteBufferPool(std::uint64_t idle_limit,
                                 std::shared_ptr<outboard::OutboardBudget> budget)
    : idle_limit_(idle_limit), outboard_budget_(std::move(budget)) {}
WriteBufferPool::~WriteBufferPool() = default;

// The caller must hold mu_, since this reads counters_ and updates the published snapshot. Without
// registered metrics it does nothing.
void WriteBufferPool::publish_locked() {
  if (!metrics_) return;
  const auto now = values(counters_);
  const auto before = values(metrics_->published);
  for (std::size_t i = 0; i < 5; ++i) {
    // Gauges take a signed value, so larger totals are clamped before the cast instead of turning
    // negative.
    metrics_->gauges[i].set(static_cast<std::int64_t>(std::min<std::uint64_t>(now[i], LLONG_MAX)));
  }
  for (std::size_t i = 5; i < 11; ++i) {
    // Adds only the growth since the last publish: if allocations went from 5 to 7, the counter is
    // incremented by 2.
    if (now[i] > before[i]) metrics_->counters[i - 5].inc(now[i] - before[i]);
  }
  metrics_->published = counters_;
}

qel_error::Status WriteBufferPool::register_metrics(qel_metrics::Registry& registry) {
  static constexpr std::array<std::pair<const char*, const char*>, 11> kFamilies{{
      {"qel_dfs_write_buffer_live_bytes",
       "Actual capacity of final write allocations still held by any owner."},
      {"qel_dfs_write_buffer_live_allocations", "Final write allocations still held by any owner."},
      {"qel_dfs_write_buffer_live_peak_bytes", "Peak actual live final write allocation capacity."},
      {"qel_dfs_write_buffer_idle_bytes",
       "Actual capacity retained only by the bounded idle list."},
      {"qel_dfs_write_buffer_idle_allocations",
       "Allocations retained only by the bounded idle list."},
      {"qel_dfs_write_buffer_allocations_total", "Successful new final write payload allocations."},
      {"qel_dfs_write_buffer_reuses_total",
       "Idle allocations checked out without moving payload storage."},
      {"qel_dfs_write_buffer_released_bytes_total",
       "Allocation capacity released from the pool to the allocator, not a physical RSS "
       "measurement."},
      {"qel_dfs_write_buffer_released_allocations_total",
       "Final write allocations released to the allocator."},
      {"qel_dfs_write_buffer_input_copy_bytes_total",
       "Actual input bytes copied into final mutable write buffers."},
      {"qel_dfs_write_buffer_input_copies_total",
       "Actual slice-copy or extend entries into final mutable write buffers."},
  }};
  auto m = std::make_unique<WriteBufferPoolMetrics>();
  for (std::size_t i = 0; i < kFamilies.size(); ++i) {
    auto [name, help] = kFamilies[i];
    std::expected<void, qel_metrics::MetricsError> r;
    // The first five families are gauges, which puts family i at counters[i - 5] from there on.
    if (i < 5) {
      m->gauges.push_back(qel_metrics::Gauge::create(name, help));
      r = qel_metrics::register_collector(registry, m->gauges.back());
    } else {
      m->counters.push_back(qel_metrics::Counter::create(name, help));
      r = qel_metrics::register_collector(registry, m->counters.back());
    }
    if (!r) return qel_error::fail(qel_error::code::NODE_STORAGE_INVALID, r.error().display());
  }
  // metrics_ is installed only after every family has registered. Publishing under the same lock
  // brings the new collectors up to date with pool activity that came before registration.
  std::lock_guard lock(mu_);
  metrics_ = std::move(m);
  publish_locked();
  return {};
}

std::uint64_t next_allocation_id() {
  // Relaxed order is enough because ids need only be unique; no other data is synchronized through
  // this counter.
  return g_allocation_generation.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Returns the storage when the buffer dies. The pool is held weakly, so outstanding buffers do not
// keep it alive; if it is already gone, the vector frees the memory itself and no pool counter
// changes.
ChunkBuffer::~ChunkBuffer() {
  // Capacity and address are read first, because the vector has been moved away by the time the
  // events are logged.
  const std::uint64_t cap = bytes_.capacity();
  const std::uint64_t body = pointer_of(bytes_.data());
  if (auto pool = pool_.lock()) {
    const bool kept = pool->give_back(std::move(bytes_));
    if (kept) {
      debug_event("dfs.write_buffer.last_owner_return", {{"event", "last_owner_return"},
                                                         {"allocation_id", id_},
                                                         {"capacity", cap},
                                                         {"body_pointer", body}});
    } else {
      debug_event("dfs.write_buffer.last_owner_release", {{"event", "last_owner_release"},
                                                          {"reason", "idle_not_retained"},
                                                          {"allocation_id", id_},
                                                          {"capacity", cap},
                                                          {"body_pointer", body}});
    }
  } else if (id_ != 0 && had_pool_) {
    // Without a pool the storage is freed with the vector.
    debug_event("dfs.write_buffer.last_owner_release", {{"event", "last_owner_release"},
                                                        {"reason", "pool_unavailable"},
                                                        {"allocation_id", id_},
                                                        {"capacity", cap},
                                                        {"body_pointer", body}});
  }
}

// Moves one allocation from live to either idle or released, and returns true if it was kept. The
// vector is taken by value, so the pool owns the storage whichever way it goes.
bool WriteBufferPool::give_back(std::vector<std::uint8_t> bytes) {
  const std::uint64_t cap = bytes.capacity();
  std::unique_lock lock(mu_);
  // The subtractions are capped at the current value, so the unsigned counters stop at zero
  // instead of wrapping.
  counters_.live_bytes -= std::min(counters_.live_bytes, cap);
  counters_.live_allocations -= std::min<std::uint64_t>(counters_.live_allocations, 1);
  // Storage is kept only if it has capacity, the pool is still running, a list slot is free and
  // the idle total stays within the limit. With a limit of 100 and 70 idle, a 30-byte allocation
  // fits and a 31-byte one is released.
  if (cap != 0 && !stopped_ && idle_.size() < kIdleEntries &&
      counters_.idle_bytes + cap <= idle_limit_) {
    counters_.idle_bytes += cap;
    ++counters_.idle_allocations;
    // clear drops the contents but keeps the capacity, so the next checkout starts with an empty
    // vector and ready storage.
    bytes.clear();
    idle_.push_back(std::move(bytes));
    publish_locked();
    return true;
  }
  counters_.released_bytes = sat_add(counters_.released_bytes, cap);
  counters_.released_allocations = sat_add(counters_.released_allocations, 1);
  publish_locked();
  lock.unlock();
  bytes = {};  // freed outside the lock
  return false;
}

std::shared_ptr<WriteBufferPool> WriteBufferPool::create(std::uint64_t idle_limit) {
  return std::make_shared<WriteBufferPool>(idle_limit);
}

std::shared_ptr<WriteBufferPool> WriteBufferPool::create_with_outboard_budget(
    std::uint64_t idle_limit, std::shared_ptr<outboard::OutboardBudget> budget) {
  return std::make_shared<WriteBufferPool>(idle_limit, std::move(budget));
}

void WriteBufferPool::stop() {
  // Declared outside the locked block so that the swapped-out storage is freed after the mutex is
  // released.
  std::vector<std::vector<std::uint8_t>> idle;
  {
    std::lock_guard lock(mu_);
    // From here on returned buffers are released and checkouts allocate afresh. Buffers still in
    // use are not touched.
    stopped_ = true;
    // The idle totals are added to the released totals before being zeroed; the reverse order
    // would lose them.
    counters_.released_bytes = sat_add(counters_.released_bytes, counters_.idle_bytes);
    counters_.released_allocations =
        sat_add(counters_.released_allocations, counters_.idle_allocations);
    counters_.idle_bytes = 0;
    counters_.idle_allocations = 0;
    publish_locked();
    idle.swap(idle_);
  }
}

WriteBufferPoolSnapshot WriteBufferPool::snapshot() const {
  std::lock_guard lock(mu_);
  return counters_;
}

// Gets storage of at least the requested capacity, preferring an idle allocation over a new one.
// If a lease is given, it must cover the request on entry and is adjusted to the capacity actually
// obtained before the builder takes it.
qel_error::Result<ChunkBuilder> ChunkBuilder::with_native_lease(
    const std::shared_ptr<WriteBufferPool>& pool, std::uint64_t capacity,
    std::optional<DirtyLease> lease) {
  if (lease && lease->granted() < capacity) {
    return qel_error::fail(qel_error::code::NODE_STORAGE_INVALID,
                           "native write lease does not cover requested capacity");
  }
  std::vector<std::uint8_t> bytes;
  bool reused = false;
  {
    std::lock_guard lock(pool->mu_);
    if (!pool->stopped_) {
      // The list size serves as the "nothing found" index, because no entry can have it.
      std::size_t best = pool->idle_.size();
      for (std::size_t i = 0; i < pool->idle_.size(); ++i) {
        // For a request of 100000, capacities 100000 to 199999 qualify and 200000 does not. A
        // request of 0 matches nothing.
        const std::uint64_t cap = pool->idle_[i].capacity();
        // Reuse only within a factor of two of the request.
        if (cap < capacity || cap - capacity >= capacity) continue;
        // An idle buffer larger than the lease's grant is skipped, since the lease would not
        // account for all of its memory.
        if (lease && cap > lease->granted()) continue;
        // Picks the smallest capacity that fits; on a tie the earlier entry stays.
        if (best == pool->idle_.size() || cap < pool->idle_[best].capacity()) best = i;
      }
      if (best != pool->idle_.size()) {
        bytes = std::move(pool->idle_[best]);
        // The last entry fills the gap, so removal shifts nothing. The index check avoids moving a
        // vector onto itself. List order is not preserved.
        if (best + 1 != pool->idle_.size()) pool->idle_[best] = std::move(pool->idle_.back());
        pool->idle_.pop_back();
        const std::uint64_t cap = bytes.capacity();
        auto& c = pool->counters_;
        // Moves the capacity from idle to live in the same locked step that removes the entry, so
        // a snapshot cannot see it in both or in neither.
        c.live_bytes += cap;
        ++c.live_allocations;
        c.live_peak_bytes = std::max(c.live_peak_bytes, c.live_bytes);
        c.idle_bytes -= std::min(c.idle_bytes, cap);
        --c.idle_allocations;
        ++c.reuses;
        pool->publish_locked();
        reused = true;
      }
    }
  }
  if (reused) {
    // Gives back any part of the grant beyond the reused buffer's capacity.
    if (lease) lease->shrink_to(bytes.capacity());
  } else {
    try {
      // Allocation happens without the pool lock, so a slow or failing reserve does not hold up
      // other users of the pool.
      if (capacity > 0) bytes.reserve(capacity);
    } catch (const std::exception&) {
      return std::unexpected(refused());
    }
    if (lease) {
      // reserve may provide more than was asked for, so the lease must cover the real capacity. If
      // it cannot grow, the vector is freed on return, and as nothing has been counted yet the
      // counters need no undoing.
      auto grown = lease->try_grow_to(bytes.capacity());
      if (!grown) return std::unexpected(grown.error());
      if (!*grown) {
        return qel_error::fail(qel_error::code::IO_WOULD_BLOCK,
                               "native actual allocation capacity needs additional admission");
      }
      lease->shrink_to(bytes.capacity());
    }
    std::lock_guard lock(pool->mu_);
    auto& c = pool->counters_;
    c.live_bytes += bytes.capacity();
    ++c.live_allocations;
    ++c.allocations;
    c.live_peak_bytes = std::max(c.live_peak_bytes, c.live_bytes);
    pool->publish_locked();
  }
  // Each checkout gets a new id even when its storage is reused, so the debug events of successive
  // uses of one address can be told apart.
  ChunkBuffer buffer(std::move(bytes), pool, next_allocation_id());
  debug_event("dfs.write_buffer.checkout",
              {{"event", "checkout"},
               {"allocation_id", buffer.id()},
               {"capacity", static_cast<std::uint64_t>(buffer.bytes().capacity())},
               {"reused", reused},
               {"body_pointer", pointer_of(buffer.bytes().data())}});
  return ChunkBuilder(capacity, std::move(buffer), std::move(lease));
}

// Counts one contiguous copy of n bytes that landed at offset at. It takes the pool lock itself,
// so callers must not hold it. Once the pool is gone only the debug event remains.
void ChunkBuilder::record_copy(std::uint64_t at, std::uint64_t n) {
  if (auto pool = buffer_.pool()) {
    std::lock_guard lock(pool->mu_);
    pool->counters_.input_copy_bytes = sat_add(pool->counters_.input_copy_bytes, n);
    pool->counters_.input_copies = sat_add(pool->counters_.input_copies, 1);
    pool->publish_locked();
  }
  debug_event("dfs.write_buffer.input_copy",
              {{"event", "input_copy"},
               {"allocation_id", buffer_.id()},
               {"capacity", static_cast<std::uint64_t>(buffer_.bytes().capacity())},
               {"buffer_offset", at},
               {"copied_bytes", n},
               {"body_pointer", pointer_of(buffer_.bytes().data())}});
}

qel_error::Result<std::size_t> ChunkBuilder::write_at(std::uint64_t offset,
                                                      std::span<const std::uint8_t> bytes) {
  // An empty write succeeds at any offset: it does not extend the buffer, and it is neither
  // checked against the limit nor counted.
  if (bytes.empty()) return 0;
  std::uint64_t end;
  // The end is computed with an overflow check, because a wrapped sum would look small and pass
  // the limit test below.
  if (__builtin_add_overflow(offset, bytes.size(), &end)) {
    return qel_error::fail(qel_error::code::NODE_STORAGE_INVALID, "chunk write range overflow");
  }
  if (limit_ && end > *limit_) return std::unexpected(refused());
  auto& v = buffer_.bytes();
  if (v.capacity() < end) {
    try {
      // Reserving up to end first means the inserts below cannot reallocate, and a refused
      // allocation returns before any byte has changed.
      v.reserve(end);
    } catch (const std::exception&) {
      return std::unexpected(refused());
    }
  }
  const std::uint64_t len = v.size();
  std::size_t taken = 0;
  // Overwrites the part that overlaps existing bytes and leaves the rest to the append below. With
  // 10 bytes present, writing 8 at offset 6 replaces 6 to 9 and appends 4, which counts as two
  // copies.
  if (offset < len) {
    taken = static_cast<std::size_t>(std::min<std::uint64_t>(len - offset, bytes.size()));
    std::copy_n(bytes.data(), taken, v.data() + offset);
    record_copy(offset, taken);
  }
  if (taken < bytes.size()) {
    // A write past the end fills the gap with zeros: with 10 bytes present and offset 15, five
    // zeros go in first. They are not counted as copied input.
    if (offset > len) v.insert(v.end(), offset - len, 0);
    v.insert(v.end(), bytes.begin() + static_cast<std::ptrdiff_t>(taken), bytes.end());
    record_copy(std::max<std::uint64_t>(offset, len), bytes.size() - taken);
  }
  return bytes.size();
}

// Consumes the builder and moves lease and buffer into one shared owner, so both live until the
// last view is gone. Moving a vector keeps its storage, so the body is not copied and its address
// stays the same.
SharedChunkBytes ChunkBuilder::freeze() && {
  const std::size_t len = buffer_.bytes().size();
  const std::uint64_t body = pointer_of(buffer_.bytes().data());
  debug_event("dfs.write_buffer.freeze",
              {{"event", "freeze"},
               {"allocation_id", buffer_.id()},
               {"capacity", static_cast<std::uint64_t>(buffer_.bytes().capacity())},
               {"body_bytes", static_cast<std::uint64_t>(len)},
               {"pointer_before", body},
               {"pointer_after", body}});
  auto owner =
      std::make_shared<const SharedChunkBytes::Owner>(std::move(lease_), std::move(buffer_));
  return SharedChunkBytes(std::move(owner), 0, len);
}

// Wraps an existing vector without copying it. It has no pool, so its storage never enters an idle
// list or the pool counters.
SharedChunkBytes SharedChunkBytes::adopt(std::vector<std::uint8_t> bytes) {
  const std::size_t len = bytes.size();
  auto owner = std::make_shared<const Owner>(
      std::nullopt,
      ChunkBuffer(std::move(bytes), std::weak_ptr<WriteBufferPool>(), next_allocation_id()));
  return SharedChunkBytes(std::move(owner), 0, len);
}

std::span<const std::uint8_t> SharedChunkBytes::bytes() const {
  // A view without an owner yields an empty span. Otherwise the span points into the shared buffer
  // and is valid only while some view keeps that owner alive.
  if (!owner_) return {};
  return std::span<const std::uint8_t>(owner_->buffer.bytes().data() + start_, end_ - start_);
}

qel_error::Result<SharedChunkBytes> SharedChunkBytes::slice(std::size_t start,
                                                            std::size_t end) const {
  // Checking start against end first also rules out a negative length; an empty range, even at the
  // very end, is allowed.
  if (start > end || end > size()) {
    return qel_error::fail(qel_error::code::NODE_STORAGE_INVALID,
                           "shared chunk range is outside its view");
  }
  // Offsets are relative to this view, so slicing 10 to 20 from a view that begins at 100 gives
  // 110 to 120. The new view shares the owner, which keeps the whole allocation alive even for a
  // small slice.
  return SharedChunkBytes(owner_, start_ + start, start_ + end);
}

std::shared_ptr<WriteBufferPool> SharedChunkBytes::pool() const {
  // Null for a view without an owner, for adopted bytes and once the pool has been destroyed, so
  // callers must check the result.
  return owner_ ? owner_->buffer.pool() : nullptr;
}

}  // namespace qel::node::chunk::write_buffer
