// What the node's background tick drives of the write path: whether a
// background step has work, the step itself, and the pressure requests that
// writers short of budget send it.
#include <algorithm>

#include "src/node/vfs/dfs/write/part.h"
#include "src/node/vfs/dfs/write/write_pipeline.h"

namespace qel::node::vfs::dfs {

namespace write_pipeline {

namespace {

using write_state::InodeWriteStateGuard;

// Due for a background commit: not refused, not waiting for its retry, and
// asked to publish.
bool due(const write_state::InodeWriteState& s, std::uint64_t now_ms) {
  // An inode under an exclusive operation is looked at again once the
  // operation ends (its end wakes writeback).
  if (s.rejected || s.operation_active) return false;
  if (s.retry_at_ms && now_ms < *s.retry_at_ms) return false;
  return s.sync_requested || s.release_pending;
}

std::uint64_t retained_cursor(const write_state::InodeWriteState& s) {
  return s.retained_error ? s.retained_error->cursor : 0;
}

}  // namespace

Result<bool> Writeback::writeback_ready() {
  // A sealed chunk waiting for a free upload slot starts in the step.
  const auto u = uploads_->counters();
  const std::size_t limit = std::clamp<std::size_t>(options_.upload_inflight_chunks, 1, 8);
  if (u.queued > 0 && u.inflight < limit) return true;
  const std::uint64_t now = now_ms();
  for (const auto& cell : table_.pending_write_states()) {
    InodeWriteStateGuard g(cell);
    if (due(*g, now)) return true;
  }
  return false;
}

Result<std::uint64_t> Writeback::progress_writeback() {
  uploads_->pump();
  std::uint64_t committed = 0;
  const std::uint64_t now = now_ms();
  for (const auto& cell : table_.pending_write_states()) {
    std::uint64_t cursor = 0;
    {
      InodeWriteStateGuard g(cell);
      if (!due(*g, now)) continue;
      cursor = retained_cursor(*g);
    }
    auto r = commit_inode(cell->inode, CommitReason::Background);
    if (r) {
      if (*r) {
        ++committed;
      } else {
        // Nothing a background commit publishes now (attributes of a file
        // still open for writing wait for its close): the request is met.
        InodeWriteStateGuard g(cell);
        if (g->commit_running || g->operation_active) continue;  // skipped: still due
        if (!g->in_flight && !g->data_dirty &&
            g->committed_write_sequence >= g->sync_target_sequence) {
          g->sync_requested = false;
        }
        if (!g->has_unpublished()) g->release_pending = false;
      }
      continue;
    }
    // A commit that kept its own error leaves the cursor moved.
    std::uint64_t after = 0;
    {
      InodeWriteStateGuard g(cell);
      after = retained_cursor(*g);
    }
    if (after == cursor) QEL_CHECK(record_background_error(cell->inode, std::move(r).error()));
  }
  observe();
  return committed;
}

void Writeback::request_pressure(const qel::dfs::InodeId& inode, bool descriptor) {
  if (auto cell = table_.get(inode)) {
    (void)request_pressure(cell, descriptor);
    return;
  }
  (void)metadata_->count_pressure(descriptor);
}

}  // namespace write_pipeline

}  // namespace qel::node::vfs::dfs
