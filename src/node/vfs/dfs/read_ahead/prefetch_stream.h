#pragma once
// The sequential pattern of one handle's committed reads: how far ahead
// background object prefetch may reach. A stream belongs to one file
// version and layout; it grows 1, 2, 4, 8 objects over reads that start
// within 1 MiB of where the last one ended, and restarts otherwise.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "src/node/vfs/dfs/core/handles.h"

namespace qel::node::vfs::dfs::prefetch_stream {

inline constexpr std::uint64_t kDepthUnit = 4194304;  // bytes of read-ahead per object
inline constexpr std::uint64_t kMaxDepth = 8;
inline constexpr std::uint64_t kNear = 1048576;

using Key = std::array<std::uint8_t, 32>;

// BLAKE3 of the file version id's length (8 bytes, little-endian), the id
// and the layout root id.
Key stream_key(std::string_view file_version_id, std::string_view layout_root_id);

// Records a read of `length` bytes at `offset` in `stream`; `max_depth` is
// the read-ahead maximum in objects. Returns the depth this read may use.
std::uint64_t record(handles::PrefetchStream& stream, const Key& key, std::uint64_t offset,
                     std::uint64_t length, std::uint64_t max_depth);

}  // namespace qel::node::vfs::dfs::prefetch_stream
