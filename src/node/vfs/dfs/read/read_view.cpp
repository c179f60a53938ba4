// The read slots of the DFS backend and the views they read through.
#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "src/node/gc/references.h"
#include "src/node/read/engine/engine.h"
#include "src/node/vfs/dfs/core/util.h"
#include "src/node/vfs/dfs/meta_port/meta_port.h"
#include "src/node/vfs/dfs/read/read.h"

namespace qel::node::vfs::dfs::read_path {

namespace {

namespace code = qel_error::code;
using qel::dfs::InodeRecord;
using qel_error::Error;

}  // namespace

ReadPath::ReadPath(context::DfsContext& context, lazy::LazyFiles& lazy)
    : Component(context), lazy_(lazy) {}

Result<std::size_t> ReadPath::read_visible_resolved(const read_view::ResolvedReadView& view,
                                                    std::uint64_t offset,
                                                    std::span<std::uint8_t> buf) {
  if (buf.empty() || offset >= view.visible_length) return std::size_t{0};
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), view.visible_length - offset));
  auto out = buf.first(n);
  std::memset(out.data(), 0, n);
  qel::node::read::engine::ReadBatch batch;
  batch.layout_root_id = view.base_layout.id.str();
  batch.ops = QEL_TRY(version_cache::layout_read_ops(view.base_layout, offset, n));
  if (view.base_version_id) {
    batch.file_version_id = *view.base_version_id;
    batch.lookahead = version_cache::source_lookahead_ids(view.base_layout.inline_extents,
                                                          offset + n, batch.ops, lookahead_count());
  }
  // The committed base may be longer than the visible length (a truncate
  // not yet committed): only the visible part is read.
  QEL_CHECK(read_engine_batch(std::move(batch), out));
  // Uploaded extents whose bytes left memory read back through the sink.
  auto* sink = writes_ ? writes_->sink() : nullptr;
  if (view.in_flight) QEL_CHECK(view.in_flight->overlay_native(offset, out, sink));
  QEL_CHECK(view.dirty.overlay_native(offset, out, sink));
  return n;
}

Result<std::size_t> ReadPath::read_visible_from_handle(const handles::DfsFileHandleSnapshot& snap,
                                                       std::uint64_t offset,
                                                       std::span<std::uint8_t> buf) {
  std::optional<InodeRecord> newer;
  if (writes_) {
    if (auto cell = writes_->table().get(snap.inode)) {
      std::unique_lock g(cell->mu);
      auto& s = cell->state;
      if (s.active() || s.has_unpublished()) {
        read_view::ResolvedReadView view;
        view.visible_length = s.logical_length;
        if (buf.empty() || offset >= view.visible_length) return std::size_t{0};
        const std::uint64_t n = std::min<std::uint64_t>(buf.size(), view.visible_length - offset);
        view.base_layout = s.base_layout;
        if (s.base_version) view.base_version_id = s.base_version->id.str();
        if (s.in_flight)
          view.in_flight = QEL_TRY(s.in_flight->frozen.dirty.snapshot_range(offset, n));
        view.dirty = QEL_TRY(s.dirty.snapshot_range(offset, n));
        // The base version is read under a pin: the state's base reference
        // when it has one, else a new one settled below.
        bool need_pin = false;
        if (gc_ && view.base_version_id) {
          view.gc_pin = cached_base_reference(s);
          need_pin = view.gc_pin == nullptr;
        }
        g.unlock();
        std::optional<Result<std::shared_ptr<gc::GcPin>>> outcome;
        if (need_pin) outcome = gc_->pin(snap.inode.str(), view.base_version_id);
        if (QEL_TRY(settle_base_reference(cell, view, std::move(outcome)))) {
          return read_visible_resolved(view, offset, buf);
        }
        // No pin for the base and nothing unpublished in the range: the
        // handle's own (pinned) committed view is read instead.
        return read_committed_inode(snap.view->record, offset, buf);
      }
      // Idle: what this node committed last is the newest committed view.
      if (s.inode.revision > snap.view->record.revision) newer = s.inode;
    }
  }
  if (newer) {
    QEL_CHECK(advance_handles(*newer));
    // The view the handle holds now: the newer one, or its old pinned view
    // when no pin of the newer one could be had.
    auto moved = QEL_TRY(handles::DfsFileHandleSnapshot::from_handle(snap.handle));
    return read_committed_inode(moved.view->record, offset, buf);
  }
  return read_committed_inode(snap.view->record, offset, buf);
}

Result<std::size_t> ReadPath::read(const CallerContext&, FileHandle fh, std::uint64_t offset,
                                   std::span<std::uint8_t> buf) {
  QEL_CHECK(retry_pending_view(fh));
  auto snap = QEL_TRY(handle_snapshot(fh));
  if ((snap.flags & O_ACCMODE) == O_WRONLY) {
    return std::unexpected(util::bad_file_descriptor("DFS handle was not opened for reading"));
  }
  if (!engine_) {
    return std::unexpected(
        Error::coded(code::NODE_VFS_UNIMPLEMENTED,
                     "DFS read (chunk read path) needs a part this node does not have yet"));
  }
  if (auto lazy = QEL_TRY(lazy_read(snap, offset, buf, engine_->default_deadline()))) {
    return *lazy;
  }
  return read_visible_from_handle(snap, offset, buf);
}

}  // namespace qel::node::vfs::dfs::read_path
