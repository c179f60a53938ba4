#pragma once
// Committed file versions in memory. A version id always names the same
// version and layout, so a ReadOnlyVersion built once serves every later read
// of that version without a metadata call. Each keeps an index that turns a
// byte range into chunk read operations with two bisections. The cache is
// bounded by an entry count and by an estimate of the bytes its entries hold.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/error/error.h"
#include "src/dfs/namespace.h"
#include "src/node/read/admission.h"
#include "src/node/read/engine/lru.h"
#include "src/node/read/engine/records.h"

namespace qel::node::vfs::dfs::version_cache {

using qel::node::read::engine::ChunkReadOp;
using qel::node::read::engine::ReadBatch;
template <class T>
using Result = qel_error::Result<T>;

// Extents sorted by (file offset, layout index) with the running maximum end,
// so that a range finds every overlapping extent even when a long extent
// comes before short ones.
struct LayoutReadIndex {
  struct Entry {
    std::size_t extent = 0;
    std::uint64_t max_end = 0;
  };
  std::vector<Entry> entries;
  bool in_layout_order = true;

  // NODE_VFS_INVALID "extent range overflow".
  [[nodiscard]] static Result<LayoutReadIndex> build(const std::vector<qel::dfs::Extent>& extents);
};

// The operation reading the part of `extent` inside [start, end), its
// destination relative to `start`; none when they do not overlap.
[[nodiscard]] Result<std::optional<ChunkReadOp>> extent_read_op(const qel::dfs::Extent& extent,
                                                                std::uint64_t start,
                                                                std::uint64_t end);

// Chunk ids of extents starting at or after `end`, in layout order, for the
// source lookup to fetch ahead (at most min(n, 128)).
std::vector<std::string> source_lookahead_ids(const std::vector<qel::dfs::Extent>& extents,
                                              std::uint64_t end,
                                              const std::vector<ChunkReadOp>& ops, std::uint64_t n);

// One operation per extent overlapping the range, in layout order, for a
// layout that is not cached. NODE_VFS_INVALID "read range overflow".
[[nodiscard]] Result<std::vector<ChunkReadOp>> layout_read_ops(const qel::dfs::LayoutRoot& layout,
                                                               std::uint64_t start,
                                                               std::uint64_t length);

class ReadOnlyVersion {
 public:
  // The version of an inode without a head version: no extents, length 0.
  static std::shared_ptr<const ReadOnlyVersion> empty();
  // NODE_VFS_INVALID "DFS readonly version/layout identity or length
  // differs" when the records do not match the id or each other.
  [[nodiscard]] static Result<std::shared_ptr<const ReadOnlyVersion>> checked(
      const qel::dfs::FileVersionId& id, qel::dfs::FileVersion version,
      qel::dfs::LayoutRoot layout);

  const std::string& layout_root_id() const { return layout_root_id_; }
  const std::vector<qel::dfs::Extent>& extents() const { return extents_; }
  std::uint64_t file_length() const { return file_length_; }
  const std::optional<qel::dfs::FileVersion>& file_version() const { return file_version_; }
  const LayoutReadIndex& index() const { return index_; }

  [[nodiscard]] Result<std::vector<ChunkReadOp>> ops(std::uint64_t start,
                                                     std::uint64_t length) const;
  // With `aligned` and one operation, the lookahead window is the block of
  // min(n + 1, 128) index positions holding the read's extent, so that small
  // reads inside one block ask for the same ids.
  [[nodiscard]] Result<ReadBatch> read_batch_with_source_window(std::uint64_t start,
                                                                std::uint64_t length,
                                                                std::uint64_t lookahead,
                                                                bool aligned) const;
  // The same batch written into `out`, whose strings and lists are reused:
  // a caller that keeps one batch per thread allocates nothing for a read
  // of extents already seen. `out` is unspecified after an error.
  [[nodiscard]] qel_error::Status read_batch_into(ReadBatch& out, std::uint64_t start,
                                                  std::uint64_t length, std::uint64_t lookahead,
                                                  bool aligned) const;
  // Same records (the admission comparison).
  bool same_content(const ReadOnlyVersion& other) const;
  // The memory estimate charged against the cache's byte limit.
  std::uint64_t weight(const std::string& key) const;

 private:
  ReadOnlyVersion() = default;
  // First sorted position whose running maximum end exceeds `start`.
  std::size_t first_after(std::uint64_t start) const;
  // Number of sorted entries whose extent starts below `end`.
  std::size_t starting_below(std::uint64_t end) const;

  std::string layout_root_id_;
  std::vector<qel::dfs::Extent> extents_;
  std::uint64_t file_length_ = 0;
  LayoutReadIndex index_;
  std::optional<qel::dfs::FileVersion> file_version_;
};

using SharedVersion = std::shared_ptr<const ReadOnlyVersion>;

// The bounded map itself; the caller holds the cache's lock.
class ReadOnlyVersionCache {
 public:
  static constexpr std::uint64_t kDefaultEntries = 4096;
  static constexpr std::uint64_t kDefaultBytes = 33554432;

  ReadOnlyVersionCache(std::uint64_t entries_limit, std::uint64_t byte_limit);

  SharedVersion get(const std::string& key);
  // Caches the version when it fits, evicting the least recently used.
  void insert(const std::string& key, SharedVersion version);

  std::uint64_t entries_limit() const { return entries_limit_; }
  std::uint64_t byte_limit() const { return byte_limit_; }
  std::uint64_t reserved_bytes() const { return reserved_bytes_; }
  std::uint64_t used_bytes() const { return used_bytes_; }
  std::uint64_t entry_count() const { return count_; }

 private:
  struct Entry {
    SharedVersion version;
    std::uint64_t weight = 0;
  };
  qel::node::read::engine::BoundedLru<std::string, Entry> lru_;
  std::uint64_t entries_limit_;
  std::uint64_t byte_limit_;
  std::uint64_t reserved_bytes_;
  std::uint64_t used_bytes_ = 0;
  std::uint64_t count_ = 0;
};

// Shared by every read of one backend; copies share the same state.
class VersionCache {
 public:
  VersionCache();

  // Each empties the cache.
  [[nodiscard]] qel_error::Status set_capacity(std::uint64_t entries);
  [[nodiscard]] qel_error::Status set_byte_limit(std::uint64_t bytes);

  [[nodiscard]] Result<SharedVersion> get(const std::string& version_id) const;
  // Inserts a version already held in memory unless the id is present.
  [[nodiscard]] qel_error::Status seed(const qel::dfs::FileVersionId& id,
                                       const qel::dfs::FileVersion& version,
                                       const qel::dfs::LayoutRoot& layout) const;
  // The version the cache holds for the id after admitting `version`; the
  // first of two equal admissions wins, different contents are refused.
  [[nodiscard]] Result<SharedVersion> admit(const std::string& version_id,
                                            SharedVersion version) const;
  const SharedVersion& empty_version() const { return empty_; }
  // One load per version id at a time on the asynchronous path.
  qel::node::read::admission::ReadKeyGates& load_gates() const { return *gates_; }

  // For inspection.
  struct Stats {
    std::uint64_t entries = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t reserved_bytes = 0;
  };
  [[nodiscard]] Result<Stats> stats() const;

 private:
  struct Shared {
    std::mutex mu;
    ReadOnlyVersionCache cache{ReadOnlyVersionCache::kDefaultEntries,
                               ReadOnlyVersionCache::kDefaultBytes};
  };
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<qel::node::read::admission::ReadKeyGates> gates_;
  SharedVersion empty_;
};

}  // namespace qel::node::vfs::dfs::version_cache
