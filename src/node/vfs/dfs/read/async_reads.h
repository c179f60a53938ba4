#pragma once
// The asynchronous read task of the DFS backend's read part (`AsyncReads`,
// read_async_entry.cpp), as the part's slots start and ask it. The task
// reads a handle's committed view natively, or its committed base with this
// node's unpublished writes laid over it, without blocking a runtime thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "src/node/read/engine/authority.h"
#include "src/node/runtime/runtime.h"
#include "src/node/vfs/dfs/core/util.h"
#include "src/node/vfs/dfs/read/read.h"

namespace qel::node::vfs::dfs::read_path::async_reads {

using util::kLazyXattr;

// How a read is served: the handle's view, its pending view retried first,
// or the lazy part.
enum class Future : std::uint8_t { Direct, PendingView, Lazy };

// Starts the read of `size` bytes at `offset` on `runtime` and returns at
// once; `target` hears the outcome exactly once, an error when the runtime
// drops the task unfinished. `fs` shares ownership of the backend.
void start(const qel::node::runtime::Handle& runtime, std::shared_ptr<ReadPath> fs, FileHandle fh,
           handles::DfsFileHandleSnapshot snap, std::uint64_t offset, std::uint32_t size,
           std::chrono::steady_clock::time_point deadline, Future future,
           std::shared_ptr<ReadCompletionTarget> target);
// The read served on the calling thread when it needs no wait; none
// otherwise (as `ReadPath::read_here` describes).
std::optional<std::size_t> read_here(ReadPath& fs, FileHandle fh, std::uint64_t offset,
                                     std::span<std::uint8_t> buf);
// The handle, when it may read its committed view on its native view.
std::shared_ptr<handles::DfsHandle> native_capability(ReadPath& fs, FileHandle fh);
// Whether bytes read under `view` may be delivered: its authority still
// holds, or merely ran out of time in the current epoch.
[[nodiscard]] Status check_for_delivery(const ReadPath& fs, const handles::NativeReadView& view);
// The earlier of now + 5 s and the authority's own expiry.
std::chrono::steady_clock::time_point view_expiry(
    std::chrono::steady_clock::time_point now,
    const qel::node::read::engine::authority::ReadAuthoritySnapshot& authority);

}  // namespace qel::node::vfs::dfs::read_path::async_reads
