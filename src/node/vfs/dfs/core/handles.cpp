/*
 * Turns what open or create hands over into a shared handle, enters it in the table, and copies
 * its mutable state out for single operations. A snapshot shares the handle's immutable view, so
 * the view outlives a later replacement in the handle.
 */
#include "src/node/vfs/dfs/core/handles.h"

#include "src/node/vfs/dfs/core/util.h"

namespace qel::node::vfs::dfs::handles {

DfsHandle::DfsHandle(DfsFileHandle from)
    : inode(std::move(from.inode)), flags(from.flags), lazy_fill_writer(from.lazy_fill_writer) {
  state.view = std::make_shared<const OpenedView>(
      OpenedView{std::move(from.record), std::move(from.gc_pin)});
  state.page_identity = std::move(from.page_identity);
  state.write = std::move(from.write);
}

qel_error::Result<DfsFileHandleSnapshot> DfsFileHandleSnapshot::from_handle(
    std::shared_ptr<DfsHandle> handle) {
  std::lock_guard guard(handle->lock);
  // Tested under the same lock as the copies, so the fields come from one moment.
  if (handle->closed.load()) {
    return std::unexpected(util::stale("DFS file handle is no longer open"));
  }
  DfsFileHandleSnapshot s;
  s.inode = handle->inode;
  s.write = handle->state.write;
  s.view = handle->state.view;
  s.native_generation = handle->state.native_generation;
  s.native_invalidations = handle->state.native_invalidations;
  s.flags = handle->flags;
  // Moved last, because the lines above still read through the pointer. The snapshot then keeps
  // the handle, and the mutex the guard holds, alive.
  s.handle = std::move(handle);
  return s;
}

qel_error::Status DfsHandleTable::insert(std::uint64_t number, DfsFileHandle from, bool dynamic) {
  auto handle = std::make_shared<DfsHandle>(std::move(from));
  // The write-state and remote-provider lookups join here with the write path.
  const bool fresh = HandleTable::insert(number, std::move(handle),
                                         [&](DfsHandle& h) { h.dynamic.store(dynamic); });
  if (!fresh) return std::unexpected(util::unavailable("DFS file handle identity exhausted"));
  return {};
}

void DfsHandleTable::mark_dynamic(const InodeId& inode) {
  for_each_of_inode(inode, [](const std::shared_ptr<DfsHandle>& h) { h->dynamic.store(true); });
}

}  // namespace qel::node::vfs::dfs::handles
