#pragma once
// Commit planning: a frozen inode state becomes the new layout (the base
// version's extents with every dirty range cut out, plus the still-visible
// bytes of each frozen builder body carved into staged chunks without a
// copy). No input, output or lock.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/error/error.h"
#include "src/dfs/namespace.h"
#include "src/dfs/policy.h"
#include "src/node/chunk/staged.h"
#include "src/node/vfs/dfs/write/dirty_extents.h"

namespace qel::node::vfs::dfs::commit_prepare {

using chunk::staged::StagedChunk;

// One inode's state taken out of its write state for one commit.
struct FrozenCommit {
  dirty_extents::DirtyExtentMap dirty;  // builders frozen
  qel::dfs::InodeRecord inode;
  qel::dfs::WriteLease lease;
  qel::dfs::LayoutRoot base_layout;
  std::optional<qel::dfs::FileVersion> base_version;
  std::uint64_t accepted_write_sequence = 0;
  std::uint64_t logical_length = 0;
  bool mode_dirty = false;
};

struct Plan {
  qel::dfs::LayoutRoot layout;
  std::vector<StagedChunk> chunks;  // still to be stored
  // Sealed chunks the layout refers to, each once: their receipts are
  // awaited, not stored again.
  std::vector<std::shared_ptr<write_upload::PipelineUpload>> uploads;
};

class CommitPlanner {
 public:
  // `crc32c` false: generational BLAKE3 ids; true: CRC32C ids.
  [[nodiscard]] static qel_error::Result<Plan> plan_with_integrity(
      const FrozenCommit& frozen, const std::string& write_generation,
      const qel::dfs::LayoutRootId& root, bool crc32c);
};

// Keeps the first chunk of every id; a repeat with another ChunkObject fails.
[[nodiscard]] qel_error::Result<std::vector<StagedChunk>> unique_staged_chunks(
    std::vector<StagedChunk> chunks);

// Sorts by file offset (stable) and folds neighbours contiguous in one chunk.
std::vector<qel::dfs::Extent> merge_extents(std::vector<qel::dfs::Extent> extents);

}  // namespace qel::node::vfs::dfs::commit_prepare
