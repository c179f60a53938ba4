/*
 * Lends out byte buffers and takes their storage back for reuse, keeping an account of the
 * capacity that is lent or idle. A take prefers idle storage, then evicts idle storage to fit the
 * limit, then allocates; dropping a buffer returns its storage and wakes blocked takers. Each
 * pooled buffer holds a reference to its pool, so the pool outlives it. One mutex guards the
 * pool's mutable state.
 */
#include "src/node/read/buffer.h"

#include <limits>
#include <new>

namespace qel::node::read::buffer {

namespace {

constexpr std::uint64_t kReuseCeiling = 1048576;
constexpr std::size_t kUnlimitedIdle = 2;

qel_error::Error capacity(std::string message) {
  return qel_error::Error::coded(qel_error::code::IO_CAPACITY, std::move(message));
}

std::uint64_t floor_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// visible_ reads the member storage_, which is declared first and so already holds the moved
// vector; the parameter is empty by then.
ReadBuffer::ReadBuffer(std::vector<std::uint8_t> storage)
    : storage_(std::move(storage)), visible_(storage_.size()) {}

ReadBuffer::ReadBuffer(std::vector<std::uint8_t> storage, std::size_t visible,
                       std::shared_ptr<ReadBufferPool> pool)
    : storage_(std::move(storage)), visible_(visible), pool_(std::move(pool)) {}

ReadBuffer::ReadBuffer(ReadBuffer&& other) noexcept
    : storage_(std::move(other.storage_)),
      visible_(std::exchange(other.visible_, 0)),
      pool_(std::move(other.pool_)) {}

ReadBuffer& ReadBuffer::operator=(ReadBuffer&& other) noexcept {
  if (this != &other) {
    give_back();
    storage_ = std::move(other.storage_);
    visible_ = std::exchange(other.visible_, 0);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

ReadBuffer::~ReadBuffer() { give_back(); }

void ReadBuffer::give_back() {
  if (!pool_) return;
  // Clearing pool_ makes a second call do nothing, and the local pointer keeps the pool alive
  // during the call. The length passed on is the full storage size, not visible_, so a short reuse
  // does not shrink what later takes can get.
  auto pool = std::move(pool_);
  pool_.reset();
  const std::size_t length = storage_.size();
  pool->give_back(std::move(storage_), length);
  storage_ = {};
  visible_ = 0;
}

std::shared_ptr<ReadBufferPool> ReadBufferPool::create(std::string_view role) {
  return std::make_shared<ReadBufferPool>(role);
}

qel_error::Status ReadBufferPool::configure_byte_limit(std::uint64_t limit) {
  if (limit == 0) return std::unexpected(capacity("zero buffer pool limit"));
  std::vector<std::vector<std::uint8_t>> freed;
  {
    std::lock_guard lock(mu_);
    if (limit_ == limit) return {};
    // Idle storage dropped here stays dropped even when the limit is then refused. The memory
    // itself is released after unlocking, since freed is declared before the lock.
    while (limit < accounted_ && !idle_.empty()) {
      accounted_ = floor_sub(accounted_, idle_.back().storage.capacity());
      freed.push_back(std::move(idle_.back().storage));
      idle_.pop_back();
    }
    if (accounted_ > limit) {
      return std::unexpected(capacity("active buffers exceed configured limit"));
    }
    limit_ = limit;
  }
  returned_.notify_all();
  return {};
}

qel_error::Result<std::optional<ReadBuffer>> ReadBufferPool::try_take(std::uint64_t len) {
  std::vector<std::vector<std::uint8_t>> evicted;  // freed after unlocking
  std::unique_lock lock(mu_);
  // Best fit among idle storage long enough and no larger than the ceiling;
  // on equal capacity the most recently returned wins.
  const std::uint64_t ceiling = std::max<std::uint64_t>(len, kReuseCeiling);
  // A 4096-byte request may reuse up to 1 MiB of capacity, a 2 MiB request up to 2 MiB, so small
  // reads do not tie up large buffers.
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < idle_.size(); ++i) {
    const auto& c = idle_[i];
    if (c.length < len || c.storage.capacity() > ceiling) continue;
    if (!best || c.storage.capacity() <= idle_[*best].storage.capacity()) best = i;
  }
  if (best) {
    Idle chosen = std::move(idle_[*best]);
    if (*best + 1 != idle_.size()) idle_[*best] = std::move(idle_.back());
    idle_.pop_back();
    // accounted_ stays as it is, because idle storage was never taken off the account.
    ++counts_.reuses;
    if (sink_) sink_->event(role_, "reuse", chosen.storage.capacity());
    publish_locked();
    chosen.storage.resize(chosen.length);
    return ReadBuffer(std::move(chosen.storage), static_cast<std::size_t>(len), shared_from_this());
  }
  if (limit_) {
    if (len > *limit_) return std::unexpected(capacity("read buffer exceeds pool byte limit"));
    std::uint64_t sum = 0;
    // A sum that overflows counts as over the limit. With a 2 MiB limit, 2 MiB idle and a request
    // for 4096, the idle storage goes, accounted_ falls to 0 and the sum is 4096. The empty result
    // means not now; the error above means never under this limit.
    while (__builtin_add_overflow(accounted_, len, &sum) || sum > *limit_) {
      if (idle_.empty()) {
        publish_locked();
        return std::optional<ReadBuffer>{};
      }
      accounted_ = floor_sub(accounted_, idle_.back().storage.capacity());
      evicted.push_back(std::move(idle_.back().storage));
      idle_.pop_back();
    }
  }
  if (len > std::numeric_limits<std::size_t>::max()) {
    return std::unexpected(capacity("read buffer allocation failed"));
  }
  std::vector<std::uint8_t> storage;
  if (len > 0) {
    try {
      storage.resize(static_cast<std::size_t>(len));  // zero-filled
    } catch (const std::bad_alloc&) {
      return std::unexpected(capacity("read buffer allocation failed"));
    } catch (const std::length_error&) {
      return std::unexpected(capacity("read buffer allocation failed"));
    }
  }
  std::uint64_t next = 0;
  // The account counts capacity, which may exceed len, so the limit is checked again. accounted_
  // changes only after the checks, so a failure just frees the new storage.
  if (__builtin_add_overflow(accounted_, storage.capacity(), &next)) {
    return std::unexpected(capacity("buffer accounting overflow"));
  }
  if (limit_ && next > *limit_) {
    return std::unexpected(capacity("allocator capacity exceeds pool limit"));
  }
  accounted_ = next;
  // accounted_ grows nowhere else, so the peak needs no other update.
  if (accounted_ > counts_.peak) counts_.peak = accounted_;
  ++counts_.allocations;
  counts_.zeroed_bytes += len;
  if (sink_) {
    sink_->event(role_, "allocate", storage.capacity());
    sink_->event(role_, "zero", len);
  }
  publish_locked();
  return ReadBuffer(std::move(storage), static_cast<std::size_t>(len), shared_from_this());
}

qel_error::Result<ReadBuffer> ReadBufferPool::take_until(
    std::uint64_t len, std::chrono::steady_clock::time_point deadline,
    const qel::clock::Clock& clock) {
  for (;;) {
    std::uint64_t serial = 0;
    {
      std::lock_guard lock(mu_);
      // The lock must be dropped before try_take, which locks mu_ itself. If serial is 7 and a
      // return makes it 8 after a failed try, the wait below is skipped and the take is repeated
      // at once.
      serial = return_serial_;  // interest registered before trying
    }
    auto taken = try_take(len);
    if (!taken) return std::unexpected(std::move(taken).error());
    if (*taken) return std::move(**taken);
    std::unique_lock lock(mu_);
    // Waits in slices so that an injected clock's deadline is honoured.
    while (return_serial_ == serial) {
      // Reached only after a failed try, so storage available at once is handed out even past the
      // deadline.
      if (clock.steady_now() >= deadline) {
        return std::unexpected(capacity("read buffer deadline exceeded"));
      }
      returned_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
}

void ReadBufferPool::give_back(std::vector<std::uint8_t> storage, std::size_t length) {
  std::vector<std::uint8_t> to_free;
  {
    std::lock_guard lock(mu_);
    const std::uint64_t cap = storage.capacity();
    bool keep = false;
    // Without a limit, at most two buffers of up to 1 MiB stay idle. With one, the number of idle
    // buffers is not restricted: they are already accounted, and a take can evict them.
    if (cap == 0) {
      keep = false;
    } else if (limit_) {
      keep = cap <= *limit_;
    } else {
      keep = cap <= kReuseCeiling && idle_.size() < kUnlimitedIdle;
    }
    if (keep) {
      idle_.push_back(Idle{std::move(storage), length});
      ++counts_.returns;
      if (sink_) sink_->event(role_, "return", cap);
    } else {
      accounted_ = floor_sub(accounted_, cap);
      to_free = std::move(storage);
    }
    publish_locked();
    // Counts freed storage too, since that also makes room under the limit.
    ++return_serial_;
  }
  returned_.notify_all();
}

void ReadBufferPool::attach_metrics(std::shared_ptr<BufferMetricsSink> sink) {
  std::lock_guard lock(mu_);
  if (!sink_) sink_ = std::move(sink);
  // Gives a newly attached sink the current gauges without waiting for the next take or return.
  publish_locked();
}

void ReadBufferPool::publish_locked() const {
  if (!sink_) return;
  std::uint64_t idle = 0;
  for (const auto& i : idle_) idle += i.storage.capacity();
  sink_->gauges(role_, accounted_, idle, limit_.value_or(0), counts_.peak);
}

PoolStats ReadBufferPool::stats() const {
  std::lock_guard lock(mu_);
  // counts_ holds only the event counts and the peak; the other fields are filled in from live
  // state.
  PoolStats s = counts_;
  s.accounted = accounted_;
  s.idle_buffers = idle_.size();
  for (const auto& i : idle_) s.idle_bytes += i.storage.capacity();
  s.limit = limit_;
  return s;
}

}  // namespace qel::node::read::buffer
