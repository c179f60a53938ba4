// How open file handles move between committed versions without ever
// reading chunks the collector may reclaim. With GC references configured,
// every handle's view holds a pin of its version; a handle with a pinned
// view only moves to a newer version that is pinned too. While a writer of
// the inode is open here no new pin is taken per commit: the newer version
// waits as the handle's pending view until the last writer leaves (or its
// retry, on the next read, finds none open).
//
// Lock order: a handle's state lock and a write state's lock are never held
// together here, and no metadata or GC call is made under either.
#include <limits>
#include <utility>

#include "lib/logging/logging.h"
#include "src/node/gc/references.h"
#include "src/node/read/prefetch/direct_prefetch.h"
#include "src/node/vfs/dfs/context/context.h"
#include "src/node/vfs/dfs/core/util.h"

namespace qel::node::vfs::dfs::context {

namespace {

using qel::dfs::InodeRecord;
using qel_error::Error;

constexpr auto kPendingRetry = std::chrono::seconds(1);

std::optional<std::string> head_text(const InodeRecord& record) {
  if (!record.head_version_id) return std::nullopt;
  return record.head_version_id->str();
}

void log_debug(std::string_view event, const Error& error, const qel::dfs::InodeId& inode) {
  qel_logging::correlated_logger().log(qel_logging::Level::Debug, event,
                                       {{"error", error.display()}, {"inode", inode.str()}});
}

}  // namespace

void Component::listen_to_commits() {
  // The pipeline is owned by the context and never outlives it; the
  // listener works on the context alone, whichever part installed it. A
  // failed advance leaves the handles where they were; their next read
  // moves them.
  writes_->set_commit_listener(
      [&context = context_](const qel::dfs::InodeId& inode, std::uint64_t sequence) {
        (void)Component(context).update_handles_after_commit(inode, sequence);
      });
}

Result<bool> Component::local_writers_open(const qel::dfs::InodeId& inode) {
  if (!writes_) return false;
  auto cell = writes_->table().get(inode);
  if (!cell) return false;
  std::lock_guard g(cell->mu);
  return cell->state.writers > 0;
}

Result<bool> Component::local_write_activity(const qel::dfs::InodeId& inode) {
  if (!writes_) return false;
  auto cell = writes_->table().get(inode);
  if (!cell) return false;
  std::lock_guard g(cell->mu);
  return !cell->state.idle();
}

Result<FileHandle> Component::allocate_handle(handles::DfsFileHandle handle) {
  const std::uint64_t number = handles_.next_handle();
  if (!handle.gc_pin && gc_) {
    handle.gc_pin = QEL_TRY(gc_->pin(handle.inode.str(), head_text(handle.record)));
  }
  // A handle opened while this node writes the file follows the writes:
  // no fixed view, no kernel page cache, no parallel reads. A writer makes
  // the inode's other handles follow too.
  const bool active = QEL_TRY(local_write_activity(handle.inode));
  const bool writer = handle.write.has_value();
  const auto inode = handle.inode;
  QEL_CHECK(handles_.insert(number, std::move(handle), active || writer));
  if (writer) handles_.mark_dynamic(inode);
  return number;
}

Result<std::shared_ptr<const handles::OpenedView>> Component::protected_view(
    const InodeRecord& record) {
  std::shared_ptr<gc::GcPin> pin;
  if (gc_) pin = QEL_TRY(gc_->pin(record.inode_id.str(), head_text(record)));
  return std::make_shared<const handles::OpenedView>(handles::OpenedView{record, std::move(pin)});
}

Result<std::shared_ptr<const handles::OpenedView>> Component::publish_view(
    handles::HandleMut& state, std::shared_ptr<const handles::OpenedView> view) {
  if (state.view && view->record.revision < state.view->record.revision) {
    return std::shared_ptr<const handles::OpenedView>();
  }
  if (state.native_generation == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(util::unavailable("DFS native read generation exhausted"));
  }
  state.native_generation += 1;
  state.page_identity.reset();
  state.native_view.expiry.reset();
  if (state.pending_view && state.pending_view->record->revision <= view->record.revision) {
    state.pending_view.reset();
  }
  auto old = std::move(state.view);
  state.view = std::move(view);
  return old;
}

Status Component::advance_handles(const InodeRecord& record) {
  return advance_handles(record, false, 0, false);
}

Status Component::advance_handles(const InodeRecord& record, bool update_committed_progress,
                                  std::uint64_t committed_sequence, bool mark_dynamic) {
  auto live = handles_.for_inode(record.inode_id);
  if (live.empty()) return {};
  auto shared = std::make_shared<const InodeRecord>(record);
  const bool writers = QEL_TRY(local_writers_open(record.inode_id));
  // A pin is wanted only for pinned views the record may replace: a view
  // newer than the record keeps itself anyway.
  bool some_pinned = false;
  for (const auto& h : live) {
    std::lock_guard g(h->lock);
    const auto& view = h->state.view;
    some_pinned =
        some_pinned || (view && view->pinned() && view->record.revision <= record.revision);
  }
  std::shared_ptr<const handles::OpenedView> protected_one;
  if (some_pinned && !writers) {
    auto made = protected_view(record);
    if (made) {
      protected_one = std::move(*made);
    } else {
      const auto handles = static_cast<std::uint64_t>(live.size());
      auto log = qel_logging::correlated_logger();
      if (record.head_version_id) {
        log.log(qel_logging::Level::Warn, "dfs.handle_view_reference_failed",
                {{"error", made.error().display()},
                 {"handles", handles},
                 {"inode", record.inode_id.str()},
                 {"version", record.head_version_id->str()}});
      } else {
        log.log(qel_logging::Level::Warn, "dfs.handle_view_reference_failed",
                {{"error", made.error().display()},
                 {"handles", handles},
                 {"inode", record.inode_id.str()}});
      }
    }
  }
  auto plain = std::make_shared<const handles::OpenedView>(handles::OpenedView{record, nullptr});
  const auto retry_at = clock_->steady_now() + (writers ? std::chrono::seconds(0) : kPendingRetry);
  // Views replaced here are dropped after the handle's lock is released.
  std::vector<std::shared_ptr<const handles::OpenedView>> replaced;
  for (const auto& h : live) {
    if (mark_dynamic) h->dynamic.store(true);
    std::lock_guard g(h->lock);
    auto& st = h->state;
    if (update_committed_progress && st.write) {
      auto& c = st.write->session.committed_progress;
      c = std::max(c, committed_sequence);
    }
    const bool pinned = st.view && st.view->pinned();
    if (pinned && !protected_one) {
      const bool newer_than_view = st.view->record.revision <= record.revision;
      const bool newer_than_pending =
          !st.pending_view || st.pending_view->record->revision <= record.revision;
      if (newer_than_view && newer_than_pending) {
        st.pending_view = handles::PendingView{shared, retry_at};
      }
      continue;
    }
    auto old = QEL_TRY(publish_view(st, pinned ? protected_one : plain));
    if (old) replaced.push_back(std::move(old));
  }
  return {};
}

Status Component::retry_pending_view(FileHandle fh) {
  auto h = handles_.get(fh);
  if (!h) return {};
  std::shared_ptr<const InodeRecord> pending;
  {
    std::lock_guard g(h->lock);
    auto& st = h->state;
    if (!st.pending_view) return {};
    if (st.view && st.pending_view->record->revision < st.view->record.revision) {
      st.pending_view.reset();
      return {};
    }
    if (st.pending_view->retry_at > clock_->steady_now()) return {};
    pending = st.pending_view->record;
  }
  if (QEL_TRY(local_writers_open(h->inode))) return {};
  auto view = protected_view(*pending);
  std::shared_ptr<const handles::OpenedView> replaced;
  if (!view) {
    log_debug("dfs.handle_view_reference_retry_failed", view.error(), h->inode);
    std::lock_guard g(h->lock);
    auto& st = h->state;
    if (st.pending_view && st.pending_view->record == pending) {
      st.pending_view->retry_at = clock_->steady_now() + kPendingRetry;
    }
    return {};
  }
  if (h->closed.load()) return {};
  std::lock_guard g(h->lock);
  auto& st = h->state;
  if (st.pending_view && st.pending_view->record == pending) {
    replaced = QEL_TRY(publish_view(st, std::move(*view)));
  }
  return {};
}

Status Component::publish_deferred_views(const qel::dfs::InodeId& inode) {
  if (QEL_TRY(local_writers_open(inode))) return {};
  bool any_pending = false;
  for (const auto& h : handles_.for_inode(inode)) {
    std::lock_guard g(h->lock);
    any_pending = any_pending || h->state.pending_view.has_value();
  }
  if (!any_pending || !writes_) return {};
  auto cell = writes_->table().get(inode);
  if (!cell) return {};
  InodeRecord record;
  {
    std::lock_guard g(cell->mu);
    record = cell->state.inode;
  }
  return advance_handles(record, false, 0, false);
}

Status Component::update_handles_after_commit(const qel::dfs::InodeId& inode,
                                              std::uint64_t committed_sequence) {
  auto cell = writes_ ? writes_->table().get(inode) : nullptr;
  if (!cell) return std::unexpected(util::stale("DFS write state is no longer open"));
  InodeRecord record;
  {
    std::lock_guard g(cell->mu);
    record = cell->state.inode;
  }
  return advance_handles(record, true, committed_sequence, false);
}

Status Component::update_handle_write_progress(FileHandle fh, std::uint64_t sequence) {
  auto h = handles_.get(fh);
  if (!h) return std::unexpected(util::stale("DFS file handle is no longer open"));
  std::lock_guard g(h->lock);
  if (h->state.write) h->state.write->session.write_progress = sequence;
  return {};
}

Status Component::update_handle_error_cursor(FileHandle fh, std::uint64_t cursor) {
  auto h = handles_.get(fh);
  if (!h) return std::unexpected(util::stale("DFS file handle is no longer open"));
  std::lock_guard g(h->lock);
  if (h->state.write) h->state.write->session.error_cursor = cursor;
  return {};
}

std::shared_ptr<gc::GcPin> Component::cached_base_reference(
    const write_state::InodeWriteState& state) {
  if (!state.base_version || !state.base_reference) return nullptr;
  if (state.base_reference->first != state.base_version->id) return nullptr;
  return state.base_reference->second;
}

Result<bool> Component::settle_base_reference(
    const std::shared_ptr<write_state::InodeWriteStateCell>& cell,
    read_view::ResolvedReadView& view, std::optional<Result<std::shared_ptr<gc::GcPin>>> outcome) {
  if (!outcome) return true;
  if (!*outcome) {
    const Error& error = outcome->error();
    qel_logging::correlated_logger().log(
        qel_logging::Level::Warn, "dfs.write_state_read_reference_failed",
        {{"error", error.display()}, {"version", view.base_version_id.value_or("")}});
    const bool unpublished =
        !view.dirty.extents().empty() || (view.in_flight && !view.in_flight->extents().empty());
    if (unpublished) return std::unexpected(error);
    return false;
  }
  std::shared_ptr<gc::GcPin> pin = std::move(**outcome);
  std::optional<std::pair<qel::dfs::FileVersionId, std::shared_ptr<gc::GcPin>>> dropped;
  {
    std::lock_guard g(cell->mu);
    auto& s = cell->state;
    if (!s.idle() && s.base_version && view.base_version_id &&
        s.base_version->id.str() == *view.base_version_id && !cached_base_reference(s)) {
      dropped = std::exchange(s.base_reference, std::pair{s.base_version->id, pin});
    }
  }
  view.gc_pin = std::move(pin);
  return true;
}

Status Component::retire_base_reference(const qel::dfs::InodeId& inode) {
  if (!writes_) return {};
  auto cell = writes_->table().get(inode);
  if (!cell) return {};
  std::optional<std::pair<qel::dfs::FileVersionId, std::shared_ptr<gc::GcPin>>> dropped;
  {
    std::lock_guard g(cell->mu);
    if (cell->state.idle()) dropped = std::exchange(cell->state.base_reference, std::nullopt);
  }
  return {};
}

Result<std::optional<Error>> Component::release_file_handle(FileHandle fh) {
  auto handle = handles_.remove(fh);
  if (!handle) return std::unexpected(util::stale("DFS file handle is no longer open"));
  std::optional<handles::DfsRemoteWriteSession> write;
  std::shared_ptr<qel::node::read::direct_prefetch::Controller> readahead;
  {
    std::lock_guard g(handle->lock);
    write = handle->state.write;
    readahead = std::move(handle->state.readahead);
  }
  // Its windows are dropped now, not when the last read lets go.
  if (readahead) readahead->retire();
  if (!write || !writes_) return std::optional<Error>();
  // A session at another owner node has nothing to leave here.
  if (write->remote) return std::optional<Error>();
  auto kept = QEL_TRY(writes_->leave_writer(write->session, true));
  QEL_CHECK(publish_deferred_views(handle->inode));
  QEL_CHECK(retire_base_reference(handle->inode));
  return kept;
}

Result<SyncReceipt> Component::sync_receipt_with_proxied_commit(FileHandle fh) {
  auto snap = QEL_TRY(handle_snapshot(fh));
  SyncReceipt receipt;
  auto cell = writes_ ? writes_->table().get(snap.inode) : nullptr;
  if (!cell) return receipt;
  std::lock_guard g(cell->mu);
  const auto& s = cell->state;
  if (s.base_version) receipt.text = s.base_version->id.str();
  // The second part names the commit an owner made for writes proxied
  // from a peer under this handle's session. Only this node writes the
  // files whose leases it holds (no peer proxies writes to it), so no such
  // commit exists and the part stays 0.
  return receipt;
}

}  // namespace qel::node::vfs::dfs::context
