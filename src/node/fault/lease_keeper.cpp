/*
 * Decides whether a write lease is due for renewal; an overflowing sum is clamped to the maximum,
 * hence due.
 */
#include "src/node/fault/lease_keeper.h"

namespace qel::node::fault::lease_keeper {

bool should_renew(const qel::dfs::WriteLease& lease, const qel::clock::Clock& clock) {
  std::uint64_t due = 0;
  if (__builtin_add_overflow(qel::clock::now_unix_ms(clock), kRenewalMarginMs, &due))
    due = ~std::uint64_t{0};
  return due >= lease.expires_at_unix_ms;
}

}  // namespace qel::node::fault::lease_keeper
