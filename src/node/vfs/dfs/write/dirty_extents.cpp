/*
 * Tracks an inode's dirty ranges as extents keyed by file offset that do not overlap;
 * insert_native keeps them so by trimming whatever a new extent covers. A write first asks
 * native_selection for room in an open builder, then write_native_prepared copies the bytes, moves
 * the builder's append point and inserts the extent. Sealing or freezing later swaps the builder
 * index in the extents for an upload or a shared body, while body offsets stay as they are.
 * Extents refer to builders by slot index, so a slot may be reused only once no extent names it.
 */
#include "src/node/vfs/dfs/write/dirty_extents.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "src/node/vfs/dfs/core/util.h"
#include "src/node/vfs/dfs/write/write_trace.h"

namespace qel::node::vfs::dfs::dirty_extents {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Returns exactly len bytes and pads with zeros when the source is shorter: 5 bytes copied for a
// length of 8 end in 3 zeros.
SharedChunkBytes copy_body(std::span<const std::uint8_t> from, std::uint64_t len) {
  std::vector<std::uint8_t> out(len, 0);
  const std::uint64_t n = std::min<std::uint64_t>(len, from.size());
  if (n > 0) std::memcpy(out.data(), from.data(), n);
  return SharedChunkBytes::adopt(std::move(out));
}

}  // namespace

// Because extents do not overlap, only the last one starting at or before s can reach past s; the
// rest start later. With extents 0 to 10 and 20 to 30, the range 5 to 25 gives keys 0 and 20.
// Returning keys rather than iterators lets insert_native change the map while it walks the
// result.
std::vector<std::uint64_t> DirtyExtentMap::overlapping(std::uint64_t s, std::uint64_t e) const {
  std::vector<std::uint64_t> keys;
  auto it = extents_.upper_bound(s);
  if (it != extents_.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second.len > s) it = prev;
  }
  for (; it != extents_.end() && it->first < e; ++it) keys.push_back(it->first);
  return keys;
}

void DirtyExtentMap::insert_native(DirtyExtent extent) {
  if (extent.len == 0) return;
  const std::uint64_t s = extent.offset;
  const std::uint64_t e = s + extent.len;
  // An old extent 0 to 100 hit by a new one 30 to 50 leaves 0 to 30 and 50 to 100, the right part
  // with its body offset raised by 50. Both parts keep the old sequence and write_end, which
  // restore_before and native_selection rely on.
  for (std::uint64_t key : overlapping(s, e)) {
    auto node = extents_.extract(key);
    DirtyExtent& old = node.mapped();
    const std::uint64_t t = old.offset;
    const std::uint64_t old_end = t + old.len;
    if (t < s) {
      DirtyExtent left = old;
      left.len = s - t;
      extents_.emplace(t, std::move(left));
    }
    if (e < old_end) {
      DirtyExtent right = std::move(old);
      // Zero extents have no body, so there is no position to advance.
      if (!right.is_zero()) right.body_offset += e - t;
      right.offset = e;
      right.len = old_end - e;
      extents_.emplace(e, std::move(right));
    }
  }
  extents_.emplace(s, std::move(extent));
}

std::optional<Selection> DirtyExtentMap::native_selection(std::uint64_t offset) const {
  auto it = extents_.upper_bound(offset);
  if (it != extents_.begin()) {
    // A rewrite may go in place up to the end of the write that made the extent, even where a
    // later write has since split it. For an extent at 100 with body offset 40 and write_end 160,
    // offset 120 gives position 60 and 40 bytes available.
    const DirtyExtent& ex = std::prev(it)->second;
    if (offset < ex.offset + ex.len && ex.builder && offset < ex.write_end) {
      return Selection{*ex.builder, offset - ex.offset + ex.body_offset, ex.write_end - offset};
    }
  }
  auto ap = append_points_.find(offset);
  if (ap != append_points_.end() && !ap->second.empty()) {
    // The set is ordered by builder id, so when several builders end at this offset the newest one
    // takes the append.
    const std::size_t index = ap->second.rbegin()->second;
    const DirtyBuilder& b = builders_[index];
    return Selection{index, b.builder->len(), b.capacity - b.builder->len()};
  }
  return std::nullopt;
}

// Moves a builder's append point after its length changed; old_len must be the length from before
// the write, or the stale entry is not found. A builder at file offset 1000 growing from 10 to 30
// bytes moves from 1010 to 1030. A full builder gets no new entry and so is not offered for
// appends.
void DirtyExtentMap::index_builder(std::size_t index, std::optional<std::uint64_t> old_len) {
  const DirtyBuilder& b = builders_[index];
  const std::pair<std::uint64_t, std::size_t> key{b.id, index};
  if (old_len) {
    auto it = append_points_.find(b.file_offset + *old_len);
    if (it != append_points_.end()) {
      it->second.erase(key);
      if (it->second.empty()) append_points_.erase(it);
    }
  }
  if (b.builder->len() < b.capacity) append_points_[b.file_offset + b.builder->len()].insert(key);
}

void DirtyExtentMap::rebuild_append_points() {
  append_points_.clear();
  for (std::size_t i = 0; i < builders_.size(); ++i) {
    if (builders_[i].builder) index_builder(i, std::nullopt);
  }
}

// Takes at most what one builder has room for, so the result can be less than data.size() and the
// caller has to come back for the rest. Without a selection, the new builder starts at this file
// offset and body position 0.
qel_error::Result<std::uint64_t> DirtyExtentMap::write_native_prepared(
    std::uint64_t offset, std::span<const std::uint8_t> data, std::uint64_t sequence,
    std::optional<Selection> selection, std::optional<ChunkBuilder> new_builder,
    std::uint64_t new_capacity, write_budget::SharedDescriptor new_descriptor) {
  if (!native_bytes_) native_bytes_ = 0;
  std::size_t index = 0;
  std::uint64_t position = 0;
  std::uint64_t count = 0;
  std::optional<std::uint64_t> old_len;
  if (selection) {
    if (selection->builder >= builders_.size() || !builders_[selection->builder].builder) {
      return std::unexpected(util::unavailable("native write selected a missing builder"));
    }
    index = selection->builder;
    position = selection->position;
    count = std::min<std::uint64_t>(data.size(), selection->available);
    old_len = builders_[index].builder->len();
  } else {
    if (!new_builder)
      return std::unexpected(util::unavailable("native write has no admitted builder"));
    if (next_builder_id_ == kMax) {
      return qel_error::fail(qel_error::code::IO_FILE_TOO_LARGE, "native builder ids exhausted");
    }
    DirtyBuilder b{std::make_unique<ChunkBuilder>(std::move(*new_builder)), new_capacity, offset,
                   next_builder_id_++, std::move(new_descriptor)};
    // Reusing a free slot leaves the other slots in place, so the indexes held by extents remain
    // valid.
    auto free_slot = std::find_if(builders_.begin(), builders_.end(),
                                  [](const DirtyBuilder& d) { return !d.builder; });
    if (free_slot != builders_.end()) {
      *free_slot = std::move(b);
      index = static_cast<std::size_t>(free_slot - builders_.begin());
    } else {
      builders_.push_back(std::move(b));
      index = builders_.size() - 1;
    }
    count = std::min<std::uint64_t>(data.size(), new_capacity);
  }
  last_native_write_ = std::pair{offset + count, builders_[index].capacity};
  auto wrote = builders_[index].builder->write_at(position, data.first(count));
  if (!wrote) return std::unexpected(std::move(wrote).error());
  index_builder(index, old_len);
  DirtyExtent ex;
  ex.builder = index;
  ex.offset = offset;
  ex.len = count;
  ex.sequence = sequence;
  ex.body_offset = position;
  ex.write_end = offset + count;
  ex.descriptor = builders_[index].descriptor;
  insert_native(std::move(ex));
  // Counts accepted bytes, not distinct ones: writing the same 4096 bytes twice adds 8192.
  native_bytes_ = sat_add(*native_bytes_, count);
  return count;
}

// Dirty extents are laid over the buffer piece by piece, so a failed upload read can leave it
// partly overwritten. For a 50 byte buffer at offset 100 and an extent 120 to 200, bytes 20 to 50
// of the buffer are filled. A body held in memory is used before an upload is asked.
qel_error::Status DirtyExtentMap::overlay_native(std::uint64_t offset,
                                                 std::span<std::uint8_t> buffer,
                                                 chunk::staged::ChunkSink* sink) const {
  if (buffer.size() > kMax - offset)
    return std::unexpected(util::invalid("dirty read range overflow"));
  const std::uint64_t end = offset + buffer.size();
  for (std::uint64_t key : overlapping(offset, end)) {
    const DirtyExtent& ex = extents_.at(key);
    if (ex.len > kMax - ex.offset)
      return std::unexpected(util::invalid("dirty extent range overflow"));
    const std::uint64_t a = std::max(offset, ex.offset);
    const std::uint64_t b = std::min(end, ex.offset + ex.len);
    std::uint8_t* dst = buffer.data() + (a - offset);
    if (ex.bytes) {
      std::memcpy(dst, ex.bytes->data() + (a - ex.offset + ex.body_offset), b - a);
    } else if (ex.upload) {
      const std::uint64_t at = a - ex.offset + ex.body_offset;
      auto n = ex.upload->read_at(sink, at, std::span<std::uint8_t>(dst, b - a));
      if (!n) return std::unexpected(std::move(n).error());
      if (*n != b - a) return std::unexpected(util::unavailable("native uploaded body is short"));
    } else {
      std::memset(dst, 0, b - a);
    }
  }
  return {};
}

qel_error::Result<DirtyExtentMap> DirtyExtentMap::snapshot_range(std::uint64_t offset,
                                                                 std::uint64_t len) const {
  if (len > kMax - offset) return std::unexpected(util::invalid("dirty snapshot range overflow"));
  const std::uint64_t end = offset + len;
  DirtyExtentMap out;
  if (native_bytes_) out.native_bytes_ = 0;
  for (std::uint64_t key : overlapping(offset, end)) {
    const DirtyExtent& ex = extents_.at(key);
    if (ex.len > kMax - ex.offset) {
      return std::unexpected(util::invalid("dirty snapshot extent overflow"));
    }
    DirtyExtent c = ex;
    const std::uint64_t s = std::max(offset, ex.offset);
    const std::uint64_t e = std::min(end, ex.offset + ex.len);
    c.offset = s;
    c.len = e - s;
    // Must come before the builder copy, which reads from this position. A snapshot from 100 of an
    // extent 50 to 150 starts 50 bytes further into the body.
    if (!c.is_zero()) c.body_offset += s - ex.offset;
    if (c.builder) {
      auto span = write_trace::open("node.dfs.write_buffer.read_snapshot_copy");
      write_trace::field(span, "bytes", c.len);
      const auto& written = builders_[*c.builder].builder->written();
      // The clamp keeps subspan within the written bytes; copy_body fills the remainder with
      // zeros.
      const std::uint64_t from = std::min<std::uint64_t>(c.body_offset, written.size());
      c.bytes = copy_body(written.subspan(from), c.len);
      c.body_offset = 0;
      c.builder.reset();
    }
    out.extents_.emplace(s, std::move(c));
  }
  return out;
}

qel_error::Result<std::vector<std::shared_ptr<PipelineUpload>>> DirtyExtentMap::seal_full_builders(
    const Sealer& seal) {
  std::vector<std::pair<std::uint64_t, std::size_t>> full;
  for (std::size_t i = 0; i < builders_.size(); ++i) {
    const auto& b = builders_[i];
    if (b.builder && b.builder->len() > 0 && b.builder->len() >= b.capacity) {
      full.push_back({b.file_offset, i});
    }
  }
  // Orders by file offset, then by slot, which gives the uploads their file order.
  std::sort(full.begin(), full.end());
  std::vector<std::shared_ptr<PipelineUpload>> made;
  for (const auto& [_, i] : full) {
    // A full builder has no append point: freeing its slot is enough.
    std::unique_ptr<ChunkBuilder> taken = std::move(builders_[i].builder);
    auto descriptor = std::move(builders_[i].descriptor);
    builders_[i] = DirtyBuilder{};
    SharedChunkBytes body = std::move(*taken).freeze();
    auto upload = seal(body, std::move(descriptor));
    // Every extent naming this slot must be switched over before the slot can be reused, or it
    // would show another builder's bytes. Body offsets carry over unchanged to the frozen body.
    for (auto& [key, ex] : extents_) {
      if (!ex.builder || *ex.builder != i) continue;
      ex.builder.reset();
      // Without an upload the frozen body stays with the extents.
      if (upload) {
        ex.upload = *upload;
      } else {
        ex.bytes = body;
      }
    }
    // Returning only after the loop above keeps the bytes readable when sealing fails. Full
    // builders later in the list stay open.
    if (!upload) return std::unexpected(std::move(upload).error());
    made.push_back(std::move(*upload));
  }
  return made;
}

void DirtyExtentMap::freeze_builders() {
  std::vector<DirtyBuilder> taken = std::move(builders_);
  builders_.clear();
  append_points_.clear();
  // Sized like the old builder list so that the indexes in the extents still match. Each builder
  // is frozen once, and the extents that show it take their bytes from that one result.
  std::vector<std::optional<SharedChunkBytes>> frozen(taken.size());
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (taken[i].builder) frozen[i] = std::move(*taken[i].builder).freeze();
  }
  for (auto& [_, ex] : extents_) {
    if (!ex.builder) continue;
    ex.bytes = frozen[*ex.builder];
    ex.builder.reset();
  }
}

std::size_t DirtyExtentMap::open_builders() const {
  return static_cast<std::size_t>(
      std::count_if(builders_.begin(), builders_.end(),
                    [](const DirtyBuilder& b) { return b.builder != nullptr; }));
}

std::size_t DirtyExtentMap::full_builders() const {
  return static_cast<std::size_t>(
      std::count_if(builders_.begin(), builders_.end(), [](const DirtyBuilder& b) {
        // The same test as in seal_full_builders, so this is the number of builders such a call
        // would take.
        return b.builder && b.builder->len() > 0 && b.builder->len() >= b.capacity;
      }));
}

std::uint64_t DirtyExtentMap::dirty_data_bytes() const {
  // Once native writes are counted, the running total is used; otherwise the extents with a body
  // or an upload are summed, leaving zeros out.
  if (native_bytes_) return *native_bytes_;
  std::uint64_t n = 0;
  for (const auto& [_, ex] : extents_) {
    if (ex.bytes || ex.upload) n = sat_add(n, ex.len);
  }
  return n;
}

void DirtyExtentMap::restore_before(DirtyExtentMap older) {
  std::vector<DirtyExtent> all;
  all.reserve(older.extents_.size() + extents_.size());
  for (auto& [_, ex] : older.extents_) {
    // The older map's builders are gone with it: keep what it froze.
    if (ex.builder) {
      const auto& written = older.builders_[*ex.builder].builder->written();
      const std::uint64_t from = std::min<std::uint64_t>(ex.body_offset, written.size());
      ex.bytes = copy_body(written.subspan(from), ex.len);
      ex.body_offset = 0;
      ex.builder.reset();
    }
    all.push_back(std::move(ex));
  }
  // These go in after the older ones, so with the stable sort the current extent wins when
  // sequences are equal. The current builders stay in their slots, which keeps these extents'
  // builder indexes valid.
  for (auto& [_, ex] : extents_) all.push_back(std::move(ex));
  extents_.clear();
  // Sorted by position, not by moving extents around.
  std::vector<std::size_t> order(all.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return all[a].sequence < all[b].sequence; });
  // insert_native lets the later insertion win, so going up by sequence leaves the newest data on
  // top wherever the two maps overlap.
  for (std::size_t k : order) insert_native(std::move(all[k]));
  if (older.native_bytes_) {
    native_bytes_ =
        native_bytes_ ? sat_add(*native_bytes_, *older.native_bytes_) : *older.native_bytes_;
  }
}

qel_error::Status DirtyExtentMap::resize(std::uint64_t old_size, std::uint64_t new_size,
                                         std::uint64_t sequence) {
  if (new_size == old_size) return {};
  if (new_size < old_size) {
    // Builder bytes past the cut stay in the buffer but no extent shows
    // them, so they are never published; appends restart at a new builder.
    // Only builder-backed extents are cut here; the zero extent inserted
    // below covers everything else in [new_size, old_size), and what lies
    // beyond old_size already reads as zeros.
    std::vector<std::uint64_t> drop;
    // Shrinking from 100 to 60 turns an extent 40 to 100 into 40 to 60 and pulls its write_end
    // back to 60, so a rewrite in place stops at the cut. Keys to drop are collected first because
    // erasing inside this loop would invalidate its iterator.
    for (auto& [key, ex] : extents_) {
      if (!ex.builder) continue;
      if (ex.offset >= new_size) {
        drop.push_back(key);
        continue;
      }
      if (ex.offset + ex.len > new_size) ex.len = new_size - ex.offset;
      if (ex.write_end > new_size) ex.write_end = new_size;
    }
    for (auto k : drop) extents_.erase(k);
    for (std::size_t i = 0; i < builders_.size(); ++i) {
      auto& b = builders_[i];
      // Setting the capacity to the current length makes the builder count as full: the rebuild
      // below gives it no append point, and the next sealing takes it.
      if (b.builder && b.file_offset + b.builder->len() > new_size) b.capacity = b.builder->len();
    }
    rebuild_append_points();
    DirtyExtent zero;
    zero.offset = new_size;
    zero.len = old_size - new_size;
    zero.sequence = sequence;
    insert_native(std::move(zero));
    return {};
  }
  // Growing lays zeros over the new tail, so it reads as zeros whatever the committed version
  // holds there.
  DirtyExtent zero;
  zero.offset = old_size;
  zero.len = new_size - old_size;
  zero.sequence = sequence;
  insert_native(std::move(zero));
  return {};
}

DirtyExtentMap DirtyExtentMap::clone() const {
  DirtyExtentMap out;
  // Each builder is copied whole and once, so body offsets remain right and the extents that
  // shared a builder draw on the same copy.
  std::vector<std::optional<SharedChunkBytes>> copies(builders_.size());
  for (std::size_t i = 0; i < builders_.size(); ++i) {
    if (builders_[i].builder) {
      const auto& w = builders_[i].builder->written();
      copies[i] = copy_body(w, w.size());
    }
  }
  for (const auto& [key, ex] : extents_) {
    DirtyExtent c = ex;
    if (c.builder) {
      c.bytes = copies[*c.builder];
      c.builder.reset();
    }
    out.extents_.emplace(key, std::move(c));
  }
  out.native_bytes_ = native_bytes_;
  out.last_native_write_ = last_native_write_;
  out.next_builder_id_ = next_builder_id_;
  return out;
}

}  // namespace qel::node::vfs::dfs::dirty_extents
