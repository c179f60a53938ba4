#pragma once
// The pure steps of a file-version commit: request and layout checks, the
// committed inode, and the GC conditions and reference updates added to the
// commit's transaction.

#include <optional>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "src/dfs/gc_records.h"
#include "src/meta/dfs/api/authority_records.h"
#include "src/meta/dfs/api/types.h"
#include "src/meta/dfs/context/context.h"

namespace qel::meta::dfs::placement {
class ReplicaPlacement;
}
namespace qel::meta::dfs::write_lease {
class WriteLeases;
}

namespace qel::meta::dfs::commit {

// The commit of a file version under its write lease, and the receipt checks
// it rests on (also used by chunk restore).
class FileCommit {
 public:
  // Every argument outlives this object.
  FileCommit(context::DfsContext& ctx, write_lease::WriteLeases& leases,
             placement::ReplicaPlacement& placement)
      : ctx_(ctx), leases_(leases), placement_(placement) {}

  Task<InodeRecord> commit_file_version(std::string caller_id, qel::dfs::CommitFileVersion request);
  Task<std::vector<qel::dfs::CopyRecord>> validate_chunk_receipt(
      std::string writer_node_id, qel::dfs::ChunkReceipt receipt,
      qel::dfs::ReplicationConfig replication);
  [[nodiscard]] qel_error::Result<std::vector<qel::dfs::CopyRecord>>
  validate_external_chunk_receipt(const qel::dfs::ChunkReceipt& receipt,
                                  const qel::dfs::DfsDurabilityPolicy& policy) const;
  void push_receipt_mutations(store::txn::MetaTxn& txn,
                              const std::vector<qel::dfs::ChunkReceipt>& receipts,
                              const std::vector<std::vector<qel::dfs::CopyRecord>>& copies,
                              const qel::dfs::ReplicationConfig& replication) const;

 private:
  // One attempt of a commit: the inode, or none when the transaction lost a
  // race and nothing was saved under its key.
  Task<std::optional<InodeRecord>> commit_file_version_attempt(
      const std::string& caller_id, const qel::dfs::CommitFileVersion& request);

  context::DfsContext& ctx_;
  write_lease::WriteLeases& leases_;
  placement::ReplicaPlacement& placement_;
};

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
