#pragma once
// Keeping write leases alive where the write path uses them: a lease is due
// for renewal 5 seconds before its expiry, and ensure_fresh renews a due
// lease in place. (The background renewal pass runs with the node's write
// background.)

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/dfs/policy.h"

namespace qel::node::fault::lease_keeper {

inline constexpr std::uint64_t kRenewalMarginMs = 5000;

// Whether now + 5000 ms (saturating; 0 before the epoch) reaches the expiry.
bool should_renew(const qel::dfs::WriteLease& lease, const qel::clock::Clock& clock);

// Renews a due lease through `meta` (any port with the DFS metadata's
// renew_write_lease, so that the fault module does not reach into the file
// system's folder) and replaces it on success; a lease not due is left
// alone without a call. Blocking (one metadata call).
template <class Meta>
[[nodiscard]] qel_error::Status ensure_fresh(qel::dfs::WriteLease& lease, Meta& meta,
                                             const qel::clock::Clock& clock) {
  if (!should_renew(lease, clock)) return {};
  lease = QEL_TRY(meta.renew_write_lease(lease));
  return {};
}

}  // namespace qel::node::fault::lease_keeper
