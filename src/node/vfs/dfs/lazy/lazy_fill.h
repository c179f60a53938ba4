#pragma once
// Lazy files: DFS files whose bytes come from an immutable origin outside the
// DFS, bound by the extended attribute "user.qel.lazy.v1". The node that
// holds a lazy file's write lease fills missing ranges on first read through
// the origin handler registered for the binding's kind, and commits them.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "src/dfs/lazy_source.h"
#include "src/dfs/namespace.h"
#include "src/node/vfs/dfs/core/util.h"

namespace qel::node::vfs::lazy_fill {

using qel::dfs::lazy_source::LazyFileSpec;
using qel::dfs::lazy_source::LazyFillBinding;
template <class T>
using Result = qel_error::Result<T>;

using qel::node::vfs::dfs::util::kLazyXattr;
// The largest piece one fill request asks for.
inline constexpr std::uint64_t kFillStep = 1048576;

struct LazyFillRequest {
  LazyFillBinding binding;
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t offset = 0;  // in the origin, the same as the file offset
  std::uint64_t length = 0;  // 1 to kFillStep
};

// One origin. Used by many fills at once; blocks the calling thread at most
// until the request's deadline. The bytes should be exactly the requested
// range; callers check the length.
class LazyFillHandler {
 public:
  virtual ~LazyFillHandler() = default;
  [[nodiscard]] virtual Result<std::vector<std::uint8_t>> fill(const LazyFillRequest& request) = 0;
};

// Kind -> handler; filled at assembly, read-only afterwards.
class LazyFillRegistry {
 public:
  // NODE_VFS_INVALID "duplicate lazy fill handler kind", or the binding
  // error for an invalid kind.
  [[nodiscard]] qel_error::Status register_handler(std::string kind,
                                                   std::shared_ptr<LazyFillHandler> handler);
  // NODE_VFS_UNAVAILABLE "no local handler for lazy file kind".
  [[nodiscard]] Result<std::shared_ptr<LazyFillHandler>> resolve(const std::string& kind) const;

 private:
  std::map<std::string, std::shared_ptr<LazyFillHandler>> handlers_;
};

// The record's lazy-source spec; none for an ordinary file. NODE_VFS_INVALID
// "invalid lazy-file descriptor: ..." for an attribute that does not decode.
[[nodiscard]] Result<std::optional<LazyFileSpec>> descriptor(const qel::dfs::InodeRecord& record);
// Whether the record carries the attribute at all (no decoding).
bool sealed(const qel::dfs::InodeRecord& record);

// The first hole of [offset, end) in `extents`, at most kFillStep long.
std::optional<std::pair<std::uint64_t, std::uint64_t>> first_hole(
    const std::vector<qel::dfs::Extent>& extents, std::uint64_t offset, std::uint64_t end);

}  // namespace qel::node::vfs::lazy_fill
