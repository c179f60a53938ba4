#pragma once
// One inode's unpublished data on its owning node: which byte ranges differ
// from the committed version, where their current bytes live (an open chunk
// builder, a frozen shared body, or nowhere: zeros), and the open builders
// that still take writes. Changed only under the inode's write-state lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/error/error.h"
#include "src/node/chunk/write_buffer.h"
#include "src/node/vfs/dfs/write/write_budget.h"
#include "src/node/vfs/dfs/write/write_upload.h"

namespace qel::node::vfs::dfs::dirty_extents {

using chunk::write_buffer::ChunkBuilder;
using chunk::write_buffer::SharedChunkBytes;
using write_upload::PipelineUpload;

struct DirtyExtent {
  std::optional<std::size_t> builder;  // index into the map's builders while open
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  std::uint64_t sequence = 0;
  std::optional<SharedChunkBytes> bytes;   // once frozen, or for copies
  std::shared_ptr<PipelineUpload> upload;  // once sealed: the chunk on its way
  std::uint64_t body_offset = 0;           // first byte inside whichever body holds it
  std::uint64_t write_end = 0;             // end of the write that created it
  // The descriptor lease of the chunk that holds the bytes (shared with its
  // builder and its upload).
  write_budget::SharedDescriptor descriptor;

  // Neither a builder, a body nor an upload: reads as zeros.
  bool is_zero() const { return !builder && !bytes && !upload; }
};

struct DirtyBuilder {
  std::unique_ptr<ChunkBuilder> builder;  // empty: a free slot
  std::uint64_t capacity = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t id = 0;
  write_budget::SharedDescriptor descriptor;
};

// Where a write at some offset lands in an open builder.
struct Selection {
  std::size_t builder = 0;
  std::uint64_t position = 0;
  std::uint64_t available = 0;
};

class DirtyExtentMap {
 public:
  DirtyExtentMap() = default;
  DirtyExtentMap(DirtyExtentMap&&) noexcept = default;
  DirtyExtentMap& operator=(DirtyExtentMap&&) noexcept = default;

  // Replaces whatever the extent overlaps; later data wins. Length 0: no-op.
  void insert_native(DirtyExtent extent);
  [[nodiscard]] std::optional<Selection> native_selection(std::uint64_t offset) const;
  // Copies the front of `data` into the selected builder, or into
  // `new_builder` when nothing is selected; returns the bytes taken.
  [[nodiscard]] qel_error::Result<std::uint64_t> write_native_prepared(
      std::uint64_t offset, std::span<const std::uint8_t> data, std::uint64_t sequence,
      std::optional<Selection> selection, std::optional<ChunkBuilder> new_builder,
      std::uint64_t new_capacity = 0, write_budget::SharedDescriptor new_descriptor = nullptr);
  // Overwrites the parts of `buffer` (committed bytes at `offset`) that dirty
  // extents cover. Builder-backed extents read as zeros: overlay copies.
  // Uploaded bytes no longer in memory are read through `sink`.
  [[nodiscard]] qel_error::Status overlay_native(std::uint64_t offset,
                                                 std::span<std::uint8_t> buffer,
                                                 chunk::staged::ChunkSink* sink = nullptr) const;
  // Freezes every full builder, hands its body to `seal` and points the
  // extents that show it at the upload made of it; the slot is freed. The
  // uploads made, in file order.
  using Sealer = std::function<qel_error::Result<std::shared_ptr<PipelineUpload>>(
      SharedChunkBytes body, write_budget::SharedDescriptor descriptor)>;
  [[nodiscard]] qel_error::Result<std::vector<std::shared_ptr<PipelineUpload>>> seal_full_builders(
      const Sealer& seal);
  [[nodiscard]] qel_error::Result<DirtyExtentMap> snapshot_range(std::uint64_t offset,
                                                                 std::uint64_t len) const;
  void freeze_builders();
  std::uint64_t dirty_data_bytes() const;
  // Merges `older` (taken out for a commit that did not complete) beneath.
  void restore_before(DirtyExtentMap older);
  [[nodiscard]] qel_error::Status resize(std::uint64_t old_size, std::uint64_t new_size,
                                         std::uint64_t sequence);
  // A copy that holds no open builder.
  [[nodiscard]] DirtyExtentMap clone() const;

  const std::map<std::uint64_t, DirtyExtent>& extents() const { return extents_; }
  bool empty() const { return extents_.empty() && open_builders() == 0; }
  std::size_t open_builders() const;
  // Open builders with no room left.
  std::size_t full_builders() const;
  // Where the latest native write ended and the capacity of the builder
  // that took it (for sizing the next builder).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last_native_write() const {
    return last_native_write_;
  }

 private:
  // Keys of the extents overlapping [s, e).
  std::vector<std::uint64_t> overlapping(std::uint64_t s, std::uint64_t e) const;
  void index_builder(std::size_t index, std::optional<std::uint64_t> old_len);
  void rebuild_append_points();

  std::map<std::uint64_t, DirtyExtent> extents_;
  std::vector<DirtyBuilder> builders_;
  std::map<std::uint64_t, std::set<std::pair<std::uint64_t, std::size_t>>> append_points_;
  std::uint64_t next_builder_id_ = 0;
  std::optional<std::uint64_t> native_bytes_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last_native_write_;
};

}  // namespace qel::node::vfs::dfs::dirty_extents
