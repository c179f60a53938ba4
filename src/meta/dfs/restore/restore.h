#pragma once
// The restore of a lazy file's chunk, and the judgement of an operation whose
// saved outcome is the empty result (shared with the read cache).

#include "lib/error/error.h"
#include "src/meta/dfs/api/types.h"
#include "src/meta/dfs/context/context.h"

namespace qel::meta::dfs::commit {
class FileCommit;
}
namespace qel::meta::dfs::write_lease {
class WriteLeases;
}

namespace qel::meta::dfs::restore {

// The restore of one chunk of a lazy file under the writer's lease.
class ChunkRestore {
 public:
  // Every argument outlives this object.
  ChunkRestore(context::DfsContext& ctx, write_lease::WriteLeases& leases,
               commit::FileCommit& commit)
      : ctx_(ctx), leases_(leases), commit_(commit) {}

  Task<std::monostate> restore_file_chunk(qel::dfs::RestoreFileChunk request);

 private:
  context::DfsContext& ctx_;
  write_lease::WriteLeases& leases_;
  commit::FileCommit& commit_;
};

// Success when the transaction committed, or when the outcome saved under its
// key is the empty result of `operation` with `digest`; "DFS empty operation
// changed during commit" (META_DFS_CONFLICT) when it lost a race.
[[nodiscard]] qel_error::Status empty_namespace_outcome(const store::txn::TxnOutcome& outcome,
                                                        StoreOperation operation,
                                                        const Digest& digest);

}  // namespace qel::meta::dfs::restore
