/*
 * Conversions between the DFS records and the types of the VFS layer, along with the coded errors
 * the DFS parts return. Times pass between milliseconds and seconds with nanoseconds, inode kinds
 * map to file kinds and back for special nodes, and attributes builds on both. Block counts are
 * worked out from a version's extents.
 */
#include "src/node/vfs/dfs/core/util.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "lib/clock/clock.h"

namespace qel::node::vfs::dfs::util {

bool has_lazy_xattr(const qel::dfs::InodeRecord& record) {
  return record.xattrs.contains(qel::dfs::Bytes(kLazyXattr.begin(), kLazyXattr.end()));
}

namespace code = qel_error::code;

Error unavailable(std::string message) {
  return Error::coded(code::NODE_VFS_UNAVAILABLE, std::move(message));
}
Error invalid(std::string message) {
  return Error::coded(code::NODE_VFS_INVALID, std::move(message));
}
Error stale(std::string message) {
  return Error::coded(code::NODE_DFS_STALE_HANDLE, std::move(message));
}
Error bad_file_descriptor(std::string message) {
  return Error::coded(code::IO_BAD_FILE_DESCRIPTOR, std::move(message));
}
std::unexpected<Error> missing_part(std::string_view what) {
  return std::unexpected(
      Error::coded(code::NODE_VFS_UNIMPLEMENTED,
                   "DFS " + std::string(what) + " needs a part this node does not have yet"));
}

// The table is indexed by the numeric value of the lock error, so its order must follow the
// enum's. A value beyond the table becomes EIO.
Error lock_error(locks::LockError kind) {
  static constexpr int kErrno[] = {EAGAIN, EDEADLK, EINTR, ENOLCK, EINVAL, EINVAL, EIO};
  const auto i = static_cast<std::size_t>(kind);
  return Error::from_errno(i < std::size(kErrno) ? kErrno[i] : EIO);
}

namespace {

constexpr const char* kBeforeEpoch = "DFS cannot store a time before 1970-01-01";

}  // namespace

// Anything finer than a millisecond is dropped: 1 s and 2,500,000 ns give 1002. Negative seconds
// are an error, whereas a time too large for the result is clamped to the maximum.
qel_error::Result<std::uint64_t> unix_ms_of(types::TimePoint t) {
  if (t.seconds < 0) return std::unexpected(invalid(kBeforeEpoch));
  const auto secs = static_cast<std::uint64_t>(t.seconds);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The limit is rearranged so that the test itself cannot overflow. Once it passes, the product
  // and sum below fit.
  if (secs > (kMax - t.nanos / 1000000) / 1000) return kMax;
  return secs * 1000 + t.nanos / 1000000;
}

qel_error::Result<std::uint64_t> unix_ms_of(std::chrono::system_clock::time_point t) {
  const auto u = qel::clock::unix_time(t);
  return unix_ms_of(types::TimePoint{u.seconds, u.nanos});
}

qel::dfs::CallerContext caller_context(const types::CallerContext& ctx) {
  qel::dfs::CallerContext c;
  c.supplementary_gids = ctx.groups;
  c.uid = ctx.uid;
  c.gid = ctx.gid;
  return c;
}

types::TimePoint time_of_ms(std::uint64_t ms) {
  // The remainder is below 1000, so the nanoseconds stay under one second: 1002 ms become 1 s and
  // 2,000,000 ns.
  return types::TimePoint{static_cast<std::int64_t>(ms / 1000),
                          static_cast<std::uint32_t>((ms % 1000) * 1000000)};
}

std::pair<types::FileKind, std::uint64_t> kind_of(const qel::dfs::InodeKind& kind) {
  using types::FileKind;
  if (kind.is_file()) return {FileKind::RegularFile, 0};
  if (kind.is_directory()) return {FileKind::Directory, 0};
  if (kind.is_symlink()) return {FileKind::Symlink, 0};
  const qel::dfs::SpecialNode* s = kind.special();
  // A kind that is none of the above and has no special node is reported as a regular file.
  if (s == nullptr) return {FileKind::RegularFile, 0};
  if (std::holds_alternative<qel::dfs::SpecialNode::Fifo>(s->value)) return {FileKind::Fifo, 0};
  if (std::holds_alternative<qel::dfs::SpecialNode::Socket>(s->value)) {
    return {FileKind::Socket, 0};
  }
  if (const auto* b = std::get_if<qel::dfs::SpecialNode::BlockDevice>(&s->value)) {
    return {FileKind::BlockDevice, b->rdev};
  }
  // The last alternative is taken without a test, and std::get throws if the variant holds
  // something else. A new kind of special node needs its own branch before this line.
  const auto& c = std::get<qel::dfs::SpecialNode::CharDevice>(s->value);
  return {FileKind::CharDevice, c.rdev};
}

// Only the four special kinds give a node; for the rest nullopt tells the caller that there is
// none to store. The device number is used for block and character devices alone.
std::optional<qel::dfs::SpecialNode> special_node_of(types::FileKind kind, std::uint64_t rdev) {
  using types::FileKind;
  switch (kind) {
    case FileKind::Fifo:
      return qel::dfs::SpecialNode(qel::dfs::SpecialNode::Fifo{});
    case FileKind::Socket:
      return qel::dfs::SpecialNode(qel::dfs::SpecialNode::Socket{});
    case FileKind::BlockDevice:
      return qel::dfs::SpecialNode(qel::dfs::SpecialNode::BlockDevice{rdev});
    case FileKind::CharDevice:
      return qel::dfs::SpecialNode(qel::dfs::SpecialNode::CharDevice{rdev});
    default:
      return std::nullopt;
  }
}

types::FileAttributes attributes(const qel::dfs::InodeRecord& record, std::uint64_t size,
                                 std::uint64_t blocks) {
  types::FileAttributes a;
  auto [kind, rdev] = kind_of(record.kind);
  a.kind = kind;
  a.rdev = rdev;
  a.size = size;
  a.blocks = blocks;
  a.atime = time_of_ms(record.attributes.atime_unix_ms);
  a.mtime = time_of_ms(record.attributes.mtime_unix_ms);
  a.ctime = time_of_ms(record.attributes.ctime_unix_ms);
  a.mode = record.attributes.mode;
  a.uid = record.attributes.uid;
  a.gid = record.attributes.gid;
  a.nlink = record.attributes.nlink;
  return a;
}

// Counts the 512-byte blocks covered by at least one extent within the file size. Overlapping
// extents count once and holes not at all, so the result can be below size / 512.
qel_error::Result<std::uint64_t> allocated_blocks(std::span<const qel::dfs::Extent> extents,
                                                  std::uint64_t size) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& e : extents) {
    if (e.file_offset >= size || e.length == 0) continue;
    // Checked before the end is computed, since a wrapped sum would pass through std::min as a
    // small, wrong end.
    if (e.file_offset > std::numeric_limits<std::uint64_t>::max() - e.length) {
      return std::unexpected(invalid("allocated range overflow"));
    }
    ranges.emplace_back(e.file_offset, std::min(e.file_offset + e.length, size));
  }
  if (ranges.empty()) return std::uint64_t{0};
  // Sorting by start lets one pass merge the ranges, with only the current run kept in start and
  // end.
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t total = 0;
  auto add = [&total](std::uint64_t n) -> bool {
    if (total > std::numeric_limits<std::uint64_t>::max() - n) return false;
    total += n;
    return true;
  };
  auto [start, end] = ranges.front();
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    // Ranges that overlap or touch extend the run. [0, 4096), [1024, 8192) and [10000, 10100)
    // become two runs of 8192 and 100 bytes, 8292 in total, which makes 17 blocks.
    if (ranges[i].first <= end) {
      end = std::max(end, ranges[i].second);
      continue;
    }
    if (!add(end - start)) return std::unexpected(invalid("allocated byte count overflow"));
    start = ranges[i].first;
    end = ranges[i].second;
  }
  // The loop adds a run only when a gap follows it, so the last one is still outstanding here.
  if (!add(end - start)) return std::unexpected(invalid("allocated byte count overflow"));
  // Rounds up by testing the remainder, because adding 511 first could overflow for a total near
  // the maximum.
  return total / 512 + (total % 512 != 0 ? 1 : 0);
}

}  // namespace qel::node::vfs::dfs::util
