// Background work over the write states: errors kept for delivery to every
// writer once, writeback of pending inodes, renewal of the leases of active
// writers, and the drain at shutdown that commits every accepted write.
#include <algorithm>
#include <thread>

#include "lib/logging/logging.h"
#include "src/node/vfs/dfs/core/util.h"
#include "src/node/vfs/dfs/meta_port/meta_port.h"
#include "src/node/vfs/dfs/write/part.h"
#include "src/node/vfs/dfs/write/write_pipeline.h"

namespace qel::node::vfs::dfs::write_pipeline {

namespace {

namespace code = qel_error::code;
using write_state::InodeWriteStateGuard;
// A lease that expires within this window is due for renewal.
constexpr std::uint64_t kRenewLookAheadMs = 20'000;
// Checked before each entry, so a renewal already started may run past it.
constexpr auto kRenewPassBudget = std::chrono::seconds(2);

std::uint64_t retry_delay_ms(std::uint32_t failures) {
  // Doubles from 100 ms: 0 failures give 100, 3 give 800, 5 give 3200, and 6 or more give 6400,
  // cut to 5000. Capping the shift keeps it from overflowing.
  const std::uint64_t d = std::uint64_t{100} << std::min<std::uint32_t>(failures, 6);
  return std::min<std::uint64_t>(d, 5'000);
}

}  // namespace

void Writeback::record_background_error_locked(write_state::InodeWriteState& s,
                                               const qel::dfs::InodeId& inode, Error error,
                                               std::uint64_t now_ms) {
  const std::string text = error.display();
  // Starts at 1 and rises with each recorded error, repeats included; at the maximum it stays put
  // instead of wrapping to 0.
  const std::uint64_t cursor =
      !s.retained_error ? 1
      : s.retained_error->cursor == std::numeric_limits<std::uint64_t>::max()
          ? s.retained_error->cursor
          : s.retained_error->cursor + 1;
  // A repeat only skips the log line; the delay, the count and the kept error are still updated.
  const bool repeat = s.retained_error && s.background_failures > 0 &&
                      s.retained_error->error.code() == error.code() &&
                      s.retained_error->error.message() == error.message();
  if (!repeat) {
    qel_logging::correlated_logger().log(
        qel_logging::Level::Warn, "dfs.background_error_recorded",
        {{"error", text}, {"cursor", cursor}, {"inode_id", inode.str()}});
  }
  // Uses the count before it is raised, so the first failure waits 100 ms and the second 200 ms.
  s.retry_at_ms = now_ms + retry_delay_ms(s.background_failures);
  if (s.background_failures != std::numeric_limits<std::uint32_t>::max())
    s.background_failures += 1;
  s.retained_error = write_state::RetainedWriteError{std::move(error), cursor, false};
}

Status Writeback::record_background_error(const qel::dfs::InodeId& inode, Error error) {
  auto cell = table_.get(inode);
  // An inode with no write state has nobody to deliver the error to, which counts as success.
  if (!cell) return {};
  InodeWriteStateGuard g(cell);
  record_background_error_locked(*g, inode, std::move(error), now_ms());
  return {};
}

Result<std::uint64_t> Writeback::writeback_pending() {
  // Every inode with unpublished writes asks to publish; the step then
  // commits those not waiting to retry.
  for (const auto& cell : table_.pending_write_states()) {
    InodeWriteStateGuard g(cell);
    if (!g->data_dirty && !g->in_flight && !g->metadata_dirty) continue;
    g->sync_requested = true;
    // Only ever raised, so an earlier request for a higher sequence stands.
    g->sync_target_sequence = std::max(g->sync_target_sequence, g->accepted_write_sequence);
  }
  return progress_writeback();
}

Result<std::uint64_t> Writeback::renew_active_write_leases() {
  auto entries = table_.pending_write_states();  // sorted by inode id
  if (!entries.empty()) {
    const std::size_t shift =
        lease_renewal_cursor_.load(std::memory_order_relaxed) % entries.size();
    // Starts where the last pass stopped, so that a pass cut off by the time budget does not
    // starve the later entries. With 10 entries and a cursor of 4 it begins at index 4 and wraps
    // round.
    std::rotate(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(shift),
                entries.end());
  }
  const auto pass_end = clock_->steady_now() + kRenewPassBudget;
  std::uint64_t visited = 0;
  std::uint64_t renewed = 0;
  std::optional<Error> first;
  for (const auto& cell : entries) {
    if (clock_->steady_now() >= pass_end) break;
    ++visited;
    qel::dfs::WriteLease held;
    {
      // A state that is busy is skipped without an error, so one long holder does not stall the
      // pass.
      std::unique_lock lock(cell->mu, std::try_to_lock);
      if (!lock.owns_lock()) continue;
      const auto& s = cell->state;
      const std::uint64_t now = now_ms();
      const std::uint64_t horizon =
          now > std::numeric_limits<std::uint64_t>::max() - kRenewLookAheadMs
              ? std::numeric_limits<std::uint64_t>::max()
              : now + kRenewLookAheadMs;
      // With now at 100000 the horizon is 120000: a lease expiring at 120000 is renewed, one at
      // 120001 is left for later.
      if (s.rejected || !s.active() || horizon < s.lease.expires_at_unix_ms) continue;
      held = s.lease;
    }
    // Called on a copy with the state unlocked, so writers are not blocked by the metadata call.
    auto fresh = meta_->renew_write_lease(held);
    if (!fresh) {
      if (!first) first = std::move(fresh).error();
      continue;
    }
    if (fresh->inode_id != held.inode_id || fresh->owner_node_id != held.owner_node_id ||
        fresh->owner_session_id != held.owner_session_id ||
        fresh->lease_epoch != held.lease_epoch) {
      if (!first) first = util::stale("DFS writer renewal changed lease identity");
      continue;
    }
    InodeWriteStateGuard g(cell);
    auto& l = g->lease;
    // The lease may have been replaced or rejected during the call; the new expiry applies only to
    // the lease it was granted for.
    if (!g->rejected && l.inode_id == held.inode_id && l.owner_node_id == held.owner_node_id &&
        l.owner_session_id == held.owner_session_id && l.lease_epoch == held.lease_epoch) {
      // Never shortens an expiry that has moved further in the meantime.
      l.expires_at_unix_ms = std::max(l.expires_at_unix_ms, fresh->expires_at_unix_ms);
      ++renewed;
    }
  }
  // Skipped and failed entries count too, so the next pass moves beyond them.
  lease_renewal_cursor_.fetch_add(visited, std::memory_order_relaxed);
  // One failure does not stop the pass; renewals already applied stay, though their count is not
  // returned.
  if (first) return std::unexpected(std::move(*first));
  return renewed;
}

Result<std::uint64_t> Writeback::drain() {
  std::uint64_t commits = 0;
  for (const auto& cell : table_.all()) {
    while (true) {
      std::uint64_t target = 0;
      std::uint64_t committed = 0;
      bool dirty = false;
      {
        InodeWriteStateGuard g(cell);
        // Read afresh on each turn, so writes accepted during a commit are drained as well.
        target = cell->state.accepted_write_sequence;
        committed = cell->state.committed_write_sequence;
        dirty = cell->state.data_dirty || cell->state.in_flight.has_value();
      }
      if (committed >= target && !dirty) break;
      auto r = commit_inode(cell->inode, CommitReason::NodeDrain);
      // The first failed commit ends the drain and leaves the remaining inodes uncommitted.
      if (!r) return std::unexpected(std::move(r).error());
      // A commit that did nothing while work remains would loop forever, so it becomes an error.
      if (!*r) {
        return std::unexpected(
            util::unavailable("DFS drain made no progress toward the accepted write sequence"));
      }
      ++commits;
    }
  }
  return commits;
}

}  // namespace qel::node::vfs::dfs::write_pipeline
