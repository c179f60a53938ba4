#pragma once
// The anchor of the DFS service benchmarks: a minimal transaction (one
// absent-key condition, one put, the outcome) straight through the
// fixture's store, at the concurrency of the figure it anchors.

#include "src/meta/dfs/test_fixture.h"

namespace qel::bench {

// Commits per second of `callers` threads with `per_caller` commits each.
double raw_store_commit_rate(qel::meta::dfs::testing::ServiceFixture& fx, int callers,
                             int per_caller);

}  // namespace qel::bench
