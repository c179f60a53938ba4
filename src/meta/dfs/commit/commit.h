#pragma once
// The pure steps of a file-version commit: request and layout checks, the
// committed inode, and the GC conditions and reference updates added to the
// commit's transaction.

#include <optional>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "src/dfs/gc_records.h"
#include "src/meta/dfs/service.h"

namespace qel::meta::dfs::commit {

// The GC state as one attempt read it, with the revision it was written at.
struct GcSnapshot {
  std::optional<qel::dfs::gc::GcState> state;
  std::uint64_t revision = 0;
};

[[nodiscard]] qel_error::Status validate_commit_request(std::string_view caller_id,
                                                        const qel::dfs::CommitFileVersion& r);
[[nodiscard]] qel_error::Status validate_layout_extents(const qel::dfs::CommitFileVersion& r,
                                                        const qel::dfs::LayoutRoot* clone,
                                                        const qel::dfs::LayoutRoot* base);
[[nodiscard]] qel_error::Result<InodeRecord> committed_inode(const InodeRecord& inode,
                                                             const qel::dfs::CommitFileVersion& r);
// Whether a reference captured a GC fence when it was admitted.
[[nodiscard]] bool captured_gc_fence(const qel::dfs::gc::GcReference& reference);
void push_commit_gc_fence(store::txn::MetaTxn& txn, std::string_view caller_id,
                          const qel::dfs::CommitFileVersion& r,
                          const std::vector<qel::dfs::gc::GcReference>& admitted,
                          const GcSnapshot& gc);
void push_commit_reference_mutations(store::txn::MetaTxn& txn,
                                     const std::vector<qel::dfs::gc::GcReference>& admitted,
                                     std::uint64_t now_unix_ms);

}  // namespace qel::meta::dfs::commit
