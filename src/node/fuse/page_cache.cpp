#include "src/node/fuse/page_cache.h"

#include <limits>

namespace qel::node::fuse::page_cache {

namespace {
std::uint64_t text_len(const vfs::PageCacheIdentity& id) { return id.text ? id.text->size() : 0; }
bool recordable(const vfs::PageCacheIdentity& id) {
  return id.text ? id.text->size() <= kMaxTextBytes : id.number == 0;
}
}  // namespace

// Each request takes a ticket and is admitted in ticket order, so a writer
// waiting at the head holds back every later reader. Whoever changes the
// lock admits the head of the queue on the waiters' behalf: a run of
// waiting readers is admitted at once, instead of each reader having to
// wake in turn to let the next one in (which, under a steady stream of
// reads, keeps a queue formed behind one writer from ever draining).
bool GateLock::admit_head() {
  bool any = false;
  while (!waiting_.empty()) {
    if (waiting_.front()) {
      if (writer_ || readers_ > 0) break;
      writer_ = true;
    } else {
      if (writer_) break;
      ++readers_;
    }
    waiting_.pop_front();
    ++admitted_;
    any = true;
    if (writer_) break;
  }
  return any;
}

void GateLock::lock_shared() {
  std::unique_lock lock(mu_);
  const std::uint64_t t = next_ticket_++;
  waiting_.push_back(false);
  // Every change admits what it can, so nobody ahead of this waiter is
  // admissible now: at most this waiter itself is let in here.
  (void)admit_head();
  if (admitted_ <= t) queued_cv_.notify_all();
  cv_.wait(lock, [&] { return admitted_ > t; });
}

bool GateLock::try_lock_shared() {
  std::lock_guard lock(mu_);
  if (!waiting_.empty() || writer_) return false;
  ++next_ticket_;
  ++admitted_;
  ++readers_;
  return true;
}

void GateLock::unlock_shared() {
  std::lock_guard lock(mu_);
  --readers_;
  if (admit_head()) cv_.notify_all();
}

void GateLock::lock() {
  std::unique_lock lock(mu_);
  const std::uint64_t t = next_ticket_++;
  waiting_.push_back(true);
  (void)admit_head();  // as in lock_shared
  if (admitted_ <= t) queued_cv_.notify_all();
  cv_.wait(lock, [&] { return admitted_ > t; });
}

void GateLock::unlock() {
  std::lock_guard lock(mu_);
  writer_ = false;
  if (admit_head()) cv_.notify_all();
}

bool GateLock::wait_queued(std::size_t n, std::chrono::milliseconds within) {
  std::unique_lock lock(mu_);
  return queued_cv_.wait_for(lock, within, [&] { return waiting_.size() >= n; });
}

std::unique_ptr<InodeCacheGate> InodeCacheGates::acquire(std::uint64_t ino) {
  return std::make_unique<InodeCacheGate>(hold(ino));
}

InodeCacheGate InodeCacheGates::hold(std::uint64_t ino) {
  auto& shard = shards_[ino % shards_.size()];
  std::lock_guard lock(shard.mu);
  auto it = shard.map.find(ino);
  if (it == shard.map.end()) {
    if (!shard.spare.empty()) {
      shard.spare.key() = ino;
      it = shard.map.insert(std::move(shard.spare)).position;
    } else {
      it = shard.map.emplace(ino, std::make_shared<GateLock>()).first;
    }
  }
  return InodeCacheGate(this, ino, it->second);
}

std::size_t InodeCacheGates::tracked() {
  std::size_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.map.size();
  }
  return n;
}

InodeCacheGate::~InodeCacheGate() {
  if (!gates_) return;
  auto& shard = gates_->shards_[ino_ % gates_->shards_.size()];
  std::lock_guard lock(shard.mu);
  auto it = shard.map.find(ino_);
  if (it == shard.map.end() || it->second != lock_) return;
  lock_.reset();
  if (it->second.use_count() != 1) return;
  // Nobody holds its lock any more: kept as the shard's spare.
  auto node = shard.map.extract(it);
  if (shard.spare.empty()) shard.spare = std::move(node);
}

bool ActiveCachedViews::admit(std::uint64_t ino, std::uint64_t fh,
                              const vfs::PageCacheIdentity& identity) {
  std::lock_guard lock(mu_);
  if (members_ > kMaxMembers - 1) return false;
  if (auto it = views_.find(ino); it != views_.end()) {
    if (!(it->second.identity == identity)) return false;
    if (it->second.handles.insert(fh).second) ++members_;
    return true;
  }
  if (!identity.text && identity.number != 0) return false;
  std::uint64_t room = text_bytes_ > kMaxTextBytes ? 0 : kMaxTextBytes - text_bytes_;
  if (text_len(identity) > room) return false;
  views_[ino] = View{identity, {fh}};
  ++members_;
  text_bytes_ += text_len(identity);
  return true;
}

void ActiveCachedViews::release(std::uint64_t ino, std::uint64_t fh) {
  std::lock_guard lock(mu_);
  auto it = views_.find(ino);
  if (it == views_.end()) return;
  if (it->second.handles.erase(fh) > 0) --members_;
  if (it->second.handles.empty()) {
    text_bytes_ -= text_len(it->second.identity);
    views_.erase(it);
  }
}

void PageCacheIdentities::remove(std::uint64_t ino) {
  if (auto it = records_.find(ino); it != records_.end()) {
    text_bytes_ -= text_len(it->second.identity);
    records_.erase(it);
  }
}

bool PageCacheIdentities::observe(std::uint64_t ino,
                                  const std::optional<vfs::PageCacheIdentity>& identity) {
  std::lock_guard lock(mu_);
  if (!identity || !recordable(*identity)) {
    remove(ino);
    return false;
  }
  auto it = records_.find(ino);
  bool keep = it != records_.end() && it->second.identity == *identity;
  remove(ino);
  std::uint64_t len = text_len(*identity);
  while (!records_.empty() &&
         (records_.size() >= kMaxRecords || text_bytes_ + len > kMaxTextBytes)) {
    bool bytes_only = records_.size() < kMaxRecords;
    auto victim = records_.end();
    for (auto r = records_.begin(); r != records_.end(); ++r) {
      if (bytes_only && text_len(r->second.identity) == 0) continue;
      if (victim == records_.end() || r->second.stamp < victim->second.stamp) victim = r;
    }
    if (victim == records_.end()) break;
    text_bytes_ -= text_len(victim->second.identity);
    records_.erase(victim);
  }
  std::uint64_t stamp;
  if (last_stamp_ == std::numeric_limits<std::uint64_t>::max()) {
    records_.clear();
    text_bytes_ = 0;
    stamp = 1;
  } else {
    stamp = last_stamp_ + 1;
  }
  last_stamp_ = stamp;
  records_[ino] = Record{*identity, stamp};
  text_bytes_ += len;
  return keep;
}

std::size_t PageCacheIdentities::size() {
  std::lock_guard lock(mu_);
  return records_.size();
}

}  // namespace qel::node::fuse::page_cache
