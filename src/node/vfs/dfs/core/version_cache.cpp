/*
 * Turns committed file layouts into chunk read operations and keeps the resulting immutable
 * versions in a bounded map behind one mutex. ReadOnlyVersion::checked takes a version record and
 * its layout and builds a sorted index over the extents; later reads bisect that index and
 * extent_part cuts each candidate to the requested range. For a layout that is not cached,
 * layout_read_ops gets the same operations by a linear scan. VersionCache hands lookups and
 * admissions to one ReadOnlyVersionCache, which charges each version its weight and evicts until a
 * newcomer fits. Index entries are positions in the extent list, so that list must not change once
 * a version is built.
 */
#include "src/node/vfs/dfs/core/version_cache.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "src/node/vfs/dfs/core/util.h"

namespace qel::node::vfs::dfs::version_cache {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Must stay a power of two: kSlots is twice this value and kSlots - 1 serves as a bit mask in
// LookaheadIds.
constexpr std::uint64_t kMaxLookahead = 128;

// Weights and limits are summed with saturation, so an estimate too large for 64 bits stays above
// any smaller limit instead of wrapping round to a value that would seem to fit.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? kMax : out;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}
// An empty string costs nothing; any other costs its length plus 16, so "empty" weighs 21.
std::uint64_t text_weight(const std::string& s) { return s.empty() ? 0 : sat_add(s.size(), 16); }

// Exclusive end of a read. A zero length is accepted and gives start == end, a range that no
// extent overlaps.
Result<std::uint64_t> range_end(std::uint64_t start, std::uint64_t length) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(start, length, &end)) {
    return std::unexpected(util::invalid("read range overflow"));
  }
  return end;
}

// The look-ahead ids of one read: at most kMaxLookahead distinct chunk ids
// that the read's own ops do not name. Ids taken so far are found through
// a small open-addressed table of their hashes, so that building a full
// window costs one hash per extent rather than a string comparison against
// every id already taken.
class LookaheadIds {
 public:
  // Both references are kept, so `ops` and `out` must outlive this object, and `ops` must hold the
  // read's final operations before the first offer.
  LookaheadIds(const std::vector<ChunkReadOp>& ops, std::vector<std::string>& out)
      : ops_(ops), out_(out) {}

  // Appends the extent's chunk id unless the extent is empty, the id is empty or longer than 512
  // bytes, a read operation names it, or it was taken before. The limit is not checked here:
  // callers stop at kMaxLookahead ids, which keeps the table at most half full and guarantees that
  // the probe below reaches an empty slot.
  void offer(const qel::dfs::Extent& e) {
    const std::string& id = e.chunk_id.str();
    if (e.length == 0 || id.empty() || id.size() > 512) return;
    for (const auto& op : ops_) {
      if (op.chunk_id == id) return;
    }
    // 0 marks an empty slot.
    const std::uint64_t h = std::hash<std::string>{}(id) | 1;
    // Linear probing from the low bits of the hash, wrapping at the table's end. Forcing bit 0 to
    // 1 makes some different hashes equal, so a matching hash is only a hint.
    std::size_t slot = static_cast<std::size_t>(h) & (kSlots - 1);
    while (hashes_[slot] != 0) {
      // Equal hashes are confirmed by comparing strings. A different id with the same hash moves
      // on to the next slot and is still taken.
      if (hashes_[slot] == h && std::find(out_.begin(), out_.end(), id) != out_.end()) return;
      slot = (slot + 1) & (kSlots - 1);
    }
    hashes_[slot] = h;
    out_.push_back(id);
  }

 private:
  static constexpr std::size_t kSlots = 2 * kMaxLookahead;
  const std::vector<ChunkReadOp>& ops_;
  std::vector<std::string>& out_;
  std::uint64_t hashes_[kSlots] = {};
};

// Fixed charge for a cache's capacity, independent of what it holds. The default 4096 entries
// reserve 4096 * 384 + 2048 = 1574912 bytes, leaving 31979520 of the default 33554432 for the
// versions themselves.
std::uint64_t reserved_for(std::uint64_t entries) { return sat_add(sat_mul(entries, 384), 2048); }

}  // namespace

// Refusing extents whose end wraps keeps max_end meaningful: a wrapped end would look small and
// hide the extent from first_after.
Result<LayoutReadIndex> LayoutReadIndex::build(const std::vector<qel::dfs::Extent>& extents) {
  LayoutReadIndex index;
  index.entries.reserve(extents.size());
  for (std::size_t i = 0; i < extents.size(); ++i) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(extents[i].file_offset, extents[i].length, &end)) {
      return std::unexpected(util::invalid("extent range overflow"));
    }
    // max_end starts as the extent's own end and becomes the running maximum after the sort.
    index.entries.push_back({i, end});
  }
  // A stable sort leaves extents with equal file offsets in layout order, which the
  // in_layout_order test below relies on.
  std::stable_sort(index.entries.begin(), index.entries.end(), [&](const Entry& a, const Entry& b) {
    return extents[a.extent].file_offset < extents[b.extent].file_offset;
  });
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    // For extents [0, 100), [10, 20) and [30, 40) the maxima are 100, 100, 100. A read at 50
    // therefore starts at position 0 and finds the long extent, which a search on the start
    // offsets alone would pass over.
    running = std::max(running, index.entries[i].max_end);
    index.entries[i].max_end = running;
    // Layout positions that rise all the way mean the sort moved nothing, so reads can skip
    // sorting their picks back.
    if (i > 0 && index.entries[i].extent <= index.entries[i - 1].extent) {
      index.in_layout_order = false;
    }
  }
  return index;
}

namespace {

// Where the part of `extent` inside [start, end) is read from and goes to.
struct ExtentPart {
  std::uint64_t chunk_offset = 0;
  std::uint64_t length = 0;
  std::uint64_t output_offset = 0;
};

// Intersects the extent with the read. For an extent at file offset 4096 with length 8192 and
// chunk offset 100, a read of [6000, 20000) gives chunk offset 100 + 1904 = 2004, length 12288 -
// 6000 = 6288 and output offset 0. No overlap is an empty optional, not an error.
Result<std::optional<ExtentPart>> extent_part(const qel::dfs::Extent& extent, std::uint64_t start,
                                              std::uint64_t end) {
  std::uint64_t extent_end = 0;
  if (__builtin_add_overflow(extent.file_offset, extent.length, &extent_end)) {
    return std::unexpected(util::invalid("extent range overflow"));
  }
  const std::uint64_t s = std::max(start, extent.file_offset);
  const std::uint64_t e = std::min(end, extent_end);
  if (s >= e) return std::optional<ExtentPart>();
  std::uint64_t chunk_offset = 0;
  if (__builtin_add_overflow(extent.chunk_offset, s - extent.file_offset, &chunk_offset)) {
    return std::unexpected(util::invalid("chunk read offset overflow"));
  }
  return std::optional<ExtentPart>(ExtentPart{chunk_offset, e - s, s - start});
}

}  // namespace

Result<std::optional<ChunkReadOp>> extent_read_op(const qel::dfs::Extent& extent,
                                                  std::uint64_t start, std::uint64_t end) {
  auto part = QEL_TRY(extent_part(extent, start, end));
  if (!part) return std::optional<ChunkReadOp>();
  return std::optional<ChunkReadOp>(
      ChunkReadOp{extent.chunk_id.str(), part->chunk_offset, part->length, part->output_offset});
}

// Scans the extents as the layout lists them, without an index, so the whole list may be walked. A
// read that has no operations of its own gets no look-ahead.
std::vector<std::string> source_lookahead_ids(const std::vector<qel::dfs::Extent>& extents,
                                              std::uint64_t end,
                                              const std::vector<ChunkReadOp>& ops,
                                              std::uint64_t n) {
  std::vector<std::string> out;
  if (ops.empty() || n == 0) return out;
  const std::uint64_t limit = std::min(n, kMaxLookahead);
  LookaheadIds ids(ops, out);
  for (const auto& e : extents) {
    if (out.size() >= limit) break;
    if (e.file_offset >= end) ids.offer(e);
  }
  return out;
}

Result<std::vector<ChunkReadOp>> layout_read_ops(const qel::dfs::LayoutRoot& layout,
                                                 std::uint64_t start, std::uint64_t length) {
  const std::uint64_t end = QEL_TRY(range_end(start, length));
  std::vector<ChunkReadOp> ops;
  for (const auto& e : layout.inline_extents) {
    auto op = QEL_TRY(extent_read_op(e, start, end));
    if (op) ops.push_back(std::move(*op));
  }
  return ops;
}

// Leaves file_version_ unset, which is how read_batch_into knows to report no version id, and has
// no index entries, so it yields no operations.
SharedVersion ReadOnlyVersion::empty() {
  auto v = std::shared_ptr<ReadOnlyVersion>(new ReadOnlyVersion());
  v->layout_root_id_ = "empty";
  return v;
}

Result<SharedVersion> ReadOnlyVersion::checked(const qel::dfs::FileVersionId& id,
                                               qel::dfs::FileVersion version,
                                               qel::dfs::LayoutRoot layout) {
  if (version.id != id || version.layout_root.str() != layout.id.str() ||
      version.length != layout.file_length) {
    return std::unexpected(util::invalid("DFS readonly version/layout identity or length differs"));
  }
  // The index is built before the extents are moved into the version, since it reads their offsets
  // and stores positions that stay valid across the move.
  auto index = QEL_TRY(LayoutReadIndex::build(layout.inline_extents));
  auto v = std::shared_ptr<ReadOnlyVersion>(new ReadOnlyVersion());
  v->layout_root_id_ = layout.id.str();
  v->file_length_ = layout.file_length;
  v->extents_ = std::move(layout.inline_extents);
  v->index_ = std::move(index);
  v->file_version_ = std::move(version);
  return SharedVersion(std::move(v));
}

// Bisection works because the running maximum never decreases. Entries before the result all end
// at or before `start` and cannot overlap the read.
std::size_t ReadOnlyVersion::first_after(std::uint64_t start) const {
  auto it =
      std::partition_point(index_.entries.begin(), index_.entries.end(),
                           [&](const LayoutReadIndex::Entry& e) { return e.max_end <= start; });
  return static_cast<std::size_t>(it - index_.entries.begin());
}

// Entries are sorted by file offset, so those from the result on start at or after `end`.
std::size_t ReadOnlyVersion::starting_below(std::uint64_t end) const {
  auto it = std::partition_point(
      index_.entries.begin(), index_.entries.end(),
      [&](const LayoutReadIndex::Entry& e) { return extents_[e.extent].file_offset < end; });
  return static_cast<std::size_t>(it - index_.entries.begin());
}

// Positions from first_after up to starting_below are candidates, not certain hits: a short extent
// behind a long one may already have ended. extent_read_op returns nothing for those. The file
// length is not consulted, so a range beyond the last extent simply yields no operations.
Result<std::vector<ChunkReadOp>> ReadOnlyVersion::ops(std::uint64_t start,
                                                      std::uint64_t length) const {
  const std::uint64_t end = QEL_TRY(range_end(start, length));
  std::vector<ChunkReadOp> out;
  if (index_.entries.empty()) return out;
  const std::size_t first = first_after(start);
  const std::size_t last = starting_below(end);
  if (first >= last) return out;
  std::vector<std::size_t> picked;
  picked.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) picked.push_back(index_.entries[i].extent);
  // Restores layout order, so extents that overlap each other give operations in the same sequence
  // as layout_read_ops.
  if (!index_.in_layout_order) std::sort(picked.begin(), picked.end());
  for (std::size_t i : picked) {
    auto op = QEL_TRY(extent_read_op(extents_[i], start, end));
    if (op) out.push_back(std::move(*op));
  }
  return out;
}

Result<ReadBatch> ReadOnlyVersion::read_batch_with_source_window(std::uint64_t start,
                                                                 std::uint64_t length,
                                                                 std::uint64_t n,
                                                                 bool aligned) const {
  ReadBatch batch;
  QEL_CHECK(read_batch_into(batch, start, length, n, aligned));
  return batch;
}

qel_error::Status ReadOnlyVersion::read_batch_into(ReadBatch& batch, std::uint64_t start,
                                                   std::uint64_t length, std::uint64_t n,
                                                   bool aligned) const {
  const std::uint64_t end = QEL_TRY(range_end(start, length));
  // The ops, as ops() makes them, written over the batch's earlier ones.
  std::size_t used = 0;
  // Fills slot `used` in place, growing the list only when the earlier batch was shorter.
  // Assigning to the existing string can reuse its buffer, which is why this calls extent_part
  // rather than extent_read_op, which builds a new string each time.
  auto put = [&](const qel::dfs::Extent& e) -> qel_error::Status {
    auto part = QEL_TRY(extent_part(e, start, end));
    if (!part) return {};
    if (used == batch.ops.size()) batch.ops.emplace_back();
    auto& op = batch.ops[used++];
    op.chunk_id.assign(e.chunk_id.str());
    op.chunk_offset = part->chunk_offset;
    op.length = part->length;
    op.output_offset = part->output_offset;
    return {};
  };
  if (!index_.entries.empty()) {
    const std::size_t first = first_after(start);
    const std::size_t last = starting_below(end);
    if (first < last && index_.in_layout_order) {
      for (std::size_t i = first; i < last; ++i) QEL_CHECK(put(extents_[index_.entries[i].extent]));
    } else if (first < last) {
      std::vector<std::size_t> picked;
      picked.reserve(last - first);
      for (std::size_t i = first; i < last; ++i) picked.push_back(index_.entries[i].extent);
      std::sort(picked.begin(), picked.end());
      for (std::size_t i : picked) QEL_CHECK(put(extents_[i]));
    }
  }
  // Drops operations left from a longer earlier batch. It must come before the look-ahead, which
  // skips ids named in batch.ops and tests the list's size.
  batch.ops.resize(used);
  batch.layout_root_id.assign(layout_root_id_);
  if (file_version_) {
    // The batch may come from an empty version and hold no id yet; an id that is present keeps its
    // string and is overwritten.
    if (!batch.file_version_id) batch.file_version_id.emplace();
    batch.file_version_id->assign(file_version_->id.str());
  } else {
    batch.file_version_id.reset();
  }
  batch.lookahead.clear();
  const auto& ops = batch.ops;
  if (n > 0 && !ops.empty()) {
    std::size_t from = 0;
    std::size_t to = index_.entries.size();
    if (aligned && ops.size() == 1) {
      // With n = 7 the block is 8 positions wide. A read whose first position is 13 gets 8 * (13 /
      // 8) = 8, so the window is [8, 16), cut at the number of entries. It can include extents
      // before the read, and the read's own chunk is left out by offer.
      const std::uint64_t w = std::min(sat_add(n, 1), kMaxLookahead);
      const std::size_t p = first_after(start);
      from = static_cast<std::size_t>(w * (p / w));
      to = static_cast<std::size_t>(std::min<std::uint64_t>(index_.entries.size(), from + w));
    } else {
      // Otherwise the window starts at the first extent at or after the read's end and runs in
      // file-offset order, unlike source_lookahead_ids, which follows layout order.
      from = starting_below(end);
    }
    const std::uint64_t limit = std::min(n, kMaxLookahead);
    LookaheadIds ids(ops, batch.lookahead);
    for (std::size_t i = from; i < to && batch.lookahead.size() < limit; ++i) {
      ids.offer(extents_[index_.entries[i].extent]);
    }
  }
  return {};
}

// Compares records field by field and leaves out the index, which is derived from the extents.
bool ReadOnlyVersion::same_content(const ReadOnlyVersion& o) const {
  if (file_version_.has_value() != o.file_version_.has_value()) return false;
  if (file_version_) {
    const auto& a = *file_version_;
    const auto& b = *o.file_version_;
    if (a.id != b.id || a.inode_id != b.inode_id || a.layout_root != b.layout_root ||
        a.parent_version != b.parent_version || a.length != b.length ||
        a.created_at_unix_ms != b.created_at_unix_ms) {
      return false;
    }
  }
  return layout_root_id_ == o.layout_root_id_ && file_length_ == o.file_length_ &&
         extents_ == o.extents_;
}

// An estimate, not a measurement. Each extent adds 48, its index entry 16, and its chunk id the
// length plus 16, so an extent with a 32-character id adds 112. The key is charged twice.
std::uint64_t ReadOnlyVersion::weight(const std::string& key) const {
  std::uint64_t w = 216;
  w = sat_add(w, text_weight(layout_root_id_));
  if (file_version_) {
    w = sat_add(w, text_weight(file_version_->id.str()));
    w = sat_add(w, text_weight(file_version_->inode_id.str()));
    w = sat_add(w, text_weight(file_version_->layout_root.str()));
    if (file_version_->parent_version) {
      w = sat_add(w, text_weight(file_version_->parent_version->str()));
    }
  }
  for (const auto& e : extents_) w = sat_add(w, text_weight(e.chunk_id.str()));
  w = sat_add(w, sat_mul(2, text_weight(key)));
  w = sat_add(w, sat_mul(48, extents_.size()));
  w = sat_add(w, sat_mul(16, index_.entries.size()));
  return w;
}

ReadOnlyVersionCache::ReadOnlyVersionCache(std::uint64_t entries_limit, std::uint64_t byte_limit)
    : lru_(static_cast<std::size_t>(entries_limit)),
      entries_limit_(entries_limit),
      byte_limit_(byte_limit),
      reserved_bytes_(reserved_for(entries_limit)) {}

SharedVersion ReadOnlyVersionCache::get(const std::string& key) {
  auto* e = lru_.get(key);
  return e ? e->version : nullptr;
}

// An existing entry under the key is removed before the size test, so a replacement too heavy to
// keep leaves the key absent. `version` must not be null.
void ReadOnlyVersionCache::insert(const std::string& key, SharedVersion version) {
  auto drop = [&](const Entry& e) {
    used_bytes_ = used_bytes_ >= e.weight ? used_bytes_ - e.weight : 0;
    if (count_ > 0) --count_;
  };
  if (auto old = lru_.remove(key)) drop(*old);
  const std::uint64_t weight = version->weight(key);
  if (entries_limit_ == 0 || sat_add(weight, reserved_bytes_) > byte_limit_) {
    if (count_ == 0)
      lru_ = qel::node::read::engine::BoundedLru<std::string, Entry>(
          static_cast<std::size_t>(entries_limit_));
    return;
  }
  // Evicts one entry at a time until both limits hold. The test above showed that the version fits
  // an empty cache, so emptying it is the worst case.
  while (true) {
    if (count_ < entries_limit_ &&
        sat_add(sat_add(used_bytes_, reserved_bytes_), weight) <= byte_limit_) {
      lru_.insert(key, Entry{std::move(version), weight});
      used_bytes_ = sat_add(used_bytes_, weight);
      ++count_;
      return;
    }
    auto oldest = lru_.pop_oldest();
    if (!oldest) return;
    drop(oldest->second);
  }
}

VersionCache::VersionCache()
    : shared_(std::make_shared<Shared>()),
      gates_(std::make_shared<qel::node::read::admission::ReadKeyGates>()),
      empty_(ReadOnlyVersion::empty()) {}

// Replaces the whole cache, carrying over the other limit. Readers that already hold a
// SharedVersion keep it, as eviction only drops the cache's reference.
qel_error::Status VersionCache::set_capacity(std::uint64_t entries) {
  std::lock_guard g(shared_->mu);
  shared_->cache = ReadOnlyVersionCache(entries, shared_->cache.byte_limit());
  return {};
}

qel_error::Status VersionCache::set_byte_limit(std::uint64_t bytes) {
  std::lock_guard g(shared_->mu);
  shared_->cache = ReadOnlyVersionCache(shared_->cache.entries_limit(), bytes);
  return {};
}

Result<SharedVersion> VersionCache::get(const std::string& version_id) const {
  std::lock_guard g(shared_->mu);
  return shared_->cache.get(version_id);
}

// The presence test, the build and the insert happen under one lock, so no other admission can
// come between them. Success does not promise that the version is cached: insert drops one that is
// too heavy.
qel_error::Status VersionCache::seed(const qel::dfs::FileVersionId& id,
                                     const qel::dfs::FileVersion& version,
                                     const qel::dfs::LayoutRoot& layout) const {
  std::lock_guard g(shared_->mu);
  if (shared_->cache.get(id.str())) return {};
  auto built = QEL_TRY(ReadOnlyVersion::checked(id, version, layout));
  shared_->cache.insert(id.str(), std::move(built));
  return {};
}

// Callers that loaded the same version at the same time end up sharing the object admitted first.
// `version` must not be null.
Result<SharedVersion> VersionCache::admit(const std::string& version_id,
                                          SharedVersion version) const {
  std::lock_guard g(shared_->mu);
  if (auto cached = shared_->cache.get(version_id)) {
    if (!cached->same_content(*version)) {
      return std::unexpected(
          util::invalid("DFS immutable version changed during concurrent cache admission"));
    }
    return cached;
  }
  // Passes a copy of the pointer, so the caller gets its version back even when the cache declines
  // to keep it.
  shared_->cache.insert(version_id, version);
  return version;
}

// The numbers are read under one lock and so belong to the same moment.
Result<VersionCache::Stats> VersionCache::stats() const {
  std::lock_guard g(shared_->mu);
  return Stats{shared_->cache.entry_count(), shared_->cache.used_bytes(),
               shared_->cache.reserved_bytes()};
}

}  // namespace qel::node::vfs::dfs::version_cache
