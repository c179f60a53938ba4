#pragma once
// Error builders and conversions shared by the DFS namespace and write
// operations.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error/error.h"
#include "src/dfs/namespace.h"
#include "src/dfs/request.h"
#include "src/node/vfs/common/locks.h"
#include "src/node/vfs/types.h"

namespace qel::node::vfs::dfs::util {

using qel_error::Error;

// The extended attribute that marks a lazy file, and whether a record has it.
inline constexpr std::string_view kLazyXattr = "user.qel.lazy.v1";
bool has_lazy_xattr(const qel::dfs::InodeRecord& record);

Error unavailable(std::string message);          // NODE_VFS_UNAVAILABLE
Error invalid(std::string message);              // NODE_VFS_INVALID
Error stale(std::string message);                // NODE_DFS_STALE_HANDLE
Error bad_file_descriptor(std::string message);  // IO_BAD_FILE_DESCRIPTOR
// NODE_VFS_UNIMPLEMENTED "DFS <what> needs a part this node does not have yet".
std::unexpected<Error> missing_part(std::string_view what);

// The lock table's error kinds, in declaration order, as EAGAIN, EDEADLK,
// EINTR, ENOLCK, EINVAL, EINVAL, EIO.
Error lock_error(locks::LockError kind);

// Milliseconds since 1970 (saturating at 2^64 - 1); a time before 1970 is
// NODE_VFS_INVALID "DFS cannot store a time before 1970-01-01".
[[nodiscard]] qel_error::Result<std::uint64_t> unix_ms_of(types::TimePoint t);
[[nodiscard]] qel_error::Result<std::uint64_t> unix_ms_of(std::chrono::system_clock::time_point t);

// The caller's user, group and supplementary groups.
qel::dfs::CallerContext caller_context(const types::CallerContext& ctx);

// The epoch plus `ms` milliseconds.
types::TimePoint time_of_ms(std::uint64_t ms);

// Attributes of a record with the given size and 512-byte block count.
types::FileAttributes attributes(const qel::dfs::InodeRecord& record, std::uint64_t size,
                                 std::uint64_t blocks);

// The DFS kind of a backend kind and device number (special kinds only).
std::optional<qel::dfs::SpecialNode> special_node_of(types::FileKind kind, std::uint64_t rdev);
std::pair<types::FileKind, std::uint64_t> kind_of(const qel::dfs::InodeKind& kind);

// 512-byte blocks covered by the extents below `size` (overlaps counted
// once, a partial block counted whole).
[[nodiscard]] qel_error::Result<std::uint64_t> allocated_blocks(
    std::span<const qel::dfs::Extent> extents, std::uint64_t size);

}  // namespace qel::node::vfs::dfs::util
