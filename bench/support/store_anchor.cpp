/*
 * Builds one put_if transaction per operation and runs its commit through the fixture, with
 * counted_rate supplying the threads and the timing.
 */
#include "bench/support/store_anchor.h"

#include <string>
#include <utility>

#include "bench/support/rate.h"

namespace qel::bench {

double raw_store_commit_rate(qel::meta::dfs::testing::ServiceFixture& fx, int callers,
                             int per_caller) {
  namespace engine = qel::meta::store::engine;
  auto store = fx.store();
  return counted_rate(callers, per_caller, [&](int c, int i) {
    // Caller 3 at i = 5 uses anchor-3, s3 and 5, so no two commits of one run share a key.
    auto t = engine::testing::put_if("anchor-" + std::to_string(c), std::to_string(i),
                                     "s" + std::to_string(c), std::to_string(i), "v", 0);
    auto r = fx.run(store->compare_and_commit(std::move(t)));
    return engine::testing::committed_of(r) != nullptr;
  });
}

}  // namespace qel::bench
