/*
 * Maps lazy file kinds to their origin handlers, decodes the attribute that binds a file to its
 * origin, and finds the next missing range of a layout. A fill resolves its handler here, then
 * asks for holes one piece at a time until none is left.
 */
#include "src/node/vfs/dfs/lazy/lazy_fill.h"

#include <algorithm>
#include <limits>

#include "src/node/vfs/dfs/core/util.h"

namespace qel::node::vfs::lazy_fill {

namespace util = qel::node::vfs::dfs::util;

qel_error::Status LazyFillRegistry::register_handler(std::string kind,
                                                     std::shared_ptr<LazyFillHandler> handler) {
  if (handlers_.contains(kind)) {
    return std::unexpected(util::invalid("duplicate lazy fill handler kind"));
  }
  // A spec that carries just the kind goes through the ordinary validation, so a kind is held to
  // the same rules here as in a file's descriptor.
  LazyFileSpec probe;
  probe.binding.kind = kind;
  QEL_CHECK(probe.validate());
  handlers_.emplace(std::move(kind), std::move(handler));
  return {};
}

Result<std::shared_ptr<LazyFillHandler>> LazyFillRegistry::resolve(const std::string& kind) const {
  auto it = handlers_.find(kind);
  if (it == handlers_.end()) {
    return std::unexpected(util::unavailable("no local handler for lazy file kind"));
  }
  return it->second;
}

bool sealed(const qel::dfs::InodeRecord& record) {
  return qel::node::vfs::dfs::util::has_lazy_xattr(record);
}

Result<std::optional<LazyFileSpec>> descriptor(const qel::dfs::InodeRecord& record) {
  auto it = record.xattrs.find(qel::dfs::Bytes(kLazyXattr.begin(), kLazyXattr.end()));
  if (it == record.xattrs.end()) return std::optional<LazyFileSpec>();
  const std::string text(it->second.begin(), it->second.end());
  auto spec = LazyFileSpec::parse(text);
  if (!spec) {
    // This one message passes through unchanged; other parse errors get the descriptor prefix.
    if (spec.error().message() == "invalid or oversized lazy file binding") {
      return std::unexpected(std::move(spec).error());
    }
    return std::unexpected(
        util::invalid("invalid lazy-file descriptor: " + spec.error().message()));
  }
  return std::optional<LazyFileSpec>(std::move(*spec));
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> first_hole(
    const std::vector<qel::dfs::Extent>& extents, std::uint64_t offset, std::uint64_t end) {
  // Extents in file-offset order; a lazy file's layout never overlaps.
  std::vector<const qel::dfs::Extent*> sorted;
  sorted.reserve(extents.size());
  for (const auto& e : extents) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](auto* a, auto* b) { return a->file_offset < b->file_offset; });
  // The cursor is the first byte not yet known to be covered. With extents [0, 4096) and [8192,
  // 12288) and the range [0, 12288), it moves to 4096, meets the extent at 8192 and returns {4096,
  // 4096}.
  std::uint64_t cursor = offset;
  for (const auto* e : sorted) {
    if (cursor >= end) return std::nullopt;
    if (e->file_offset > cursor) {
      const std::uint64_t stop = std::min(end, e->file_offset);
      return std::pair{cursor, std::min(stop - cursor, kFillStep)};
    }
    std::uint64_t e_end = 0;
    if (__builtin_add_overflow(e->file_offset, e->length, &e_end)) {
      e_end = std::numeric_limits<std::uint64_t>::max();
    }
    // The maximum keeps extents that end before the cursor from moving it back.
    cursor = std::max(cursor, e_end);
  }
  if (cursor >= end) return std::nullopt;
  return std::pair{cursor, std::min(end - cursor, kFillStep)};
}

}  // namespace qel::node::vfs::lazy_fill
