// Reusable reply buffers with a byte-exact account. A pool hands out
// `ReadBuffer`s (fresh storage zero-filled, reused storage as it was left);
// dropping a buffer gives its storage back, to be kept idle or freed. With a
// byte limit a take that would exceed it evicts idle storage first and
// yields nothing when that is not enough.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"

namespace qel::node::read::buffer {

class ReadBufferPool;

// Where a pool reports its events and gauges. Called with the pool's lock
// held, from any thread: implementations must not block or call the pool.
class BufferMetricsSink {
 public:
  virtual ~BufferMetricsSink() = default;
  // One "allocate", "reuse", "return" or "zero" event of `bytes`.
  virtual void event(std::string_view role, std::string_view event, std::uint64_t bytes) = 0;
  // The pool's storage after a take or a return: accounted bytes, the idle
  // part of them, the limit (0 when unlimited) and the peak.
  virtual void gauges(std::string_view role, std::uint64_t accounted, std::uint64_t idle,
                      std::uint64_t limit, std::uint64_t peak) = 0;
};

// One taken buffer; movable, not copyable. Its views expose `size()` bytes.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  // A buffer of no pool: plain storage, freed when dropped.
  explicit ReadBuffer(std::vector<std::uint8_t> storage);
  ReadBuffer(ReadBuffer&& other) noexcept;
  ReadBuffer& operator=(ReadBuffer&& other) noexcept;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer();

  std::span<const std::uint8_t> read_view() const { return {storage_.data(), visible_}; }
  std::span<std::uint8_t> write_view() { return {storage_.data(), visible_}; }
  std::size_t size() const { return visible_; }
  std::size_t capacity() const { return storage_.capacity(); }

 private:
  friend class ReadBufferPool;
  ReadBuffer(std::vector<std::uint8_t> storage, std::size_t visible,
             std::shared_ptr<ReadBufferPool> pool);
  void give_back();

  std::vector<std::uint8_t> storage_;
  std::size_t visible_ = 0;
  std::shared_ptr<ReadBufferPool> pool_;
};

// Accounting of one pool, for gauges and tests.
struct PoolStats {
  std::uint64_t accounted = 0;
  std::uint64_t idle_bytes = 0;
  std::size_t idle_buffers = 0;
  std::uint64_t peak = 0;
  std::optional<std::uint64_t> limit;
  // Event counts: reused, freshly allocated, returned to the idle list.
  std::uint64_t reuses = 0;
  std::uint64_t allocations = 0;
  std::uint64_t returns = 0;
  std::uint64_t zeroed_bytes = 0;
};

class ReadBufferPool : public std::enable_shared_from_this<ReadBufferPool> {
 public:
  // "serve" or "reply"; no limit at creation.
  static std::shared_ptr<ReadBufferPool> create(std::string_view role);

  std::string_view role() const { return role_; }

  // Installs or changes the byte limit (IO_CAPACITY on refusal). Evicts idle
  // storage until the accounted bytes fit; handed-out buffers above the new
  // limit refuse it with "active buffers exceed configured limit".
  qel_error::Status configure_byte_limit(std::uint64_t limit);

  // A buffer of visible length `len` without waiting; none when the pool is
  // at its limit and nothing idle can be evicted. Thread-safe.
  qel_error::Result<std::optional<ReadBuffer>> try_take(std::uint64_t len);

  // Repeats try_take until a buffer comes free or `deadline` passes ("read
  // buffer deadline exceeded"); blocks the calling thread, waking on every
  // return. Not for runtime threads.
  qel_error::Result<ReadBuffer> take_until(std::uint64_t len,
                                           std::chrono::steady_clock::time_point deadline,
                                           const qel::clock::Clock& clock);

  PoolStats stats() const;
  // Attaches where events and gauges go; the first attach wins.
  void attach_metrics(std::shared_ptr<BufferMetricsSink> sink);

  explicit ReadBufferPool(std::string_view role) : role_(role) {}

 private:
  friend class ReadBuffer;
  struct Idle {
    std::vector<std::uint8_t> storage;
    std::size_t length = 0;
  };
  void give_back(std::vector<std::uint8_t> storage, std::size_t length);
  // Under mu_: the gauges to the sink, when one is attached.
  void publish_locked() const;

  const std::string_view role_;
  mutable std::mutex mu_;
  std::condition_variable returned_;
  std::uint64_t return_serial_ = 0;
  std::optional<std::uint64_t> limit_;
  std::vector<Idle> idle_;
  std::uint64_t accounted_ = 0;
  PoolStats counts_;
  std::shared_ptr<BufferMetricsSink> sink_;  // under mu_
};

}  // namespace qel::node::read::buffer
