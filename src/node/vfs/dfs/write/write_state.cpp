/*
 * Implements locking, work listing and turn passing around the per-inode write state. Callers
 * change a cell's state through a guard, and when the guard lets go of the lock it lists a
 * non-idle inode in the table's pending index; pending_write_states later walks that index and
 * drops the idle entries. Locks nest in one order, the cell's mutex first and the index shard
 * second. The asynchronous turn has its own mutex, which is released before a waiter's callback
 * runs.
 */
#include "src/node/vfs/dfs/write/write_state.h"

#include <algorithm>

namespace qel::node::vfs::dfs::write_state {

bool InodeWriteState::idle() const {
  // The sequences count as well as the flags: with 5 accepted and 4 committed the inode is not
  // idle even if every flag is clear. A retained or rejected error alone does not keep it busy.
  return writers == 0 && !data_dirty && !metadata_dirty && !mode_dirty && !commit_running &&
         !operation_active && !sync_requested && !release_pending && dirty.empty() &&
         !sealed_operation && !sealed_pin && !in_flight && tickets.empty() && turn_holder == 0 &&
         committed_write_sequence >= accepted_write_sequence;
}

commit_prepare::FrozenCommit InodeWriteState::freeze_for_commit() {
  commit_prepare::FrozenCommit f;
  f.dirty = std::move(dirty);
  // A moved-from map has no promised content, so a fresh one is assigned for the writes that
  // follow.
  dirty = dirty_extents::DirtyExtentMap();
  f.dirty.freeze_builders();
  f.inode = inode;
  f.lease = lease;
  f.base_layout = base_layout;
  f.base_version = base_version;
  f.accepted_write_sequence = accepted_write_sequence;
  f.logical_length = logical_length;
  f.mode_dirty = mode_dirty;
  return f;
}

InodeWriteStateGuard::InodeWriteStateGuard(std::shared_ptr<InodeWriteStateCell> cell)
    : cell_(std::move(cell)), lock_(cell_->mu, std::try_to_lock) {
  if (lock_.owns_lock()) return;
  const auto& wait = cell_->lock_wait;
  if (!wait || !wait->clock) {
    lock_.lock();
    return;
  }
  const auto from = wait->clock->steady_now();
  lock_.lock();
  const auto waited = wait->clock->steady_now() - from;
  // Clamped at zero because a negative difference cast to unsigned would be counted as an enormous
  // wait.
  wait->note(static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::nanoseconds(waited).count())));
}

InodeWriteStateGuard::~InodeWriteStateGuard() {
  // The lock is not owned after a manual unlock or a move; a moved-from guard has no cell to
  // publish.
  if (lock_.owns_lock()) unlock();
}

void InodeWriteStateGuard::publish_pending() {
  if (cell_->listed || cell_->state.idle() || cell_->table == nullptr) return;
  auto& shard = cell_->table->pending_.shard_for(cell_->inode);
  std::unique_lock g(shard.lock);
  shard.map[cell_->inode] = true;
  cell_->listed = true;
}

void InodeWriteStateGuard::unlock() {
  // Must come before the unlock, since the state and the listed flag are guarded by this mutex.
  publish_pending();
  lock_.unlock();
}

void InodeWriteStateGuard::relock() { lock_.lock(); }

InodeOperationGuard::~InodeOperationGuard() {
  if (!cell_) return;
  {
    InodeWriteStateGuard g(cell_);
    g->operation_active = false;
    cell_->changed.notify_all();
  }  // released first: the listing is published before anyone is woken
  if (notifier_) notifier_->notify_one();
}

std::shared_ptr<AsyncTurn> AsyncTurn::create() {
  return std::shared_ptr<AsyncTurn>(new AsyncTurn());
}

std::optional<AsyncTurn::Permit> AsyncTurn::try_acquire() {
  std::lock_guard g(mu_);
  if (held_ || !queue_.empty()) return std::nullopt;
  held_ = true;
  return Permit(shared_from_this());
}

void AsyncTurn::acquire(Granted granted) {
  {
    std::lock_guard g(mu_);
    if (held_ || !queue_.empty()) {
      queue_.push_back(std::move(granted));
      return;
    }
    held_ = true;
  }
  // Called outside mu_ because the callback may drop its permit at once, and pass_on locks mu_
  // again.
  granted(Permit(shared_from_this()));
}

std::size_t AsyncTurn::waiting() const {
  std::lock_guard g(mu_);
  return queue_.size();
}

void AsyncTurn::pass_on() {
  Granted next;
  {
    std::lock_guard g(mu_);
    if (queue_.empty()) {
      held_ = false;
      return;
    }
    // The turn stays held: it goes straight to the first waiter.
    next = std::move(queue_.front());
    queue_.pop_front();
  }
  // With B and C queued, the holder's release runs B's callback on the releasing thread while
  // held_ stays true and C waits.
  next(Permit(shared_from_this()));
}

AsyncTurn::Permit& AsyncTurn::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    turn_ = std::move(other.turn_);
  }
  return *this;
}

void AsyncTurn::Permit::release() {
  // Moving the pointer out first makes a second release do nothing, and the local keeps the turn
  // alive during the call.
  if (auto turn = std::move(turn_)) turn->pass_on();
}

std::shared_ptr<InodeWriteStateCell> InodeWriteTable::get(const InodeId& id) const {
  auto found = cells_.get(id);
  return found ? *found : nullptr;
}

std::shared_ptr<InodeWriteStateCell> InodeWriteTable::insert_cell(const InodeId& id,
                                                                  InodeWriteState state) {
  auto fresh = std::make_shared<InodeWriteStateCell>(id, this);
  fresh->state = std::move(state);
  {
    std::lock_guard g(lock_wait_mu_);
    fresh->lock_wait = lock_wait_;
  }
  std::shared_ptr<InodeWriteStateCell> now;
  {
    auto& shard = cells_.shard_for(id);
    std::unique_lock g(shard.lock);
    // If the inode already has a cell, that one stays and the new cell is discarded with the state
    // passed in.
    auto [it, inserted] = shard.map.try_emplace(id, fresh);
    now = it->second;
  }
  InodeWriteStateGuard guard(now);  // lists it when not idle
  return now;
}

bool InodeWriteTable::unlist_if_idle(const std::shared_ptr<InodeWriteStateCell>& cell) {
  // A cell locked by someone else is treated as having work, so the pass does not block on it and
  // it stays listed.
  std::unique_lock lock(cell->mu, std::try_to_lock);
  if (!lock.owns_lock() || !cell->state.idle()) return false;
  auto& shard = pending_.shard_for(cell->inode);
  std::unique_lock g(shard.lock);
  shard.map.erase(cell->inode);
  cell->listed = false;
  return true;
}

std::vector<std::shared_ptr<InodeWriteStateCell>> InodeWriteTable::pending_write_states() {
  std::vector<std::shared_ptr<InodeWriteStateCell>> out;
  for (const auto& id : pending_.keys_snapshot()) {
    auto cell = get(id);
    if (!cell || unlist_if_idle(cell)) continue;
    out.push_back(std::move(cell));
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a->inode.str() < b->inode.str(); });
  return out;
}

void InodeWriteTable::attach_lock_wait(std::shared_ptr<InodeLockWait> lock_wait) {
  std::lock_guard g(lock_wait_mu_);
  lock_wait_ = std::move(lock_wait);
}

std::vector<std::shared_ptr<InodeWriteStateCell>> InodeWriteTable::all() const {
  std::vector<std::shared_ptr<InodeWriteStateCell>> out;
  for (auto& [id, cell] : cells_.snapshot()) out.push_back(cell);
  return out;
}

}  // namespace qel::node::vfs::dfs::write_state
