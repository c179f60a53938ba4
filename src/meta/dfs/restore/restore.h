#pragma once
// The judgement of an operation whose saved outcome is the empty result.

#include "lib/error/error.h"
#include "src/meta/dfs/service.h"

namespace qel::meta::dfs::restore {

// Success when the transaction committed, or when the outcome saved under its
// key is the empty result of `operation` with `digest`; "DFS empty operation
// changed during commit" (META_DFS_CONFLICT) when it lost a race.
[[nodiscard]] qel_error::Status empty_namespace_outcome(const store::txn::TxnOutcome& outcome,
                                                        StoreOperation operation,
                                                        const Digest& digest);

}  // namespace qel::meta::dfs::restore
