#pragma once
// The read slots of the DFS backend. Reads go through the read engine when
// one is configured (else NODE_VFS_UNIMPLEMENTED): committed versions come
// from the version cache, and this node's own unpublished writes are laid
// over them. Lazy files are read through the lazy part.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "src/node/vfs/dfs/context/context.h"
#include "src/node/vfs/dfs/lazy/lazy.h"

namespace qel::node::vfs::dfs::read_path {

using types::CallerContext;

struct AsyncVersions;
struct AsyncReads;

class ReadPath : public context::Component {
 public:
  // `lazy` outlives the component.
  ReadPath(context::DfsContext& context, lazy::LazyFiles& lazy);

  // The backend's read slots, as `Backend` describes them.
  Result<std::size_t> read(const CallerContext& ctx, FileHandle fh, std::uint64_t offset,
                           std::span<std::uint8_t> buf);
  // Asynchronous reads of committed views and of this node's own writes,
  // served on the runtime (read_async_entry.cpp). Offered unless the engine
  // reads from an external store or its transport has no native reads.
  bool supports_async_reads();
  // Starts the read on the current runtime and answers at once: false (read
  // synchronously) without a runtime. `self` is the backend that owns this
  // part; `target` hears the outcome once.
  Result<bool> read_reply_async(std::shared_ptr<Backend> self, CallerContext ctx, FileHandle fh,
                                std::uint64_t offset, std::uint32_t size,
                                std::chrono::steady_clock::time_point deadline,
                                std::shared_ptr<ReadCompletionTarget> target);
  // A read of a clean read-only handle under its view leave whose version
  // is in memory and whose bytes are all in local copies; none otherwise
  // (the usual read then serves it).
  std::optional<std::size_t> read_here(const CallerContext& ctx, FileHandle fh,
                                       std::uint64_t offset, std::span<std::uint8_t> buf);
  // True while the handle may read its committed view without the metadata
  // server: read-only, not dynamic, no write session, view leave current.
  bool supports_parallel_reads(FileHandle fh);
  bool fixed_read_view(FileHandle fh);
  // The view's (version id, length) while its leave holds; the kernel may
  // keep the file's pages only then.
  std::optional<PageCacheIdentity> page_cache_identity(FileHandle fh);
  // Gives a read-only handle its native read view and page-cache identity;
  // refuses when the read authority changed meanwhile.
  Status start_native_view(FileHandle fh, const qel::dfs::InodeRecord& record);

  // The committed base, then the commit in flight, then the dirty writes.
  [[nodiscard]] Result<std::size_t> read_visible_resolved(const read_view::ResolvedReadView& view,
                                                          std::uint64_t offset,
                                                          std::span<std::uint8_t> buf);

 private:
  friend struct AsyncVersions;
  friend struct AsyncReads;
  // A read through an open handle: its own writes or its committed view.
  Result<std::size_t> read_visible_from_handle(const handles::DfsFileHandleSnapshot& snap,
                                               std::uint64_t offset, std::span<std::uint8_t> buf);
  Result<std::optional<std::size_t>> lazy_read(const handles::DfsFileHandleSnapshot& snap,
                                               std::uint64_t offset, std::span<std::uint8_t> buf,
                                               std::chrono::steady_clock::time_point deadline) {
    return lazy_.lazy_read(snap, offset, buf, deadline);
  }

  lazy::LazyFiles& lazy_;
};

}  // namespace qel::node::vfs::dfs::read_path
