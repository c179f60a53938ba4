// The read part's asynchronous slots and native read views: reads started
// on the node runtime as tasks (read_async_entry.cpp), reads served in
// place, and the view leave that lets a read-only handle read its committed
// view without the metadata server.
#include <fcntl.h>

#include <memory>
#include <mutex>

#include "src/node/read/engine/engine.h"
#include "src/node/runtime/runtime.h"
#include "src/node/vfs/dfs/core/util.h"
#include "src/node/vfs/dfs/read/async_reads.h"
#include "src/node/vfs/dfs/read/read.h"

namespace qel::node::vfs::dfs::read_path {
namespace {

using async_reads::kLazyXattr;
using async_reads::view_expiry;
using Instant = std::chrono::steady_clock::time_point;

}  // namespace

bool ReadPath::supports_async_reads() {
  return engine_ && !engine_->has_external_backend() &&
         engine_->transport().supports_async_native_read();
}

Result<bool> ReadPath::read_reply_async(std::shared_ptr<Backend> self, CallerContext, FileHandle fh,
                                        std::uint64_t offset, std::uint32_t size,
                                        std::chrono::steady_clock::time_point deadline,
                                        std::shared_ptr<ReadCompletionTarget> target) {
  if (!supports_async_reads() || !self || !target) return false;
  auto runtime = qel::node::runtime::current();
  if (!runtime || runtime->stopped()) return false;
  auto snap = QEL_TRY(handle_snapshot(fh));
  auto future = async_reads::Future::Direct;
  if (snap.view->record.xattrs.contains(qel::dfs::Bytes(kLazyXattr.begin(), kLazyXattr.end()))) {
    future = async_reads::Future::Lazy;
  } else if (auto h = handles_.get(fh)) {
    // A newer view waiting for its retry is retried first, as the
    // synchronous read does, unless writers of the inode are open here
    // (the retry would wait for them anyway). One not yet due is not.
    bool due = false;
    {
      std::lock_guard g(h->lock);
      const auto& pending = h->state.pending_view;
      due = pending && pending->retry_at <= clock_->steady_now();
    }
    if (due && !QEL_TRY(local_writers_open(h->inode))) future = async_reads::Future::PendingView;
  }
  // Shares ownership of the backend that owns this part.
  auto fs = std::shared_ptr<ReadPath>(std::move(self), this);
  async_reads::start(*runtime, std::move(fs), fh, std::move(snap), offset, size, deadline, future,
                     std::move(target));
  return true;
}

std::optional<std::size_t> ReadPath::read_here(const CallerContext&, FileHandle fh,
                                               std::uint64_t offset, std::span<std::uint8_t> buf) {
  return async_reads::read_here(*this, fh, offset, buf);
}

bool ReadPath::supports_parallel_reads(FileHandle fh) {
  return async_reads::native_capability(*this, fh) != nullptr;
}

bool ReadPath::fixed_read_view(FileHandle fh) {
  auto h = handles_.get(fh);
  if (!h || (h->flags & O_ACCMODE) != O_RDONLY || h->dynamic.load()) return false;
  std::lock_guard g(h->lock);
  return h->state.page_identity.has_value();
}

std::optional<PageCacheIdentity> ReadPath::page_cache_identity(FileHandle fh) {
  auto h = async_reads::native_capability(*this, fh);
  if (!h) return std::nullopt;
  std::lock_guard g(h->lock);
  const auto& st = h->state;
  if (!st.native_view.expiry || clock_->steady_now() >= *st.native_view.expiry) {
    return std::nullopt;
  }
  if (!engine_->read_authority().check_snapshot(st.native_view.authority)) return std::nullopt;
  return st.page_identity;
}

Status ReadPath::start_native_view(FileHandle fh, const qel::dfs::InodeRecord& record) {
  if (!engine_ || engine_->has_external_backend() || !record.kind.is_file()) return {};
  auto h = handles_.get(fh);
  if (!h) return std::unexpected(util::stale("DFS file handle is no longer open"));
  const Instant now = clock_->steady_now();
  auto authority = QEL_TRY(engine_->read_authority().snapshot());
  // A version that cannot be loaded now leaves the handle without an
  // identity (no kernel page cache); its reads report the error.
  std::optional<PageCacheIdentity> identity;
  if (auto version = readonly_version_for_inode(record)) {
    identity.emplace();
    if ((*version)->file_version()) identity->text = (*version)->file_version()->id.str();
    identity->number = (*version)->file_length();
  }
  const handles::NativeReadView view{authority, view_expiry(now, authority)};
  {
    std::lock_guard g(h->lock);
    h->state.native_view = view;
    h->state.page_identity = std::move(identity);
  }
  return async_reads::check_for_delivery(*this, view);
}

}  // namespace qel::node::vfs::dfs::read_path
