#pragma once
// Page-cache tables of one mount: the per-inode gate that orders opens against
// reads, the identities of the views open handles cache, and the identity of
// each inode's last cached open (FOPEN_KEEP_CACHE when it did not change).

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "src/node/vfs/types.h"

namespace qel::node::fuse::page_cache {

// A fair readers-writer lock: waiters are served in arrival order, so a
// waiting exclusive request holds back later shared ones.
class GateLock {
 public:
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();
  void lock();
  void unlock();
  // For tests: waits until at least `n` requests are queued, not admitted;
  // false when `within` passed first.
  [[nodiscard]] bool wait_queued(std::size_t n, std::chrono::milliseconds within);

 private:
  // Under mu_: admits waiters from the head of the queue for as long as
  // they fit (a run of shared ones together, or one exclusive); true when
  // it admitted any.
  bool admit_head();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable queued_cv_;  // a request had to queue
  std::uint64_t next_ticket_ = 0;
  std::uint64_t admitted_ = 0;  // tickets below this have been admitted
  std::deque<bool> waiting_;    // kinds of the tickets not yet admitted (true: exclusive)
  std::uint64_t readers_ = 0;
  bool writer_ = false;
};

class InodeCacheGates;

// An acquired gate: holds the inode's lock object, not the lock itself.
class InodeCacheGate {
 public:
  InodeCacheGate(InodeCacheGates* gates, std::uint64_t ino, std::shared_ptr<GateLock> lock)
      : gates_(gates), ino_(ino), lock_(std::move(lock)) {}
  ~InodeCacheGate();
  InodeCacheGate(InodeCacheGate&& o) noexcept
      : gates_(std::exchange(o.gates_, nullptr)), ino_(o.ino_), lock_(std::move(o.lock_)) {}
  InodeCacheGate(const InodeCacheGate&) = delete;
  InodeCacheGate& operator=(const InodeCacheGate&) = delete;
  InodeCacheGate& operator=(InodeCacheGate&&) = delete;
  GateLock& lock() { return *lock_; }

 private:
  InodeCacheGates* gates_;
  std::uint64_t ino_;
  std::shared_ptr<GateLock> lock_;
};

class InodeCacheGates {
 public:
  std::unique_ptr<InodeCacheGate> acquire(std::uint64_t ino);
  // The same gate as a value: a read that takes and leaves its inode's
  // gate allocates nothing once its shard has kept an entry spare.
  InodeCacheGate hold(std::uint64_t ino);
  std::size_t tracked();  // for tests

 private:
  friend class InodeCacheGate;
  using Map = std::unordered_map<std::uint64_t, std::shared_ptr<GateLock>>;
  struct Shard {
    std::mutex mu;
    Map map;
    // The last entry left idle (its lock unused), kept for the next inode.
    Map::node_type spare;
  };
  std::array<Shard, 64> shards_;
};

inline constexpr std::uint64_t kMaxMembers = 65536;
inline constexpr std::uint64_t kMaxTextBytes = 1048576;
inline constexpr std::uint64_t kMaxRecords = 65536;

class ActiveCachedViews {
 public:
  bool admit(std::uint64_t ino, std::uint64_t fh, const vfs::PageCacheIdentity& identity);
  void release(std::uint64_t ino, std::uint64_t fh);

 private:
  struct View {
    vfs::PageCacheIdentity identity;
    std::set<std::uint64_t> handles;
  };
  std::mutex mu_;
  std::unordered_map<std::uint64_t, View> views_;
  std::uint64_t members_ = 0;
  std::uint64_t text_bytes_ = 0;
};

class PageCacheIdentities {
 public:
  // Records the identity (none forgets); true when it equals the last one.
  bool observe(std::uint64_t ino, const std::optional<vfs::PageCacheIdentity>& identity);
  std::size_t size();

 private:
  struct Record {
    vfs::PageCacheIdentity identity;
    std::uint64_t stamp = 0;
  };
  void remove(std::uint64_t ino);
  std::mutex mu_;
  std::unordered_map<std::uint64_t, Record> records_;
  std::uint64_t text_bytes_ = 0;
  std::uint64_t last_stamp_ = 0;
};

}  // namespace qel::node::fuse::page_cache
